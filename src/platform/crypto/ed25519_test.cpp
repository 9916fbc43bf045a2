#include "platform/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/crypto/test_support.hpp"
#include "util/random.hpp"

namespace crypto {
namespace {

using test::hex;
using test::unhex;

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto v = unhex(h);
  std::array<std::uint8_t, N> a{};
  if (v.size() != N) throw std::runtime_error("fixture length");
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

struct Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Vector kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc) {
    auto kp = Ed25519KeyPair::from_seed(arr<32>(v.seed));
    EXPECT_EQ(hex(kp.public_key()), v.pub);
    EXPECT_EQ(hex(kp.seed()), v.seed);
    auto msg = unhex(v.msg);
    auto sig = kp.sign(msg);
    EXPECT_EQ(hex(sig), v.sig);
    EXPECT_TRUE(ed25519_verify(arr<32>(v.pub), msg, arr<64>(v.sig)));
    EXPECT_TRUE(ed25519_is_decodable_point(arr<32>(v.pub)));
  }
}

TEST(Ed25519, VerifyRefusesTampering) {
  const auto& v = kRfc[2];
  auto pub = arr<32>(v.pub);
  auto msg = unhex(v.msg);
  auto sig = arr<64>(v.sig);
  // Every single flipped bit of the signature, and one of the message, must fail.
  for (std::size_t bit = 0; bit < 512; ++bit) {
    auto bad = sig;
    bad[bit / 8] ^= std::uint8_t(1 << (bit % 8));
    EXPECT_FALSE(ed25519_verify(pub, msg, bad)) << "bit " << bit;
  }
  auto other = msg;
  other[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, other, sig));
  EXPECT_FALSE(ed25519_verify(arr<32>(kRfc[0].pub), msg, sig));
}

TEST(Ed25519, VerifyRefusesNonCanonicalS) {
  // S + L is the same scalar modulo L, so only a strict verifier notices it.
  const auto L = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const auto& v = kRfc[0];
  auto sig = arr<64>(v.sig);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = unsigned(sig[32 + i]) + L[i] + carry;
    sig[32 + i] = std::uint8_t(s);
    carry = s >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(arr<32>(v.pub), unhex(v.msg), sig));
}

TEST(Ed25519, VerifyRefusesSmallOrderKey) {
  // The identity point: any signature with R = identity and S = 0 would "verify" leniently.
  auto identity = arr<32>("0100000000000000000000000000000000000000000000000000000000000000");
  Ed25519Signature sig{};
  sig[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, unhex("72"), sig));
}

TEST(Ed25519, DecodableAcceptsSmallOrderAndRefusesOffCurve) {
  struct Case {
    const char* encoding;
    bool decodable;
    const char* why;
  };
  const Case cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true, "identity"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "order 2"},
      {"0000000000000000000000000000000000000000000000000000000000000000", true, "order 4"},
      {"0000000000000000000000000000000000000000000000000000000000000080", true, "order 4, -x"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, "order 8"},
      {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2"},
      {"0700000000000000000000000000000000000000000000000000000000000080", false, "y = 7, -x"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false, "x = -0"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p + 1"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ed25519_is_decodable_point(arr<32>(c.encoding)), c.decodable) << c.why;
}

TEST(Ed25519, DecodableAgreesWithLibsodiumOnRandomEncodings) {
  // libsodium's validity check is stricter (large order, canonical), so every point it accepts
  // must decode; real public keys must decode too, and about half of all y values are on the
  // curve.
  ASSERT_GE(sodium_init(), 0);
  int decodable = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> enc;
    ASSERT_TRUE(util::fill_random(enc));
    bool ours = ed25519_is_decodable_point(enc);
    decodable += ours;
    if (crypto_core_ed25519_is_valid_point(enc.data())) {
      EXPECT_TRUE(ours) << hex(enc);
    }
    EXPECT_TRUE(ed25519_is_decodable_point(Ed25519KeyPair::generate().public_key()));
  }
  EXPECT_GT(decodable, 140);
  EXPECT_LT(decodable, 260);
}

}  // namespace
}  // namespace crypto
