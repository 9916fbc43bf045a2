#include "transport/session_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transport/capability.hpp"
#include "transport/close_codes.hpp"
#include "util/hex.hpp"

namespace transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = TransportSessionState;
using Dir = TransportDirection;

struct FakeConnection final : LiveConnection {
  std::mutex mutex;  // the racing tests close from two threads
  std::vector<std::pair<std::uint64_t, std::string>> closes;
  std::chrono::nanoseconds rtt_value = 2500us;
  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(mutex);
    closes.emplace_back(code, std::string(reason));
  }
  std::chrono::nanoseconds rtt() const override { return rtt_value; }
};

struct FakeControl final : LiveControl {
  QueueDepths depths;
  std::optional<protocol::EdgeDirection> edge;
  QueueDepths queue_depths() const override { return depths; }
  std::optional<protocol::EdgeDirection> controller_edge() const override { return edge; }
};

struct FakePointer final : LivePointer {
  bool pending = false;
  bool has_pending_motion() const override { return pending; }
};

struct FakeHooks final : SessionHooks {
  std::vector<std::string> calls;
  std::optional<std::string> delete_error;
  void reset_clipboard_sync() override { calls.push_back("reset_clipboard_sync"); }
  void start_peer_file_sync(const std::shared_ptr<LiveControl>&) override {
    calls.push_back("start_peer_file_sync");
  }
  void sync_files_with_peer(const std::shared_ptr<LiveControl>&) override {
    calls.push_back("sync_files_with_peer");
  }
  void mark_paired_by_device_id(std::string_view id) override {
    calls.push_back("mark_paired " + std::string(id));
  }
  std::expected<void, std::string> delete_trusted(std::string_view id) override {
    calls.push_back("delete_trusted " + std::string(id));
    if (delete_error) return std::unexpected(*delete_error);
    return {};
  }
};

/// The live parts of one session, kept by the test so it can see what the table did to them.
struct Live {
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<FakePointer> pointer = std::make_shared<FakePointer>();
  std::shared_ptr<SessionMetrics> metrics = std::make_shared<SessionMetrics>();
  ActiveSession parts() const { return {connection, control, pointer, metrics}; }
};

pairing::TrustedIdentity peer_named(std::string device_id) {
  return {std::move(device_id), "Desk", "AA:BB", {}};
}

const std::string LOW_PEER = "mq-" + std::string(32, '0');
const std::string HIGH_PEER = "mq-" + std::string(32, 'f');

class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-transport-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto id = identity::DeviceIdentityService::load_or_create(dir_);
    ASSERT_TRUE(id);
    identity_.emplace(*id);
    local_id_ = identity_->status()->device_id;
    auto store = pairing::TrustedDeviceStore::load(dir_);
    ASSERT_TRUE(store);
    shared_ = std::make_unique<TransportShared>(
        TransportSharedDeps{events_, clock_, *identity_, *store, hooks_,
                            [this](std::string_view line) { logs_.emplace_back(line); }});
  }
  void TearDown() override {
    shared_.reset();
    fs::remove_all(dir_);
  }

  std::string create(Dir d = Dir::outgoing, std::string_view ip = "192.168.1.20",
                     std::uint16_t port = 51000) {
    auto id = shared_->create_session(d, {asio::ip::make_address(ip), port});
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  void authenticate(const std::string& id, const std::string& peer, const Live& live,
                    std::optional<control::RuntimeSummary> runtime = std::nullopt) {
    shared_->mark_authenticating(id);
    shared_->mark_authenticated(id, "0011223344556677", peer_named(peer), {1, 3, 0x101}, runtime,
                                live.parts());
  }

  std::optional<TransportSessionView> view(const std::string& id) const {
    for (auto& v : shared_->status().sessions)
      if (v.session_id == id) return v;
    return std::nullopt;
  }

  bool logged(std::string_view text) const {
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  fs::path dir_;
  std::optional<identity::DeviceIdentityService> identity_;
  std::string local_id_;
  util::FakeClock clock_;
  util::RecordingEventSink events_;
  std::shared_ptr<FakeHooks> hooks_ = std::make_shared<FakeHooks>();
  std::vector<std::string> logs_;
  std::unique_ptr<TransportShared> shared_;
};

TEST_F(SessionTable, CreateLogsEmitsAndRefusesANinthOpenSession) {
  auto first = create(Dir::incoming, "::1", 24816);
  EXPECT_TRUE(util::is_lower_hex(first) && first.size() == 32) << first;
  EXPECT_TRUE(logged("event=session_created session=" + first.substr(0, 8) +
                     " direction=Incoming remote=[::1]:24816"));
  ASSERT_EQ(events_.named("transport-status-changed").size(), 1u);
  EXPECT_EQ(events_.named("transport-status-changed")[0]["sessions"][0]["state"], "connecting");

  std::vector<std::string> ids{first};
  for (int i = 1; i < 8; ++i) ids.push_back(create());
  auto ninth = shared_->create_session(Dir::outgoing, {asio::ip::make_address("10.0.0.1"), 1});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "ERR_TRANSPORT_TOO_MANY_SESSIONS");
  EXPECT_EQ(shared_->status().sessions.size(), 8u);

  shared_->fail_session(ids[3], "boom");
  EXPECT_TRUE(shared_->create_session(Dir::outgoing, {asio::ip::make_address("10.0.0.1"), 1}));
  EXPECT_EQ(shared_->status().sessions.size(), 9u);
}

/// A full table and a new session: whose place, if anyone's, it takes.
struct PlaceCase {
  const char* name;
  // Incoming sessions not yet authenticated, by host, created in this order (every second one
  // is authenticating, the others connecting).
  std::vector<std::pair<const char*, int>> setting_up;
  int authenticated;  // then incoming sessions that have authenticated, each of its own peer
  Dir direction;      // the new session's
  const char* host;
  int displaced;  // the setting-up session whose place it takes, in creation order; -1: refused
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class Places : public SessionTable, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Places, ANewSessionTakesAPlaceOnlyFromAHostHoldingMore) {
  const auto& c = GetParam();
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  for (const auto& [host, count] : c.setting_up) {
    for (int i = 0; i < count; ++i) {
      ids.push_back(create(Dir::incoming, host, static_cast<std::uint16_t>(40000 + ids.size())));
      connections.push_back(std::make_shared<FakeConnection>());
      ASSERT_TRUE(shared_->hold_setup_connection(ids.back(), connections.back()));
      if (ids.size() % 2 == 0) shared_->mark_authenticating(ids.back());
    }
  }
  std::vector<Live> lives(c.authenticated);
  for (int i = 0; i < c.authenticated; ++i)
    authenticate(create(Dir::incoming, "10.0.9.1", static_cast<std::uint16_t>(41000 + i)),
                 "peer-" + std::to_string(i), lives[i]);
  ASSERT_EQ(shared_->status().sessions.size(), MAX_LIVE_SESSIONS);

  auto added = shared_->create_session(c.direction, {asio::ip::make_address(c.host), 50000});
  ASSERT_EQ(added.has_value(), c.displaced >= 0);
  if (!added) {
    EXPECT_EQ(added.error(), "ERR_TRANSPORT_TOO_MANY_SESSIONS");
    EXPECT_EQ(shared_->status().sessions.size(), MAX_LIVE_SESSIONS);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const bool lost = static_cast<int>(i) == c.displaced;
    auto v = view(ids[i]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->state == State::failed, lost);
    EXPECT_EQ(connections[i]->closes.size(), lost ? 1u : 0u);
    if (!lost) continue;
    EXPECT_EQ(v->error, "ERR_TRANSPORT_TOO_MANY_SESSIONS");
    EXPECT_EQ(connections[i]->closes[0],
              std::make_pair(std::uint64_t{2}, std::string("session failed")));
    EXPECT_TRUE(logged(fmt::format(
        "event=session_displaced session={} remote={} by={}", ids[i].substr(0, 8),
        v->remote_address, format_socket_address({asio::ip::make_address(c.host), 50000}))));
    EXPECT_TRUE(
        logged(fmt::format("event=session_failed session={} error=ERR_TRANSPORT_TOO_MANY_SESSIONS",
                           ids[i].substr(0, 8))));
  }
  for (const auto& live : lives) EXPECT_TRUE(live.connection->closes.empty());
  const auto sessions = shared_->status().sessions;
  EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(),
                          [](const auto& v) { return !is_terminal(v.state); }),
            static_cast<std::ptrdiff_t>(MAX_LIVE_SESSIONS));
}

INSTANTIATE_TEST_SUITE_P(
    SessionTable, Places,
    ::testing::Values(
        PlaceCase{"FourHostsHoldingTwoEachGiveTheOldestPlaceToANewHost",
                  {{"10.0.0.1", 2}, {"10.0.0.2", 2}, {"10.0.0.3", 2}, {"10.0.0.4", 2}},
                  0,
                  Dir::incoming,
                  "10.0.0.9",
                  0},
        PlaceCase{"TheHostHoldingTheMostGivesUpItsOldest",
                  {{"10.0.0.1", 1}, {"10.0.0.2", 3}, {"10.0.0.3", 2}, {"10.0.0.4", 2}},
                  0,
                  Dir::incoming,
                  "fe80::9",
                  1},
        PlaceCase{
            "AHostHoldingOneIsRefusedWhileOthersHoldTwo",
            {{"10.0.0.1", 2}, {"10.0.0.2", 2}, {"10.0.0.3", 2}, {"10.0.0.4", 1}, {"10.0.0.5", 1}},
            0,
            Dir::incoming,
            "10.0.0.4",
            -1},
        PlaceCase{"EightHostsHoldingOneEachRefuseANinth",
                  {{"10.0.0.1", 1},
                   {"10.0.0.2", 1},
                   {"10.0.0.3", 1},
                   {"10.0.0.4", 1},
                   {"10.0.0.5", 1},
                   {"10.0.0.6", 1},
                   {"10.0.0.7", 1},
                   {"10.0.0.8", 1}},
                  0,
                  Dir::incoming,
                  "10.0.0.9",
                  -1},
        PlaceCase{"AHostHoldingEveryPlaceIsRefusedOneMore",
                  {{"10.0.0.1", 8}},
                  0,
                  Dir::incoming,
                  "10.0.0.1",
                  -1},
        PlaceCase{"ThisSidesOwnDialTakesAPlaceFromAHostHoldingTwo",
                  {{"10.0.0.1", 2}},
                  6,
                  Dir::outgoing,
                  "10.0.0.1",
                  0},
        PlaceCase{"AuthenticatedSessionsKeepTheirPlaces",
                  {{"10.0.0.1", 1}},
                  7,
                  Dir::incoming,
                  "10.0.0.9",
                  -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTable, ASessionThatLostItsPlaceStaysFailedWhateverItsTaskDoes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(create(Dir::incoming, "10.0.0.1"));
  ASSERT_TRUE(create(Dir::incoming, "10.0.0.2").size());
  const auto& lost = ids[0];
  ASSERT_EQ(view(lost)->state, State::failed);
  const auto lines = logs_.size();

  // Its task, which had not reached its connection yet, finds out and ends.
  EXPECT_FALSE(shared_->hold_setup_connection(lost, std::make_shared<FakeConnection>()));
  shared_->mark_authenticating(lost);
  Live live;
  shared_->mark_authenticated(lost, "0011223344556677", peer_named("peer"), {1, 3, 0x101},
                              std::nullopt, live.parts());
  shared_->fail_session(lost, "ERR_TRANSPORT_TLS_FAILED: connection closed");
  auto v = view(lost);
  EXPECT_EQ(v->state, State::failed);
  EXPECT_EQ(v->error, "ERR_TRANSPORT_TOO_MANY_SESSIONS");
  EXPECT_FALSE(shared_->active(lost));
  EXPECT_EQ(live.connection->closes,
            (std::vector<std::pair<std::uint64_t, std::string>>{{2, "session failed"}}));
  for (std::size_t i = lines; i < logs_.size(); ++i)
    EXPECT_EQ(logs_[i].find("event=session_failed"), std::string::npos) << logs_[i];
  EXPECT_FALSE(logged("state=Failed->"));
}

/// Incoming attempts as the accept loop and the incoming task make them, for the log budget.
class UnprovenLines : public SessionTable {
 protected:
  /// An attempt from `ip` up to its identity check; empty when the table refused it.
  std::string begin(std::string_view ip, std::uint16_t port = 40000) {
    auto id = shared_->accept_incoming({asio::ip::make_address(ip), port});
    if (!id) return "";
    shared_->log_session(*id, "event=incoming_handshake_start session=" + id->substr(0, 8));
    shared_->mark_authenticating(*id);
    return *id;
  }
  /// Whole attempts whose peer nobody trusts; answers the last one's id.
  std::string unproven(std::string_view ip, std::size_t n) {
    std::string id;
    for (std::size_t i = 0; i < n; ++i)
      if (id = begin(ip); !id.empty()) shared_->fail_session(id, "ERR_TRANSPORT_UNTRUSTED_DEVICE");
    return id;
  }
  /// Every line of one session, by its id or its remote address.
  std::vector<std::string> lines_of(const std::string& id, std::string_view remote) const {
    std::vector<std::string> out;
    for (const auto& l : logs_)
      if (l.find("session=" + id.substr(0, 8)) != l.npos ||
          l.find(fmt::format("remote={} ", remote)) != l.npos ||
          l.ends_with(fmt::format("remote={}", remote)))
        out.push_back(l);
    return out;
  }
  /// `line` with `what` written as `as`.
  static std::string masked(const std::string& line, std::string_view what, std::string_view as) {
    auto at = line.find(what);
    if (at == line.npos) return line;
    return fmt::format("{}{}{}", line.substr(0, at), as, line.substr(at + what.size()));
  }
  static std::string summary(std::string_view ip, std::size_t count) {
    return fmt::format(
        "event=unauthenticated_sessions_suppressed remote={} count={} window_ms=60000", ip, count);
  }
};

TEST_F(UnprovenLines, AFloodingHostWritesItsShareAndThenOneLineAWindow) {
  const std::size_t share = HostLogBudget::ATTEMPTS_PER_WINDOW;
  const auto last = unproven("10.0.0.1", share);
  const auto written = logs_.size();
  EXPECT_EQ(written, 6 * share) << "an attempt within the share is logged as it always was";
  EXPECT_EQ(logs_.back(), "event=session_state session=" + last.substr(0, 8) +
                              " state=Authenticating->Failed reason=Some(TransportError) "
                              "error=ERR_TRANSPORT_UNTRUSTED_DEVICE");

  unproven("10.0.0.1", 200);
  // Eight held at once fill the table; the ninth is refused, and counts as well.
  std::vector<std::string> held;
  for (int i = 0; i < 8; ++i) held.push_back(begin("10.0.0.1"));
  EXPECT_EQ(begin("10.0.0.1"), "");
  for (const auto& id : held) shared_->fail_session(id, "ERR_TRANSPORT_AUTH_TIMEOUT");
  shared_->refuse_outside_lan({asio::ip::make_address("10.0.0.1"), 1});
  EXPECT_EQ(logs_.size(), written);
  EXPECT_EQ(view(held[0])->state, State::failed) << "the table itself is as it always was";

  // The next line after the window ends is preceded by the summary, written once.
  clock_.advance(60s);
  create(Dir::outgoing);
  ASSERT_EQ(logs_.size(), written + 2);
  EXPECT_EQ(logs_[written], summary("10.0.0.1", 200 + 8 + 1 + 1));
  EXPECT_TRUE(logs_[written + 1].starts_with("event=session_created"));

  // The host's next window starts with its share again; a window that counts nothing ends
  // without a line, also for the summary timer.
  unproven("10.0.0.1", 1);
  EXPECT_EQ(logs_.size(), written + 2 + 6);
  clock_.advance(60s);
  EXPECT_FALSE(shared_->write_log_summaries());
  EXPECT_EQ(logs_.size(), written + 2 + 6);
}

TEST_F(UnprovenLines, TheSummaryTimerWritesAWindowThatEndedInSilence) {
  unproven("fe80::7", HostLogBudget::ATTEMPTS_PER_WINDOW + 3);
  const auto written = logs_.size();
  clock_.advance(30s);
  auto due = shared_->write_log_summaries();
  EXPECT_EQ(logs_.size(), written);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, clock_.now() + 30s);
  clock_.advance(30s);
  EXPECT_FALSE(shared_->write_log_summaries());
  ASSERT_EQ(logs_.size(), written + 1);
  EXPECT_EQ(logs_.back(), summary("fe80::7", 3));
}

TEST_F(UnprovenLines, ASessionThatProvesItselfWritesEveryLineInOrder) {
  // One session's lines from an address within its share, and the same from one over it.
  auto script = [&](std::string_view ip, std::uint16_t port) {
    const auto before = logs_.size();
    auto id = begin(ip, port);
    const auto held = logs_.size();
    shared_->mark_proven(id);
    Live live;
    shared_->mark_authenticated(id, "0011223344556677", peer_named(HIGH_PEER), {1, 3, 0x101},
                                std::nullopt, live.parts());
    shared_->mark_closed(id);
    // The same texts but for the session id and the address.
    std::vector<std::string> lines;
    for (std::size_t i = before; i < logs_.size(); ++i)
      lines.push_back(masked(masked(logs_[i], id.substr(0, 8), "ID"), ip, "IP"));
    return std::make_pair(lines, held - before);
  };
  auto [within, within_before_proof] = script("10.0.0.2", 41000);
  ASSERT_EQ(within.size(), 7u);
  EXPECT_EQ(within_before_proof, 4u);
  EXPECT_EQ(within[0], "event=incoming_accepted remote=IP:41000");

  unproven("10.0.0.3", HostLogBudget::ATTEMPTS_PER_WINDOW + 5);
  auto [over, over_before_proof] = script("10.0.0.3", 41000);
  EXPECT_EQ(over_before_proof, 0u) << "held until the peer proves itself";
  EXPECT_EQ(over, within);

  // mark_authenticated alone writes what was held as well.
  const auto before = logs_.size();
  auto id = begin("10.0.0.3");
  Live live;
  shared_->mark_authenticated(id, "0011223344556677", peer_named(LOW_PEER), {1, 3, 0x101},
                              std::nullopt, live.parts());
  EXPECT_EQ(logs_.size() - before, 6u);
  EXPECT_TRUE(logs_[before].starts_with("event=incoming_accepted remote=10.0.0.3:"));
}

TEST_F(UnprovenLines, APairedDeviceTakesAFloodersPlaceWithAllItsLines) {
  unproven("10.0.0.1", HostLogBudget::ATTEMPTS_PER_WINDOW);
  std::vector<std::string> held;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  for (std::uint16_t i = 0; i < 8; ++i) {
    held.push_back(begin("10.0.0.1", static_cast<std::uint16_t>(50000 + i)));
    connections.push_back(std::make_shared<FakeConnection>());
    ASSERT_TRUE(shared_->hold_setup_connection(held.back(), connections.back()));
  }
  const auto written = logs_.size();

  auto paired = begin("10.0.0.2", 41000);
  ASSERT_FALSE(paired.empty());
  EXPECT_EQ(view(held[0])->state, State::failed);
  EXPECT_EQ(connections[0]->closes.size(), 1u) << "its connection is closed all the same";
  EXPECT_EQ(lines_of(paired, "10.0.0.2:41000").size(), 4u);
  EXPECT_EQ(logs_.size(), written + 4) << "none of the displaced session's lines";
  EXPECT_FALSE(logged("event=session_displaced"));

  clock_.advance(60s);
  shared_->write_log_summaries();
  EXPECT_EQ(logs_.back(), summary("10.0.0.1", 1));
}

TEST_F(SessionTable, ARandomSourceThatFailsNamesWhatItCouldNotDraw) {
  const util::RandomSource failing =
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Function not implemented (os error 38)"));
  };
  TransportShared table(
      TransportSharedDeps{events_, clock_, *identity_, nullptr, hooks_, {}, failing});
  auto id = table.create_session(Dir::outgoing, {asio::ip::make_address("192.168.1.20"), 1});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "无法生成 QUIC 会话 ID：Function not implemented (os error 38)");
  EXPECT_TRUE(table.status().sessions.empty());
  auto generation = generate_generation(failing);
  ASSERT_FALSE(generation);
  EXPECT_EQ(generation.error(), "无法生成会话代次：Function not implemented (os error 38)");
}

TEST_F(SessionTable, FullTableDropsTheOldestTerminalView) {
  std::vector<std::string> ids;
  for (int i = 0; i < 31; ++i) {
    ids.push_back(create());
    shared_->fail_session(ids.back(), "x");
    clock_.advance(1ms);
  }
  auto open = create();
  EXPECT_EQ(shared_->status().sessions.size(), 32u);
  create();
  auto sessions = shared_->status().sessions;
  EXPECT_EQ(sessions.size(), 32u);
  EXPECT_FALSE(view(ids[0]));
  EXPECT_TRUE(view(ids[1]));
  EXPECT_TRUE(view(open));
}

TEST_F(SessionTable, TerminalViewsExpireAfterTenMinutes) {
  auto ended = create();
  shared_->mark_user_disconnected(ended);
  auto still_open = create();
  clock_.advance(599'999ms);
  create();
  EXPECT_TRUE(view(ended)) << "599,999 ms old";
  clock_.advance(1ms);
  create();
  EXPECT_FALSE(view(ended)) << "600,000 ms old";
  EXPECT_TRUE(view(still_open)) << "open sessions never expire";
}

struct CrossingCase {
  const char* name;
  Dir first, second;
  std::chrono::milliseconds gap;
  bool local_sorts_lower;
  bool second_survives;
  CloseCode loser_close;
  const char* loser_error;
  SessionCloseReason loser_reason;
  const char* log_event;
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class Crossing : public SessionTable, public ::testing::WithParamInterface<CrossingCase> {};

TEST_P(Crossing, KeepsTheRightSession) {
  const auto& c = GetParam();
  const std::string& peer = c.local_sorts_lower ? HIGH_PEER : LOW_PEER;
  ASSERT_EQ(local_id_ < peer, c.local_sorts_lower);
  Live first_live, second_live;
  auto first = create(c.first);
  auto second = create(c.second);
  authenticate(first, peer, first_live);
  clock_.advance(c.gap);
  authenticate(second, peer, second_live);

  const auto& [winner, winner_live] =
      c.second_survives ? std::tie(second, second_live) : std::tie(first, first_live);
  const auto& [loser, loser_live] =
      c.second_survives ? std::tie(first, first_live) : std::tie(second, second_live);
  auto w = view(winner);
  auto l = view(loser);
  ASSERT_TRUE(w && l);
  EXPECT_EQ(w->state, State::authenticated);
  EXPECT_FALSE(w->error);
  EXPECT_TRUE(winner_live.connection->closes.empty());
  EXPECT_TRUE(w->metrics) << "the winner stays live";

  EXPECT_EQ(l->state, State::closed);
  EXPECT_EQ(l->error, c.loser_error);
  EXPECT_EQ(l->close_reason, c.loser_reason);
  ASSERT_EQ(loser_live.connection->closes.size(), 1u);
  EXPECT_EQ(loser_live.connection->closes[0],
            (std::pair{c.loser_close.code, std::string(c.loser_close.reason)}));
  EXPECT_TRUE(logged(std::string(c.log_event) + loser.substr(0, 8)));
}

using SCR = SessionCloseReason;
INSTANTIATE_TEST_SUITE_P(
    Table, Crossing,
    ::testing::Values(
        CrossingCase{"EstablishedOutgoingKeepsNewIncomingOut", Dir::outgoing, Dir::incoming, 5s,
                     false, false, close_code::KEEP_LOCAL_OUTGOING, "ERR_TRANSPORT_REVERSE_BLOCKED",
                     SCR::preempted, "event=tie_break_reject_incoming session="},
        CrossingCase{"EstablishedIncomingKeepsNewOutgoingOut", Dir::incoming, Dir::outgoing, 5s,
                     true, false, close_code::KEEP_ESTABLISHED_INCOMING,
                     "ERR_TRANSPORT_OUTGOING_SUPERSEDED", SCR::preempted,
                     "event=tie_break_reject_outgoing session="},
        CrossingCase{"SameDirectionNewerReplacesOlder", Dir::outgoing, Dir::outgoing, 5s, true,
                     true, close_code::REPLACED, "ERR_TRANSPORT_SESSION_SUPERSEDED", SCR::none,
                     "event=close_stale_session old_session="},
        CrossingCase{"WindowEndIsNoLongerARace", Dir::outgoing, Dir::incoming, 2000ms, false, false,
                     close_code::KEEP_LOCAL_OUTGOING, "ERR_TRANSPORT_REVERSE_BLOCKED",
                     SCR::preempted, "event=tie_break_reject_incoming session="},
        // Races: the connection opened by the lower device id survives on both ends.
        CrossingCase{"RaceLowerLocalKeepsOutgoingOverNewIncoming", Dir::outgoing, Dir::incoming,
                     1999ms, true, false, close_code::KEEP_LOCAL_OUTGOING,
                     "ERR_TRANSPORT_REVERSE_BLOCKED", SCR::preempted,
                     "event=tie_break_reject_incoming session="},
        CrossingCase{"RaceHigherLocalKeepsNewIncoming", Dir::outgoing, Dir::incoming, 100ms, false,
                     true, close_code::KEEP_ESTABLISHED_INCOMING,
                     "ERR_TRANSPORT_OUTGOING_SUPERSEDED", SCR::preempted,
                     "event=tie_break_reject_outgoing session="},
        CrossingCase{"RaceLowerLocalKeepsNewOutgoing", Dir::incoming, Dir::outgoing, 100ms, true,
                     true, close_code::KEEP_LOCAL_OUTGOING, "ERR_TRANSPORT_REVERSE_BLOCKED",
                     SCR::preempted, "event=tie_break_reject_incoming session="},
        CrossingCase{"RaceHigherLocalKeepsIncomingOverNewOutgoing", Dir::incoming, Dir::outgoing,
                     100ms, false, false, close_code::KEEP_ESTABLISHED_INCOMING,
                     "ERR_TRANSPORT_OUTGOING_SUPERSEDED", SCR::preempted,
                     "event=tie_break_reject_outgoing session="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTable, AuthenticatedViewCallsAndLogs) {
  Live live;
  auto id = create();
  authenticate(id, HIGH_PEER, live,
               control::RuntimeSummary{protocol::RuntimePlatform::Windows,
                                       protocol::RuntimeArchitecture::X86_64, true, false});
  auto v = view(id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, State::authenticated);
  EXPECT_EQ(v->generation, "0011223344556677");
  EXPECT_EQ(v->remote_device_id, HIGH_PEER);
  EXPECT_EQ(v->remote_name, "Desk");
  EXPECT_EQ(v->remote_fingerprint, "AA:BB");
  ASSERT_TRUE(v->protocol && v->remote_runtime);
  EXPECT_EQ(v->protocol->capabilities, (std::vector<std::string>{"reliable_input", "input_lease"}));
  EXPECT_EQ(v->remote_runtime->platform, "windows");
  EXPECT_EQ(hooks_->calls,
            (std::vector<std::string>{"reset_clipboard_sync", "start_peer_file_sync",
                                      "mark_paired " + HIGH_PEER, "sync_files_with_peer"}));
  EXPECT_TRUE(logged("event=session_authenticated session=" + id.substr(0, 8) +
                     " peer=mq-fffff protocol=1.3 remote_platform=windows capture_ready=true "
                     "injection_ready=false"));
  EXPECT_TRUE(logged("event=session_state session=" + id.substr(0, 8) +
                     " state=Authenticating->Authenticated reason=None error=none"));

  // A session that loses the tie-break still resets the clipboard and starts the transfer
  // service's sync (they end with its connection), but is neither marked paired nor synced.
  hooks_->calls.clear();
  clock_.advance(5s);
  Live loser;
  auto incoming = create(Dir::incoming);
  shared_->mark_authenticated(incoming, "g", peer_named(HIGH_PEER), {1, 0, 0}, std::nullopt,
                              loser.parts());
  EXPECT_EQ(hooks_->calls,
            (std::vector<std::string>{"reset_clipboard_sync", "start_peer_file_sync"}));
  EXPECT_TRUE(logged("event=session_authenticated session=" + incoming.substr(0, 8) +
                     " peer=mq-fffff protocol=1.0 remote_platform=unknown capture_ready=false "
                     "injection_ready=false"));
  EXPECT_TRUE(
      logged("state=Connecting->Closed reason=Some(Preempted) "
             "error=ERR_TRANSPORT_REVERSE_BLOCKED"));
}

TEST_F(SessionTable, ReconnectingSessionKeepsItsPeerAndIsClosedAsStale) {
  Live old_live;
  auto old = create();
  authenticate(old, HIGH_PEER, old_live);
  shared_->remove_active(old);
  shared_->mark_reconnecting(old, 2, 1500ms, "boom");
  auto v = view(old);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, State::connecting);
  EXPECT_EQ(v->error, "ERR_TRANSPORT_RECONNECTING: retry=2 delay_ms=1500 error=boom");
  EXPECT_FALSE(v->generation || v->protocol || v->metrics);
  EXPECT_EQ(v->remote_device_id, HIGH_PEER);

  Live fresh;
  auto incoming = create(Dir::incoming);
  authenticate(incoming, HIGH_PEER, fresh);
  v = view(old);
  EXPECT_EQ(v->state, State::closed);
  EXPECT_EQ(v->error, "ERR_TRANSPORT_SESSION_SUPERSEDED");
  EXPECT_TRUE(old_live.connection->closes.empty()) << "no live connection was left to close";
  EXPECT_EQ(view(incoming)->state, State::authenticated);
}

TEST_F(SessionTable, FailAndCloseKeepFinalMetrics) {
  Live live;
  live.connection->rtt_value = 3ms;
  live.control->depths = {3, 4};
  live.control->edge = protocol::EdgeDirection::Left;
  live.pointer->pending = true;
  auto older = create();
  clock_.advance(1ms);
  auto id = create();
  authenticate(id, HIGH_PEER, live);

  auto status = shared_->status();
  ASSERT_EQ(status.sessions.size(), 2u);
  EXPECT_EQ(status.sessions[0].session_id, id) << "newest first";
  auto j = status.sessions[0].to_json();
  EXPECT_EQ(j["controllerEdge"], "left");
  EXPECT_EQ(j["metrics"]["rttMicros"], 3000);
  EXPECT_EQ(j["metrics"]["rttSampleCount"], 1) << "the RTT at authentication is a sample";
  EXPECT_EQ(j["metrics"]["highPriorityQueuePeak"], 3);
  EXPECT_EQ(j["metrics"]["reliableInputQueueDepth"], 4);
  EXPECT_EQ(j["metrics"]["pointerPending"], true);

  live.connection->rtt_value = 7ms;
  logs_.clear();
  shared_->fail_session(id, "ERR_X: y");
  EXPECT_EQ(live.connection->closes,
            (std::vector<std::pair<std::uint64_t, std::string>>{{2, "session failed"}}));
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "event=session_failed session=" + id.substr(0, 8) + " error=ERR_X: y",
                       "event=session_state session=" + id.substr(0, 8) +
                           " state=Authenticated->Failed reason=Some(TransportError) "
                           "error=ERR_X: y"}));

  // Closing a failed session changes nothing, so only the file lists are reloaded.
  logs_.clear();
  events_.clear();
  shared_->mark_closed(id);
  EXPECT_TRUE(logs_.empty());
  EXPECT_TRUE(events_.named("transport-status-changed").empty());
  ASSERT_EQ(events_.named("transfer-peer-file-refreshed").size(), 1u);
  EXPECT_TRUE(events_.named("transfer-peer-file-refreshed")[0].is_null());
  j = view(id)->to_json();
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["metrics"]["rttMicros"], 7000);
  EXPECT_TRUE(j["controllerEdge"].is_null());
  EXPECT_FALSE(shared_->session_is_closed(id)) << "failed is not closed";

  // An unknown session changes nothing.
  events_.clear();
  shared_->mark_authenticating("nope");
  EXPECT_TRUE(logs_.empty());
  EXPECT_TRUE(events_.named("transport-status-changed").empty());
  EXPECT_FALSE(shared_->session_is_closed("nope"));
  shared_->mark_closed(older);
  EXPECT_TRUE(shared_->session_is_closed(older));
}

// The page reloads on every status event, so only a changed view is sent: each call below
// could have changed the table but leaves it as it was, and sends nothing; each change sends
// one event carrying the view as it now is.
TEST_F(SessionTable, StatusEventsFollowChangesOfTheView) {
  Live live;
  const auto authenticated = create();
  authenticate(authenticated, HIGH_PEER, live);
  const auto authenticating = create();
  shared_->mark_authenticating(authenticating);
  const auto reconnecting = create();
  shared_->mark_reconnecting(reconnecting, 1, 500ms, "e");
  const auto closed = create();
  shared_->mark_user_disconnected(closed);
  const auto failed = create();
  shared_->fail_session(failed, "ERR_X");
  const auto events = [&] { return events_.named("transport-status-changed"); };

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case unchanged[] = {
      {"a refresh with the same figures", [&] { shared_->emit_status(); }},
      {"authenticating again", [&] { shared_->mark_authenticating(authenticating); }},
      {"an unknown session", [&] { shared_->mark_authenticating("nope"); }},
      {"the same reconnect again",
       [&] { shared_->mark_reconnecting(reconnecting, 1, 500ms, "e"); }},
      {"closed again", [&] { shared_->mark_user_disconnected(closed); }},
      {"cancelled when closed by the user", [&] { shared_->mark_user_cancelled(closed); }},
      {"closing a failed session", [&] { shared_->mark_closed(failed); }},
      {"failing it again", [&] { shared_->fail_session(failed, "ERR_X"); }},
  };
  for (const auto& c : unchanged) {
    events_.clear();
    c.call();
    EXPECT_TRUE(events().empty()) << c.name;
  }

  const Case changes[] = {
      {"a new session", [&] { create(); }},
      {"a refresh with new figures",
       [&] {
         live.connection->rtt_value = 40ms;
         shared_->emit_status();
       }},
      {"authenticating", [&] { shared_->mark_authenticating(reconnecting); }},
      {"the next reconnect", [&] { shared_->mark_reconnecting(reconnecting, 2, 1500ms, "e"); }},
      {"closed by the peer", [&] { shared_->mark_remote_disconnected(closed); }},
      {"failed", [&] { shared_->fail_session(authenticating, "ERR_Y"); }},
  };
  for (const auto& c : changes) {
    events_.clear();
    c.call();
    ASSERT_EQ(events().size(), 1u) << c.name;
    EXPECT_EQ(events()[0], shared_->status().to_json()) << c.name;
  }
}

TEST_F(SessionTable, DisconnectTransitions) {
  struct Case {
    const char* name;
    void (TransportShared::*op)(const std::string&);
    SessionCloseReason reason;
    bool keeps_error;
  };
  for (auto c :
       {Case{"remote", &TransportShared::mark_remote_disconnected, SCR::remote_user_disconnect,
             false},
        Case{"cancelled", &TransportShared::mark_user_cancelled, SCR::user_disconnect, true},
        Case{"user", &TransportShared::mark_user_disconnected, SCR::user_disconnect, false}}) {
    auto id = create();
    shared_->mark_reconnecting(id, 1, 500ms, "e");
    ((*shared_).*c.op)(id);
    auto v = view(id);
    EXPECT_EQ(v->state, State::closed) << c.name;
    EXPECT_EQ(v->close_reason, c.reason) << c.name;
    EXPECT_EQ(v->error.has_value(), c.keeps_error) << c.name;
  }

  Live live;
  live.connection->rtt_value = 9ms;
  auto id = create();
  authenticate(id, HIGH_PEER, live);
  shared_->remove_active(id);
  shared_->finish_user_disconnect(id, live.parts());
  EXPECT_EQ(view(id)->to_json()["metrics"]["rttMicros"], 9000);
  EXPECT_TRUE(live.connection->closes.empty());
}

TEST(ShouldRetry, FinalErrorsAndLimits) {
  struct Case {
    std::string_view error;
    std::uint32_t retries;
    bool closed;
    bool retry;
  };
  for (auto c : {
           Case{"ERR_TRANSPORT_AUTH_TIMEOUT", 2, false, true},
           Case{"ERR_TRANSPORT_AUTH_TIMEOUT", 3, false, false},
           Case{"ERR_TRANSPORT_AUTH_TIMEOUT", 0, true, false},
           Case{"closed by peer: 100 (user_disconnect)", 2, false, false},
           Case{"对端身份不在可信设备库", 0, false, false},
           Case{"连接已被主动断开", 0, false, false},
           Case{"ERR_TRANSPORT_UNTRUSTED_DEVICE", 0, false, false},
           Case{"ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_SIG_INVALID", 0, false, false},
           Case{"ERR_TRANSPORT_AUTH: closed stream", 0, false, true},
           Case{"ERR_IDENTITY_UNAVAILABLE: x", 0, false, false},
           Case{"ERR_TRUSTED_STORE_UNAVAILABLE", 0, false, false},
           // What ended a running session: the next one does not meet it again.
           Case{"ERR_TRANSPORT_CONTROL_FRAME: 控制流握手帧不能重复", 0, false, true},
           Case{"ERR_TRANSPORT_INJECTION: pointer move", 0, false, true},
           Case{"ERR_TRANSPORT_DATAGRAM_INVALID: bad length", 1, false, true},
           Case{"ERR_TRANSPORT_POINTER_INJECT: 指针注入线程已停止，远控已终止", 2, false, true},
           Case{"ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_SELF_CONNECTION", 1, false, false},
           Case{"ERR_TRANSPORT_CONTROL_TRANSPORT: reset", 1, false, true},
       })
    EXPECT_EQ(should_retry(c.error, c.retries, c.closed), c.retry) << c.error << " " << c.retries;
}

// The reconnects of one outgoing session on a fake clock. Each attempt authenticates and its
// session breaks `lasting` later; the answer is the delays the task waits before it fails or
// `attempts` ran.
std::vector<std::chrono::milliseconds> reconnects(OutgoingRetries& retries, util::FakeClock& clock,
                                                  std::chrono::milliseconds lasting, int attempts) {
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < attempts; ++i) {
    const auto authenticated = clock.now();
    clock.advance(lasting);
    if (!retries.after_attempt("ERR_TRANSPORT_CONTROL_TRANSPORT: closed by peer", false,
                               authenticated, clock.now())) {
      break;
    }
    delays.push_back(retries.next_delay());
    clock.advance(delays.back());
  }
  return delays;
}

TEST(OutgoingRetries, OnlyASessionThatLastedStartsTheCountAgain) {
  using Delays = std::vector<std::chrono::milliseconds>;
  util::FakeClock clock;
  {
    OutgoingRetries r;
    EXPECT_EQ(reconnects(r, clock, 100ms, 20), (Delays{500ms, 1500ms, 3000ms}))
        << "broken 100 ms after each authentication: four attempts, then failed";
    EXPECT_EQ(r.retries(), 3u);
  }
  {
    OutgoingRetries r;
    EXPECT_EQ(reconnects(r, clock, 9999ms, 20), (Delays{500ms, 1500ms, 3000ms}));
  }
  {
    // The peer froze 3 s after the session authenticated and stays out of reach a while: it is
    // dialled for as long as it takes, and the dials leave the reconnects the next sessions have.
    OutgoingRetries r;
    EXPECT_EQ(reconnects(r, clock, 3s, 1), Delays{500ms});
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(r.after_attempt("ERR_TRANSPORT_CONNECT: idle timeout", false, {}, clock.now()))
          << "dial " << i;
      r.next_delay();
    }
    EXPECT_EQ(reconnects(r, clock, 100ms, 20), (Delays{3000ms, 3000ms}));
  }
  OutgoingRetries r;
  EXPECT_EQ(reconnects(r, clock, 30s, 20), Delays(20, 500ms)) << "it worked each time";
  // Then the peer cannot be reached (asleep, unplugged): dialled for as long as it takes.
  Delays unreachable;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(r.after_attempt("ERR_TRANSPORT_CONNECT: timed out", false, {}, clock.now()));
    unreachable.push_back(r.next_delay());
  }
  EXPECT_EQ(unreachable, (Delays{1500ms, 3000ms, 3000ms, 3000ms, 3000ms, 3000ms, 3000ms, 3000ms,
                                 3000ms, 3000ms}));
  // It answers again, and its sessions last: the count starts afresh.
  EXPECT_EQ(reconnects(r, clock, 10s, 3), Delays(3, 500ms));
  // Now every session breaks at once: the usual reconnects after the last one that lasted.
  EXPECT_EQ(reconnects(r, clock, 100ms, 20), (Delays{1500ms, 3000ms}));
  EXPECT_FALSE(r.after_attempt("ERR_TRANSPORT_CONNECT: timed out", true, {}, clock.now()))
      << "a closed session is not dialled again";
}

TEST_F(SessionTable, AuthenticatedPeerAtIgnoresPortButNotFamily) {
  Live a, b, c;
  auto v4 = create(Dir::outgoing, "192.168.1.20", 51000);
  authenticate(v4, HIGH_PEER, a);
  auto v6 = create(Dir::outgoing, "fe80::2", 24816);
  authenticate(v6, LOW_PEER, b);
  create(Dir::outgoing, "10.0.0.9", 24816);  // not authenticated

  struct Case {
    const char* ip;
    bool found;
  };
  for (auto c :
       {Case{"192.168.1.20", true}, Case{"192.168.1.21", false}, Case{"::ffff:192.168.1.20", false},
        Case{"fe80::2", true}, Case{"10.0.0.9", false}})
    EXPECT_EQ(shared_->has_authenticated_peer_at(asio::ip::make_address(c.ip)), c.found) << c.ip;
}

TEST_F(SessionTable, TrustRevokedByPeerLogsAShortId) {
  struct Case {
    std::string id;
    std::optional<std::string> error;
    std::string log;
  };
  for (const auto& c : {
           Case{HIGH_PEER, std::nullopt, "peer trust revocation applied device=mq-ffffffff"},
           Case{"mq-1", std::nullopt, "peer trust revocation applied device=unknown"},
           Case{"mq-1234567\xC3\xA9", std::nullopt, "peer trust revocation applied device=unknown"},
           Case{LOW_PEER, "ERR_TRUSTED_STORE: disk",
                "peer trust revocation ignored device=mq-00000000 error=ERR_TRUSTED_STORE: disk"},
       }) {
    hooks_->calls.clear();
    logs_.clear();
    hooks_->delete_error = c.error;
    shared_->delete_trust_revoked_by_peer(c.id);
    EXPECT_EQ(hooks_->calls, (std::vector<std::string>{"delete_trusted " + c.id}));
    EXPECT_EQ(logs_, (std::vector<std::string>{c.log}));
  }
}

/// A fake clock that takes its time to answer, so that two threads inside the table overlap.
class DawdlingClock final : public util::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    for (int i = 0; i < 500; ++i) std::this_thread::yield();
    return inner.now();
  }
  std::int64_t wall_millis() const override { return inner.wall_millis(); }
  std::int64_t wall_micros() const override { return inner.wall_micros(); }
  util::FakeClock inner;
};

// Two crossing sessions of one peer finishing authentication at the same moment: whichever
// thread gets there first, exactly one survives, and it is the one the tie-break picks (both
// finished inside the race window, so the connection opened by the lower device id).
TEST_F(SessionTable, CrossingSessionsAuthenticatingTogetherLeaveOneSurvivor) {
  DawdlingClock clock;
  for (bool local_lower : {true, false}) {
    const std::string& peer = local_lower ? HIGH_PEER : LOW_PEER;
    ASSERT_EQ(local_id_ < peer, local_lower);
    const Dir expected = local_lower ? Dir::outgoing : Dir::incoming;
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << "local_lower=" << local_lower << " round=" << round);
      util::NullEventSink events;
      TransportShared table({events, clock, *identity_, nullptr, nullptr, [](std::string_view) {}});
      auto out = table.create_session(Dir::outgoing, {asio::ip::make_address("192.168.1.20"), 1});
      auto in = table.create_session(Dir::incoming, {asio::ip::make_address("192.168.1.20"), 2});
      ASSERT_TRUE(out && in);
      table.mark_authenticating(*out);
      table.mark_authenticating(*in);
      Live out_live, in_live;
      std::latch start(2);
      auto run = [&](const std::string& id, const Live& live) {
        start.arrive_and_wait();
        table.mark_authenticated(id, "0011223344556677", peer_named(peer), {1, 3, 0x101},
                                 std::nullopt, live.parts());
      };
      std::thread a(run, std::cref(*out), std::cref(out_live));
      std::thread b(run, std::cref(*in), std::cref(in_live));
      a.join();
      b.join();

      auto sessions = table.status().sessions;
      auto survivors = std::count_if(sessions.begin(), sessions.end(),
                                     [](const auto& v) { return v.state == State::authenticated; });
      ASSERT_EQ(survivors, 1);
      const auto& winner = expected == Dir::outgoing ? out_live : in_live;
      const auto& loser = expected == Dir::outgoing ? in_live : out_live;
      for (const auto& v : sessions) {
        if (v.state == State::authenticated) {
          EXPECT_EQ(v.direction, expected);
        }
      }
      EXPECT_TRUE(winner.connection->closes.empty());
      ASSERT_EQ(loser.connection->closes.size(), 1u);
      EXPECT_EQ(loser.connection->closes[0].first, 8u);
    }
  }
}

// A change made while an older status is still on its way to the sink is delivered after it,
// so the page, which keeps the last view it receives, ends with the newest one.
TEST(TransportStatusEvents, OlderSnapshotNeverArrivesAfterANewerOne) {
  char tmpl[] = "/tmp/marlune-transport-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto id = identity::DeviceIdentityService::load_or_create(dir);
  ASSERT_TRUE(id);
  util::FakeClock clock;
  util::HoldingEventSink events(200ms);
  TransportShared table({events, clock, *id, nullptr, nullptr, [](std::string_view) {}});
  auto first = table.create_session(Dir::outgoing, {asio::ip::make_address("192.168.1.20"), 1});
  auto second = table.create_session(Dir::outgoing, {asio::ip::make_address("192.168.1.20"), 2});
  ASSERT_TRUE(first && second);
  std::thread slow([&] {
    events.hold_next_on_this_thread();
    table.mark_authenticating(*first);
  });
  EXPECT_TRUE(events.wait_until_holding(10s));
  table.mark_authenticating(*second);
  slow.join();
  auto delivered = events.events();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(util::dump_lossy(delivered.back().second), util::dump_lossy(table.status().to_json()));
  fs::remove_all(dir);
}

TEST(TransportEndpointState, MissingTrustStoreIsReportedInStatus) {
  char tmpl[] = "/tmp/marlune-transport-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto id = identity::DeviceIdentityService::load_or_create(dir);
  ASSERT_TRUE(id);
  util::FakeClock clock;
  util::NullEventSink events;
  TransportShared shared(
      {events, clock, *id, nullptr, std::make_shared<FakeHooks>(), [](std::string_view) {}});
  EXPECT_EQ(util::dump_lossy(shared.status().to_json()),
            "{\"endpointReady\":false,\"endpointError\":\"ERR_TRUSTED_STORE_UNAVAILABLE\","
            "\"udpPort\":24816,\"sessions\":[]}");
  fs::remove_all(dir);
}

TEST(Capabilities, NamesInBitOrder) {
  EXPECT_EQ(
      capability_names(0x1ff),
      (std::vector<std::string>{"reliable_input", "pointer_datagram", "heartbeat",
                                "physical_hid_keys", "peer_runtime_summary", "input_applied_ack",
                                "pointer_edge_handoff", "trust_revocation", "input_lease"}));
  EXPECT_TRUE(capability_names(0).empty());
  EXPECT_EQ(
      capability_names(~std::uint64_t{0x1ff} | capability_bit(TransportCapability::heartbeat)),
      (std::vector<std::string>{"heartbeat"}));
}

TEST(Generation, SixteenHexDigitsEachTime) {
  auto a = generate_generation();
  auto b = generate_generation();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(util::is_lower_hex(*a) && a->size() == 16) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace transport
