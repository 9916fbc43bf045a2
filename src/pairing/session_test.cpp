#include "pairing/session.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/test_support.hpp"
#include "pairing/test_support.hpp"

namespace pairing {
namespace {

using namespace std::chrono_literals;
using testing::TestDevice;
using State = PairingSessionState;

// One side of a session run: its session id, its thread and its result.
struct Side {
  TestDevice* device = nullptr;
  std::string id;
  std::thread thread;
  PairingResult<void> result = std::unexpected(PairingError::io("not finished"));

  void start(PairingStream stream, PairingRole role, std::optional<std::string> code) {
    auto created = device->shared->create_session(
        role == PairingRole::initiator ? PairingDirection::outgoing : PairingDirection::incoming,
        std::nullopt);
    ASSERT_TRUE(created);
    id = created->first;
    thread = std::thread(
        [this, stream = std::move(stream), role, code, rx = std::move(created->second)]() mutable {
          result =
              run_pairing_session(device->shared, id, std::move(stream), role, std::move(rx), code);
        });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  void reset() {
    join();
    id.clear();
    result = std::unexpected(PairingError::io("not finished"));
  }
  void confirm() { ASSERT_TRUE(device->shared->send_decision(id, LocalDecision::confirm)); }
  void reject() { ASSERT_TRUE(device->shared->send_decision(id, LocalDecision::reject)); }
  bool wait(State s) { return device->wait_state(id, s); }
  PairingSessionView view() const { return device->view(id); }
  bool trusts(const TestDevice& other) const {
    return device->shared->store()->trusted_identity(other.public_key()).has_value();
  }
  ~Side() { join(); }
};

class SessionFlow : public ::testing::Test {
 protected:
  // Alice initiates, Bob responds.
  void start(std::optional<std::string> code, PairingOptions bob_options = {},
             PairingOptions alice_options = {}) {
    alice.make_shared_state(std::move(alice_options));
    bob.make_shared_state(std::move(bob_options));
    auto [out, in] = testing::tcp_pair();
    a.device = &alice;
    b.device = &bob;
    a.start(std::move(out), PairingRole::initiator, std::move(code));
    b.start(std::move(in), PairingRole::responder, std::nullopt);
  }
  void finish() {
    a.join();
    b.join();
    EXPECT_TRUE(a.result) << a.result.error().display();
    EXPECT_TRUE(b.result) << b.result.error().display();
  }
  static void expect_end(const Side& s, State state, const char* code, const char* error) {
    auto v = s.view();
    EXPECT_EQ(v.state, state) << json_name(v.state);
    EXPECT_EQ(v.error_code.value_or("<none>"), code);
    EXPECT_EQ(v.error.value_or("<none>"), error);
    EXPECT_FALSE(v.expires_at_millis);
  }
  // Bob's own code written as a user might type it: "123-456 789".
  std::string bob_code_typed() const {
    auto c = bob.device_code();
    return c.substr(0, 3) + "-" + c.substr(3, 3) + " " + c.substr(6);
  }

  TestDevice alice{"Alice"};
  TestDevice bob{"Bob"};
  Side a, b;
};

TEST_F(SessionFlow, ManualConfirmOnBothSidesPairsAndStoresEachOther) {
  // Flash connect disallowed does not matter when no code is sent: Bob's user decides.
  PairingOptions bob_options;
  bob_options.flash_disallowed = [] { return true; };
  start(std::nullopt, bob_options);
  ASSERT_TRUE(a.wait(State::awaiting_confirmation));
  ASSERT_TRUE(b.wait(State::awaiting_confirmation));
  auto va = a.view(), vb = b.view();
  EXPECT_EQ(va.verification_code, vb.verification_code);
  EXPECT_EQ(va.remote_device_id, bob.device_id());
  EXPECT_EQ(va.remote_name, "Bob");
  EXPECT_EQ(va.remote_device_code, bob.device_code());
  EXPECT_EQ(vb.remote_device_id, alice.device_id());
  ASSERT_TRUE(va.expires_at_millis);
  a.confirm();
  ASSERT_TRUE(a.wait(State::local_confirmed));
  // One side's Confirm is not enough.
  EXPECT_EQ(b.view().state, State::awaiting_confirmation);
  b.confirm();
  finish();
  expect_end(a, State::paired, "<none>", "<none>");
  expect_end(b, State::paired, "<none>", "<none>");
  EXPECT_TRUE(a.trusts(bob));
  EXPECT_TRUE(b.trusts(alice));
}

TEST_F(SessionFlow, MatchingDeviceCodeConfirmsTheResponderOnly) {
  start(bob_code_typed());
  ASSERT_TRUE(b.wait(State::local_confirmed));
  ASSERT_TRUE(a.wait(State::awaiting_confirmation));
  EXPECT_EQ(a.view().state, State::awaiting_confirmation);
  a.confirm();
  finish();
  expect_end(a, State::paired, "<none>", "<none>");
  expect_end(b, State::paired, "<none>", "<none>");
  EXPECT_TRUE(b.trusts(alice));
}

TEST_F(SessionFlow, WrongDeviceCodeRejectsOnBothSides) {
  std::string wrong = bob.device_code() == "000000000" ? "111-111-111" : "000-000-000";
  start(wrong);
  finish();
  expect_end(a, State::rejected, "device_code_mismatch", "设备配对码与目标电脑不一致");
  expect_end(b, State::rejected, "device_code_mismatch", "设备配对码与目标电脑不一致");
  EXPECT_FALSE(a.trusts(bob));
  EXPECT_FALSE(b.trusts(alice));
}

TEST_F(SessionFlow, FlashConnectDisallowedRefusesACode) {
  PairingOptions bob_options;
  bob_options.flash_disallowed = [] { return true; };
  start(bob_code_typed(), bob_options);
  finish();
  expect_end(a, State::rejected, "flash_connect_disallowed", "配对失败，目标设备不允许闪连");
  expect_end(b, State::rejected, "flash_connect_disallowed", "已拒绝闪连：本机已开启不允许闪连");
}

TEST_F(SessionFlow, TrustedPeerIsConfirmedBeforeTheFlashRule) {
  PairingOptions bob_options;
  bob_options.flash_disallowed = [] { return true; };
  {
    auto store = TrustedDeviceStore::load(bob.dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->upsert(alice.public_key(), "Alice", 1));
  }
  start(bob_code_typed(), bob_options);
  ASSERT_TRUE(b.wait(State::local_confirmed));
  ASSERT_TRUE(a.wait(State::awaiting_confirmation));
  a.confirm();
  finish();
  expect_end(a, State::paired, "<none>", "<none>");
  expect_end(b, State::paired, "<none>", "<none>");
}

TEST_F(SessionFlow, OwnIdentityIsRejectedOnBothSides) {
  TestDevice twin("Alice", alice.dir);
  alice.make_shared_state();
  twin.make_shared_state();
  auto [out, in] = testing::tcp_pair();
  a.device = &alice;
  b.device = &twin;
  a.start(std::move(out), PairingRole::initiator, std::nullopt);
  b.start(std::move(in), PairingRole::responder, std::nullopt);
  finish();
  expect_end(a, State::rejected, "self_identity", "检测到本机身份");
  expect_end(b, State::rejected, "self_identity", "检测到本机身份");
}

TEST_F(SessionFlow, ConfirmationWindowExpires) {
  // Only Bob's window is short: Alice then sees Bob go away.
  PairingOptions fast;
  fast.confirmation_window = 300ms;
  start(std::nullopt, fast);
  finish();
  expect_end(b, State::expired, "timeout", "配对确认已超时");
  expect_end(a, State::rejected, "connection_closed", "对方取消或关闭了配对");
}

TEST_F(SessionFlow, LocalRejections) {
  // Bob rejects while Alice waits.
  start(std::nullopt);
  ASSERT_TRUE(b.wait(State::awaiting_confirmation));
  b.reject();
  finish();
  expect_end(a, State::rejected, "peer_rejected", "对方拒绝了配对");
  expect_end(b, State::rejected, "peer_rejected", "已拒绝配对");
}

TEST_F(SessionFlow, InitiatorCancels) {
  // Before its own Confirm the responder reads a plain cancellation; after it, the peer's
  // Reject takes back a Confirm the responder had already read.
  for (bool confirm_first : {false, true}) {
    SCOPED_TRACE(confirm_first);
    a.reset();
    b.reset();
    start(std::nullopt);
    ASSERT_TRUE(a.wait(State::awaiting_confirmation));
    ASSERT_TRUE(b.wait(State::awaiting_confirmation));
    if (confirm_first) {
      a.confirm();
      ASSERT_TRUE(a.wait(State::local_confirmed));
    }
    a.reject();
    finish();
    expect_end(a, State::rejected, "initiator_cancelled", "已取消配对");
    expect_end(b, State::rejected, "initiator_cancelled",
               confirm_first ? "对方取消或关闭了配对" : "对方取消了配对");
  }
}

TEST_F(SessionFlow, VanishedDecisionSenderFailsTheSession) {
  start(std::nullopt);
  ASSERT_TRUE(a.wait(State::awaiting_confirmation));
  alice.shared->remove_decision_channel(a.id);
  a.join();
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().display(), "ERR_PAIRING_PROTOCOL: 配对决策通道已关闭");
  b.join();
  expect_end(b, State::rejected, "connection_closed", "对方取消或关闭了配对");
}

// A peer played by hand after a real handshake, to send what our sessions never would.
class ScriptedPeer : public ::testing::Test {
 protected:
  using Script = std::function<void(HandshakeOutcome&, PairingStream&)>;

  // Alice initiates against a scripted responder of device `peer`.
  void run(TestDevice& peer, std::optional<std::string> code, Script script) {
    alice.make_shared_state();
    auto [out, in] = testing::tcp_pair();
    a.device = &alice;
    a.start(std::move(out), PairingRole::initiator, std::move(code));
    auto hs = protocol::run_handshake(in, PairingRole::responder, *peer.identity, std::nullopt);
    ASSERT_TRUE(hs) << hs.error().display();
    in.set_read_timeout(5s);
    script(*hs, in);
    in.close();
    a.join();
    EXPECT_TRUE(a.result) << a.result.error().display();
  }
  void expect(State state, const std::string& code, const std::string& error) {
    auto v = a.view();
    EXPECT_EQ(v.state, state) << json_name(v.state);
    EXPECT_EQ(v.error_code.value_or("<none>"), code);
    EXPECT_EQ(v.error.value_or("<none>"), error);
  }

  TestDevice alice{"Alice"};
  TestDevice mallory{"Mallory"};
  Side a;
};

TEST_F(ScriptedPeer, ImpostorWhoseKeyDoesNotDeriveTheTypedCode) {
  TestDevice bob("Bob");
  bool got_reject = false;
  run(mallory, bob.device_code(), [&](HandshakeOutcome& hs, PairingStream& s) {
    // Mallory agrees to anything; the initiator must refuse on its own.
    (void)protocol::write_control(hs.transport, s, PairingControl::make_confirm());
    auto reply = protocol::read_control(hs.transport, s);
    ASSERT_TRUE(reply) << reply.error().display();
    got_reject = !reply->confirm && reply->code == "device_code_mismatch";
  });
  EXPECT_TRUE(got_reject);
  expect(State::rejected, "device_code_mismatch", "设备配对码与目标电脑不一致");
  EXPECT_FALSE(alice.shared->store()->trusted_identity(mallory.public_key()));
}

TEST_F(ScriptedPeer, PeerClosingWhileWaiting) {
  for (bool confirmed_first : {false, true}) {
    SCOPED_TRACE(confirmed_first);
    a.reset();
    run(mallory, std::nullopt, [&](HandshakeOutcome& hs, PairingStream& s) {
      if (confirmed_first) {
        ASSERT_TRUE(protocol::write_control(hs.transport, s, PairingControl::make_confirm()));
      }
      ASSERT_TRUE(a.wait(State::awaiting_confirmation));
    });
    expect(State::rejected, "connection_closed", "对方取消或关闭了配对");
  }
}

TEST_F(ScriptedPeer, ReceivedRejectionTexts) {
  struct Case {
    std::string code, reason;
    std::string want_code, want_error;
  };
  const Case cases[] = {
      {"device_code_mismatch", "设备配对码与目标电脑不一致", "device_code_mismatch",
       "设备配对码与目标电脑不一致"},
      {"peer_rejected", "对方拒绝了配对", "peer_rejected", "对方拒绝了配对"},
      {"peer_rejected", "", "peer_rejected", "对方拒绝了配对"},
      {"busy", "忙", "busy", "忙"},
      {"no-such-code", "另有原因", "unknown", "另有原因"},
      {"", "目标设备不允许闪连，无法发起闪连", "flash_connect_disallowed",
       "配对失败，目标设备不允许闪连"},
      {"", "配对码不对", "device_code_mismatch", "配对码不对"},
      {"", "随便", "peer_rejected", "随便"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.reason);
    a.reset();
    run(mallory, std::nullopt, [&](HandshakeOutcome& hs, PairingStream& s) {
      ASSERT_TRUE(a.wait(State::awaiting_confirmation));
      ASSERT_TRUE(
          protocol::write_control(hs.transport, s, PairingControl{false, c.code, c.reason}));
      ASSERT_TRUE(a.wait(State::rejected));
    });
    expect(State::rejected, c.want_code, c.want_error);
  }
}

TEST_F(ScriptedPeer, RejectAfterConfirmIsACancellation) {
  run(mallory, std::nullopt, [&](HandshakeOutcome& hs, PairingStream& s) {
    ASSERT_TRUE(protocol::write_control(hs.transport, s, PairingControl::make_confirm()));
    ASSERT_TRUE(protocol::write_control(hs.transport, s, PairingControl{false, "", "算了"}));
    ASSERT_TRUE(a.wait(State::rejected));
  });
  expect(State::rejected, "peer_rejected", "对方取消或关闭了配对");
}

// The pairing lines of a run, each far shorter than the peer's text, and the one holding
// `marker` shows that text as a log shows a peer's text.
void expect_cut_in_log(const std::vector<std::string>& lines, std::string_view marker,
                       std::string_view peer_text) {
  const std::string shown = diagnostics::clip_remote(peer_text);
  ASSERT_LT(shown.size(), peer_text.size());
  bool found = false;
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), diagnostics::MAX_REMOTE_TEXT_BYTES + 200) << line.substr(0, 200);
    if (line.find(marker) == std::string::npos) continue;
    found = true;
    EXPECT_NE(line.find(shown), std::string::npos) << line.substr(0, 200);
  }
  EXPECT_TRUE(found) << marker;
}

// What the peer wrote reaches the log cut short, while the session's view keeps it whole.
TEST_F(ScriptedPeer, APeersLongTextsAreCutInTheLog) {
  const std::string reason = "Mallory says " + std::string(20'000, 'r');
  struct Case {
    const char* name;
    bool confirm_first;
    const char* line;        // the line that carries the reason
    std::string want_error;  // the view's error
  };
  const Case cases[] = {
      {"rejected while waiting", false, "remote_decision=reject code=", reason},
      {"rejected after confirming", true,
       "remote_decision=reject_after_confirm code=", "对方取消或关闭了配对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.reset();
    diagnostics::testing::LogTail log("pairing");
    run(mallory, std::nullopt, [&](HandshakeOutcome& hs, PairingStream& s) {
      ASSERT_TRUE(a.wait(State::awaiting_confirmation));
      if (c.confirm_first) {
        ASSERT_TRUE(protocol::write_control(hs.transport, s, PairingControl::make_confirm()));
      }
      ASSERT_TRUE(protocol::write_control(hs.transport, s, PairingControl{false, "", reason}));
      ASSERT_TRUE(a.wait(State::rejected));
    });
    expect(State::rejected, "peer_rejected", c.want_error);
    auto lines = log.take();
    expect_cut_in_log(lines, c.line, reason);
    if (!c.confirm_first) expect_cut_in_log(lines, "state=AwaitingConfirmation->Rejected", reason);
  }
}

// A device code an initiator sends is the initiator's text too.
TEST(PairingSessionLog, AnInitiatorsLongDeviceCodeIsCutInTheLog) {
  TestDevice alice("Alice"), mallory("Mallory");
  alice.make_shared_state();
  const std::string code(20'000, '7');
  diagnostics::testing::LogTail log("pairing");
  auto [out, in] = testing::tcp_pair();
  Side a;
  a.device = &alice;
  a.start(std::move(in), PairingRole::responder, std::nullopt);
  auto hs = protocol::run_handshake(out, PairingRole::initiator, *mallory.identity, code);
  ASSERT_TRUE(hs) << hs.error().display();
  out.set_read_timeout(5s);
  auto reply = protocol::read_control(hs->transport, out);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->code, "device_code_mismatch");
  out.close();
  a.join();
  EXPECT_EQ(a.view().error_code, "device_code_mismatch");
  expect_cut_in_log(log.take(), "device_code mismatch (target is not this machine", code);
}

// A peer that sends a byte now and then, never completing a frame, is cut off when the
// identity exchange runs past its limit, although no single read waits out its own time-out.
TEST(PairingSessionLimit, TricklingPeerIsCutOffAtTheIdentityExchangeLimit) {
  TestDevice bob("Bob");
  PairingOptions options;
  options.identity_exchange_limit = 300ms;
  bob.make_shared_state(options);
  auto [out, in] = testing::tcp_pair();
  Side b;
  b.device = &bob;
  const auto started = std::chrono::steady_clock::now();
  b.start(std::move(in), PairingRole::responder, std::nullopt);
  std::thread trickle([&out = out, &b] {
    // The header of a 4 KiB frame, then its body a byte at a time.
    const std::uint8_t header[] = {0, 0, 0x10, 0};
    if (!out.send_all(header)) return;
    const std::uint8_t byte = 0;
    for (int i = 0; i < 60 && b.device->view(b.id).state == State::connecting; ++i) {
      if (!out.send_all({&byte, 1})) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  b.join();
  const auto took = std::chrono::steady_clock::now() - started;
  trickle.join();
  ASSERT_FALSE(b.result);
  EXPECT_TRUE(b.result.error().is_timeout()) << b.result.error().display();
  EXPECT_LT(took, 2500ms);
}

TEST(PairingCode, NormalizeRemovesOnlySpacesAndHyphens) {
  EXPECT_EQ(normalize_pairing_code("123-456 789"), "123456789");
  EXPECT_EQ(normalize_pairing_code(" - "), "");
  EXPECT_EQ(normalize_pairing_code("1\t2\u30003\u20104"), "1\t2\u30003\u20104");
}

}  // namespace
}  // namespace pairing
