#include "pairing/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "identity/labels.hpp"
#include "pairing/test_support.hpp"
#include "platform/crypto/ed25519.hpp"
#include "util/json.hpp"

namespace pairing {
namespace {

using namespace std::chrono_literals;

std::pair<PairingStream, PairingStream> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {PairingStream(fds[0]), PairingStream(fds[1])};
}

void raw_write(PairingStream& s, std::vector<std::uint8_t> bytes) {
  ASSERT_TRUE(s.send_all(bytes));
}

std::vector<std::uint8_t> header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(PairingFrames, RefusedLengthsLeaveTheBodyUnread) {
  for (std::uint32_t n : {0u, 65536u}) {
    auto [a, b] = socket_pair();
    raw_write(a, header(n));
    raw_write(a, {1, 2, 3});
    auto r = protocol::read_frame(b);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().display(), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_FRAME_LENGTH");
    // The three bytes after the header are still in the socket.
    std::uint8_t rest[8];
    EXPECT_EQ(::recv(b.fd(), rest, sizeof rest, MSG_DONTWAIT), 3);
  }
  auto [a, b] = socket_pair();
  for (std::size_t n : {std::size_t{0}, std::size_t{65536}}) {
    auto w = protocol::write_frame(a, std::vector<std::uint8_t>(n, 7));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().detail, "ERR_PAIRING_FRAME_LENGTH");
  }
  std::vector<std::uint8_t> largest(65535, 9);
  std::thread writer([&, &a = a] { EXPECT_TRUE(protocol::write_frame(a, largest)); });
  auto r = protocol::read_frame(b);
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, largest);
}

TEST(PairingFrames, EndOfStreamInsideTheHeaderIsAnIoFailure) {
  auto [a, b] = socket_pair();
  raw_write(a, {0, 0});
  a.close();
  auto r = protocol::read_frame(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PairingError::Kind::io);
  EXPECT_TRUE(r.error().is_closed());
  EXPECT_FALSE(r.error().is_timeout());
}

TEST(PairingFrames, PartlyReadFrameSurvivesReadTimeouts) {
  auto [a, b] = socket_pair();
  b.set_read_timeout(20ms);
  std::vector<std::vector<std::uint8_t>> pieces = {{0, 0}, {0, 5, 'h', 'e'}, {'l', 'l', 'o'}};
  // Each piece but the last is followed by a read that runs out of time.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    raw_write(a, pieces[i]);
    auto r = protocol::read_frame(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout()) << r.error().display();
  }
  raw_write(a, pieces.back());
  raw_write(a, {0, 0, 0, 1, '!'});
  auto r = protocol::read_frame(b);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::string(r->begin(), r->end()), "hello");
  auto next = protocol::read_frame(b);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::string(next->begin(), next->end()), "!");
}

TEST(PairingMessages, DecisionTexts) {
  struct Case {
    std::string text;
    bool ok;
    bool confirm;
    std::string code, reason;
  };
  const Case cases[] = {
      {"\"Confirm\"", true, true, "", ""},
      {"{\"Confirm\":null}", true, true, "", ""},
      {"{\"Reject\":{\"code\":\"busy\",\"reason\":\"r\"}}", true, false, "busy", "r"},
      {"Confirm", false},
      {"\"Reject\"", false},
      {"{\"Reject\":{\"code\":\"busy\"}}", false},
      {"{\"Reject\":{\"reason\":\"r\"}}", false},
      {"{\"Confirm\":1}", false},
  };
  for (const auto& c : cases) {
    auto r = protocol::parse_control(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, PairingError::Kind::json) << c.text;
      continue;
    }
    EXPECT_EQ(r->confirm, c.confirm) << c.text;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->reason, c.reason);
  }
  EXPECT_EQ(protocol::control_json(PairingControl::make_confirm()), "\"Confirm\"");
  EXPECT_EQ(protocol::control_json(
                PairingControl::make_reject(PairingRejectCode::peer_rejected, "对方拒绝了配对")),
            "{\"Reject\":{\"code\":\"peer_rejected\",\"reason\":\"对方拒绝了配对\"}}");
}

TEST(PairingMessages, RejectCodeFromText) {
  const std::pair<const char*, int> cases[] = {
      {"flash_connect_disallowed", 0},
      {"device_code_mismatch", 1},
      {"peer_rejected", 2},
      {"initiator_cancelled", 3},
      {"self_identity", 4},
      {"timeout", 5},
      {"busy", 6},
      {"connection_closed", 7},
      {"unknown", 8},
      {"Busy", 8},
      {"peer rejected", 8},
      {"", 8},
  };
  for (auto [text, value] : cases)
    EXPECT_EQ(static_cast<int>(reject_code_from_text(text)), value) << text;
}

TEST(PairingMessages, IdentityPayloadJson) {
  IdentityPayload p{{1, 255}, "名字", {0}, std::nullopt};
  EXPECT_EQ(protocol::identity_json(p),
            "{\"public_key\":[1,255],\"display_name\":\"名字\",\"signature\":[0]}");
  p.pairing_code = "123";
  EXPECT_EQ(protocol::identity_json(p),
            "{\"public_key\":[1,255],\"display_name\":\"名字\",\"signature\":[0],"
            "\"pairing_code\":\"123\"}");
  auto back = protocol::parse_identity(protocol::identity_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, p.public_key);
  EXPECT_EQ(back->pairing_code, "123");

  auto null_code = protocol::parse_identity(
      "{\"public_key\":[],\"display_name\":\"n\",\"signature\":[],\"pairing_code\":null}");
  ASSERT_TRUE(null_code);
  EXPECT_FALSE(null_code->pairing_code);
  for (const char* bad : {"{\"public_key\":[256],\"display_name\":\"n\",\"signature\":[]}",
                          "{\"public_key\":[1],\"display_name\":\"n\"}",
                          "{\"public_key\":\"AA\",\"display_name\":\"n\",\"signature\":[]}"}) {
    auto r = protocol::parse_identity(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, PairingError::Kind::json) << bad;
  }
}

// A signed hello as a peer would send it, with knobs to spoil each part.
struct HelloSpec {
  const char* what;
  std::string name = "Peer";
  std::string signed_name;  // empty: the name itself
  PairingRole signed_role = PairingRole::responder;
  std::size_t key_len = 32;
  std::size_t sig_len = 64;
  bool bad_point = false;
  const char* expected = nullptr;  // protocol code, or nullptr for success
};

TEST(PairingIdentity, VerifyPeerIdentityChecksInOrder) {
  const auto key = crypto::Ed25519KeyPair::generate();
  crypto::noise::Hash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7);
  std::string han64, han65;
  for (int i = 0; i < 64; ++i) han64 += "汉";
  han65 = han64 + "汉";
  const HelloSpec cases[] = {
      {"valid", "Peer"},
      {"64 Chinese characters", han64},
      {"65 characters", han65, "", PairingRole::responder, 32, 64, false,
       "ERR_PAIRING_REMOTE_NAME"},
      {"empty name", "", "x", PairingRole::responder, 32, 64, false, "ERR_PAIRING_REMOTE_NAME"},
      {"line feed", "a\nb", "", PairingRole::responder, 32, 64, false, "ERR_PAIRING_REMOTE_NAME"},
      {"name before key length", "", "x", PairingRole::responder, 31, 64, false,
       "ERR_PAIRING_REMOTE_NAME"},
      {"31 key bytes", "Peer", "", PairingRole::responder, 31, 64, false,
       "ERR_PAIRING_REMOTE_PUBKEY_LENGTH"},
      {"63 signature bytes", "Peer", "", PairingRole::responder, 32, 63, false,
       "ERR_PAIRING_REMOTE_SIG_LENGTH"},
      {"key is no point", "Peer", "", PairingRole::responder, 32, 64, true,
       "ERR_PAIRING_REMOTE_PUBKEY"},
      {"wrong role byte", "Peer", "", PairingRole::initiator, 32, 64, false,
       "ERR_PAIRING_REMOTE_SIG_INVALID"},
      {"name differs in one character", "Peer", "Pees", PairingRole::responder, 32, 64, false,
       "ERR_PAIRING_REMOTE_SIG_INVALID"},
  };
  for (const auto& c : cases) {
    const std::string& signed_name = c.signed_name.empty() ? c.name : c.signed_name;
    auto transcript =
        protocol::identity_transcript(hash, c.signed_role, key.public_key(), signed_name);
    auto sig = key.sign(transcript);
    IdentityPayload p;
    p.public_key.assign(key.public_key().begin(), key.public_key().end());
    if (c.bad_point) p.public_key.assign(32, 0xFF), p.public_key[31] = 0x7F;  // y >= p
    p.public_key.resize(c.key_len);
    p.display_name = c.name;
    p.signature.assign(sig.begin(), sig.end());
    p.signature.resize(c.sig_len);
    auto r = protocol::verify_peer_identity(hash, PairingRole::responder, p);
    if (!c.expected) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      auto [id, fp] = identity::derive_device_id(key.public_key());
      EXPECT_EQ(r->device_id, id);
      EXPECT_EQ(r->fingerprint, fp);
      EXPECT_EQ(r->display_name, c.name);
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, PairingError::Kind::protocol) << c.what;
    EXPECT_EQ(r.error().detail, c.expected) << c.what;
  }
}

TEST(PairingIdentity, VerificationCodeKeepsLeadingZerosAndDependsOnEveryInput) {
  crypto::noise::Hash hash{};
  identity::PublicKey a{}, b{};
  a.fill(1);
  b.fill(2);
  // Find a hash whose code is below 100,000.
  std::string low;
  for (int i = 0; i < 1000 && low.empty(); ++i) {
    hash[0] = static_cast<std::uint8_t>(i);
    hash[1] = static_cast<std::uint8_t>(i >> 8);
    auto code = protocol::derive_verification_code(hash, a, b);
    ASSERT_EQ(code.size(), 6u);
    if (code[0] == '0') low = code;
  }
  EXPECT_FALSE(low.empty());
  auto base = protocol::derive_verification_code(hash, a, b);
  EXPECT_NE(protocol::derive_verification_code(hash, b, a), base);
  auto other = hash;
  other[31] ^= 1;
  EXPECT_NE(protocol::derive_verification_code(other, a, b), base);
}

class HandshakeTest : public ::testing::Test {
 protected:
  testing::TestDevice alice{"Alice"};
  testing::TestDevice bob{"Bob"};
};

TEST_F(HandshakeTest, BothSidesAgreeOnPeerAndCode) {
  auto [a, b] = socket_pair();
  PairingResult<HandshakeOutcome> responder = std::unexpected(PairingError::io("not run"));
  std::thread t([&, &b = b] {
    responder = protocol::run_handshake(b, PairingRole::responder, *bob.identity, "999");
  });
  auto initiator = protocol::run_handshake(a, PairingRole::initiator, *alice.identity, "123 456");
  t.join();
  ASSERT_TRUE(initiator) << initiator.error().display();
  ASSERT_TRUE(responder) << responder.error().display();
  EXPECT_EQ(initiator->verification_code, responder->verification_code);
  EXPECT_EQ(initiator->verification_code.size(), 6u);
  EXPECT_EQ(initiator->peer.device_id, bob.device_id());
  EXPECT_EQ(initiator->peer.display_name, "Bob");
  EXPECT_EQ(responder->peer.device_id, alice.device_id());
  EXPECT_EQ(responder->peer.public_key, alice.public_key());
  // Only the initiator's code travels; the responder's argument is ignored.
  EXPECT_EQ(responder->pairing_code, "123 456");
  EXPECT_FALSE(initiator->pairing_code);
  // The transport states continue the same channel.
  auto sent = protocol::write_control(initiator->transport, a, PairingControl::make_confirm());
  ASSERT_TRUE(sent);
  auto got = protocol::read_control(responder->transport, b);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->confirm);
}

// The test plays the responder by hand to see the initiator's frames as they arrive.
TEST_F(HandshakeTest, InitiatorFramesAndHelloOrder) {
  for (bool with_code : {false, true}) {
    auto [a, b] = socket_pair();
    std::optional<std::string> code;
    if (with_code) code = "123456789";
    PairingResult<HandshakeOutcome> initiator = std::unexpected(PairingError::io("not run"));
    std::thread t([&, &a = a] {
      initiator = protocol::run_handshake(a, PairingRole::initiator, *alice.identity, code);
    });
    auto hs = crypto::noise::HandshakeState::create(
        crypto::noise::kProtocolName, crypto::noise::Role::Responder,
        std::span(reinterpret_cast<const std::uint8_t*>(identity::labels::PAIRING_PROLOGUE.data()),
                  identity::labels::PAIRING_PROLOGUE.size()));
    ASSERT_TRUE(hs);
    auto m1 = protocol::read_frame(b);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 32u);
    ASSERT_TRUE(hs->read_message(*m1));
    auto m2 = hs->write_message({});
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->size(), 48u);
    ASSERT_TRUE(protocol::write_frame(b, *m2));
    auto hash = hs->handshake_hash();
    auto transport = hs->into_transport();
    ASSERT_TRUE(transport);
    // The initiator's hello comes before anything from this side after the handshake.
    auto hello_frame = protocol::read_frame(b);
    ASSERT_TRUE(hello_frame);
    auto plain = transport->decrypt(*hello_frame);
    ASSERT_TRUE(plain);
    std::string text(plain->begin(), plain->end());
    EXPECT_EQ(text.find("\"pairing_code\"") != std::string::npos, with_code) << text;
    auto hello = protocol::parse_identity(text);
    ASSERT_TRUE(hello);
    EXPECT_TRUE(protocol::verify_peer_identity(hash, PairingRole::initiator, *hello));
    // A reply signed with the wrong role byte is refused by the initiator.
    auto key = crypto::Ed25519KeyPair::generate();
    auto sig = key.sign(
        protocol::identity_transcript(hash, PairingRole::initiator, key.public_key(), "Mallory"));
    IdentityPayload reply{{key.public_key().begin(), key.public_key().end()},
                          "Mallory",
                          {sig.begin(), sig.end()},
                          std::nullopt};
    ASSERT_TRUE(protocol::write_identity(*transport, b, reply));
    t.join();
    ASSERT_FALSE(initiator);
    EXPECT_EQ(initiator.error().detail, "ERR_PAIRING_REMOTE_SIG_INVALID");
  }
}

TEST_F(HandshakeTest, TamperedTransportMessageIsANoiseFailure) {
  auto [a, b] = socket_pair();
  PairingResult<HandshakeOutcome> responder = std::unexpected(PairingError::io("not run"));
  std::thread t([&, &b = b] {
    responder = protocol::run_handshake(b, PairingRole::responder, *bob.identity, std::nullopt);
  });
  auto initiator =
      protocol::run_handshake(a, PairingRole::initiator, *alice.identity, std::nullopt);
  t.join();
  ASSERT_TRUE(initiator && responder);
  auto sealed = initiator->transport.encrypt(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\"Confirm\""), 9));
  ASSERT_TRUE(sealed);
  (*sealed)[0] ^= 1;
  ASSERT_TRUE(protocol::write_frame(a, *sealed));
  auto got = protocol::read_control(responder->transport, b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, PairingError::Kind::noise);
}

}  // namespace
}  // namespace pairing
