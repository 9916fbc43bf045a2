#include "transport/pointer/sender.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/runtime/test_support.hpp"

namespace pointer {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
const Instant T0 = Instant(100s);

// Records every datagram handed to it.
class RecordingLink final : public DatagramLink {
 public:
  asio::awaitable<std::expected<void, std::string>> send_datagram(
      std::span<const std::uint8_t> datagram) override {
    std::optional<std::uint64_t> any;
    auto d = accept_datagram(any, datagram);
    std::lock_guard lock(mutex_);
    if (d && *d) sent_.push_back(**d);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> recv_datagram() override {
    co_return std::unexpected(std::string("not received here"));
  }
  std::uint64_t stable_id() const override { return 1; }
  std::string peer_address() const override { return "127.0.0.3:24816"; }
  void close(std::uint64_t, std::string_view) override {}
  std::vector<PointerDatagram> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PointerDatagram> sent_;
};

struct Fixture {
  runtime::Runtime rt{2, 1};
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<transport::SessionMetrics> metrics =
      std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<control::HandoffState> handoff = std::make_shared<control::HandoffState>();
  std::shared_ptr<PointerSender> sender =
      PointerSender::create(link, metrics, handoff, true, rt, util::SystemClock::instance());
  void lease(std::uint64_t epoch) {
    handoff->current_epoch = epoch;
    sender->set_lease_epoch(epoch);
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
  ASSERT_TRUE(runtime::testing::eventually([&] { return !f.link->sent().empty(); }));
  auto first = f.link->sent().front();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.lease_epoch, 9u);
  EXPECT_EQ(first.dx, 32'767);
  EXPECT_EQ(first.dy, -5);
  EXPECT_EQ(f.metrics->datagrams_sent.load(), 1u);

  f.sender->set_lease_epoch(0);
  EXPECT_FALSE(f.sender->has_pending_motion());
}

TEST(PointerSender, DroppingTheLastHandleStopsTheTask) {
  Fixture f;
  std::weak_ptr<RecordingLink> link = f.link;
  f.link.reset();
  const auto start = std::chrono::steady_clock::now();
  f.sender.reset();
  ASSERT_TRUE(runtime::testing::eventually([&] { return link.expired(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "parked or not, it notices";
}

TEST(ClampDrained, SumsBeyondOneDatagramAreCutAndCounted) {
  EXPECT_EQ(clamp_drained(300'000, -5).dx, 262'144);
  EXPECT_TRUE(clamp_drained(300'000, -5).clamped);
  EXPECT_EQ(clamp_drained(-300'000, 0).dx, -262'144);
  EXPECT_FALSE(clamp_drained(262'144, -262'144).clamped);
}

// Drives the machine in 100 µs steps with motion at the given instants; a drain runs `late`
// after it is due, as a busy task would. Returns the instants of the datagrams, the motion they
// carried and the longest any motion waited for its datagram.
struct Simulated {
  std::vector<Instant> sent;
  int carried = 0;
  std::chrono::microseconds longest_wait{0};
};
Simulated simulate(const std::vector<Instant>& motion, Instant until, SenderMachine& m,
                   std::chrono::microseconds late = 0us) {
  Simulated out;
  std::vector<Instant> pending;
  std::size_t next_motion = 0;
  for (Instant now = T0; now <= until; now += 100us) {
    while (next_motion < motion.size() && motion[next_motion] <= now) {
      pending.push_back(motion[next_motion]);
      if (m.motion_cuts_wait(now)) m.on_motion(now);
      ++next_motion;
    }
    if (now >= m.next_deadline() + late) {
      if (!pending.empty()) {
        out.sent.push_back(now);
        out.carried += static_cast<int>(pending.size());
        for (auto at : pending)
          out.longest_wait = std::max(
              out.longest_wait, std::chrono::duration_cast<std::chrono::microseconds>(now - at));
        pending.clear();
        m.drained(now, SenderMachine::Drain::Sent);
      } else {
        m.drained(now, SenderMachine::Drain::Empty);
      }
    }
  }
  return out;
}

TEST(SenderMachine, PacingOnTheFakeClock) {
  {
    SenderMachine m(T0);
    auto r = simulate({T0 + 50ms}, T0 + 60ms, m);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], T0 + 50ms) << "a lone move goes at once";
  }
  {
    SenderMachine m(T0);
    auto r = simulate({T0 + 2ms, T0 + 3ms}, T0 + 10ms, m);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0], T0 + 2ms);
    EXPECT_EQ(r.sent[1], T0 + 4ms) << "1 ms after a datagram it waits for the interval";
  }
  {
    SenderMachine m(T0);
    std::vector<Instant> burst;
    for (int i = 0; i < 10; ++i) burst.push_back(T0 + 20ms + std::chrono::microseconds(100 * i));
    auto r = simulate(burst, T0 + 30ms, m);
    EXPECT_EQ(r.sent.size(), 2u) << "the first move, then the rest of the burst merged";
    EXPECT_EQ(r.carried, 10);
  }
  {
    SenderMachine m(T0);
    std::vector<Instant> steady;
    for (int i = 0; i < 1000; ++i) steady.push_back(T0 + std::chrono::milliseconds(i));
    auto r = simulate(steady, T0 + 1100ms, m);
    EXPECT_EQ(r.carried, 1000) << "nothing lost";
    for (std::size_t i = 1; i < r.sent.size(); ++i) {
      ASSERT_GE(r.sent[i] - r.sent[i - 1], 2ms) << "datagram " << i;
    }
    EXPECT_GE(r.sent.size(), 490u);
  }
}

TEST(SenderMachine, ALateTaskDoesNotDelaySteadyMotion) {
  // 500 Hz, the send rate itself, with every drain running 300 µs after it is due: each move
  // waits for that delay only, instead of each datagram pushing the next one further back.
  SenderMachine m(T0);
  std::vector<Instant> steady;
  for (int i = 0; i < 500; ++i) steady.push_back(T0 + 10ms + std::chrono::milliseconds(2 * i));
  auto r = simulate(steady, T0 + 1100ms, m, 300us);
  EXPECT_EQ(r.carried, 500);
  EXPECT_EQ(r.sent.size(), 500u) << "one datagram per move";
  EXPECT_LE(r.longest_wait, 400us);
  for (std::size_t i = 1; i < r.sent.size(); ++i) {
    ASSERT_GE(r.sent[i] - r.sent[i - 1], 2ms) << "datagram " << i;
  }
}

TEST(SenderMachine, ParksAfter50EmptyDrains) {
  SenderMachine m(T0);
  Instant now = T0;
  for (int i = 0; i < 49; ++i) {
    m.drained(now, SenderMachine::Drain::Empty);
    now = m.next_deadline();
  }
  EXPECT_FALSE(m.parked());
  EXPECT_EQ(m.next_deadline(), now);
  m.drained(now, SenderMachine::Drain::Empty);
  EXPECT_TRUE(m.parked());
  EXPECT_EQ(m.next_deadline(), now + 100ms);
  EXPECT_TRUE(m.motion_cuts_wait(now + 1ms));
  m.on_motion(now + 1ms);
  EXPECT_FALSE(m.parked());
  EXPECT_EQ(m.next_deadline(), now + 1ms) << "a wake-up drains at once";
}

}  // namespace
}  // namespace pointer
