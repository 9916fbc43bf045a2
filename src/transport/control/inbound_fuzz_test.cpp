// Random frames after a good handshake: well-formed messages of every kind with random fields,
// some with a flipped byte. The loop must end or go on cleanly, and nothing may be injected
// on this machine unless the peer holds an active lease; when the session ends nothing is
// left held and nobody owns input.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/runtime/task_group.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"

namespace control {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using P = protocol::InputPayload;

M random_message(std::mt19937_64& rng) {
  auto n = [&](std::uint64_t max) {
    return std::uniform_int_distribution<std::uint64_t>(0, max)(rng);
  };
  const std::uint64_t epoch = n(4);
  auto event = [&]() -> protocol::InputEvent {
    const auto seq = n(20);
    switch (n(3)) {
      case 0:
        return {seq, 0,
                P{P::Key{protocol::KeyboardKey::hid(7, static_cast<std::uint16_t>(4 + n(3))),
                         n(1) == 1}}};
      case 1:
        return {seq, 0, P{P::PointerButton{static_cast<protocol::PointerButton>(n(4)), n(1) == 1}}};
      case 2:
        return {seq, 0, P{P::Wheel{0, static_cast<std::int16_t>(n(240))}}};
      default:
        return {seq, 0, P{P::StateSync{{protocol::KeyboardKey::hid(7, 0xE1)}, {}, std::nullopt}}};
    }
  };
  // Weighted towards what reaches the lease; the kinds that end a session are rare.
  const auto pick = n(40);
  if (pick < 5) {
    return M{M::HandoffBegin{epoch + 1, protocol::EdgeDirection::Left,
                             static_cast<std::uint32_t>(n(1'000'000))}};
  }
  if (pick < 7) return M{M::HandoffCancel{epoch + 1}};
  if (pick < 21) return M{M::ReliableInput{epoch + 1, event()}};
  if (pick < 24) return M{M::LeaseRenew{epoch + 1, n(10)}};
  switch (pick) {
    case 24:
      return M{M::LeaseRenewAck{epoch, n(10), n(1) == 1}};
    case 25:
      return M{M::HandoffResult{epoch, n(1) == 1, std::nullopt}};
    case 26:
      return M{M::PointerBoundary{epoch + 1, protocol::EdgeDirection::Right, 5}};
    case 27:
      return M{M::Heartbeat{n(100)}};
    case 28:
      return M{M::HeartbeatAck{n(100)}};
    case 29:
      return M{M::InputApplied{AckChannel::ReliableInput, n(100)}};
    case 30:
      return M{M::ClipboardText{"x"}};
    case 31:
      return M{M::FileQuery{}};
    case 32:
      return M{M::Release{}};
    case 33:
      return M{M::UserDisconnect{}};
    case 34:
      return M{M::LegacyInput{event()}};
    default:
      return M{M::ReleaseAck{}};
  }
}

// Takes every handoff command and answers it as the pacer would (or drops it).
class AnsweringPacer {
 public:
  AnsweringPacer(ControlChannel& channel, bool answer) : channel_(channel), answer_(answer) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (auto command = channel_.take_handoff_command()) {
          if (answer_) command->completion.send(TextResult{});
        }
        std::this_thread::sleep_for(200us);
      }
    });
  }
  ~AnsweringPacer() {
    stop_ = true;
    thread_.join();
  }

 private:
  ControlChannel& channel_;
  bool answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void fuzz_sessions(bool pacer_answers, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  runtime::Runtime rt{2, 1};
  auto owner = std::make_shared<InputOwner>();
  auto input = std::make_shared<testing::RecordingInput>();
  ChannelContext context{&rt, owner, input, nullptr};
  for (int session = 0; session < 40; ++session) {
    auto link = std::make_shared<testing::MemoryLink>();
    testing::MemoryConnection ours(link, false), theirs(link, true);
    auto accepted = rt.spawn_joinable(
        handshake_responder(ours, std::make_shared<transport::SessionMetrics>(), context));
    auto peer = runtime::testing::run(
        rt, handshake_initiator(theirs, std::make_shared<transport::SessionMetrics>(), context));
    auto result = accepted.wait();
    ASSERT_TRUE(result && peer);
    auto channel = result->channel;
    channel->set_peer_platform(protocol::RuntimePlatform::Windows);
    const std::size_t applied_before = input->applied().size();
    {
      AnsweringPacer pacer(*channel, pacer_answers);
      auto loop = rt.spawn_joinable(run_control_session(std::move(result->recv), channel));
      // The peer's replies are read and dropped, so that our writer never stalls.
      runtime::TaskGroup drain(rt.executor());
      drain.spawn([](std::unique_ptr<ControlRecvStream> recv) -> asio::awaitable<void> {
        std::array<std::uint8_t, 1> byte{};
        while (co_await recv->read_exact(byte)) {
        }
      }(std::move(peer->recv)));
      for (int i = 0; i < 60; ++i) {
        auto frame = encode_frame(random_message(rng));
        if (!frame) continue;
        if (rng() % 25 == 0)
          (*frame)[rng() % frame->size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        if (!runtime::testing::run(rt, link->a_to_b->write_all(*frame))) break;
      }
      link->a_to_b->end();  // the peer's side of the stream is the a side here
      (void)loop.wait();
      link->b_to_a->end();
      drain.wait_blocking();
    }
    if (!pacer_answers) {
      EXPECT_EQ(input->applied().size(), applied_before) << "no lease was ever active";
    }
    EXPECT_FALSE(owner->holder()) << "session " << session;
    channel.reset();
    peer->channel.reset();
  }
  EXPECT_EQ(input->count("move"), 0u);
  if (pacer_answers) {
    EXPECT_GT(input->applied().size(), 0u) << "the frames reached the lease at all";
    EXPECT_GT(input->count("release"), 0u);
  }
}

TEST(InboundFuzz, WithoutAPlacedPointerNothingIsInjected) { fuzz_sessions(false, 1); }

TEST(InboundFuzz, WithHandoffsTakenNothingStaysOwnedWhenSessionsEnd) { fuzz_sessions(true, 2); }

}  // namespace
}  // namespace control
