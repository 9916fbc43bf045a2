#include "transport/auth.hpp"

#include <gtest/gtest.h>

#include "identity/labels.hpp"
#include "transport/test_support.hpp"

namespace transport {
namespace {

using testing_support::Device;

ChannelBinding binding_of(std::uint8_t seed) {
  ChannelBinding b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.trust(b_);
    b_.trust(a_);
  }
  IdentityProof proof_by(const Device& d, AuthRole role, const ChannelBinding& b) {
    auto p = build_identity_proof(*d.identity, b, role);
    EXPECT_TRUE(p) << p.error().display();
    return p.value_or(IdentityProof{});
  }
  Device a_, b_, stranger_;
  ChannelBinding binding_ = binding_of(7);
};

TEST_F(Auth, BothRolesAcceptEachOther) {
  for (auto role : {AuthRole::initiator, AuthRole::responder}) {
    auto proof = proof_by(a_, role, binding_);
    EXPECT_EQ(proof.version, 1);
    EXPECT_EQ(proof.role, role);
    auto peer = authenticate_remote(*b_.identity, *b_.store, proof, binding_, role);
    ASSERT_TRUE(peer) << peer.error().display();
    EXPECT_EQ(peer->device_id, a_.device_id);
    EXPECT_EQ(peer->public_key, a_.key);
  }
}

TEST_F(Auth, ANonceThatCannotBeDrawnIsAProtocolViolation) {
  const util::RandomSource failing =
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Function not implemented (os error 38)"));
  };
  auto proof = build_identity_proof(*a_.identity, binding_, AuthRole::initiator, failing);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().display(),
            "ERR_TRANSPORT_AUTH_PROTOCOL: Function not implemented (os error 38)");
}

TEST_F(Auth, TranscriptLayout) {
  std::array<std::uint8_t, 32> key{}, nonce{};
  key.fill(0xAA);
  nonce.fill(0xBB);
  auto t = identity_proof_transcript(binding_, AuthRole::responder, key, nonce);
  ASSERT_EQ(identity::labels::TRANSPORT_PROOF.size(), 25u);
  EXPECT_TRUE(std::equal(t.begin(), t.begin() + 25, identity::labels::TRANSPORT_PROOF.begin()));
  EXPECT_EQ(t[25], 0x00);
  EXPECT_TRUE(std::equal(binding_.begin(), binding_.end(), t.begin() + 26));
  EXPECT_EQ(t[58], 2);
  EXPECT_EQ(identity_proof_transcript(binding_, AuthRole::initiator, key, nonce)[58], 1);
  EXPECT_TRUE(std::all_of(t.begin() + 59, t.begin() + 91, [](auto b) { return b == 0xAA; }));
  EXPECT_TRUE(std::all_of(t.begin() + 91, t.end(), [](auto b) { return b == 0xBB; }));
}

TEST_F(Auth, ChecksRunInOrder) {
  auto good = proof_by(a_, AuthRole::initiator, binding_);
  auto with = [&](auto change) {
    IdentityProof p = good;
    change(p);
    return p;
  };
  std::vector<std::uint8_t> off_curve(32, 0xff);  // y above the field prime
  struct Case {
    const char* name;
    IdentityProof proof;
    const Device* verifier;
    std::string error;
  };
  const std::string P = "ERR_TRANSPORT_AUTH_PROTOCOL: ";
  std::vector<Case> cases = {
      {"version first", with([](auto& p) {
         p.version = 2;
         p.role = AuthRole::responder;
         p.public_key.pop_back();
       }),
       &b_, P + "ERR_TRANSPORT_AUTH_VERSION: 2"},
      {"role before lengths", with([](auto& p) {
         p.role = AuthRole::responder;
         p.public_key.pop_back();
       }),
       &b_, P + "ERR_TRANSPORT_AUTH_ROLE_MISMATCH"},
      {"key length before nonce", with([](auto& p) {
         p.public_key.pop_back();
         p.nonce.push_back(0);
       }),
       &b_, P + "ERR_TRANSPORT_AUTH_PUBKEY_LENGTH"},
      {"nonce length", with([](auto& p) { p.nonce.push_back(0); }), &b_,
       P + "ERR_TRANSPORT_AUTH_NONCE_LENGTH"},
      {"signature length", with([](auto& p) { p.signature.pop_back(); }), &b_,
       P + "ERR_TRANSPORT_AUTH_SIG_LENGTH"},
      {"key off the curve", with([&](auto& p) { p.public_key = off_curve; }), &b_,
       P + "ERR_TRANSPORT_AUTH_PUBKEY"},
      {"other binding", proof_by(a_, AuthRole::initiator, binding_of(8)), &b_,
       P + "ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"signed as the other role", with([&](auto& p) {
         p = proof_by(a_, AuthRole::responder, binding_);
         p.role = AuthRole::initiator;
       }),
       &b_, P + "ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"flipped signature bit", with([](auto& p) { p.signature[10] ^= 1; }), &b_,
       P + "ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"own key", good, &a_, P + "ERR_TRANSPORT_SELF_CONNECTION"},
      {"untrusted", proof_by(stranger_, AuthRole::initiator, binding_), &b_,
       "ERR_TRANSPORT_UNTRUSTED_DEVICE"},
  };
  for (const auto& c : cases) {
    auto r = authenticate_remote(*c.verifier->identity, *c.verifier->store, c.proof, binding_,
                                 AuthRole::initiator);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

TEST(IdentityProofJson, ByteStringsAreNumberArraysInKeyOrder) {
  IdentityProof p;
  p.role = AuthRole::responder;
  p.public_key = {1, 2};
  p.nonce.assign(32, 0);
  p.signature = {255};
  auto text = util::dump_lossy(identity_proof_json(p));
  std::string zeros;
  for (int i = 0; i < 32; ++i) zeros += i ? ",0" : "0";
  EXPECT_EQ(text, "{\"version\":1,\"role\":\"responder\",\"public_key\":[1,2],\"nonce\":[" + zeros +
                      "],\"signature\":[255]}");
  auto back = parse_identity_proof(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->role, AuthRole::responder);
  EXPECT_EQ(back->public_key, p.public_key);
  EXPECT_EQ(back->nonce, p.nonce);
  EXPECT_EQ(back->signature, p.signature);

  auto seq = parse_identity_proof("[1,\"initiator\",[9],[],[]]");
  ASSERT_TRUE(seq) << seq.error().display();
  EXPECT_EQ(seq->public_key, std::vector<std::uint8_t>{9});
}

TEST(IdentityProofJson, RefusesMalformedProofs) {
  struct Case {
    const char* body;
    const char* fragment;
  };
  for (auto c : {
           Case{"\"x\"", "expected struct IdentityProof"},
           Case{"[1,\"initiator\",[],[]]", "expected struct IdentityProof with 5 elements"},
           Case{R"({"version":1,"role":"initiator","public_key":[],"nonce":[]})",
                "missing field `signature`"},
           Case{R"({"version":1,"version":1,"role":"initiator","public_key":[],"nonce":[],)"
                R"("signature":[]})",
                "duplicate key `version`"},
           Case{R"({"version":1,"role":"boss","public_key":[],"nonce":[],"signature":[]})",
                "unknown variant \"boss\""},
           Case{R"({"version":1,"role":1,"public_key":[],"nonce":[],"signature":[]})",
                "expected variant identifier"},
           Case{R"({"version":65536,"role":"initiator","public_key":[],"nonce":[],"signature":[]})",
                "expected u16"},
           Case{R"({"version":1,"role":"initiator","public_key":[256],"nonce":[],"signature":[]})",
                "public_key: invalid value: integer `256`, expected u8"},
           Case{R"({"version":1,"role":"initiator","public_key":"ab","nonce":[],"signature":[]})",
                "expected a sequence"},
           Case{"{\"version\":1", "at line 1 column 12"},
           Case{"{\n  \"version\": 1,\n  x", "at line 3 column 3"},
       }) {
    auto r = parse_identity_proof(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, AuthenticationError::Kind::protocol) << c.body;
    EXPECT_NE(r.error().display().find(c.fragment), std::string::npos) << r.error().display();
  }
}

TEST(AuthFrame, LengthLimits) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    bool ok;
  };
  for (auto c : {Case{{0, 0, 0, 0}, false}, Case{{0, 0, 0, 1}, true}, Case{{0, 0, 4, 0}, true},
                 Case{{0, 0, 4, 1}, false}, Case{{1, 0, 0, 1}, false}}) {
    auto n = auth_frame_body_length(c.header);
    EXPECT_EQ(n.has_value(), c.ok) << int(c.header[2]) << "," << int(c.header[3]);
    if (!n) {
      EXPECT_EQ(n.error().display(),
                "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_FRAME_LENGTH");
    }
  }

  IdentityProof p;
  p.nonce.assign(32, 7);
  auto frame = encode_auth_frame(p);
  ASSERT_TRUE(frame);
  auto n = auth_frame_body_length(std::span<const std::uint8_t, 4>(frame->data(), 4));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, frame->size() - 4);

  p.signature.assign(300, 200);  // 1200 bytes of digits alone
  auto big = encode_auth_frame(p);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(),
            "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_FRAME_TOO_LARGE");
}

}  // namespace
}  // namespace transport
