// Two transport services on 127.0.0.2 and 127.0.0.3 (and scripted peers on 127.0.0.4) over real
// loopback QUIC: connecting, retries, the ends of a session and the service operations.

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/quic/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "transport/auth_stream.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/quic_streams.hpp"
#include "transport/control/test_support.hpp"
#include "transport/test_support.hpp"
#include "transport/transport.hpp"

namespace transport {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using testing_support::Device;

asio::ip::udp::endpoint at(const char* ip, std::uint16_t port = 0) {
  return {asio::ip::make_address(ip), port};
}

/// Log lines with the instant each arrived.
class Logs {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(Clock::now(), std::string(line));
  }
  /// Lines containing `part`, in order.
  std::vector<std::pair<Clock::time_point, std::string>> with(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Clock::time_point, std::string>> out;
    for (const auto& l : lines_)
      if (l.second.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::size_t count(std::string_view part) const { return with(part).size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

/// Records the trust removals a peer asked for.
struct RecordingHooks final : SessionHooks {
  void reset_clipboard_sync() override {}
  void start_peer_file_sync(const std::shared_ptr<LiveControl>&) override {}
  void sync_files_with_peer(const std::shared_ptr<LiveControl>&) override {}
  void mark_paired_by_device_id(std::string_view) override {}
  std::expected<void, std::string> delete_trusted(std::string_view id) override {
    std::lock_guard lock(mutex);
    deleted.emplace_back(id);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> deleted;
};

/// The clipboard and transfer side of a node's control channels: lists `files` as its own
/// and records the peers' offers and deletions in arrival order, and the devices that sent
/// them.
struct FakeNeighbours final : control::ControlNeighbours {
  bool clipboard_sync_enabled() override { return false; }
  void write_remote_text(const std::string&) override {}
  void handle_remote_file_offer(const std::string& json,
                                const std::string& peer_device_id) override {
    std::lock_guard lock(mutex);
    received.push_back("offer " + json);
    file_senders.insert(peer_device_id);
  }
  void handle_remote_file_delete(const std::string& id,
                                 const std::string& peer_device_id) override {
    std::lock_guard lock(mutex);
    received.push_back("delete " + id);
    file_senders.insert(peer_device_id);
  }
  std::optional<std::vector<std::string>> list_local_files() override { return files; }
  std::vector<std::string> got() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::set<std::string> senders() {
    std::lock_guard lock(mutex);
    return file_senders;
  }
  std::vector<std::string> files;
  std::mutex mutex;
  std::vector<std::string> received;
  std::set<std::string> file_senders;
};

/// One transport service with its own events and logs.
struct Node {
  util::RecordingEventSink events;
  Logs logs;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<control::testing::RecordingInput> input =
      std::make_shared<control::testing::RecordingInput>();
  std::shared_ptr<FakeNeighbours> neighbours = std::make_shared<FakeNeighbours>();
  std::optional<TransportService> service;
  TransportService& operator*() { return *service; }
  TransportService* operator->() { return &*service; }
  std::string address() const {
    auto bundle = service->shared()->endpoint();
    return bundle ? format_socket_address(bundle->endpoint.local_endpoint()) : "";
  }
  std::vector<TransportSessionView> sessions() const { return service->status().sessions; }
};

/// A client Initial as an endpoint sees it before decrypting anything (long header, version 1,
/// a 16-byte destination id from `id`), 1200 bytes: enough to become an incoming attempt.
std::vector<std::uint8_t> fake_initial(std::uint32_t id) {
  std::vector<std::uint8_t> p = {0xc3, 0, 0, 0, 1, 16};
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(id >> (8 * (i % 4))));
  p.push_back(8);
  p.insert(p.end(), 8, 0x5a);
  p.push_back(0);  // no token
  const std::size_t rest = 1200 - p.size() - 4;
  for (int shift : {24, 16, 8, 0})
    p.push_back(static_cast<std::uint8_t>((shift == 24 ? 0x80 : 0) | (rest >> shift)));
  p.resize(1200, 0);
  return p;
}

bool wait_until(const std::function<bool()>& done, Clock::duration limit = 15s) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Sessions : public ::testing::Test {
 protected:
  Sessions() : rt_(2, 1) {
    a_.trust(b_);
    b_.trust(a_);
  }
  ~Sessions() override {
    for (auto* n : {&na_, &nb_})
      if (n->service) {
        n->service->shutdown();
        n->service->wait_stopped();
      }
    for (auto& e : raw_) e.close_all(0, "test over");
    raw_.clear();
    std::this_thread::sleep_for(50ms);
    rt_.shutdown();
  }

  control::ChannelContext context_for(Node& n) {
    control::ChannelContext c;
    c.runtime = &rt_;
    c.owner = std::make_shared<control::InputOwner>();
    c.input = n.input;
    c.neighbours = n.neighbours;
    return c;
  }
  void start(Node& n, const Device& d, const char* ip, bool with_store = true) {
    n.service.emplace(
        TransportService::start({n.events, clock_, *d.identity, with_store ? d.store : nullptr,
                                 n.hooks, [&n](std::string_view l) { n.logs.add(l); }},
                                rt_.executor(), at(ip), context_for(n)));
  }
  void start_both() {
    start(na_, a_, "127.0.0.2");
    start(nb_, b_, "127.0.0.3");
  }

  /// A bare endpoint for scripted peers.
  quic::Endpoint raw(const char* ip) {
    auto bundle = create_endpoint(rt_.executor(), at(ip));
    EXPECT_TRUE(bundle) << bundle.error();
    raw_.push_back(bundle->endpoint);
    return bundle->endpoint;
  }
  /// A peer that refuses every connection attempt.
  std::string refusing_peer() {
    auto ep = raw("127.0.0.4");
    asio::co_spawn(
        asio::make_strand(rt_.executor()),
        [ep]() mutable -> awaitable<void> {
          for (;;) {
            auto in = co_await ep.accept();
            if (!in) co_return;
            in->refuse();
          }
        },
        asio::detached);
    return format_socket_address(ep.local_endpoint());
  }
  template <class T>
  T run(awaitable<T> body, Clock::duration limit = 20s) {
    auto fut = asio::co_spawn(asio::make_strand(rt_.executor()), std::move(body), asio::use_future);
    EXPECT_EQ(fut.wait_for(limit), std::future_status::ready) << "test coroutine timed out";
    return fut.get();
  }

  /// The one session of a node in the given state.
  static std::optional<TransportSessionView> session_in(const Node& n, TransportSessionState s) {
    for (const auto& v : n.sessions())
      if (v.state == s) return v;
    return std::nullopt;
  }
  static bool authenticated(const Node& n) {
    return session_in(n, TransportSessionState::authenticated).has_value();
  }
  /// A connects to B and both sides authenticate.
  void connect_a_to_b() {
    ASSERT_TRUE(na_->connect("disc-b", nb_.address()));
    ASSERT_TRUE(wait_until([&] { return authenticated(na_) && authenticated(nb_); }));
  }

  runtime::Runtime rt_;
  util::FakeClock clock_;
  Device a_, b_;
  Node na_, nb_;
  std::vector<quic::Endpoint> raw_;
};

TEST_F(Sessions, ConnectRefusalsAndReuse) {
  start_both();
  struct Case {
    const char* endpoint;
    const char* error;
  };
  const Case refused[] = {
      {"8.8.8.8:24816", "ERR_TRANSPORT_LAN_ONLY"},
      {"[::ffff:192.168.1.1]:24816", "ERR_TRANSPORT_LAN_ONLY"},
      {"172.32.0.1:24816", "ERR_TRANSPORT_LAN_ONLY"},
      {"not an address", "ERR_TRANSPORT_INVALID_ENDPOINT"},
      {"127.0.0.3", "ERR_TRANSPORT_INVALID_ENDPOINT"},
  };
  for (const auto& c : refused) EXPECT_EQ(na_->connect("disc-x", c.endpoint).error(), c.error);
  EXPECT_TRUE(na_.sessions().empty());

  // Two calls for one device while the first is under way: one session.
  ASSERT_TRUE(na_->connect("disc-b", nb_.address()));
  ASSERT_TRUE(na_->connect("disc-b", nb_.address()));
  EXPECT_EQ(na_.logs.count("event=connect_reused discovery=disc-b reason=active_outgoing"), 1u);
  ASSERT_TRUE(wait_until([&] { return authenticated(na_) && authenticated(nb_); }));
  // Another discovery id at the address of an authenticated peer: reused by IP.
  ASSERT_TRUE(na_->connect("disc-other", "127.0.0.3:9"));
  EXPECT_EQ(na_.logs.count("event=connect_reused ip=127.0.0.3 reason=authenticated_session"), 1u);
  EXPECT_EQ(na_.sessions().size(), 1u);
  // B's reverse dial finds A already connected.
  ASSERT_TRUE(nb_->connect("disc-a", na_.address()));
  EXPECT_EQ(nb_.sessions().size(), 1u);

  auto va = *session_in(na_, TransportSessionState::authenticated);
  auto vb = *session_in(nb_, TransportSessionState::authenticated);
  EXPECT_EQ(va.direction, TransportDirection::outgoing);
  EXPECT_EQ(vb.direction, TransportDirection::incoming);
  EXPECT_EQ(va.generation->size(), 16u);
  EXPECT_EQ(vb.generation->size(), 16u);
  EXPECT_EQ(va.remote_device_id, b_.device_id);
  EXPECT_EQ(vb.remote_device_id, a_.device_id);
}

TEST_F(Sessions, EndpointNotReadyAndNoTrustStore) {
  start(na_, a_, "127.0.0.2", /*with_store=*/false);
  EXPECT_EQ(na_->connect("disc-b", "127.0.0.3:24816").error(), "ERR_TRUSTED_STORE_UNAVAILABLE");
  start(nb_, b_, "127.0.0.3");
  nb_->shutdown();
  EXPECT_EQ(nb_->connect("disc-a", "127.0.0.2:24816").error(), "ERR_TRANSPORT_ENDPOINT_NOT_READY");
}

TEST_F(Sessions, LookupsOnALiveSession) {
  start_both();
  connect_a_to_b();
  auto id = session_in(na_, TransportSessionState::authenticated)->session_id;
  EXPECT_TRUE(na_->has_active_sessions());
  EXPECT_TRUE(na_->pointer_sender(id));
  EXPECT_FALSE(na_->pointer_sender("nope"));
  EXPECT_TRUE(na_->authenticated_session(id));
  EXPECT_EQ(na_->get_active_peer_device_ids(), (std::vector<std::string>{b_.device_id, "disc-b"}));

  std::string upper = b_.device_id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(na_->authenticated_session_for_device(upper)->session_id, id);
  EXPECT_FALSE(na_->authenticated_session_for_device("mq-unknown-device"));
  // With one connected peer any key finds its address.
  EXPECT_EQ(na_->get_peer_ip("mq-unknown-device")->to_string(), "127.0.0.3");
  EXPECT_EQ(na_->get_peer_ip("")->to_string(), "127.0.0.3");
  EXPECT_EQ(nb_->get_peer_ip(a_.device_id)->to_string(), "127.0.0.2");

  EXPECT_TRUE(na_->supports_pointer_edge_handoff(id));
  EXPECT_FALSE(na_->supports_pointer_edge_handoff("nope"));
  EXPECT_TRUE(na_->send_pointer("nope", 0, 0)) << "no motion needs no session";
  EXPECT_EQ(na_->send_pointer("nope", 1, 0).error(), "ERR_TRANSPORT_NO_AUTHED_SESSION");
  EXPECT_EQ(na_->send_pointer(id, 1, 0).error(),
            "ERR_TRANSPORT_DATAGRAM_INVALID: ERR_TRANSPORT_POINTER_LEASE_EXPIRED");
  EXPECT_EQ(na_->trigger_recovery_probe("nope").error(), "ERR_VALIDATION_NO_SESSION");
}

TEST_F(Sessions, NoLiveSessionAnswers) {
  start_both();
  EXPECT_EQ(na_->get_peer_ip("x").error(), "ERR_TRANSPORT_NO_ACTIVE_SESSION");
  EXPECT_FALSE(na_->has_active_sessions());
  na_->broadcast_file_query();
  na_->broadcast_file_delete("f");
  EXPECT_EQ(na_->disconnect_blocking("0123").error(), "ERR_TRANSPORT_NO_DISCONNECTABLE_SESSION");
}

TEST_F(Sessions, RetriesThreeTimesThenFails) {
  start(na_, a_, "127.0.0.2");
  auto peer = refusing_peer();
  ASSERT_TRUE(na_->connect("disc-r", peer));
  ASSERT_TRUE(
      wait_until([&] { return session_in(na_, TransportSessionState::failed).has_value(); }));
  auto attempts = na_.logs.with("event=outgoing_attempt");
  ASSERT_EQ(attempts.size(), 4u);
  const std::chrono::milliseconds gaps[] = {500ms, 1500ms, 3000ms};
  for (int i = 0; i < 3; ++i) {
    auto gap = attempts[i + 1].first - attempts[i].first;
    EXPECT_GE(gap, gaps[i]) << i;
    EXPECT_LT(gap, gaps[i] + 1500ms) << i;
  }
  EXPECT_EQ(na_.logs.count("event=session_retry"), 3u);
  EXPECT_EQ(na_.logs.count("event=outgoing_failed"), 1u);
  EXPECT_NE(na_.logs.with("event=outgoing_failed")[0].second.find(
                "retries=3 error=ERR_TRANSPORT_CONNECT: "),
            std::string::npos);
  auto v = *session_in(na_, TransportSessionState::failed);
  EXPECT_EQ(v.close_reason, SessionCloseReason::transport_error);
  EXPECT_TRUE(v.error->starts_with("ERR_TRANSPORT_CONNECT: "));
}

/// A peer that authenticates as `device` and answers the control handshake on the first
/// connection, keeps it while `clock` moves on 30 s, closes it with `code` and `reason`, and
/// refuses every later attempt.
awaitable<void> authenticate_once_then_refuse(quic::Endpoint ep, const Device& device,
                                              control::ChannelContext context, std::uint64_t code,
                                              std::string reason, util::FakeClock& clock) {
  auto in = co_await ep.accept();
  if (!in) co_return;
  auto conn = in->accept();
  if (!conn || !co_await conn->handshake()) co_return;
  auto peer = co_await authenticate_incoming(*conn, *device.identity, *device.store);
  EXPECT_TRUE(peer);
  control::QuicControlConnection cc(*conn);
  auto hs = co_await control::handshake_responder(cc, std::make_shared<SessionMetrics>(), context);
  EXPECT_TRUE(hs);
  co_await runtime::sleep_for(300ms);
  clock.advance(30s);
  conn->close(code, reason);
  for (;;) {
    auto next = co_await ep.accept();
    if (!next) co_return;
    next->refuse();
  }
}

TEST_F(Sessions, ASessionThatWorkedDialsAgainWithoutEnd) {
  start(na_, a_, "127.0.0.2");
  auto ep = raw("127.0.0.4");
  asio::co_spawn(
      asio::make_strand(rt_.executor()),
      authenticate_once_then_refuse(ep, b_, context_for(nb_), 6, "heartbeat failed", clock_),
      asio::detached);
  ASSERT_TRUE(na_->connect("disc-b", format_socket_address(ep.local_endpoint())));
  // 0.5 + 1.5 + 3 + 3 s: the fourth reconnect, past the three a new session gets.
  ASSERT_TRUE(wait_until([&] { return na_.logs.count("event=session_retry") >= 4; }, 20s));
  auto retries = na_.logs.with("event=session_retry");
  EXPECT_NE(retries[3].second.find("retry=4 delay_ms=3000 error=ERR_TRANSPORT_CONNECT: "),
            std::string::npos)
      << retries[3].second;
  EXPECT_EQ(na_.logs.count("event=outgoing_failed"), 0u);
  auto v = *session_in(na_, TransportSessionState::connecting);
  EXPECT_EQ(v.remote_device_id, b_.device_id) << "a reconnecting view still names its peer";
  // The user's disconnect ends it.
  ASSERT_TRUE(na_->disconnect_blocking(v.session_id));
  EXPECT_EQ(session_in(na_, TransportSessionState::closed)->close_reason,
            SessionCloseReason::user_disconnect);
}

// The reason a peer closes a connection with reaches A's lines cut short (its session view
// keeps it whole), whether the host never proved itself or was a paired device whose session
// had run.
TEST_F(Sessions, APeersCloseReasonIsCutInTheLog) {
  start(na_, a_, "127.0.0.2");
  const std::string reason = "gone " + std::string(900, 'z');
  const std::string head = reason.substr(0, 40);
  struct Case {
    const char* name;
    std::function<void()> close;
    const char* line;  // a line that carries the reason
  };
  const Case cases[] = {
      {"a host that never proves itself",
       [&] {
         auto ep = raw("127.0.0.4");
         auto conn =
             ep.connect(at("127.0.0.2", na_->shared()->endpoint()->port), TRANSPORT_SERVER_NAME);
         ASSERT_TRUE(conn);
         ASSERT_TRUE(run(conn->handshake()));
         ASSERT_TRUE(wait_until(
             [&] { return session_in(na_, TransportSessionState::authenticating).has_value(); }));
         conn->close(77, reason);
         ASSERT_TRUE(wait_until(
             [&] { return session_in(na_, TransportSessionState::failed).has_value(); }));
         EXPECT_NE(session_in(na_, TransportSessionState::failed)->error->find(reason),
                   std::string::npos);
       },
       "event=session_failed"},
      {"a paired device after its session ran",
       [&] {
         auto ep = raw("127.0.0.5");
         asio::co_spawn(asio::make_strand(rt_.executor()),
                        authenticate_once_then_refuse(ep, b_, context_for(nb_), 6, reason, clock_),
                        asio::detached);
         ASSERT_TRUE(na_->connect("disc-b", format_socket_address(ep.local_endpoint())));
         ASSERT_TRUE(wait_until([&] { return na_.logs.count("event=session_retry") >= 1; }));
       },
       "event=receivers_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.close();
    bool found = false;
    for (const auto& entry : na_.logs.with("")) {
      const std::string& line = entry.second;
      EXPECT_LT(line.size(), diagnostics::MAX_REMOTE_TEXT_BYTES + 200) << line.substr(0, 200);
      if (line.find(c.line) == std::string::npos || line.find(head) == std::string::npos) continue;
      found = true;
      EXPECT_NE(line.find(" bytes)"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << c.line;
  }
}

TEST_F(Sessions, PeerThatNeverProvesItselfTimesOut) {
  start(na_, a_, "127.0.0.2");
  auto ep = raw("127.0.0.4");
  auto begun = Clock::now();
  auto conn = ep.connect(at("127.0.0.2", na_->shared()->endpoint()->port), TRANSPORT_SERVER_NAME);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->handshake()));
  ASSERT_TRUE(
      wait_until([&] { return session_in(na_, TransportSessionState::failed).has_value(); }, 10s));
  EXPECT_GE(Clock::now() - begun, 5s);
  EXPECT_EQ(session_in(na_, TransportSessionState::failed)->error, "ERR_TRANSPORT_AUTH_TIMEOUT");
}

TEST_F(Sessions, HostsThatNeverProveThemselvesLeaveAPairedDeviceAPlace) {
  start_both();
  const auto port = na_->shared()->endpoint()->port;
  auto in_state = [&](TransportSessionState s) {
    auto views = na_.sessions();
    return std::count_if(views.begin(), views.end(), [&](const auto& v) { return v.state == s; });
  };
  // Four hosts hold every place with connections that never authenticate (each would wait
  // out the 5 s limit).
  std::vector<quic::Connection> held;
  for (const char* ip : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    auto ep = raw(ip);
    for (int i = 0; i < 2; ++i) {
      auto conn = ep.connect(at("127.0.0.2", port), TRANSPORT_SERVER_NAME);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(run(conn->handshake()));
      held.push_back(*conn);
    }
  }
  ASSERT_TRUE(wait_until([&] { return in_state(TransportSessionState::authenticating) == 8; }));

  ASSERT_TRUE(nb_->connect("disc-a", na_.address()));
  ASSERT_TRUE(wait_until([&] { return authenticated(na_) && authenticated(nb_); }));
  EXPECT_EQ(nb_.logs.count("event=session_retry"), 0u) << "B's first dial was refused";
  // The place was the first host's older session's: closed, while the others still wait.
  auto why = run(held[0].closed());
  EXPECT_EQ(why.code, 2u);
  EXPECT_EQ(why.reason, "session failed");
  EXPECT_EQ(in_state(TransportSessionState::failed), 1);
  EXPECT_EQ(in_state(TransportSessionState::authenticating), 7);
  EXPECT_FALSE(held[1].close_error());
}

TEST_F(Sessions, IncomingSessionDisconnectedWhileAuthenticatingStaysClosed) {
  start(na_, a_, "127.0.0.2");
  auto ep = raw("127.0.0.4");
  auto conn = ep.connect(at("127.0.0.2", na_->shared()->endpoint()->port), TRANSPORT_SERVER_NAME);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->handshake()));
  ASSERT_TRUE(wait_until(
      [&] { return session_in(na_, TransportSessionState::authenticating).has_value(); }));
  auto id = session_in(na_, TransportSessionState::authenticating)->session_id;
  ASSERT_TRUE(na_->disconnect_blocking(id));
  // The peer proves itself now; the session must not come back.
  (void)run(authenticate_outgoing(*conn, *b_.identity, *b_.store));
  auto why = run(conn->closed());
  EXPECT_EQ(why.code, 100u);
  EXPECT_EQ(why.reason, "user_disconnect");
  auto v = *na_->shared()->view(id);
  EXPECT_EQ(v.state, TransportSessionState::closed);
  EXPECT_EQ(v.close_reason, SessionCloseReason::user_disconnect);
  EXPECT_FALSE(v.error);
  EXPECT_FALSE(v.remote_device_id);
  EXPECT_FALSE(na_->has_active_sessions());
}

TEST_F(Sessions, DisconnectEndsBothSidesForGood) {
  start_both();
  connect_a_to_b();
  auto id = session_in(nb_, TransportSessionState::authenticated)->session_id;
  auto status = nb_->disconnect_blocking(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->sessions[0].close_reason, SessionCloseReason::user_disconnect);
  ASSERT_TRUE(
      wait_until([&] { return session_in(na_, TransportSessionState::closed).has_value(); }));
  auto va = *session_in(na_, TransportSessionState::closed);
  EXPECT_EQ(va.close_reason, SessionCloseReason::remote_user_disconnect);
  EXPECT_FALSE(va.error);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(na_.logs.count("event=session_retry"), 0u) << "the outgoing side does not dial again";
  EXPECT_EQ(nb_->disconnect_blocking(id).error(), "ERR_TRANSPORT_NO_DISCONNECTABLE_SESSION");
}

TEST_F(Sessions, DisconnectOfARetryingSessionEndsItsTask) {
  start(na_, a_, "127.0.0.2");
  ASSERT_TRUE(na_->connect("disc-r", refusing_peer()));
  ASSERT_TRUE(wait_until([&] { return na_.logs.count("event=session_retry") == 1; }));
  auto id = na_.sessions()[0].session_id;
  ASSERT_TRUE(na_->disconnect_blocking(id));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(na_.logs.count("event=outgoing_attempt"), 1u);
  auto v = *na_->shared()->view(id);
  EXPECT_EQ(v.state, TransportSessionState::closed);
  EXPECT_EQ(v.close_reason, SessionCloseReason::user_disconnect);
}

TEST_F(Sessions, RuntimeSummaryRefreshReconnectsTheOutgoingSide) {
  start_both();
  connect_a_to_b();
  auto live_id = [](const Node& n) {
    auto v = session_in(n, TransportSessionState::authenticated);
    return v ? v->session_id + "/" + v->generation.value_or("") : std::string();
  };
  auto a_first = live_id(na_), b_first = live_id(nb_);
  // The side that dialled refreshes: the same session dials again.
  na_->refresh_runtime_summary();
  ASSERT_TRUE(wait_until([&] {
    auto a = live_id(na_), b = live_id(nb_);
    return !a.empty() && a != a_first && !b.empty() && b != b_first;
  }));
  EXPECT_EQ(na_.sessions().size(), 1u) << "the same outgoing session, reconnected";
  EXPECT_EQ(na_.logs.count("event=session_retry"), 1u);
  auto a_second = live_id(na_), b_second = live_id(nb_);
  // The side that accepted refreshes: its session ends there, the peer dials again.
  nb_->refresh_runtime_summary();
  ASSERT_TRUE(wait_until([&] {
    auto a = live_id(na_), b = live_id(nb_);
    return !a.empty() && a != a_second && !b.empty() && b != b_second;
  }));
  bool refreshed = false;
  for (const auto& v : nb_.sessions())
    refreshed |= v.state == TransportSessionState::closed &&
                 v.error == std::optional<std::string>("ERR_TRANSPORT_PERMISSION_REFRESH");
  EXPECT_TRUE(refreshed);
}

TEST_F(Sessions, CrossingDialsKeepOneSession) {
  start_both();
  ASSERT_TRUE(na_->connect("disc-b", nb_.address()));
  ASSERT_TRUE(nb_->connect("disc-a", na_.address()));
  auto count = [](const Node& n) {
    auto all = n.sessions();
    return std::count_if(all.begin(), all.end(), [](const auto& v) {
      return v.state == TransportSessionState::authenticated;
    });
  };
  ASSERT_TRUE(wait_until([&] { return count(na_) == 1 && count(nb_) == 1; }));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count(na_), 1);
  EXPECT_EQ(count(nb_), 1);
  // One connection: what one side opened the other accepted.
  EXPECT_NE(session_in(na_, TransportSessionState::authenticated)->direction,
            session_in(nb_, TransportSessionState::authenticated)->direction);
}

TEST_F(Sessions, StatusRefreshTicksOnlyWithLiveSessions) {
  start_both();
  na_.events.clear();
  std::this_thread::sleep_for(2200ms);
  EXPECT_TRUE(na_.events.named("transport-status-changed").empty());
  connect_a_to_b();
  std::this_thread::sleep_for(300ms);
  na_.events.clear();
  std::this_thread::sleep_for(3200ms);
  auto ticks = na_.events.named("transport-status-changed").size();
  EXPECT_GE(ticks, 2u);
  EXPECT_LE(ticks, 4u);
}

TEST_F(Sessions, LocalTrustRevocationClosesWithCodeOne) {
  start_both();
  connect_a_to_b();
  na_->revoke_local_trust(b_.device_id);
  auto v = na_.sessions()[0];
  EXPECT_EQ(v.state, TransportSessionState::closed);
  EXPECT_EQ(v.close_reason, SessionCloseReason::trust_revoked);
  EXPECT_EQ(v.error, "ERR_TRANSPORT_TRUST_REVOKED");
  EXPECT_FALSE(na_->has_active_sessions());
  // The peer negotiated trust revocation: it is told, and drops its trust in us.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(nb_.hooks->mutex);
    return nb_.hooks->deleted == std::vector<std::string>{a_.device_id};
  }));
  ASSERT_TRUE(
      wait_until([&] { return session_in(nb_, TransportSessionState::closed).has_value(); }));
  EXPECT_EQ(nb_.logs.count("notify peer trust revocation failed"), 0u);
  EXPECT_EQ(na_.logs.count("notify peer trust revocation failed"), 0u);
}

TEST_F(Sessions, ADeviceRemovedDuringTheHandshakesNeverGetsASession) {
  start(na_, a_, "127.0.0.2");
  auto ep = raw("127.0.0.4");
  auto conn = ep.connect(at("127.0.0.2", na_->shared()->endpoint()->port), TRANSPORT_SERVER_NAME);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->handshake()));
  // A answers the proof only once it accepted B's: from here A waits for the control stream.
  ASSERT_TRUE(run(authenticate_outgoing(*conn, *b_.identity, *b_.store)));
  ASSERT_TRUE(a_.store->remove(b_.device_id));
  control::QuicControlConnection cc(*conn);
  (void)run(control::handshake_initiator(cc, std::make_shared<SessionMetrics>(), context_for(nb_)));
  auto why = run(conn->closed());
  EXPECT_EQ(why.code, 1u);
  EXPECT_EQ(why.reason, "trust revoked");
  ASSERT_TRUE(
      wait_until([&] { return session_in(na_, TransportSessionState::failed).has_value(); }));
  auto v = *session_in(na_, TransportSessionState::failed);
  EXPECT_EQ(v.error, "ERR_TRANSPORT_UNTRUSTED_DEVICE");
  EXPECT_FALSE(v.remote_device_id);
  EXPECT_FALSE(na_->has_active_sessions());
  EXPECT_EQ(na_.logs.count("->Authenticated"), 0u);
  for (const auto& status : na_.events.named("transport-status-changed"))
    for (const auto& session : status["sessions"]) EXPECT_NE(session["state"], "authenticated");
}

TEST_F(Sessions, TheAcceptLoopRefusesSourcesOutsideTheLanAndGoesOn) {
  start_both();
  auto endpoint = na_->shared()->endpoint()->endpoint;
  const char* outside[] = {"8.8.8.8", "172.32.0.1", "100.64.0.1", "::ffff:192.168.1.1",
                           "2001:db8::1"};
  std::uint32_t id = 0;
  for (const char* source : outside) {
    SCOPED_TRACE(source);
    const asio::ip::udp::endpoint from(asio::ip::make_address(source), 40000);
    (void)run(quic::deliver_for_testing(endpoint, {fake_initial(++id)}, from));
    const auto line =
        fmt::format("event=incoming_refused remote={} reason=non_lan", format_socket_address(from));
    EXPECT_TRUE(wait_until([&] { return na_.logs.count(line) == 1; })) << line;
  }
  EXPECT_TRUE(na_.sessions().empty());
  EXPECT_EQ(na_.logs.count("event=incoming_accepted"), 0u);
  EXPECT_EQ(na_.logs.count("event=session_created"), 0u);
  // The loop still serves the LAN.
  ASSERT_TRUE(nb_->connect("disc-a", na_.address()));
  ASSERT_TRUE(wait_until([&] { return authenticated(na_) && authenticated(nb_); }));
}

TEST_F(Sessions, FileListsFollowAuthenticationAndStopAtRelease) {
  na_.neighbours->files = {"fa1", "fa2"};
  start_both();
  connect_a_to_b();
  // A offers its files after its own query, and again in answer to B's query: each list in
  // its order.
  ASSERT_TRUE(wait_until([&] { return nb_.neighbours->got().size() == 4; }));
  auto got = nb_.neighbours->got();
  EXPECT_EQ(std::count(got.begin(), got.end(), "offer fa1"), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), "offer fa2"), 2);
  EXPECT_EQ(got[0], "offer fa1");
  EXPECT_EQ(nb_.neighbours->senders(), std::set<std::string>{a_.device_id})
      << "each offer comes with the device its session authenticated";
  EXPECT_EQ(na_.neighbours->got().size(), 0u) << "B has no files to offer";
  for (auto* n : {&na_, &nb_})
    ASSERT_TRUE(
        wait_until([&] { return !n->events.named("transfer-peer-file-refreshed").empty(); }));
  na_->broadcast_file_offer("fa3");
  ASSERT_TRUE(wait_until([&] { return nb_.neighbours->got().size() == 5; }));
  na_->broadcast_file_delete("fa1");
  ASSERT_TRUE(wait_until([&] { return nb_.neighbours->got().size() == 6; }));
  EXPECT_EQ(nb_.neighbours->got()[4], "offer fa3");
  EXPECT_EQ(nb_.neighbours->got()[5], "delete fa1");
  EXPECT_EQ(nb_.neighbours->senders(), std::set<std::string>{a_.device_id})
      << "a delete comes with its device too";
  // Once A's channel is released, nothing more goes out on it.
  auto id = session_in(na_, TransportSessionState::authenticated)->session_id;
  auto live = na_->shared()->active(id);
  live->control->set_released();
  na_->broadcast_file_offer("fa4");
  na_->broadcast_file_query();
  na_->broadcast_file_delete("fa2");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(nb_.neighbours->got().size(), 6u);
}

TEST_F(Sessions, PointerHandoffParametersAndOutcomes) {
  start_both();
  connect_a_to_b();
  auto id = session_in(na_, TransportSessionState::authenticated)->session_id;
  auto b_id = session_in(nb_, TransportSessionState::authenticated)->session_id;
  auto b_channel = nb_->shared()->active(b_id)->control->channel();
  auto a_channel = na_->shared()->active(id)->control->channel();
  auto begin = [&](std::uint64_t epoch, double ratio) {
    return run(na_->begin_pointer_edge_handoff(id, epoch, protocol::EdgeDirection::Left, ratio));
  };
  const std::string invalid = "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_INVALID_HANDOFF_PARAMS";
  for (double bad : {1.0000001, -0.1, std::nan("")}) EXPECT_EQ(begin(7, bad).error(), invalid);
  EXPECT_EQ(begin(0, 0.5).error(), invalid);
  EXPECT_EQ(b_channel->handoff->highest_begin_epoch.load(), 0u) << "refusals send nothing";
  {
    // The peer cannot place the pointer: the begin fails and a cancel follows.
    auto failed = begin(5, 1.0);
    ASSERT_FALSE(failed);
    // The peer's refusal text, itself an injection error of its pacer.
    EXPECT_EQ(failed.error(),
              "ERR_TRANSPORT_INJECTION: ERR_TRANSPORT_INJECTION: no placement in this double");
    EXPECT_EQ(a_channel->handoff->current_epoch.load(), 0u);
    EXPECT_EQ(b_channel->handoff->highest_begin_epoch.load(), 5u);
    ASSERT_EQ(nb_.input->handoffs().size(), 1u);
    EXPECT_DOUBLE_EQ(nb_.input->handoffs()[0].second * 1'000'000, 1'000'000);
  }
  {
    nb_.input->place_pointer(true);
    ASSERT_TRUE(begin(7, 0.5));
    EXPECT_EQ(a_channel->handoff->current_epoch.load(), 7u);
    EXPECT_EQ(begin(8, 1.0).error(), invalid) << "a second handoff while one is active";
    ASSERT_EQ(nb_.input->handoffs().size(), 2u);
    EXPECT_EQ(nb_.input->handoffs()[1].first, protocol::EdgeDirection::Left);
    EXPECT_DOUBLE_EQ(nb_.input->handoffs()[1].second * 1'000'000, 500'000);
  }
  EXPECT_EQ(na_->handoff_channel(id), a_channel);
  EXPECT_EQ(na_->take_handoff_channel(id), a_channel);
  EXPECT_FALSE(na_->handoff_channel(id));
  EXPECT_EQ(run(na_->begin_pointer_edge_handoff("nope", 3, std::nullopt, 0.5)).error(),
            "ERR_TRANSPORT_NO_AUTHED_SESSION");
}

protocol::InputEvent key_event(std::uint64_t sequence, std::uint16_t usage, bool pressed) {
  return {
      sequence, 0, {protocol::InputPayload::Key{protocol::KeyboardKey::hid(7, usage), pressed}}};
}

TEST_F(Sessions, LeaseOperationsFollowTheHandoff) {
  start_both();
  connect_a_to_b();
  auto id = session_in(na_, TransportSessionState::authenticated)->session_id;
  auto a_channel = na_->shared()->active(id)->control->channel();
  auto sender = na_->pointer_sender(id);
  ASSERT_TRUE(sender);
  auto reliable = [&](std::string session, std::uint64_t epoch, protocol::InputEvent e) {
    return run(na_->send_reliable_input(std::move(session), epoch, std::move(e)));
  };
  const std::string no_lease = "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NO_LEASE";

  // Before any handoff: no lease, no motion, no input.
  EXPECT_FALSE(na_->holds_input_lease(id, 7));
  EXPECT_EQ(sender->lease_epoch(), 0u);
  EXPECT_EQ(reliable(id, 7, key_event(1, 0xE1, true)).error(), no_lease);
  EXPECT_EQ(reliable("nope", 7, key_event(1, 0xE1, true)).error(),
            "ERR_TRANSPORT_NO_AUTHED_SESSION");
  EXPECT_EQ(run(na_->send_input(id, key_event(1, 0xE1, true))).error(), no_lease);
  EXPECT_EQ(run(na_->cancel_pointer_edge_handoff("nope", 3)).error(),
            "ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");

  nb_.input->place_pointer(true);
  {
    ASSERT_TRUE(run(na_->begin_pointer_edge_handoff(id, 7, protocol::EdgeDirection::Left, 0.5)));
    EXPECT_TRUE(na_->holds_input_lease(id, 7));
    EXPECT_FALSE(na_->holds_input_lease(id, 8));
    EXPECT_FALSE(na_->holds_input_lease(id, 0));
    EXPECT_FALSE(na_->holds_input_lease("nope", 7));
    EXPECT_EQ(sender->lease_epoch(), 7u);
    EXPECT_TRUE(na_->send_pointer(id, 3, -2));
    EXPECT_TRUE(wait_until([&] { return nb_.input->moved_dx() == 3; })) << "injected by the peer";
    EXPECT_EQ(na_->send_pointer(id, 40000, 0).error(),
              "ERR_TRANSPORT_DATAGRAM_INVALID: 单次鼠标位移超出允许范围");
    // A refused second handoff leaves the running one's motion alone.
    EXPECT_FALSE(run(na_->begin_pointer_edge_handoff(id, 8, protocol::EdgeDirection::Left, 0.5)));
    EXPECT_EQ(sender->lease_epoch(), 7u);

    ASSERT_TRUE(reliable(id, 7, key_event(1, 0xE1, true)));
    ASSERT_TRUE(run(na_->send_input(id, key_event(2, 0xE1, false))));
    protocol::InputEvent move{3, 0, {protocol::InputPayload::PointerMove{1, 1}}};
    EXPECT_EQ(run(na_->send_input(id, move)).error(),
              "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_WRONG_CHANNEL");
    EXPECT_EQ(reliable(id, 7, key_event(2, 0xE1, true)).error(),
              "ERR_TRANSPORT_CONTROL_FRAME: input sequence 2 is not newer than 2");
    ASSERT_TRUE(wait_until([&] { return nb_.input->applied().size() == 2; }));
    EXPECT_EQ(nb_.input->applied()[0], key_event(1, 0xE1, true));

    // Taking input back: the peer confirms, motion stops, the kept state goes.
    ASSERT_TRUE(run(na_->cancel_pointer_edge_handoff(id, 7)));
    EXPECT_FALSE(na_->holds_input_lease(id, 7));
    EXPECT_EQ(sender->lease_epoch(), 0u);
    EXPECT_FALSE(na_->handoff_channel(id));
    EXPECT_EQ(reliable(id, 7, key_event(4, 0xE1, true)).error(), no_lease);
  }

  // The session ends during a handoff: its kept state lets the release wait out the grant.
  ASSERT_TRUE(run(na_->begin_pointer_edge_handoff(id, 9, protocol::EdgeDirection::Top, 0.0)));
  ASSERT_TRUE(na_->disconnect_blocking(id));
  ASSERT_FALSE(na_->pointer_sender(id));
  auto renewal = a_channel->handoff->confirmed_renewal.with([](auto& c) { return c; });
  ASSERT_TRUE(renewal);
  auto released = run(na_->cancel_pointer_edge_handoff(id, 9), 15s);
  ASSERT_TRUE(released) << released.error();
  const auto done = Clock::now();
  EXPECT_GE(done, renewal->at + 6s);
  EXPECT_LT(done, renewal->at + 7s);
  EXPECT_FALSE(na_->handoff_channel(id));
  EXPECT_EQ(run(na_->cancel_pointer_edge_handoff(id, 9)).error(),
            "ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");
}

TEST_F(Sessions, AControlledDialerWhoseSessionBrokeOnAnErrorDialsAgain) {
  // B dials A and A drives B; B's desktop then refuses an input, which ends B's session.
  start_both();
  ASSERT_TRUE(nb_->connect("disc-a", na_.address()));
  ASSERT_TRUE(wait_until([&] { return authenticated(na_) && authenticated(nb_); }));
  const auto first_a = *session_in(na_, TransportSessionState::authenticated);
  const auto first_b = *session_in(nb_, TransportSessionState::authenticated);
  nb_.input->place_pointer(true);
  ASSERT_TRUE(run(
      na_->begin_pointer_edge_handoff(first_a.session_id, 3, protocol::EdgeDirection::Left, 0.5)));
  nb_.input->fail_next_apply("keyboard");
  (void)run(na_->send_reliable_input(first_a.session_id, 3, key_event(1, 0xE1, true)));

  auto again = [&](const Node& n, const TransportSessionView& before) {
    auto v = session_in(n, TransportSessionState::authenticated);
    return v && v->generation != before.generation;
  };
  ASSERT_TRUE(wait_until([&] { return again(na_, first_a) && again(nb_, first_b); }))
      << "the pair has a session again";
  auto stopped = nb_.logs.with("event=receivers_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].second.find("result=ERR_TRANSPORT_INJECTION: keyboard"), std::string::npos)
      << stopped[0].second;
  // The dialling side dials, after the first reconnect delay, under the same session.
  auto retries = nb_.logs.with("event=session_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_NE(retries[0].second.find("retry=1 delay_ms=500 error=ERR_TRANSPORT_INJECTION: keyboard"),
            std::string::npos)
      << retries[0].second;
  auto attempts = nb_.logs.with("event=outgoing_attempt");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[1].first - retries[0].first, 500ms);
  EXPECT_EQ(session_in(nb_, TransportSessionState::authenticated)->session_id, first_b.session_id);
  EXPECT_EQ(nb_.logs.count("event=outgoing_failed"), 0u);
  EXPECT_EQ(na_.logs.count("event=session_retry"), 0u) << "the accepting side only answers";
}

TEST_F(Sessions, DisconnectOfASilentPeerStillCloses) {
  start(na_, a_, "127.0.0.2");
  auto ep = raw("127.0.0.4");
  // A peer that authenticates and answers the control handshake, then reads nothing.
  auto peer_closed = std::make_shared<std::promise<quic::Error>>();
  asio::co_spawn(
      asio::make_strand(rt_.executor()),
      [](quic::Endpoint ep, const Device& device, control::ChannelContext context,
         std::shared_ptr<std::promise<quic::Error>> closed) -> awaitable<void> {
        auto in = co_await ep.accept();
        if (!in) co_return;
        auto conn = in->accept();
        if (!conn || !co_await conn->handshake()) co_return;
        (void)co_await authenticate_incoming(*conn, *device.identity, *device.store);
        control::QuicControlConnection cc(*conn);
        auto hs =
            co_await control::handshake_responder(cc, std::make_shared<SessionMetrics>(), context);
        EXPECT_TRUE(hs);
        closed->set_value(co_await conn->closed());
      }(ep, b_, context_for(nb_), peer_closed),
      asio::detached);
  ASSERT_TRUE(na_->connect("disc-b", format_socket_address(ep.local_endpoint())));
  ASSERT_TRUE(wait_until([&] { return authenticated(na_); }));
  auto id = session_in(na_, TransportSessionState::authenticated)->session_id;
  auto begun = Clock::now();
  auto status = na_->disconnect_blocking(id);
  auto took = Clock::now() - begun;
  ASSERT_TRUE(status);
  EXPECT_GE(took, 700ms) << "the acknowledgement is waited for";
  EXPECT_LT(took, 2500ms);
  auto fut = peer_closed->get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto why = fut.get();
  EXPECT_EQ(why.code, 100u);
  EXPECT_EQ(why.reason, "user_disconnect");
  EXPECT_EQ(session_in(na_, TransportSessionState::closed)->close_reason,
            SessionCloseReason::user_disconnect);
}

}  // namespace
}  // namespace transport
