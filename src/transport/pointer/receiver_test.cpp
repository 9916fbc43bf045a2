#include "transport/pointer/receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/runtime/test_support.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"

namespace pointer {
namespace {

using namespace std::chrono_literals;
using M = control::ControlMessage;
using protocol::EdgeDirection;
using protocol::RuntimePlatform;
using runtime::testing::eventually;
using runtime::testing::run;
using Clock = std::chrono::steady_clock;

// Datagrams the test hands in; closes are recorded.
class MemoryDatagrams final : public DatagramLink {
 public:
  asio::awaitable<std::expected<void, std::string>> send_datagram(
      std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> recv_datagram() override {
    auto next = co_await incoming_.receive();
    if (!next) co_return std::unexpected(std::string("connection closed"));
    co_return std::move(*next);
  }
  std::uint64_t stable_id() const override { return 7; }
  std::string peer_address() const override { return "127.0.0.2:24816"; }
  void close(std::uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(mutex_);
      closes_.emplace_back(code, std::string(reason));
    }
    incoming_.close();
  }
  void deliver(std::vector<std::uint8_t> d) { (void)incoming_.try_send(std::move(d)); }
  void move(std::uint64_t seq, std::int32_t dx, std::uint64_t epoch) {
    auto bytes = encode_datagram({seq, 0, dx, 0, epoch});
    deliver({bytes.begin(), bytes.end()});
  }
  std::vector<std::pair<std::uint64_t, std::string>> closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  runtime::BoundedQueue<std::vector<std::uint8_t>> incoming_{256};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> closes_;
};

// A placement whose return edge and displays the test sets. The return edge is on the left:
// a move to the right never reaches it.
class TestPlacement final : public control::HandoffPlacement {
 public:
  explicit TestPlacement(std::shared_ptr<std::atomic<int>> state) : state_(std::move(state)) {}
  control::ReturnEdgeHit reached_return_edge(std::int32_t dx, std::int32_t) override {
    return {*state_ == 1 && dx < 0, 0.5};
  }
  bool displays_changed() override { return *state_ == 2; }

 private:
  std::shared_ptr<std::atomic<int>> state_;  // 0 nothing, 1 at the return edge, 2 displays moved
};

class PlacingInput final : public control::RemoteInput {
 public:
  std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(0);
  control::testing::RecordingInput record;
  control::ControlResult<bool> apply_reliable_input(protocol::InputState& s,
                                                    const protocol::InputEvent& e) override {
    return record.apply_reliable_input(s, e);
  }
  control::ControlResult<void> release_remote_input(protocol::InputState& s) override {
    return record.release_remote_input(s);
  }
  void invalidate_pointer_cache() override { record.invalidate_pointer_cache(); }
  std::expected<void, std::string> inject_pointer_move(std::int32_t dx, std::int32_t dy) override {
    moved += dx;
    return record.inject_pointer_move(dx, dy);
  }
  std::expected<std::unique_ptr<control::HandoffPlacement>, std::string> begin_pointer_handoff(
      EdgeDirection, double) override {
    (void)record.begin_pointer_handoff(EdgeDirection::Left, 0);
    return std::make_unique<TestPlacement>(state);
  }
  std::atomic<std::int64_t> moved{0};
};

struct Controlled {
  runtime::Runtime rt{2, 1};
  util::FakeClock clock;
  std::shared_ptr<PlacingInput> input = std::make_shared<PlacingInput>();
  std::shared_ptr<control::InputOwner> owner = std::make_shared<control::InputOwner>();
  std::shared_ptr<control::testing::MemoryLink> link =
      std::make_shared<control::testing::MemoryLink>();
  control::ChannelContext context{&rt, owner, input, nullptr, &clock};
  std::shared_ptr<transport::SessionMetrics> metrics =
      std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<control::ControlChannel> channel = control::ControlChannel::create(
      std::make_unique<control::testing::MemorySendStream>(link->a_to_b), metrics, context);
  control::testing::MemoryRecvStream peer_in{link->a_to_b};
  std::shared_ptr<MemoryDatagrams> datagrams = std::make_shared<MemoryDatagrams>();
  std::optional<runtime::JoinHandle<std::expected<void, std::string>>> receiver;

  explicit Controlled(RuntimePlatform peer = RuntimePlatform::Macos) {
    EXPECT_TRUE(channel->set_negotiated(control::LOCAL_PROTOCOL_VERSION));
    channel->set_peer_platform(peer);
    EXPECT_TRUE(channel->lease->pin_controller_platform(RuntimePlatform::Macos));
  }
  ~Controlled() {
    datagrams->close(0, "test over");
    if (receiver) (void)receiver->wait();
  }
  void start() {
    receiver.emplace(
        rt.spawn_joinable(receive_datagrams_with_injector(datagrams, channel, metrics)));
  }
  // A handoff begun through the pacer, as the inbound loop does it.
  control::ControlResult<void> begin(std::uint64_t epoch) {
    EXPECT_TRUE(channel->lease->reserve(epoch));
    auto placed =
        run(rt, control::wait_pacer_handoff(*channel, control::HandoffCommand::Kind::Begin,
                                            EdgeDirection::Left, 0.5, epoch));
    if (placed) {
      EXPECT_TRUE(channel->lease->activate(epoch));
    }
    return placed;
  }
  M read() { return run(rt, control::read_control_frame(peer_in)).value(); }
};

TEST(PointerReceiver, MotionUnderTheLeaseIsInjectedAndEvery64thAcknowledged) {
  Controlled s;
  s.start();
  ASSERT_TRUE(s.begin(3));
  s.datagrams->move(1, 5, 3);
  s.datagrams->move(2, 7, 9);  // another epoch: dropped by the lease guard
  s.datagrams->move(64, 11, 3);
  s.datagrams->move(10, 13, 3);  // stale
  ASSERT_TRUE(eventually([&] { return s.input->moved.load() == 16; }));
  EXPECT_EQ(s.read(), (M{M::InputApplied{control::AckChannel::PointerDatagram, 64}}));
  EXPECT_EQ(s.metrics->datagrams_received.load(), 3u);
  EXPECT_EQ(s.metrics->datagrams_dropped_out_of_order.load(), 1u);
  EXPECT_EQ(s.metrics->datagram_sequence_gaps.load(), 61u);
}

TEST(PointerReceiver, ABadDatagramClosesTheSessionWithCode5) {
  Controlled s;
  s.start();
  s.datagrams->deliver(std::vector<std::uint8_t>(37, 0));
  auto result = s.receiver->wait();
  s.receiver.reset();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ERR_TRANSPORT_DATAGRAM_INVALID: 鼠标 Datagram 长度无效");
  EXPECT_EQ(s.datagrams->closes().front(),
            (std::pair<std::uint64_t, std::string>{5, "pointer receiver failed"}));
}

TEST(PointerReceiver, StopsWhenTheLeaseExpiresOrTheDisplaysChange) {
  for (int way = 0; way < 2; ++way) {
    Controlled s;
    s.start();
    ASSERT_TRUE(s.begin(4));
    s.channel->handoff->current_epoch = 4;
    if (way == 0) {
      s.clock.advance(3s);
    } else {
      *s.input->state = 2;
      s.clock.advance(300ms);
    }
    // The pacer sleeps until its deadline in real time; the fake one has passed already.
    s.channel->handoff->ring_pacer();
    auto result = s.receiver->wait();
    s.receiver.reset();
    ASSERT_FALSE(result) << way;
    EXPECT_EQ(result.error(), "ERR_TRANSPORT_POINTER_INJECT: 指针注入线程已停止，远控已终止");
    EXPECT_TRUE(s.channel->closing.load());
    EXPECT_EQ(s.channel->handoff->current_epoch.load(), 0u);
    EXPECT_FALSE(s.owner->holder()) << "the pacer gave the lease back";
    EXPECT_EQ(s.datagrams->closes().front().first, 5u);
  }
}

TEST(PointerReceiver, TheReturnEdgeAfter350msReleasesAndReportsTheBoundary) {
  Controlled s;
  s.start();
  ASSERT_TRUE(s.begin(5));
  *s.input->state = 1;
  s.datagrams->move(1, -3, 5);
  // A move away from the edge after it: once that one is injected the pacer is done with the
  // first, so the clock moves on only after the first was judged.
  s.datagrams->move(2, 1, 5);
  ASSERT_TRUE(eventually([&] { return s.input->moved.load() == -2; }));
  EXPECT_TRUE(s.owner->holder()) << "within 350 ms the edge is not the way home";
  s.clock.advance(350ms);
  s.datagrams->move(3, -3, 5);
  EXPECT_EQ(s.read(), (M{M::PointerBoundary{5, EdgeDirection::Left, 500'000}}));
  EXPECT_TRUE(s.channel->lease->owns(5)) << "released input, kept the owner for the cancel";
  s.datagrams->move(4, -3, 5);
  s.datagrams->move(5, 100, 5);
  EXPECT_TRUE(eventually([&] { return s.metrics->datagrams_received.load() == 5; }));
  EXPECT_EQ(s.input->moved.load(), -5) << "the lease is inactive after the release";
}

TEST(PointerReceiver, APeerPlatformThatDiffersFromTheLeasesStopsThePacer) {
  Controlled s(RuntimePlatform::Windows);
  s.start();
  ASSERT_TRUE(s.begin(6));
  s.datagrams->move(1, 1, 6);
  auto result = s.receiver->wait();
  s.receiver.reset();
  ASSERT_FALSE(result);
  EXPECT_EQ(s.input->moved.load(), 0);
  EXPECT_FALSE(s.owner->holder());
}

TEST(ReceiverWindow, TheTickAfterTheLastDatagramOffersItsWindow) {
  const Clock::time_point t0(100s);
  ReceiverWindow w(t0);
  EXPECT_EQ(w.next_tick(), std::nullopt) << "an empty window needs no tick";
  EXPECT_EQ(w.ticks_until(t0 + 500ms, 0), std::nullopt);
  ++w.received;
  w.arrival_gap_max_us = 7;
  EXPECT_EQ(w.next_tick(), t0 + 2s);
  EXPECT_EQ(w.ticks_until(t0 + 1999ms, 1), std::nullopt);
  EXPECT_EQ(w.ticks_until(t0 + 2s, 1),
            "event=pointer_receiver_stats window_ms=2000 last_seq=1 received=1 sequence_gaps=0 "
            "out_of_order=0 queue_full=0 dropped_dx=0 dropped_dy=0 queue_max=0 "
            "arrival_gap_including_idle_max_us=7 reports_dropped=0")
      << "motion stopped at 0.5 s; the tick offers its window";
  EXPECT_EQ(w.next_tick(), std::nullopt);

  // Five quiet seconds: the ticks at 4 s and 6 s restarted the empty window; a datagram at
  // 7.5 s belongs to the one from 6 s, which the tick at 8 s ends.
  EXPECT_EQ(w.ticks_until(t0 + 7500ms, 1), std::nullopt);
  ++w.out_of_order;
  EXPECT_EQ(w.next_tick(), t0 + 8s);
  // A loop that was busy past 8 s catches the tick up before its next datagram.
  auto line = w.ticks_until(t0 + 8300ms, 1);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("window_ms=2000 last_seq=1 received=0 sequence_gaps=0 out_of_order=1 "),
            std::string::npos)
      << *line;
  ++w.received;
  EXPECT_EQ(w.next_tick(), t0 + 10s);
  EXPECT_NE(w.last_line(t0 + 9s, 2)->find("window_ms=1000 last_seq=2 received=1 "),
            std::string::npos)
      << "the loop's end offers the window so far";
}

TEST(NextPacerDeadline, OnlyTheDeadlinesThatCanChangeSomething) {
  const Clock::time_point t0(100s);
  struct Case {
    const char* what;
    PacerDeadlines d;
    std::optional<Clock::time_point> next;
  };
  const Case cases[] = {
      {"no lease, nothing pending: woken only", {std::nullopt, false, t0, false, t0}, {}},
      {"a lease held: its expiry", {t0 + 3s, false, t0, false, t0}, t0 + 3s},
      {"a handoff active: the display check", {t0 + 3s, true, t0, false, t0}, t0 + 250ms},
      {"packets in the window: its end", {t0 + 3s, false, t0, true, t0 - 1500ms}, t0 + 500ms},
      {"the earliest of all", {t0 + 100ms, true, t0, true, t0}, t0 + 100ms},
      {"an empty window has no end to wake for", {std::nullopt, false, t0, false, t0 - 5s}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(next_pacer_deadline(c.d), c.next) << c.what;
}

// A pacer on a thread of its own, with its queue, as the receiver runs it.
struct PacerRig {
  Controlled s;
  PacerQueue queue;
  std::atomic<bool> stop{false};
  std::shared_ptr<runtime::BoundedQueue<std::uint64_t>> acks =
      std::make_shared<runtime::BoundedQueue<std::uint64_t>>(64);
  std::shared_ptr<Reports> reports = std::make_shared<Reports>(64);
  Pacer pacer{s.channel, queue, stop, acks, reports};
  std::thread thread;

  PacerRig() {
    s.channel->handoff->pacer_bell.with([this](auto& bell) { bell = [this] { queue.ring(); }; });
    thread = std::thread([this] { pacer.run(); });
  }
  ~PacerRig() {
    s.channel->handoff->pacer_bell.with([](auto& bell) { bell = nullptr; });
    stop = true;
    queue.close();
    thread.join();
  }
  // Waits until the pacer sleeps for the `n`th time and gives that sleep's limit.
  std::optional<Clock::duration> sleep(std::uint64_t n) {
    EXPECT_TRUE(eventually([&] { return queue.waiting() && queue.waits() >= n; }));
    EXPECT_EQ(queue.waits(), n) << "woken more often than work arrived";
    return queue.last_limit();
  }
  void move(std::uint64_t seq, std::int32_t dx, std::uint64_t epoch) {
    ASSERT_EQ(queue.try_push(PacerItem{s.clock.now(), epoch, seq, dx, 0}),
              PacerQueue::Push::queued);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (reports->depth() != 0) out.push_back(run(s.rt, reports->receive()).value_or(""));
    return out;
  }
};

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::ranges::any_of(lines, [&](const auto& l) { return l.find(part) != l.npos; });
}

TEST(Pacer, SleepsUntilItHasWorkOrADeadlineOfItsOwn) {
  PacerRig p;
  EXPECT_EQ(p.sleep(1), std::nullopt) << "no lease: no time limit at all";
  ASSERT_TRUE(p.s.begin(3));  // the handoff command rings the pacer
  EXPECT_EQ(p.sleep(2), 250ms) << "a handoff is active: the next display check";
  p.move(1, 4, 3);
  EXPECT_EQ(p.sleep(3), 250ms);
  EXPECT_EQ(p.s.input->moved.load(), 4);
  p.s.clock.advance(250ms);
  p.queue.ring();  // as its time limit would, in real time
  EXPECT_EQ(p.sleep(4), 250ms) << "checked, and 250 ms to the next check";
}

TEST(Pacer, OffersTheLastWindowWhenMotionStops) {
  PacerRig p;
  (void)p.sleep(1);
  p.s.clock.advance(2500ms);  // the empty window's 2 s mark passed while the pacer slept
  // A lease without a handoff: only the lease and the window have deadlines.
  ASSERT_TRUE(p.s.channel->lease->reserve(5));
  ASSERT_TRUE(p.s.channel->lease->activate(5));
  p.move(1, 2, 5);
  EXPECT_EQ(p.sleep(2), 1500ms) << "the window restarted at its 2 s mark, 0.5 s ago";
  p.move(2, 3, 5);
  EXPECT_EQ(p.sleep(3), 1500ms);
  EXPECT_FALSE(has_line(p.lines(), "pointer_pacer_stats")) << "no line for an empty window";
  p.s.clock.advance(1500ms);
  p.queue.ring();  // as its time limit would, in real time
  EXPECT_EQ(p.sleep(4), 1500ms) << "the lease's expiry is next; the new window is empty";
  EXPECT_TRUE(has_line(p.lines(), "window_ms=2000 last_seq=2 packets=2 "));
}

TEST(Pacer, WhileItSleepsTheThreadThatReadTheDatagramInjectsIt) {
  PacerRig p;
  (void)p.sleep(1);
  ASSERT_TRUE(p.s.channel->lease->reserve(5));
  ASSERT_TRUE(p.s.channel->lease->activate(5));
  ASSERT_TRUE(p.pacer.try_inline({p.s.clock.now(), 5, 1, 4, 0}));
  EXPECT_EQ(p.s.input->moved.load(), 4) << "injected before the call returned";
  const auto calls = p.s.input->record.calls();
  ASSERT_EQ(calls.back().what, "move");
  EXPECT_EQ(calls.back().platform, RuntimePlatform::Macos) << "under the lease's platform";
  EXPECT_EQ(p.sleep(2), 2s) << "woken once, to sleep until the end of the window it opened";
  ASSERT_TRUE(p.pacer.try_inline({p.s.clock.now(), 5, 2, 3, 0}));
  EXPECT_EQ(p.s.input->moved.load(), 7);
  EXPECT_EQ(p.sleep(2), 2s) << "not woken for the next one";

  // What the pacer thread has to do first keeps the item for it: a handoff command waiting,
  // a lease run out.
  auto [tx, rx] = runtime::oneshot<control::TextResult>();
  p.s.channel->handoff->handoff_command.with([&](auto& slot) {
    slot = control::HandoffCommand{control::HandoffCommand::Kind::Cancel, std::nullopt, 0.0, 5,
                                   std::move(tx)};
  });
  EXPECT_FALSE(p.pacer.try_inline({p.s.clock.now(), 5, 3, 1, 0}));
  p.s.channel->handoff->handoff_command.with([](auto& slot) { slot.reset(); });
  p.s.clock.advance(3s);
  EXPECT_FALSE(p.pacer.try_inline({p.s.clock.now(), 5, 4, 1, 0}));
  EXPECT_EQ(p.s.input->moved.load(), 7);
}

}  // namespace
}  // namespace pointer
