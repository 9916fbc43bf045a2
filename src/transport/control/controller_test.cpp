#include "transport/control/controller.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/task_group.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/test_controller.hpp"

namespace control {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using P = protocol::InputPayload;
using runtime::testing::eventually;
using runtime::testing::run;

// The controlling side with its inbound loop; the test answers as the controlled peer.
struct Controller : testing::MemoryController {
  explicit Controller(bool negotiate = true)
      : MemoryController(negotiate, InboundCapabilities{true, true, true}) {}
  runtime::JoinHandle<ControlResult<void>> cancel(std::uint64_t epoch) {
    return rt.spawn_joinable(cancel_held(channel, epoch));
  }
  static asio::awaitable<ControlResult<void>> cancel_held(std::shared_ptr<ControlChannel> ch,
                                                          std::uint64_t epoch) {
    co_return co_await cancel_handoff(*ch, epoch);
  }
  runtime::JoinHandle<ControlResult<void>> begin(std::uint64_t epoch) {
    return rt.spawn_joinable(begin_held(channel, epoch));
  }
  static asio::awaitable<ControlResult<void>> begin_held(std::shared_ptr<ControlChannel> ch,
                                                         std::uint64_t epoch) {
    M begin{M::HandoffBegin{epoch, protocol::EdgeDirection::Left, 0}};
    co_return co_await wait_handoff_result(*ch, std::move(begin), epoch, true);
  }
  ControlResult<void> input(std::uint64_t epoch, protocol::InputEvent event) {
    return run(rt, send_reliable_input_held(channel, epoch, std::move(event)));
  }
  static asio::awaitable<ControlResult<void>> send_reliable_input_held(
      std::shared_ptr<ControlChannel> ch, std::uint64_t epoch, protocol::InputEvent event) {
    co_return co_await send_reliable_input(*ch, epoch, std::move(event));
  }
};

TEST(WaitHandoffResult, TheMatchingAnswerEndsTheWait) {
  Controller c;
  auto accepted = c.begin(3);
  EXPECT_EQ(c.read(), (M{M::HandoffBegin{3, protocol::EdgeDirection::Left, 0}}));
  c.send(M{M::HandoffResult{3, false, std::nullopt}});  // answers a cancel: not ours
  c.send(M{M::HandoffResult{2, true, std::nullopt}});   // another epoch
  c.send(M{M::HandoffResult{3, true, std::nullopt}});
  EXPECT_TRUE(accepted.wait());

  auto refused = c.begin(4);
  c.read();
  c.send(M{M::HandoffResult{4, true, "ERR_TRANSPORT_CONTROL_FRAME: 交接代次重复或已过期"}});
  EXPECT_EQ(refused.wait().error().display(),
            "ERR_TRANSPORT_INJECTION: ERR_TRANSPORT_CONTROL_FRAME: 交接代次重复或已过期");

  auto first = c.begin(5);
  c.read();
  auto second = c.begin(5);
  c.read();
  EXPECT_EQ(first.wait().error(), ControlError::transport("ERR_TRANSPORT_HANDOFF_CANCELLED"))
      << "replaced under the same key";
  c.send(M{M::HandoffResult{5, true, std::nullopt}});
  EXPECT_TRUE(second.wait());
  EXPECT_TRUE(c.channel->handoff->result_waiters.with([](auto& w) { return w.empty(); }));
}

TEST(WaitHandoffResult, NoAnswerWithin1500ms) {
  Controller c;
  const auto start = std::chrono::steady_clock::now();
  auto silent = c.begin(1);
  EXPECT_EQ(silent.wait().error(), ControlError::transport("ERR_TRANSPORT_HANDOFF_TIMEOUT"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(c.channel->handoff->result_waiters.with([](auto& w) { return w.empty(); }));
}

TEST(CancelHandoff, AnsweredRefusedOrSilent) {
  Controller c;
  auto& handoff = *c.channel->handoff;
  EXPECT_EQ(c.cancel(0).wait().error(), ControlError::protocol("ERR_TRANSPORT_CANCEL_NO_EPOCH"));
  handoff.current_epoch = 2;
  EXPECT_EQ(c.cancel(3).wait().error(),
            ControlError::protocol("ERR_TRANSPORT_CANCEL_EPOCH_MISMATCH"));

  // Refused by the peer: the grant's end can no longer be predicted.
  auto refused = c.cancel(2);
  EXPECT_EQ(c.read(), (M{M::HandoffCancel{2}}));
  EXPECT_EQ(handoff.current_epoch.load(), 0u);
  c.send(M{M::HandoffResult{2, false, "ERR_TRANSPORT_INJECTION: stuck"}});
  EXPECT_EQ(refused.wait().error().kind, ControlError::Kind::Injection);
  EXPECT_TRUE(handoff.release_failed.load());
  EXPECT_EQ(run(c.rt, await_confirmed_expiry(*c.channel, 2)).error(),
            ControlError::injection("ERR_TRANSPORT_RELEASE_FAILED"));

  // With current_epoch already 0 a known epoch is still cancelled; the answer clears the flag
  // and the outgoing state.
  c.channel->input_state.pressed_buttons.insert(protocol::PointerButton::Left);
  auto answered = c.cancel(2);
  EXPECT_EQ(c.read(), (M{M::HandoffCancel{2}}));
  c.send(M{M::HandoffResult{2, false, std::nullopt}});
  EXPECT_TRUE(answered.wait());
  EXPECT_FALSE(handoff.release_failed.load());
  EXPECT_TRUE(c.channel->input_state.pressed_buttons.empty());

  // Silent peer: wait out the grant, 6 s after the last confirmed renewal.
  c.channel->handoff->confirmed_renewal.with([&](auto& r) {
    r = ConfirmedRenewal{2, c.clock.now() - 6s};
  });
  EXPECT_TRUE(c.cancel(2).wait());
  EXPECT_EQ(c.cancel(7).wait().error(), ControlError::transport("ERR_TRANSPORT_LEASE_UNCONFIRMED"))
      << "nothing confirmed for that epoch";
}

TEST(SendReliableInput, ChecksInOrderAndKeepsTheStateOnFailure) {
  const protocol::InputEvent wheel{1, 0, P{P::Wheel{0, 120}}};
  {
    Controller c(false);
    EXPECT_EQ(c.input(1, wheel).error(), ControlError::protocol("ERR_TRANSPORT_NO_LEASE"));
    c.channel->handoff->current_epoch = 1;
    EXPECT_EQ(c.input(0, wheel).error(), ControlError::protocol("ERR_TRANSPORT_NO_LEASE"));
    EXPECT_EQ(c.input(1, {1, 0, P{P::PointerMove{1, 0}}}).error().display(),
              "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_WRONG_CHANNEL");
    EXPECT_EQ(c.input(1, wheel).error(), ControlError::protocol("ERR_TRANSPORT_NOT_NEGOTIATED"));
    c.channel->closing = true;
    EXPECT_EQ(c.input(1, wheel).error(), ControlError::protocol("ERR_TRANSPORT_CLOSING"));
  }
  Controller c;
  c.channel->handoff->current_epoch = 6;
  const protocol::InputEvent press{5, 77, P{P::PointerButton{protocol::PointerButton::Left, true}}};
  ASSERT_TRUE(c.input(6, press));
  EXPECT_EQ(c.read(), (M{M::ReliableInput{6, press}}));
  EXPECT_EQ(c.metrics->pending_reliable_count(), 1u) << "sampled for its InputApplied";
  EXPECT_EQ(c.input(6, {5, 0, P{P::Wheel{0, 1}}}).error(),
            ControlError::protocol("input sequence 5 is not newer than 5"));
  EXPECT_TRUE(c.channel->input_state.pressed_buttons.contains(protocol::PointerButton::Left));

  c.link->a_to_b->fail_writes("gone");
  const protocol::InputEvent release{6, 0,
                                     P{P::PointerButton{protocol::PointerButton::Left, false}}};
  EXPECT_FALSE(c.input(6, release));
  EXPECT_TRUE(c.channel->input_state.pressed_buttons.contains(protocol::PointerButton::Left))
      << "a failed write leaves the state as it was";
  EXPECT_EQ(c.channel->input_state.last_sequence, 5u);
  EXPECT_EQ(c.metrics->pending_reliable_count(), 1u) << "the failed one's sample is forgotten";
}

}  // namespace
}  // namespace control
