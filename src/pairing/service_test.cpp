#include "pairing/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <functional>

#include <gtest/gtest.h>

#include "pairing/test_support.hpp"
#include "util/io.hpp"

namespace pairing {
namespace {

using namespace std::chrono_literals;
using testing::TestDevice;
using State = PairingSessionState;

TEST(PairingTexts, FriendlyErrorTextRowsInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      // Row 1 wins over row 2 (both "不允许闪连" and "os error").
      {"ERR_PAIRING_IO: 不允许闪连 (os error 1)", "ERR_PAIRING_FLASH_DISALLOWED"},
      {"无法监听配对端口 24816：Address already in use (os error 98)",
       "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      // A refused connection carries "os error", so row 2 comes first.
      {"ERR_PAIRING_IO: Connection refused (os error 111)", "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      {"ERR_PAIRING_IO: Connection refused", "ERR_PAIRING_TARGET_UNREACHABLE"},
      {"ERR_PAIRING_IO: connection timed out", "ERR_PAIRING_TIMEOUT"},
      {"ERR_PAIRING_IO: 没有可用的配对地址", "ERR_PAIRING_TIMEOUT"},
      {"ERR_PAIRING_IO: unexpected end of stream (UnexpectedEof)", "ERR_PAIRING_INTERRUPTED"},
      {"ERR_PAIRING_PROTOCOL: 设备配对码与目标电脑不一致", "ERR_PAIRING_CODE_MISMATCH"},
      {"wrong PIN", "ERR_PAIRING_CODE_MISMATCH"},
      {"wrong pin", "ERR_PAIRING_FAILED"},
      {"已拒绝配对", "ERR_PAIRING_REJECTED"},
      {"ERR_PAIRING_UNAVAILABLE: 进行中的配对请求过多，请稍后重试", "ERR_PAIRING_TOO_MANY"},
      {"ERR_PAIRING_PROTOCOL: 配对决策通道已关闭", "ERR_PAIRING_FAILED"},
      {"ERR_PAIRING_PROTOCOL: ERR_PAIRING_ALREADY_IN_PROGRESS", "ERR_PAIRING_FAILED"},
  };
  for (auto [text, code] : cases) EXPECT_EQ(friendly_error_text(text), code) << text;
  EXPECT_EQ(PairingError::protocol("ERR_PAIRING_ALREADY_IN_PROGRESS").user_friendly_message(),
            "ERR_PAIRING_FAILED");
}

TEST(PairingTexts, ShortSessionId) {
  EXPECT_EQ(short_session_id("pair-0123456789abcdef01234567"), "01234567");
  EXPECT_EQ(short_session_id("pair-01234567"), "01234567");
  EXPECT_EQ(short_session_id("pair-0123"), "session");
  EXPECT_EQ(short_session_id("sess-0123456789abcdef01234567"), "session");
  // Byte 13 inside a character: no cut.
  EXPECT_EQ(short_session_id("pair-0123456\xE6\xB1\x89"), "session");
}

TEST(PairingAddresses, LanRule) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.1", false},  {"192.168.1.1", true},      {"127.0.0.2", true},
      {"169.254.3.4", true},  {"100.64.0.9", true},       {"100.127.255.255", true},
      {"100.128.0.1", false}, {"198.18.0.1", true},       {"198.19.1.1", true},
      {"198.20.0.1", false},  {"8.8.8.8", false},         {"::1", true},
      {"fe80::1", true},      {"fd00::5", true},          {"fc00::1", true},
      {"2001:db8::1", false}, {"::ffff:10.0.0.1", false},
  };
  for (auto [text, lan] : cases) {
    auto a = SocketAddress::parse_ip(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(is_pairing_lan_address(*a), lan) << text;
  }
}

TEST(PairingAddresses, ParseCandidate) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5:24816", nullptr},
      {"[fe80::1%1]:24816", nullptr},
      {"[fd00::2]:24816", nullptr},
      {"10.0.0.5:24817", "只允许连接局域网配对端点"},
      {"8.8.8.8:24816", "只允许连接局域网配对端点"},
      {"[::ffff:10.0.0.1]:24816", "只允许连接局域网配对端点"},
      {"not an address", "发现端点地址无效"},
      {"10.0.0.5", "发现端点地址无效"},
      {"10.0.0.256:24816", "发现端点地址无效"},
      {"fd00::2:24816", "发现端点地址无效"},
      {"10.0.0.5:", "发现端点地址无效"},
  };
  for (auto [text, error] : cases) {
    auto r = parse_pairing_candidate(text);
    if (!error) {
      ASSERT_TRUE(r) << text << ": " << r.error().display();
      EXPECT_EQ(r->port, kPairingPort);
      continue;
    }
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, PairingError::Kind::protocol);
    EXPECT_EQ(r.error().detail, error) << text;
  }
  EXPECT_EQ(SocketAddress::parse("10.0.0.5:24816")->to_string(), "10.0.0.5:24816");
  EXPECT_EQ(SocketAddress::parse("[fe80::1%3]:24816")->to_string(), "[fe80::1%3]:24816");
}

// Session table rules, driven through a shared state without listener.
class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    PairingOptions options;
    options.clock = &clock;
    shared = device.make_shared_state(options);
  }
  std::string create() {
    auto r = shared->create_session(PairingDirection::incoming, std::nullopt);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return {};
    receivers.push_back(std::move(r->second));
    return r->first;
  }
  void end(const std::string& id) {
    shared->transition(id, SessionTransition::rejected(PairingRejectCode::busy, "x"));
  }
  std::size_t count() const { return shared->status().sessions.size(); }

  util::FakeClock clock;
  TestDevice device{"Table"};
  std::shared_ptr<PairingShared> shared;
  std::vector<DecisionReceiver> receivers;
};

TEST(PairingSessionIds, ASourceThatFailsRefusesTheSession) {
  PairingOptions options;
  options.random = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Function not implemented (os error 38)"));
  };
  TestDevice device{"NoEntropy"};
  auto shared = device.make_shared_state(options);
  auto r = shared->create_session(PairingDirection::outgoing, "disc-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "ERR_PAIRING_PROTOCOL: 无法生成配对会话 ID：Function not implemented (os error 38)");
  EXPECT_TRUE(shared->status().sessions.empty());
}

TEST_F(SessionTable, AtMostFourActiveSessions) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(create());
  auto fifth = shared->create_session(PairingDirection::incoming, std::nullopt);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().display(), "ERR_PAIRING_UNAVAILABLE: 进行中的配对请求过多，请稍后重试");
  EXPECT_EQ(fifth.error().user_friendly_message(), "ERR_PAIRING_TOO_MANY");
  end(ids[0]);
  EXPECT_FALSE(create().empty());
  for (const auto& id : ids) {
    EXPECT_TRUE(id.starts_with("pair-"));
    EXPECT_EQ(id.size(), 29u);
  }
}

TEST_F(SessionTable, TerminalSessionsArePrunedByAge) {
  const std::string old_one = create();
  end(old_one);
  clock.advance(1ms);
  const std::string younger = create();
  end(younger);
  const std::string active = create();
  clock.advance(599'999ms);
  // old_one is now 600,000 ms old, younger 599,999 ms; active sessions never age out.
  const std::string fresh = create();
  auto s = shared->status();
  EXPECT_FALSE(s.find(old_one));
  EXPECT_TRUE(s.find(younger));
  EXPECT_TRUE(s.find(active));
  EXPECT_TRUE(s.find(fresh));
}

TEST_F(SessionTable, OldestTerminalSessionMakesRoomAtThirtyTwo) {
  std::vector<std::string> ids;
  for (int i = 0; i < 31; ++i) {
    ids.push_back(create());
    end(ids.back());
    clock.advance(1ms);
  }
  const std::string active = create();
  EXPECT_EQ(count(), 32u);
  clock.advance(1ms);
  const std::string next = create();
  auto s = shared->status();
  EXPECT_EQ(s.sessions.size(), 32u);
  EXPECT_FALSE(s.find(ids[0]));
  EXPECT_TRUE(s.find(ids[1]));
  EXPECT_TRUE(s.find(active));
  EXPECT_EQ(s.sessions.front().session_id, next);
}

TEST_F(SessionTable, SameMillisecondKeepsTableOrder) {
  const std::string first = create();
  const std::string second = create();
  clock.advance(5ms);
  const std::string third = create();
  auto s = shared->status();
  ASSERT_EQ(s.sessions.size(), 3u);
  EXPECT_EQ(s.sessions[0].session_id, third);
  EXPECT_EQ(s.sessions[1].session_id, first);
  EXPECT_EQ(s.sessions[2].session_id, second);
}

TEST_F(SessionTable, SendDecision) {
  VerifiedPeer peer{"mq-peer", "AA:BB", "Peer", {}};
  struct Case {
    const char* what;
    std::function<void(const std::string&)> setup;  // brings the session into shape
    LocalDecision decision;
    const char* error;  // display text, or nullptr for success
    State after;        // state right after the call
    bool delivered;     // the receiver holds the decision
  };
  auto awaiting = [&](const std::string& id) {
    shared->transition(id, SessionTransition::awaiting_confirmation(peer, "000001", 9));
  };
  const Case cases[] = {
      {"confirm awaiting", awaiting, LocalDecision::confirm, nullptr, State::awaiting_confirmation,
       true},
      {"confirm connecting", [](const std::string&) {}, LocalDecision::confirm,
       "ERR_PAIRING_PROTOCOL: 当前配对状态不能执行该操作", State::connecting, false},
      {"confirm local_confirmed",
       [&](const std::string& id) { shared->transition(id, SessionTransition::local_confirmed()); },
       LocalDecision::confirm, "ERR_PAIRING_PROTOCOL: 当前配对状态不能执行该操作",
       State::local_confirmed, false},
      {"confirm terminal",
       [&](const std::string& id) { shared->transition(id, SessionTransition::paired()); },
       LocalDecision::confirm, "ERR_PAIRING_PROTOCOL: 当前配对状态不能执行该操作", State::paired,
       false},
      {"reject terminal",
       [&](const std::string& id) { shared->transition(id, SessionTransition::expired()); },
       LocalDecision::reject, nullptr, State::expired, false},
      {"reject connecting", [](const std::string&) {}, LocalDecision::reject, nullptr,
       State::connecting, true},
      {"confirm twice",
       [&](const std::string& id) {
         awaiting(id);
         ASSERT_TRUE(shared->send_decision(id, LocalDecision::confirm));
       },
       LocalDecision::confirm, "ERR_PAIRING_PROTOCOL: 配对决定已经提交",
       State::awaiting_confirmation, true},
      {"reject while confirm waits",
       [&](const std::string& id) {
         awaiting(id);
         ASSERT_TRUE(shared->send_decision(id, LocalDecision::confirm));
       },
       LocalDecision::reject, nullptr, State::rejected, true},
      {"confirm without receiver",
       [&](const std::string& id) {
         awaiting(id);
         receivers.back() = DecisionReceiver{};
       },
       LocalDecision::confirm, "ERR_PAIRING_PROTOCOL: 配对会话已经断开",
       State::awaiting_confirmation, false},
      {"reject without receiver",
       [&](const std::string& id) {
         awaiting(id);
         receivers.back() = DecisionReceiver{};
       },
       LocalDecision::reject, nullptr, State::rejected, false},
      {"confirm without sender",
       [&](const std::string& id) {
         awaiting(id);
         shared->remove_decision_channel(id);
       },
       LocalDecision::confirm, nullptr, State::awaiting_confirmation, false},
      {"reject without sender",
       [&](const std::string& id) {
         awaiting(id);
         shared->remove_decision_channel(id);
       },
       LocalDecision::reject, nullptr, State::rejected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = create();
    c.setup(id);
    auto r = shared->send_decision(id, c.decision);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    const auto status = shared->status();
    const auto* v = status.find(id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->state, c.after) << json_name(v->state);
    if (c.after == State::rejected) {
      EXPECT_EQ(v->error_code, "initiator_cancelled");
      EXPECT_EQ(v->error, "已取消配对");
      EXPECT_FALSE(v->expires_at_millis);
    }
    // A fresh receiver holds a decision only when one was delivered.
    if (auto& rx = receivers.back(); c.delivered) {
      EXPECT_EQ(rx.try_receive().first, DecisionChannel::ReceiveStatus::value);
    }
    // Keep the table from filling with active sessions.
    shared->transition(id, SessionTransition::expired());
  }
  auto missing = shared->send_decision("pair-000000000000000000000000", LocalDecision::confirm);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "ERR_PAIRING_PROTOCOL: 未找到配对会话");
}

TEST_F(SessionTable, TransitionsAndViews) {
  const std::string id = create();
  shared->transition(id, SessionTransition::awaiting_confirmation(
                             VerifiedPeer{"mq-1", "AB:CD", "Peer", {}}, "012345", 77));
  auto view = [&](const std::string& which) {
    auto s = shared->status();
    const auto* found = s.find(which);
    return found ? *found : PairingSessionView{};
  };
  auto v = view(id);
  auto j = v.to_json();
  EXPECT_EQ(util::dump_lossy(j),
            "{\"sessionId\":\"" + id +
                "\",\"direction\":\"incoming\",\"state\":\"awaiting_confirmation\","
                "\"discoveryId\":null,\"remoteDeviceId\":\"mq-1\",\"remoteName\":\"Peer\","
                "\"remoteFingerprint\":\"AB:CD\",\"remoteDeviceCode\":\"" +
                identity::derive_device_code("AB:CD") +
                "\",\"verificationCode\":\"012345\",\"expiresAtMillis\":77,\"error\":null,"
                "\"errorCode\":null}");
  // Failure applies only to active sessions and maps the detail to its code.
  shared->fail_session(id, "ERR_PAIRING_IO: Broken pipe");
  v = view(id);
  EXPECT_EQ(v.state, State::failed);
  EXPECT_EQ(v.error_code, "unknown");
  EXPECT_EQ(v.error, "ERR_PAIRING_INTERRUPTED");
  EXPECT_FALSE(v.expires_at_millis);
  shared->fail_session(id, "ERR_PAIRING_IO: something else");
  EXPECT_EQ(view(id).error, "ERR_PAIRING_INTERRUPTED");

  // The transport's mark turns active sessions of the peer paired, and nothing else.
  const std::string other = create();
  shared->transition(other, SessionTransition::awaiting_confirmation(
                                VerifiedPeer{"mq-1", "AB:CD", "Peer", {}}, "1", 5));
  shared->mark_paired_by_device_id("mq-1");
  EXPECT_EQ(view(other).state, State::paired);
  EXPECT_EQ(view(id).state, State::failed);

  auto events = device.sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "pairing-status-changed");
  EXPECT_EQ(util::dump_lossy(events.back().second), util::dump_lossy(shared->status().to_json()));
}

// Only a changed view is sent: each call below could have changed the table but leaves it as
// it was, and sends nothing; each change sends one event carrying the view as it now is.
TEST_F(SessionTable, StatusEventsFollowChangesOfTheView) {
  const std::string failed = create();
  shared->fail_session(failed, "ERR_PAIRING_IO: x");
  const std::string waiting = create();
  const auto sent = [&] { return device.sink->events().size(); };
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case unchanged[] = {
      {"a status without a change", [&] { shared->emit_status(); }},
      {"failing an ended session", [&] { shared->fail_session(failed, "ERR_PAIRING_IO: y"); }},
      {"an unknown session", [&] { shared->transition("pair-nope", SessionTransition::paired()); }},
  };
  for (const auto& c : unchanged) {
    const auto before = sent();
    c.call();
    EXPECT_EQ(sent(), before) << c.name;
  }
  const Case changes[] = {
      {"a new session", [&] { create(); }},
      {"confirmed", [&] { shared->transition(waiting, SessionTransition::local_confirmed()); }},
      {"failed", [&] { shared->fail_session(waiting, "ERR_PAIRING_IO: x"); }},
  };
  for (const auto& c : changes) {
    const auto before = sent();
    c.call();
    const auto events = device.sink->events();
    ASSERT_EQ(events.size(), before + 1) << c.name;
    EXPECT_EQ(events.back().first, "pairing-status-changed") << c.name;
    EXPECT_EQ(events.back().second, shared->status().to_json()) << c.name;
  }
}

// A command's answer can be taken after a change and before that change's event. When the
// state then changes back, both events find the view they last sent, and the page would keep
// the answer's stale view: after such an answer the next event is sent whatever it holds.
TEST_F(SessionTable, TheEventAfterAStaleAnswerShowsTheStatusAsItIs) {
  create();
  const auto events = [&] { return device.sink->events(); };
  const bool ready = shared->listener_ready();
  const auto before = events().size();

  // An answer equal to the last event changes nothing.
  EXPECT_EQ(shared->status_answer().to_json(), events().back().second);
  shared->emit_status();
  EXPECT_EQ(events().size(), before);

  shared->set_listener_ready(!ready);  // its event is still to come
  EXPECT_EQ(shared->status_answer().listener_ready, !ready);
  shared->set_listener_ready(ready);
  shared->emit_status();
  shared->emit_status();
  const auto after = events();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().first, "pairing-status-changed");
  EXPECT_EQ(after.back().second, shared->status().to_json());
}

// A change made while an older status is still on its way to the sink is delivered after it,
// so the page, which keeps the last view it receives, ends with the newest one.
TEST(PairingStatusEvents, OlderSnapshotNeverArrivesAfterANewerOne) {
  TestDevice device("Events");
  auto sink = std::make_shared<util::HoldingEventSink>(200ms);
  auto shared = std::make_shared<PairingShared>(*device.identity, nullptr, sink, PairingOptions{},
                                                std::nullopt);
  auto first = shared->create_session(PairingDirection::incoming, std::nullopt);
  auto second = shared->create_session(PairingDirection::incoming, std::nullopt);
  ASSERT_TRUE(first && second);
  std::thread slow([&] {
    sink->hold_next_on_this_thread();
    shared->transition(first->first, SessionTransition::local_confirmed());
  });
  EXPECT_TRUE(sink->wait_until_holding(10s));
  shared->transition(second->first, SessionTransition::local_confirmed());
  slow.join();
  auto delivered = sink->events();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(util::dump_lossy(delivered.back().second),
            util::dump_lossy(shared->status().to_json()));
}

TEST_F(SessionTable, DeleteTrusted) {
  TestDevice peer("Peer");
  ASSERT_TRUE(shared->store()->upsert(peer.public_key(), "Peer", 1));
  VerifiedPeer verified{peer.device_id(), "F", "Peer", peer.public_key()};
  const std::string id = create();
  shared->transition(id, SessionTransition::awaiting_confirmation(verified, "1", 5));
  auto busy = shared->delete_trusted(peer.device_id());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().detail, "设备正在配对，不能删除可信记录");
  shared->transition(id, SessionTransition::paired());
  auto missing = shared->delete_trusted("mq-nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail, "未找到可信设备");
  auto done = shared->delete_trusted(peer.device_id());
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->trusted_devices.empty());
  EXPECT_FALSE(done->find(id));
}

// ---- the service with its listener ----

struct ServiceDevice : TestDevice {
  explicit ServiceDevice(const std::string& name, const std::string& bind) : TestDevice(name) {
    PairingOptions options;
    options.bind_address = bind;
    service.emplace(PairingService::start(dir, *identity, sink, options));
    shared = service->shared();
  }
  ~ServiceDevice() {
    if (service) service->stop();
  }
  std::optional<PairingService> service;
};

TEST(PairingServiceTest, TakenPortIsTheListenerError) {
  auto [address, unused] = testing::loopback_pair();
  auto blocker = ListeningSocket::bind(*SocketAddress::parse(address + ":24816"));
  ASSERT_TRUE(blocker) << blocker.error();
  ServiceDevice d("Blocked", address);
  EXPECT_FALSE(d.service->listener_ready());
  auto status = d.shared->status();
  ASSERT_TRUE(status.listener_error);
  EXPECT_TRUE(status.listener_error->starts_with("无法监听配对端口 24816："))
      << *status.listener_error;
  EXPECT_NE(status.listener_error->find("os error"), std::string::npos);
  EXPECT_EQ(friendly_error_text(*status.listener_error), "ERR_PAIRING_SERVICE_UNAVAILABLE");
  auto out = d.service->start_outgoing("disc-1", {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PairingError::Kind::unavailable);
  EXPECT_EQ(out.error().detail, *status.listener_error);
}

// Context switches so far of each thread named like the listener (Linux cuts names to 15
// characters), by thread id.
std::map<std::string, long> listener_threads() {
  std::map<std::string, long> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto comm = util::read_file(task.path() / "comm");
    if (!comm || *comm != "marlune-pairing\n") continue;
    auto status = util::read_file(task.path() / "status");
    if (!status) continue;
    long sum = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      auto at = status->find(key);
      if (at != std::string::npos) sum += std::stol(status->substr(at + std::strlen(key)));
    }
    out[task.path().filename().string()] = sum;
  }
  return out;
}

TEST(PairingServiceTest, IdleListenerSleepsUntilAConnectionOrStop) {
  auto [address, unused] = testing::loopback_pair();
  ServiceDevice d("Idle", address);
  ASSERT_TRUE(d.service->listener_ready());
  // The thread names itself once it runs.
  auto before = listener_threads();
  for (int i = 0; i < 500 && before.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    before = listener_threads();
  }
  ASSERT_EQ(before.size(), 1u);
  const auto [tid, switches] = *before.begin();
  // Real time on purpose: what is measured is that nothing wakes the thread meanwhile.
  std::this_thread::sleep_for(500ms);
  auto after = listener_threads();
  ASSERT_TRUE(after.contains(tid));
  EXPECT_LE(after[tid] - switches, 2) << "the idle listener woke up";

  // It still takes a connection at once, and stop() ends it without waiting for a time-out.
  auto conn = connect_stream(*SocketAddress::parse(address + ":24816"), 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(d.sink->wait_until([&] { return !d.shared->status().sessions.empty(); }));
  conn->close();
  d.service->stop();
  // A joined thread leaves the task list a moment after the join returns.
  for (int i = 0; i < 500 && listener_threads().contains(tid); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(listener_threads().contains(tid));
}

TEST(PairingServiceTest, UnreadableStoreStartsNoListener) {
  TestDevice d("NoStore");
  // A folder in the file's place cannot be read, even by root.
  std::filesystem::create_directory(d.dir / "trusted_devices.json");
  PairingOptions options;
  options.bind_address = testing::loopback_pair().first;
  auto service = PairingService::start(d.dir, *d.identity, d.sink, options);
  auto status = service.shared()->status();
  EXPECT_FALSE(status.listener_ready);
  ASSERT_TRUE(status.listener_error);
  EXPECT_TRUE(status.listener_error->starts_with("ERR_PAIRING_IO: ")) << *status.listener_error;
  auto out = service.start_outgoing("disc-1", {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().detail, *status.listener_error);
  auto del = service.delete_trusted("mq-x");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().display(), "ERR_PAIRING_UNAVAILABLE: 可信设备库不可用");
}

TEST(PairingServiceTest, OutgoingCandidatesAndDuplicates) {
  auto [address, spare] = testing::loopback_pair();
  ServiceDevice d("Out", address);
  ASSERT_TRUE(d.service->listener_ready());

  auto bad_port = d.service->start_outgoing("disc-1", {"10.0.0.5:24817"}, std::nullopt);
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().detail, "只允许连接局域网配对端点");
  auto bad_text = d.service->start_outgoing("disc-1", {"nowhere"}, std::nullopt);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().detail, "发现端点地址无效");

  // No endpoints: the session is created and then fails.
  auto empty = d.service->start_outgoing("disc-empty", {}, std::nullopt);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->sessions.size(), 1u);
  const std::string id = empty->sessions[0].session_id;
  EXPECT_EQ(empty->sessions[0].discovery_id, "disc-empty");
  ASSERT_TRUE(d.wait_state(id, State::failed));
  EXPECT_EQ(d.view(id).error, "ERR_PAIRING_TIMEOUT");
  EXPECT_EQ(d.view(id).error_code, "unknown");

  // A peer that accepts and stays silent keeps the session active.
  auto silent = ListeningSocket::bind(*SocketAddress::parse(spare + ":24816"));
  ASSERT_TRUE(silent) << silent.error();
  auto first = d.service->start_outgoing("disc-2", {spare + ":24816"}, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  auto second = d.service->start_outgoing("disc-2", {spare + ":24816"}, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_ALREADY_IN_PROGRESS");
  // Closing the silent peer's connection ends the session as failed.
  auto conn = silent->accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(protocol::read_frame(conn->stream));  // handshake message 1
  conn->stream.close();
  std::string second_id;
  for (const auto& v : first->sessions)
    if (v.discovery_id == "disc-2") second_id = v.session_id;
  ASSERT_TRUE(d.wait_state(second_id, State::failed));
  EXPECT_EQ(d.view(second_id).error, "ERR_PAIRING_INTERRUPTED");
}

TEST(PairingServiceTest, TwoServicesPairThroughTheListener) {
  auto [address_a, address_b] = testing::loopback_pair();
  ServiceDevice a("Alice", address_a);
  ServiceDevice b("Bob", address_b);
  ASSERT_TRUE(a.service->listener_ready());
  ASSERT_TRUE(b.service->listener_ready());
  EXPECT_EQ(a.service->device_code(), a.device_code());

  auto started = a.service->start_outgoing("disc-bob", {address_b + ":24816"}, std::nullopt);
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_EQ(started->sessions.size(), 1u);
  const std::string out_id = started->sessions.front().session_id;
  EXPECT_EQ(started->sessions.front().direction, PairingDirection::outgoing);
  ASSERT_TRUE(a.wait_state(out_id, State::awaiting_confirmation));
  std::string in_id;
  ASSERT_TRUE(b.sink->wait_until([&] {
    auto s = b.shared->status();
    if (s.sessions.empty() || s.sessions[0].state != State::awaiting_confirmation) return false;
    in_id = s.sessions[0].session_id;
    return true;
  }));
  EXPECT_EQ(b.view(in_id).direction, PairingDirection::incoming);

  auto confirmed = a.service->confirm(out_id);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  EXPECT_EQ(confirmed->find(out_id)->state, State::local_confirmed);
  ASSERT_TRUE(b.service->confirm(in_id));
  ASSERT_TRUE(a.wait_state(out_id, State::paired));
  ASSERT_TRUE(b.wait_state(in_id, State::paired));
  EXPECT_TRUE(a.shared->wait_for_session_threads(5s));
  EXPECT_TRUE(b.shared->wait_for_session_threads(5s));
  auto sa = a.shared->status();
  ASSERT_EQ(sa.trusted_devices.size(), 1u);
  EXPECT_EQ(sa.trusted_devices[0].device_id, b.device_id());
  auto sb = b.shared->status();
  ASSERT_EQ(sb.trusted_devices.size(), 1u);
  EXPECT_EQ(sb.trusted_devices[0].device_id, a.device_id());
  auto j = sa.to_json();
  EXPECT_EQ(j["listenerReady"], true);
  EXPECT_TRUE(j["listenerError"].is_null());

  // After stop() nothing listens on the address any more.
  b.service->stop();
  EXPECT_FALSE(b.service->listener_ready());
  auto refused = connect_stream(*SocketAddress::parse(address_b + ":24816"), 1s);
  EXPECT_FALSE(refused);
  auto not_ready = b.service->start_outgoing("disc-alice", {address_a + ":24816"}, std::nullopt);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().display(), "ERR_PAIRING_UNAVAILABLE: ERR_PAIRING_LISTENER_NOT_READY");
}

TEST(PairingServiceTest, ListenerClosesConnectionsItHasNoRoomForAndGoesOn) {
  auto [address_a, address_b] = testing::loopback_pair();
  ServiceDevice a("Alice", address_a);
  ServiceDevice b("Bob", address_b);
  std::vector<std::string> held;
  std::vector<DecisionReceiver> receivers;
  for (int i = 0; i < 4; ++i) {
    auto r = b.shared->create_session(PairingDirection::incoming, std::nullopt);
    ASSERT_TRUE(r);
    held.push_back(r->first);
    receivers.push_back(std::move(r->second));
  }
  const std::string endpoint = address_b + ":24816";
  auto refused = a.service->start_outgoing("disc-1", {endpoint}, std::nullopt);
  ASSERT_TRUE(refused);
  const std::string refused_id = refused->sessions.front().session_id;
  ASSERT_TRUE(a.wait_state(refused_id, State::failed));
  EXPECT_EQ(b.shared->status().sessions.size(), 4u);

  b.shared->transition(held[0], SessionTransition::expired());
  auto accepted = a.service->start_outgoing("disc-2", {endpoint}, std::nullopt);
  ASSERT_TRUE(accepted);
  std::string accepted_id;
  for (const auto& v : accepted->sessions)
    if (v.discovery_id == "disc-2") accepted_id = v.session_id;
  ASSERT_TRUE(a.wait_state(accepted_id, State::awaiting_confirmation));
  ASSERT_TRUE(a.service->reject(accepted_id));
  ASSERT_TRUE(a.wait_state(accepted_id, State::rejected));
  for (const auto& id : held) b.shared->transition(id, SessionTransition::expired());
}

}  // namespace
}  // namespace pairing
