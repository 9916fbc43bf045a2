#include "transport/control/heartbeat.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/test_controller.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"

namespace control {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using runtime::testing::run;
using Instant = std::chrono::steady_clock::time_point;

const Instant T0 = Instant(100s);

std::string read_log() {
  std::ifstream in(diagnostics::app_log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HeartbeatMachine, TicksEvery250msAndSkipsMissedTicks) {
  HeartbeatMachine m(T0);
  EXPECT_EQ(m.tick(T0, T0, false), HeartbeatStep::Beat) << "the first tick comes at once";
  EXPECT_EQ(m.next_deadline(), T0 + 250ms);
  EXPECT_EQ(m.tick(T0 + 249ms, T0, false), HeartbeatStep::Wait);
  EXPECT_EQ(m.tick(T0 + 250ms, T0, false), HeartbeatStep::Beat);
  EXPECT_EQ(m.tick(T0 + 1300ms, T0, false), HeartbeatStep::Beat) << "one beat after a freeze";
  EXPECT_EQ(m.next_deadline(), T0 + 1500ms);
  EXPECT_EQ(m.tick(T0 + 1400ms, T0, false), HeartbeatStep::Wait) << "no burst of missed ticks";
}

TEST(HeartbeatMachine, SilenceOf15SecondsEndsTheSession) {
  struct Case {
    const char* name;
    std::chrono::microseconds silence;  // now - last_received
    bool closing;
    HeartbeatStep step;
  };
  const Case cases[] = {
      {"14.999 s", 14'999'000us, false, HeartbeatStep::Beat},
      {"15 s", 15'000'000us, false, HeartbeatStep::TimedOut},
      {"a minute", 60'000'000us, false, HeartbeatStep::TimedOut},
      {"last received in the future", -5'000'000us, false, HeartbeatStep::Beat},
      {"closing wins", 60'000'000us, true, HeartbeatStep::EndClosing},
  };
  for (const auto& c : cases) {
    const Instant now = T0 + 20s;
    HeartbeatMachine m(now);
    EXPECT_EQ(m.tick(now, now - c.silence, c.closing), c.step) << c.name;
  }
  HeartbeatMachine m(T0);
  EXPECT_EQ(m.tick(T0 + 15s, T0 + 1s, false), HeartbeatStep::Beat) << "any frame resets it";
}

TEST(Renewal, WhenToRenewAndWhenAFailureLosesTheLease) {
  const Instant now = T0;
  EXPECT_FALSE(renewal_due(0, std::nullopt, now)) << "no epoch, no renewal";
  EXPECT_TRUE(renewal_due(3, std::nullopt, now));
  EXPECT_FALSE(renewal_due(3, ConfirmedRenewal{3, now - 600ms}, now));
  EXPECT_FALSE(renewal_due(3, ConfirmedRenewal{3, now - 749ms}, now));
  EXPECT_TRUE(renewal_due(3, ConfirmedRenewal{3, now - 750ms}, now));
  EXPECT_TRUE(renewal_due(3, ConfirmedRenewal{2, now}, now)) << "confirmed for another epoch";

  EXPECT_TRUE(renewal_failure_is_fatal(std::nullopt, now));
  EXPECT_FALSE(renewal_failure_is_fatal(now - 1s, now));
  EXPECT_FALSE(renewal_failure_is_fatal(now - 2399ms, now));
  EXPECT_TRUE(renewal_failure_is_fatal(now - 2400ms, now));
  EXPECT_TRUE(renewal_failure_is_fatal(now - 2500ms, now));
}

// The controlling side: its inbound loop completes renewals; the test answers as the peer.
struct Controller : testing::MemoryController {
  // Runs one renewal pass; the peer answers a LeaseRenew with `granted`.
  std::optional<M::LeaseRenew> pass(bool granted) {
    auto done = rt.spawn_joinable(run_renewal_pass(*channel));
    std::atomic<bool> finished{false};
    auto pending = [&] {
      return channel->handoff->pending_renewal.with([](auto& slot) { return slot.has_value(); });
    };
    std::optional<M::LeaseRenew> renew;
    // Either the pass skips (and ends by itself) or it waits for our answer.
    std::thread waiter([&] {
      done.wait();
      finished = true;
    });
    EXPECT_TRUE(runtime::testing::eventually([&] { return finished.load() || pending(); }));
    if (!finished.load()) {
      M next = read();
      if (const auto* r = std::get_if<M::LeaseRenew>(&next.value)) {
        renew = *r;
        send(M{M::LeaseRenewAck{r->epoch, r->sequence, granted}});
      }
    }
    waiter.join();
    // Nothing else was sent: the next frame answers our marker.
    send(M{M::Heartbeat{1}});
    EXPECT_EQ(read(), (M{M::HeartbeatAck{1}}));
    return renew;
  }
  void confirm(std::uint64_t epoch, Instant at) {
    channel->handoff->confirmed_renewal.with([&](auto& c) { c = ConfirmedRenewal{epoch, at}; });
  }
};

TEST(Renewal, PassesOnTheFakeClock) {
  ASSERT_TRUE(diagnostics::init());
  Controller c;
  auto& handoff = *c.channel->handoff;
  EXPECT_FALSE(c.pass(true)) << "no current epoch";

  handoff.current_epoch = 4;
  c.confirm(4, c.clock.now());
  c.clock.advance(600ms);
  EXPECT_FALSE(c.pass(true)) << "600 ms after the last confirmation";
  c.clock.advance(150ms);
  EXPECT_EQ(c.pass(true)->sequence, 1u) << "750 ms after it";
  EXPECT_EQ(handoff.confirmed_renewal.with([](auto& r) { return r->at; }), c.clock.now());

  c.clock.advance(1s);
  auto refused = c.pass(false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(handoff.current_epoch.load(), 4u) << "1 s after the last grant: retry";
  EXPECT_NE(read_log().find("event=lease_renew_transient_retry epoch=4 seq=2 "
                            "error=ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_RENEWAL_UNACKED"),
            std::string::npos);
  c.clock.advance(1500ms);
  EXPECT_EQ(c.pass(false)->sequence, 3u);
  EXPECT_EQ(handoff.current_epoch.load(), 0u) << "2.5 s after the last grant: lost";
  const auto log = read_log();
  EXPECT_NE(log.find("[transport.lease] (thread=runtime-worker-"), std::string::npos);
  EXPECT_NE(log.find("event=lease_renew_fatal_expired epoch=4 seq=3 "
                     "error=ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_RENEWAL_UNACKED"),
            std::string::npos);
  EXPECT_NE(log.find("event=renew_input_lease_failed "
                     "error=ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_RENEWAL_TIMEOUT_WAIT"),
            std::string::npos);

  handoff.current_epoch = 9;
  auto first_of_epoch = c.pass(false);
  ASSERT_TRUE(first_of_epoch);
  EXPECT_EQ(first_of_epoch->epoch, 9u);
  EXPECT_EQ(first_of_epoch->sequence, 4u) << "sequences rise across epochs";
  EXPECT_EQ(handoff.current_epoch.load(), 0u) << "no confirmed renewal: lost at once";
}

TEST(HeartbeatTask, SequencesStartAtOneAndClosingEndsWithSuccess) {
  runtime::Runtime rt{2, 1};
  auto link = std::make_shared<testing::MemoryLink>();
  ChannelContext context{&rt, std::make_shared<InputOwner>(),
                         std::make_shared<testing::RecordingInput>(), nullptr};
  auto channel = ControlChannel::create(std::make_unique<testing::MemorySendStream>(link->a_to_b),
                                        std::make_shared<transport::SessionMetrics>(), context);
  auto connection = std::make_shared<testing::MemoryConnection>(link, true);
  testing::MemoryRecvStream peer(link->a_to_b);
  auto task = rt.spawn_joinable(heartbeat_task(connection, channel));
  EXPECT_EQ(run(rt, read_control_frame(peer)).value(), (M{M::Heartbeat{1}}));
  EXPECT_EQ(run(rt, read_control_frame(peer)).value(), (M{M::Heartbeat{2}}));
  channel->closing = true;
  EXPECT_TRUE(task.wait());
  EXPECT_TRUE(connection->closes().empty()) << "closing closes nothing";
}

TEST(HeartbeatTask, AFailedHeartbeatClosesWithCode6) {
  runtime::Runtime rt{2, 1};
  auto link = std::make_shared<testing::MemoryLink>();
  ChannelContext context{&rt, std::make_shared<InputOwner>(),
                         std::make_shared<testing::RecordingInput>(), nullptr};
  auto channel = ControlChannel::create(std::make_unique<testing::MemorySendStream>(link->a_to_b),
                                        std::make_shared<transport::SessionMetrics>(), context);
  auto connection = std::make_shared<testing::MemoryConnection>(link, true);
  link->a_to_b->fail_writes("reset by peer");
  auto result = rt.spawn_joinable(heartbeat_task(connection, channel)).wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_CONTROL_TRANSPORT: reset by peer");
  EXPECT_EQ(connection->closes(),
            (std::vector<std::pair<std::uint64_t, std::string>>{{6, "heartbeat failed"}}));
}

}  // namespace
}  // namespace control
