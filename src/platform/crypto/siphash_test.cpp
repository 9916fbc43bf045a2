#include "platform/crypto/siphash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "platform/crypto/test_support.hpp"
#include "util/random.hpp"

namespace crypto {
namespace {

SipKey counting_key() {
  SipKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i);
  return k;
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i);
  return v;
}

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(SipHash, TwoFourMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<SipKey> keys = {SipKey{}, counting_key()};
  for (int i = 0; i < 4; ++i) {
    SipKey k;
    ASSERT_TRUE(util::fill_random(k));
    keys.push_back(k);
  }
  for (const auto& key : keys) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 257u, 1000u}) {
      auto data = util::random_bytes(n).value();
      std::uint8_t out[crypto_shorthash_siphash24_BYTES];
      crypto_shorthash_siphash24(out, data.data(), data.size(), key.data());
      EXPECT_EQ((siphash<2, 4>(key, data)), le64(out)) << "length " << n;
    }
  }
}

TEST(SipHash, OneThreeReferenceValues) {
  // Outputs of the SipHash reference code for key 00..0f and message 00 01 .. (n-1), as the
  // eight output bytes (the 64-bit result in little-endian order).
  struct Case {
    std::size_t len;
    const char* out;
  };
  const Case cases[] = {
      {0, "dcc40f055801acab"}, {1, "93ca577df39bf4c9"},  {2, "4dd4c74d029bcb82"},
      {3, "fbf7dde7b80af88b"}, {7, "4011b19b987d92d3"},  {8, "8e9a298d11959036"},
      {9, "e43d066cb38ea425"}, {13, "a7ff29120c766f30"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(siphash13(counting_key(), counting(c.len)), le64(test::unhex(c.out).data()))
        << "length " << c.len;
}

TEST(SipHash, PiecewiseFeedingMatchesOneShot) {
  auto data = util::random_bytes(300).value();
  const SipKey zero{};
  for (std::size_t split : {0u, 1u, 5u, 8u, 13u, 299u}) {
    SipHasher<1, 3> h(zero);
    h.update(std::span(data).first(split));
    h.update(std::span(data).subspan(split, (300 - split) / 2));
    h.update(std::span(data).subspan(split + (300 - split) / 2));
    EXPECT_EQ(h.finalize(), siphash13(zero, data)) << "split " << split;
  }
}

}  // namespace
}  // namespace crypto
