#include "transport/pointer/sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "diagnostics/test_support.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/pointer/report.hpp"
#include "util/thread_alarm.hpp"

namespace pointer {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
const Instant T0 = Instant(100s);

// Records every datagram handed to it, how, when and on which thread. It takes a datagram on
// the caller's thread only while `takes_at_once` is set, as a connection whose endpoint is free.
class RecordingLink final : public DatagramLink {
 public:
  struct Sent {
    PointerDatagram datagram;
    bool at_once = false;  // through try_send_now
    std::thread::id thread;
    Instant at;
  };
  asio::awaitable<std::expected<void, std::string>> send_datagram(
      std::span<const std::uint8_t> datagram) override {
    record(datagram, false);
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::expected<void, std::string>> try_send_now(
      std::span<const std::uint8_t> datagram) override {
    if (!takes_at_once) return std::nullopt;
    record(datagram, true);
    return std::expected<void, std::string>{};
  }
  std::atomic<bool> takes_at_once{false};
  std::vector<Sent> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> recv_datagram() override {
    co_return std::unexpected(std::string("not received here"));
  }
  std::uint64_t stable_id() const override { return 1; }
  std::string peer_address() const override { return "127.0.0.3:24816"; }
  void close(std::uint64_t, std::string_view) override {}
  std::vector<PointerDatagram> sent() const {
    std::vector<PointerDatagram> out;
    for (const auto& s : log()) out.push_back(s.datagram);
    return out;
  }

 private:
  void record(std::span<const std::uint8_t> datagram, bool at_once) {
    std::optional<std::uint64_t> any;
    auto d = accept_datagram(any, datagram);
    std::lock_guard lock(mutex_);
    if (d && *d)
      log_.push_back({**d, at_once, std::this_thread::get_id(), std::chrono::steady_clock::now()});
  }
  mutable std::mutex mutex_;
  std::vector<Sent> log_;
};

struct Fixture {
  explicit Fixture(const util::Clock& clock = util::SystemClock::instance())
      : sender(PointerSender::create(link, metrics, handoff, true, rt, clock)) {}
  runtime::Runtime rt{2, 1};
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<transport::SessionMetrics> metrics =
      std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<control::HandoffState> handoff = std::make_shared<control::HandoffState>();
  std::shared_ptr<PointerSender> sender;
  void lease(std::uint64_t epoch) {
    handoff->current_epoch = epoch;
    sender->set_lease_epoch(epoch);
  }
  // Sends one move under `epoch` and waits until the task sleeps again: the first move of a
  // statistics window wakes it once (to time the window), which would race what a test does
  // next with the task awake.
  void open_window(std::uint64_t epoch) {
    ASSERT_TRUE(runtime::testing::eventually([&] { return sender->waiting_for_motion(); }));
    ASSERT_TRUE(sender->accumulate(epoch, 1, 0));
    ASSERT_TRUE(runtime::testing::eventually([&] { return link->log().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(runtime::testing::eventually([&] { return sender->waiting_for_motion(); }));
  }
};

TEST(PointerSender, AccumulateRefusals) {
  Fixture f;
  const auto expired = PointerError::protocol("ERR_TRANSPORT_POINTER_LEASE_EXPIRED");
  const auto too_far = PointerError::protocol("单次鼠标位移超出允许范围");
  EXPECT_EQ(f.sender->accumulate(0, 1, 0).error(), expired) << "token 0 while the epoch is 0";
  f.lease(4);
  EXPECT_EQ(f.sender->accumulate(3, 1, 0).error(), expired);
  EXPECT_EQ(f.sender->accumulate(4, 32'768, 0).error(), too_far);
  EXPECT_EQ(f.sender->accumulate(4, -32'768, 0).error(), too_far);
  EXPECT_EQ(f.sender->accumulate(4, 0, 40'000).error(), too_far);
  EXPECT_TRUE(f.sender->accumulate(4, 0, 0));
  EXPECT_FALSE(f.sender->has_pending_motion()) << "(0, 0) adds nothing";
  f.handoff->current_epoch = 0;  // the renewal pass gave the lease up
  EXPECT_EQ(f.sender->accumulate(4, 1, 0).error(), expired) << "a lost lease stops motion";
  EXPECT_FALSE(f.sender->accumulate(4, 0, 0)) << "the token is checked before anything else";
}

TEST(PointerSender, MotionBecomesDatagramsUnderTheEpoch) {
  Fixture f;
  f.lease(9);
  ASSERT_TRUE(f.sender->accumulate(9, 32'767, -5));
  ASSERT_TRUE(runtime::testing::eventually([&] { return f.metrics->datagrams_sent.load() == 1; }));
  auto first = f.link->sent().front();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.lease_epoch, 9u);
  EXPECT_EQ(first.dx, 32'767);
  EXPECT_EQ(first.dy, -5);
  EXPECT_EQ(f.metrics->datagrams_sent.load(), 1u);

  f.sender->set_lease_epoch(0);
  EXPECT_FALSE(f.sender->has_pending_motion());
}

// A move that finds the task asleep and may leave at once is sent by the adder itself (the
// input tap's thread), before accumulate returns; one within 2 ms of it waits for its due
// instant and is written by the due timer's handler on a worker, the task still asleep; one
// the connection cannot take at once, on either path, is handed to the task and sent exactly
// once.
TEST(PointerSender, AMoveThatMayLeaveAtOnceIsSentFromTheAddersThread) {
  Fixture f;
  f.link->takes_at_once = true;
  f.lease(9);
  f.open_window(9);  // more than 2 ms ago
  ASSERT_TRUE(f.sender->accumulate(9, 5, -1));
  auto log = f.link->log();
  ASSERT_EQ(log.size(), 2u) << "sent before accumulate returned";
  EXPECT_TRUE(log[1].at_once);
  EXPECT_EQ(log[1].thread, std::this_thread::get_id());
  EXPECT_EQ(log[1].datagram.sequence, 2u);
  EXPECT_EQ(log[1].datagram.dx, 5);
  EXPECT_EQ(f.metrics->datagrams_sent.load(), 2u);

  ASSERT_TRUE(f.sender->accumulate(9, 2, 0));
  ASSERT_TRUE(f.sender->accumulate(9, 3, 0));
  ASSERT_TRUE(runtime::testing::eventually([&] { return f.link->log().size() == 3; }));
  log = f.link->log();
  EXPECT_TRUE(log[2].at_once) << "due 2 ms after the last: written when the timer fires";
  EXPECT_NE(log[2].thread, std::this_thread::get_id());
  EXPECT_GE(log[2].at - log[1].at, SEND_INTERVAL);
  EXPECT_EQ(log[2].datagram.dx, 5) << "both moves in one datagram";
  EXPECT_EQ(log[2].datagram.sequence, 3u);

  f.link->takes_at_once = false;
  std::this_thread::sleep_for(SEND_INTERVAL + 1ms);
  ASSERT_TRUE(runtime::testing::eventually([&] { return f.sender->waiting_for_motion(); }));
  ASSERT_TRUE(f.sender->accumulate(9, 0, 7));
  ASSERT_TRUE(runtime::testing::eventually([&] { return f.link->log().size() == 4; }));
  std::this_thread::sleep_for(10ms);
  log = f.link->log();
  ASSERT_EQ(log.size(), 4u) << "the handed-over datagram is sent once";
  EXPECT_FALSE(log[3].at_once);
  EXPECT_EQ(log[3].datagram.dy, 7);
  EXPECT_EQ(log[3].datagram.sequence, 4u);
  EXPECT_EQ(f.metrics->datagrams_sent.load(), 4u);

  // Due 2 ms after the last one (or later, on a slow machine), the connection still busy.
  ASSERT_TRUE(runtime::testing::eventually([&] { return f.sender->waiting_for_motion(); }));
  ASSERT_TRUE(f.sender->accumulate(9, 0, -4));
  ASSERT_TRUE(runtime::testing::eventually([&] { return f.link->log().size() == 5; }));
  std::this_thread::sleep_for(10ms);
  log = f.link->log();
  ASSERT_EQ(log.size(), 5u) << "sent once";
  EXPECT_FALSE(log[4].at_once);
  EXPECT_EQ(log[4].datagram.dy, -4);
  EXPECT_EQ(log[4].datagram.sequence, 5u);
  EXPECT_EQ(f.metrics->datagrams_sent.load(), 5u);
}

// On a thread whose loop offers an alarm (the input tap's), a move that must wait for its due
// instant leaves from that thread when its loop runs the alarm: no timer wakes a worker.
TEST(PointerSender, AMoveDueLaterLeavesFromTheAddersLoopWhenItOffersAnAlarm) {
  Fixture f;
  f.link->takes_at_once = true;
  f.lease(9);
  util::ThreadAlarm alarm;
  f.open_window(9);  // more than 2 ms ago

  ASSERT_TRUE(f.sender->accumulate(9, 5, 0));
  ASSERT_EQ(f.link->log().size(), 2u);
  EXPECT_FALSE(alarm.deadline()) << "sent on arrival, nothing to wait for";
  ASSERT_TRUE(f.sender->accumulate(9, 0, 3));
  const auto at = alarm.deadline();
  ASSERT_TRUE(at) << "the due drain was set on this thread's alarm";
  EXPECT_GE(*at - f.link->log()[1].at, SEND_INTERVAL - 1ms);
  EXPECT_LE(*at - f.link->log()[1].at, SEND_INTERVAL);
  std::this_thread::sleep_for(3 * SEND_INTERVAL);
  EXPECT_EQ(f.link->log().size(), 2u) << "no other thread sent it";
  ASSERT_TRUE(alarm.run_due(std::chrono::steady_clock::now()));
  const auto log = f.link->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[2].at_once);
  EXPECT_EQ(log[2].thread, std::this_thread::get_id());
  EXPECT_EQ(log[2].datagram.dy, 3);
  EXPECT_EQ(log[2].datagram.sequence, 3u);
  EXPECT_EQ(f.metrics->datagrams_sent.load(), 3u);
}

TEST(PointerSender, DroppingTheLastHandleStopsTheTask) {
  Fixture f;
  std::weak_ptr<RecordingLink> link = f.link;
  f.link.reset();
  const auto start = std::chrono::steady_clock::now();
  f.sender.reset();
  ASSERT_TRUE(runtime::testing::eventually([&] { return link.expired(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the release wakes the parked task";
}

// A sender asleep through a pause lets its statistics window roll on as a ticking one would:
// the first move after the pause is counted from the window's last 2 s mark, and the window's
// line comes at its end, 2 s long, with both moves in it.
TEST(PointerSender, AfterAPauseTheStatisticsWindowCountsFromItsLastMark) {
  util::FakeClock clock;
  diagnostics::testing::LogTail log("transport.pointer");
  Fixture f(clock);
  f.lease(9);  // every move is handed to the task, which looks at the window when it wakes
  auto asleep_after = [&](std::size_t sent) {
    return runtime::testing::eventually(
        [&] { return f.link->log().size() == sent && f.sender->waiting_for_motion(); });
  };
  ASSERT_TRUE(asleep_after(0));
  clock.advance(4100ms);  // the window opened at the start passed its 2 s and 4 s marks
  ASSERT_TRUE(f.sender->accumulate(9, 3, 0));
  ASSERT_TRUE(asleep_after(1));
  clock.advance(1900ms);  // the end of the window that began at the 4 s mark
  ASSERT_TRUE(f.sender->accumulate(9, 4, 0));
  ASSERT_TRUE(asleep_after(2));
  std::vector<std::string> lines;
  ASSERT_TRUE(runtime::testing::eventually([&] {
    for (auto& l : log.take())
      if (l.find("event=pointer_sender_stats") != l.npos) lines.push_back(l);
    return !lines.empty();
  }));
  std::this_thread::sleep_for(20ms);  // a second line would have been offered by now
  for (auto& l : log.take())
    if (l.find("event=pointer_sender_stats") != l.npos) lines.push_back(l);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "connection=1 platform=macos event=pointer_sender_stats window_ms=2000 "
                       "captured=2 captured_delta_abs_max=4 accumulator_clamped=0 "
                       "reports_dropped=0"});
}

TEST(ClampDrained, SumsBeyondOneDatagramAreCutAndCounted) {
  EXPECT_EQ(clamp_drained(300'000, -5).dx, 262'144);
  EXPECT_TRUE(clamp_drained(300'000, -5).clamped);
  EXPECT_EQ(clamp_drained(-300'000, 0).dx, -262'144);
  EXPECT_FALSE(clamp_drained(262'144, -262'144).clamped);
}

// Runs the sender task's schedule on a fake clock: with no drain due the task sleeps until
// the next motion, or until the end of a statistics window that has seen motion (one timer per
// such window, not cancelled by the moves); otherwise until the drain is due. Every wake-up
// comes `late`, as on a busy worker. Gives the instants of the datagrams, the moves they
// carried, the longest any move waited for its datagram and how often the task woke.
struct Simulated {
  std::vector<Instant> sent;
  int carried = 0;
  std::chrono::microseconds longest_wait{0};
  int wakes = 0;
};
Simulated simulate(const std::vector<Instant>& motion, Instant until,
                   std::chrono::microseconds late = 0us) {
  SenderMachine m;
  Simulated out;
  std::vector<Instant> pending;
  std::size_t next = 0;
  Instant now = T0;
  Instant window_start = T0;
  bool window_has_motion = false;
  const Instant never = Instant::max();
  Instant timer_for = never;  // the window end the timer was armed for
  Instant timer = never;      // when it fires, while it has not
  auto arrive_until = [&](Instant t) {
    while (next < motion.size() && motion[next] <= t) {
      pending.push_back(motion[next]);
      m.on_motion(motion[next]);
      window_has_motion = true;
      ++next;
    }
  };
  auto statistics = [&] {
    if (now - window_start < STATS_WINDOW) return;
    window_start = now;
    window_has_motion = false;
  };
  for (;;) {
    if (auto due = m.drain_due()) {
      if (*due + late > now) {  // a timer wakes the task; else it drains in the same turn
        now = *due + late;
        ++out.wakes;
      }
      if (now > until) break;
      arrive_until(now);
      if (pending.empty()) {
        m.drained(now, SenderMachine::Drain::Empty);
        statistics();
        continue;
      }
      out.sent.push_back(now);
      out.carried += static_cast<int>(pending.size());
      for (auto at : pending)
        out.longest_wait = std::max(
            out.longest_wait, std::chrono::duration_cast<std::chrono::microseconds>(now - at));
      pending.clear();
      m.drained(now, SenderMachine::Drain::Sent);
      statistics();
      continue;
    }
    if (window_has_motion && timer_for != window_start + STATS_WINDOW) {
      timer_for = window_start + STATS_WINDOW;
      timer = timer_for + late;
    }
    Instant wake = next < motion.size() ? std::max(now, motion[next]) + late : never;
    if (timer <= wake) {
      wake = timer;
      timer = never;
    }
    if (wake == never || wake > until) break;  // asleep for good, or past the run
    now = wake;
    ++out.wakes;
    if (!window_has_motion) window_start = idle_window_start(window_start, now);
    arrive_until(now);
    if (pending.empty()) statistics();
  }
  return out;
}

std::vector<Instant> every(std::chrono::microseconds period, int count, Instant from = T0 + 10ms) {
  std::vector<Instant> out;
  for (int i = 0; i < count; ++i) out.push_back(from + period * i);
  return out;
}

void expect_paced(const Simulated& r) {
  for (std::size_t i = 1; i < r.sent.size(); ++i) {
    ASSERT_GE(r.sent[i] - r.sent[i - 1], SEND_INTERVAL) << "datagram " << i;
  }
}

TEST(SenderMachine, AMoveGoesAtOnceUnlessADatagramWasDueWithin2ms) {
  {
    auto r = simulate({T0 + 50ms}, T0 + 60ms);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], T0 + 50ms) << "a lone move goes at once";
  }
  {
    auto r = simulate({T0 + 2ms, T0 + 3ms, T0 + 6ms}, T0 + 10ms);
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_EQ(r.sent[0], T0 + 2ms);
    EXPECT_EQ(r.sent[1], T0 + 4ms) << "1 ms after a datagram it waits for that one's due + 2 ms";
    EXPECT_EQ(r.sent[2], T0 + 6ms) << "2 ms after the last one was due it goes at once";
  }
  {
    std::vector<Instant> burst = every(100us, 10, T0 + 20ms);
    auto r = simulate(burst, T0 + 30ms);
    ASSERT_EQ(r.sent.size(), 2u) << "the first move, then the rest of the burst merged";
    EXPECT_EQ(r.sent[1], T0 + 22ms);
    EXPECT_EQ(r.carried, 10);
  }
}

TEST(SenderMachine, EachRateOfAMouse) {
  // 125 Hz at random phase (6 to 10 ms apart): every move is sent the instant it arrives,
  // and each costs the task one wake-up.
  std::vector<Instant> slow;
  std::uint32_t seed = 7;
  Instant at = T0 + 10ms;
  for (int i = 0; i < 500; ++i) {
    seed = seed * 1'103'515'245u + 12'345u;
    at += 6ms + std::chrono::microseconds(seed % 4'001u);
    slow.push_back(at);
  }
  auto r = simulate(slow, at + 1ms);
  EXPECT_EQ(r.sent, slow);
  EXPECT_EQ(r.longest_wait, 0us);
  const int windows = static_cast<int>((at - T0) / STATS_WINDOW);
  EXPECT_EQ(r.wakes, 500 + windows) << "one per move, and one at each window's end";

  // 500 Hz, the send rate itself: one datagram per move, none waiting.
  r = simulate(every(2ms, 500), T0 + 1100ms);
  EXPECT_EQ(r.sent.size(), 500u);
  EXPECT_EQ(r.longest_wait, 0us);

  // 1000 Hz: two moves per datagram, never more than 2 ms apart, and nothing lost.
  r = simulate(every(1ms, 1000), T0 + 1100ms);
  EXPECT_EQ(r.carried, 1000);
  EXPECT_GE(r.sent.size(), 499u);
  EXPECT_LE(r.longest_wait, 1ms);
  expect_paced(r);
  EXPECT_LE(r.wakes, 1000 + 1) << "a wake-up per move (and the window's end)";
}

TEST(SenderMachine, ALateTaskDoesNotDelaySteadyMotion) {
  // 500 Hz with every drain running 300 µs after it is due: each move waits for that delay
  // only, instead of each datagram pushing the next one further back.
  auto r = simulate(every(2ms, 500), T0 + 1100ms, 300us);
  EXPECT_EQ(r.carried, 500);
  EXPECT_EQ(r.sent.size(), 500u) << "one datagram per move";
  EXPECT_LE(r.longest_wait, 300us);
  expect_paced(r);
}

TEST(SenderMachine, WithoutMotionTheTaskSleeps) {
  // One move, then ten seconds without any: no empty drains, no periodic looks, only the
  // wake-up at the end of the window that held the move, which offers its line.
  auto r = simulate({T0 + 1ms}, T0 + 10s);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.wakes, 1 + 1);
  // The same after a pause: the window the move falls in began at the pause's last 2 s mark.
  r = simulate({T0 + 5s}, T0 + 10s);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.wakes, 1 + 1);
  SenderMachine m;
  EXPECT_FALSE(m.drain_due()) << "nothing is due before motion";
  m.on_motion(T0);
  m.drained(T0, SenderMachine::Drain::Sent);
  EXPECT_FALSE(m.drain_due());
  m.on_motion(T0 + 500us);
  m.drained(T0 + 2ms, SenderMachine::Drain::Empty);  // the epoch's change took the motion
  m.on_motion(T0 + 3ms);
  EXPECT_EQ(m.drain_due(), T0 + 3ms) << "an empty drain sent nothing to count from";
}

}  // namespace
}  // namespace pointer
