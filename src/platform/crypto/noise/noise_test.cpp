#include "platform/crypto/noise/noise.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/crypto/test_support.hpp"

namespace crypto::noise {
namespace {

using test::hex;
using test::unhex;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> filled(std::uint8_t seed) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::uint8_t(seed + 13 * i);
  return a;
}

const std::string kPrologue = "marlune-test-prolog";

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

Pair new_pair(std::string_view prologue_i = kPrologue, std::string_view prologue_r = kPrologue) {
  auto i = HandshakeState::create(kProtocolName, Role::Initiator, bytes(prologue_i));
  auto r = HandshakeState::create(kProtocolName, Role::Responder, bytes(prologue_r));
  EXPECT_TRUE(i && r);
  return {std::move(*i), std::move(*r)};
}

// Both sides after a successful handshake with the given payloads.
std::pair<TransportState, TransportState> handshake(std::string_view p1 = "",
                                                    std::string_view p2 = "") {
  auto [i, r] = new_pair();
  auto m1 = i.write_message(bytes(p1));
  EXPECT_TRUE(r.read_message(*m1));
  auto m2 = r.write_message(bytes(p2));
  EXPECT_TRUE(i.read_message(*m2));
  return {std::move(*i.into_transport()), std::move(*r.into_transport())};
}

// ---- against an independent computation ----

struct Reference {
  std::string message1, message2, handshake_hash;
  std::vector<std::string> transport;
};

// Runs the reference script; nullopt with `why` set when it cannot run here.
std::optional<Reference> run_reference(const std::vector<std::string>& args, std::string& why) {
  std::string cmd = "python3 '" MARLUNE_SOURCE_DIR "/tests/fixtures/crypto/noise_nn_reference.py'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    why = "cannot start python3";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = WIFEXITED(status) && WEXITSTATUS(status) == 77
              ? "python3-cryptography is not installed; the reference computation is skipped"
              : "reference script failed: " + out;
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(out);
  return Reference{j.at("message1"), j.at("message2"), j.at("handshake_hash"),
                   j.at("transport").get<std::vector<std::string>>()};
}

TEST(NoiseReference, HandshakeAndTransportMatchByteForByte) {
  struct Case {
    std::string prologue, payload1, payload2;
  };
  const Case cases[] = {
      {kPrologue, "", ""},
      {"", "first payload", std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    const auto e_i = filled(0x11), e_r = filled(0x99);
    const std::vector<std::pair<char, std::string>> sends = {
        {'i', "hello"}, {'i', "hello"}, {'r', ""}, {'r', std::string(1000, '\x7f')}, {'i', "x"}};
    std::vector<std::string> args = {hex(c.prologue), hex(e_i), hex(e_r), hex(c.payload1),
                                     hex(c.payload2)};
    for (const auto& [who, text] : sends) args.push_back(std::string(1, who) + ":" + hex(text));
    std::string why;
    auto ref = run_reference(args, why);
    if (!ref) {
      if (why.starts_with("python3-cryptography")) GTEST_SKIP() << why;
      FAIL() << why;
    }

    auto [i, r] = new_pair(c.prologue, c.prologue);
    i.set_ephemeral_for_testing(e_i);
    r.set_ephemeral_for_testing(e_r);
    auto m1 = i.write_message(bytes(c.payload1));
    ASSERT_TRUE(m1);
    EXPECT_EQ(hex(*m1), ref->message1);
    auto p1 = r.read_message(*m1);
    ASSERT_TRUE(p1);
    EXPECT_EQ(std::string(p1->begin(), p1->end()), c.payload1);
    auto m2 = r.write_message(bytes(c.payload2));
    ASSERT_TRUE(m2);
    EXPECT_EQ(hex(*m2), ref->message2);
    auto p2 = i.read_message(*m2);
    ASSERT_TRUE(p2) << p2.error().message;
    EXPECT_EQ(std::string(p2->begin(), p2->end()), c.payload2);
    ASSERT_TRUE(i.is_complete() && r.is_complete());
    EXPECT_EQ(hex(i.handshake_hash()), ref->handshake_hash);
    EXPECT_EQ(hex(r.handshake_hash()), ref->handshake_hash);

    auto ti = i.into_transport(), tr = r.into_transport();
    ASSERT_TRUE(ti && tr);
    ASSERT_EQ(ref->transport.size(), sends.size());
    for (std::size_t k = 0; k < sends.size(); ++k) {
      auto& from = sends[k].first == 'i' ? *ti : *tr;
      auto& to = sends[k].first == 'i' ? *tr : *ti;
      auto ct = from.encrypt(bytes(sends[k].second));
      ASSERT_TRUE(ct);
      EXPECT_EQ(hex(*ct), ref->transport[k]) << "transport message " << k;
      auto pt = to.decrypt(*ct);
      ASSERT_TRUE(pt);
      EXPECT_EQ(std::string(pt->begin(), pt->end()), sends[k].second);
    }
  }
}

// ---- behaviour ----

TEST(Noise, RandomEphemeralsAgreeAndNoncesAdvancePerDirection) {
  auto [ti, tr] = handshake("one", "two");
  EXPECT_EQ(ti.handshake_hash(), tr.handshake_hash());
  auto a = ti.encrypt(bytes("same"));
  auto b = ti.encrypt(bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(ti.sending().nonce(), 2u);
  EXPECT_EQ(ti.receiving().nonce(), 0u);  // the other direction is untouched

  // Messages must be read in order: the second one does not decrypt with the first nonce.
  auto out_of_order = tr.decrypt(*b);
  ASSERT_FALSE(out_of_order);
  EXPECT_EQ(out_of_order.error().kind, NoiseErrorKind::DecryptFailed);
  EXPECT_EQ(tr.receiving().nonce(), 0u);  // a failure does not use up the nonce
  EXPECT_TRUE(tr.decrypt(*a));
  EXPECT_TRUE(tr.decrypt(*b));

  auto back = tr.encrypt(bytes("reply"));
  EXPECT_EQ(tr.sending().nonce(), 1u);
  auto got = ti.decrypt(*back);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "reply");
}

TEST(Noise, TamperedSecondMessageFailsAndPoisonsTheHandshake) {
  // Flip a bit in the responder's ephemeral key, in the encrypted payload and in the tag.
  for (std::size_t pos : {0u, 31u, 32u, 36u, 47u}) {
    auto [i, r] = new_pair();
    ASSERT_TRUE(r.read_message(*i.write_message({})));
    auto m2 = *r.write_message(bytes("ok"));
    ASSERT_EQ(m2.size(), 32u + 2 + 16);
    m2[pos] ^= 0x04;
    auto res = i.read_message(m2);
    ASSERT_FALSE(res) << "flipped byte " << pos;
    EXPECT_EQ(res.error().kind, NoiseErrorKind::DecryptFailed);
    EXPECT_FALSE(i.is_complete());
    EXPECT_EQ(i.into_transport().error().kind, NoiseErrorKind::WrongState);
  }
}

TEST(Noise, MismatchedProloguesDoNotAuthenticate) {
  auto [i, r] = new_pair("prologue A", "prologue B");
  ASSERT_TRUE(r.read_message(*i.write_message({})));
  auto res = i.read_message(*r.write_message({}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NoiseErrorKind::DecryptFailed);
}

TEST(Noise, LengthLimits) {
  // Handshake: message 1 is 32 + payload bytes, message 2 is 32 + payload + 16.
  {
    auto [i, r] = new_pair();
    auto big = i.write_message(Bytes(kMaxMessageLen - 32 + 1));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, NoiseErrorKind::MessageTooLong);
    auto m1 = i.write_message(Bytes(kMaxMessageLen - 32));  // still usable, exactly at the limit
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), kMaxMessageLen);
    ASSERT_TRUE(r.read_message(*m1));
    EXPECT_EQ(r.write_message(Bytes(kMaxMessageLen - 48 + 1)).error().kind,
              NoiseErrorKind::MessageTooLong);
    auto m2 = r.write_message(Bytes(kMaxMessageLen - 48));
    ASSERT_TRUE(m2);
    EXPECT_TRUE(i.read_message(*m2));
  }
  struct Short {
    bool second;
    std::size_t len;
  };
  for (auto [second, len] : {Short{false, 0}, Short{false, 31}, Short{true, 32}, Short{true, 47}}) {
    auto [i, r] = new_pair();
    auto m1 = i.write_message({});
    Result<Bytes> res =
        second ? (r.read_message(*m1), i.read_message(Bytes(len))) : r.read_message(Bytes(len));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, NoiseErrorKind::InputTooShort) << len;
  }
  {
    auto [i, r] = new_pair();
    EXPECT_EQ(r.read_message(Bytes(kMaxMessageLen + 1)).error().kind,
              NoiseErrorKind::MessageTooLong);
  }

  // Transport: the plaintext may be at most 65535 - 16 bytes; a ciphertext needs its tag.
  auto [ti, tr] = handshake();
  EXPECT_EQ(ti.encrypt(Bytes(kMaxMessageLen - kTagLen + 1)).error().kind,
            NoiseErrorKind::MessageTooLong);
  EXPECT_EQ(ti.sending().nonce(), 0u);
  auto ct = ti.encrypt(Bytes(kMaxMessageLen - kTagLen));
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), kMaxMessageLen);
  EXPECT_TRUE(tr.decrypt(*ct));
  for (std::size_t len : {0u, 15u}) {
    auto res = tr.decrypt(Bytes(len));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, NoiseErrorKind::InputTooShort) << len;
  }
  EXPECT_EQ(tr.decrypt(Bytes(kMaxMessageLen + 1)).error().kind, NoiseErrorKind::MessageTooLong);
}

TEST(Noise, SmallOrderEphemeralGivesAllZeroDh) {
  // The all-zero key and the point of order 2 under X25519 both make every DH result zero.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
  };
  for (const char* key : small_order) {
    auto [i, r] = new_pair();
    ASSERT_TRUE(r.read_message(unhex(key)));
    auto res = r.write_message({});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, NoiseErrorKind::InvalidDh) << key;

    auto [i2, r2] = new_pair();
    ASSERT_TRUE(i2.write_message({}));
    auto m2 = unhex(key);
    m2.resize(48);
    auto res2 = i2.read_message(m2);
    ASSERT_FALSE(res2);
    EXPECT_EQ(res2.error().kind, NoiseErrorKind::InvalidDh) << key;
  }
}

TEST(Noise, StateErrors) {
  auto bad = HandshakeState::create("Noise_XX_25519_ChaChaPoly_BLAKE2s", Role::Initiator, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, NoiseErrorKind::UnsupportedProtocol);

  auto [i, r] = new_pair();
  EXPECT_EQ(r.write_message({}).error().kind, NoiseErrorKind::WrongState);  // responder reads first
  EXPECT_EQ(i.read_message(Bytes(48)).error().kind, NoiseErrorKind::WrongState);
  EXPECT_EQ(i.into_transport().error().kind, NoiseErrorKind::WrongState);
  auto m1 = i.write_message({});
  EXPECT_EQ(i.write_message({}).error().kind, NoiseErrorKind::WrongState);
  ASSERT_TRUE(r.read_message(*m1));
  ASSERT_TRUE(i.read_message(*r.write_message({})));
  ASSERT_TRUE(i.into_transport());
  EXPECT_EQ(i.into_transport().error().kind, NoiseErrorKind::WrongState);  // split only once
}

}  // namespace
}  // namespace crypto::noise
