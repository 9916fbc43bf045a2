#include "transport/control/channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"

namespace control {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using P = protocol::InputPayload;
using runtime::testing::eventually;
using runtime::testing::run;
using testing::MemoryLink;
using testing::MemoryRecvStream;
using testing::MemorySendStream;

M key_input(std::uint64_t seq) {
  return M{M::ReliableInput{1, {seq, 0, P{P::Key{protocol::KeyboardKey::hid(7, 4), true}}}}};
}
M sync_input(std::uint64_t seq) { return M{M::ReliableInput{1, {seq, 0, P{P::StateSync{}}}}}; }
M heartbeat(std::uint64_t seq) { return M{M::Heartbeat{seq}}; }

std::string read_log() {
  std::ifstream in(diagnostics::app_log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A channel whose control stream ends in memory; the test reads what the writer wrote.
struct Fixture {
  runtime::Runtime rt{2, 1};
  util::FakeClock clock;
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  std::shared_ptr<transport::SessionMetrics> metrics =
      std::make_shared<transport::SessionMetrics>();
  ChannelContext context{&rt, std::make_shared<InputOwner>(),
                         std::make_shared<testing::RecordingInput>(), nullptr, &clock};
  std::shared_ptr<ControlChannel> channel =
      ControlChannel::create(std::make_unique<MemorySendStream>(link->a_to_b), metrics, context);
  MemoryRecvStream peer{link->a_to_b};

  ControlMessage read() {
    auto frame = run(rt, read_control_frame(peer));
    EXPECT_TRUE(frame) << frame.error().display();
    return frame.value_or(M{M::FileQuery{}});
  }
  // Starts a send; the handle gives its result.
  runtime::JoinHandle<ControlResult<void>> send(M message) {
    return rt.spawn_joinable(send_held(channel->sender, std::move(message)));
  }
  static asio::awaitable<ControlResult<void>> send_held(std::shared_ptr<ControlSender> sender,
                                                        M message) {
    co_return co_await sender->send(std::move(message));
  }
  // Stalls the stream and parks the writer in the write of one heartbeat.
  runtime::JoinHandle<ControlResult<void>> block_writer() {
    link->a_to_b->stall();
    auto handle = send(heartbeat(999));
    EXPECT_TRUE(eventually([&] { return link->a_to_b->write_waiting(); }));
    return handle;
  }
  ControlResult<void> enqueue(M message) {
    return channel->sender->enqueue_reliable(OutboundMessage{std::move(message), std::nullopt});
  }
};

TEST(ControlSender, TheReliableQueueHolds256AndCollapsesTailSyncs) {
  Fixture f;
  auto blocked = f.block_writer();
  for (std::uint64_t i = 1; i <= 255; ++i) ASSERT_TRUE(f.enqueue(key_input(i)));
  ASSERT_TRUE(f.enqueue(sync_input(256)));
  EXPECT_EQ(f.enqueue(key_input(257)).error(), ControlError::backpressure());
  EXPECT_EQ(f.enqueue(key_input(257)).error().display(), "ERR_TRANSPORT_QUEUE_FULL");
  EXPECT_TRUE(f.enqueue(sync_input(258))) << "a sync replaces the sync at the tail";
  EXPECT_EQ(f.channel->sender->queue_depths(), (std::pair<std::uint64_t, std::uint64_t>{0, 256}));
  EXPECT_EQ(f.metrics->reliable_input_queue_peak.load(), 256u);

  f.link->a_to_b->unstall();
  EXPECT_TRUE(blocked.wait());
  EXPECT_EQ(f.read(), heartbeat(999));
  for (std::uint64_t i = 1; i <= 255; ++i) ASSERT_EQ(f.read(), key_input(i));
  EXPECT_EQ(f.read(), sync_input(258));
}

TEST(ControlSender, ASyncAfterAKeyReplacesNothing) {
  Fixture f;
  auto blocked = f.block_writer();
  for (std::uint64_t i = 1; i <= 256; ++i) ASSERT_TRUE(f.enqueue(key_input(i)));
  EXPECT_EQ(f.enqueue(sync_input(300)).error(), ControlError::backpressure());
  f.link->a_to_b->unstall();
  EXPECT_TRUE(blocked.wait());
}

TEST(ControlSender, TwoQueuedSyncsCollapseIntoTheNewest) {
  Fixture f;
  auto blocked = f.block_writer();
  f.metrics->track_reliable_input(1, 0);
  f.metrics->track_reliable_input(2, 0);
  auto first = f.send(sync_input(1));
  ASSERT_TRUE(eventually([&] { return f.channel->sender->queue_depths().second == 1; }));
  auto second = f.send(sync_input(2));
  EXPECT_TRUE(first.wait()) << "the replaced sender hears success";
  EXPECT_EQ(f.metrics->pending_reliable_count(), 1u) << "its sample is cancelled";
  f.link->a_to_b->unstall();
  EXPECT_TRUE(second.wait());
  EXPECT_TRUE(blocked.wait());
  EXPECT_EQ(f.read(), heartbeat(999));
  EXPECT_EQ(f.read(), sync_input(2));
  EXPECT_EQ(f.metrics->reliable_frames_sent.load(), 2u);
}

TEST(ControlSender, ProtocolMessagesOvertakeInputAndTheThirtyThirdSendWaits) {
  Fixture f;
  auto blocked = f.block_writer();
  ASSERT_TRUE(f.enqueue(key_input(1)));
  std::vector<runtime::JoinHandle<ControlResult<void>>> sends;
  for (std::uint64_t i = 1; i <= 32; ++i) {
    sends.push_back(f.send(heartbeat(i)));
    ASSERT_TRUE(eventually([&] { return f.channel->sender->queue_depths().first == i; }));
  }
  sends.push_back(f.send(heartbeat(33)));
  ASSERT_TRUE(eventually([&] { return f.channel->sender->senders_waiting_for_room() == 1; }));
  EXPECT_EQ(f.metrics->high_priority_queue_peak.load(), 32u);
  EXPECT_EQ(f.channel->sender->queue_depths().first, 32u) << "the 33rd waits for room";

  f.link->a_to_b->unstall();
  for (auto& s : sends) EXPECT_TRUE(s.wait());
  EXPECT_EQ(f.read(), heartbeat(999));
  for (std::uint64_t i = 1; i <= 33; ++i) ASSERT_EQ(f.read(), heartbeat(i));
  EXPECT_EQ(f.read(), key_input(1)) << "the queued input goes after every protocol message";
}

// What the heartbeat's write limit relies on: a send with a deadline gives up at it, and a
// message that found room is still written afterwards; one that found none is not.
TEST(ControlSender, ASendWithADeadlineGivesUpAtItAndKeepsWhatWasQueued) {
  Fixture f;
  auto blocked = f.block_writer();
  const auto now = [] { return std::chrono::steady_clock::now(); };
  auto queued = run(f.rt, f.channel->sender->send_until(heartbeat(1), now()));
  EXPECT_FALSE(queued) << "queued, but not written by its deadline";
  std::vector<runtime::JoinHandle<ControlResult<void>>> sends;
  // Each send runs as a task of its own: one at a time, so that they queue in order.
  for (std::uint64_t i = 2; i <= 32; ++i) {
    sends.push_back(f.send(heartbeat(i)));
    ASSERT_TRUE(eventually([&] { return f.channel->sender->queue_depths().first == i; }));
  }
  auto no_room = run(f.rt, f.channel->sender->send_until(heartbeat(33), now()));
  EXPECT_FALSE(no_room) << "no room by its deadline";
  EXPECT_EQ(f.channel->sender->queue_depths().first, 32u);

  f.link->a_to_b->unstall();
  EXPECT_TRUE(blocked.wait());
  for (auto& s : sends) EXPECT_TRUE(s.wait());
  auto written = run(f.rt, f.channel->sender->send_until(heartbeat(40), now() + 60s));
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(f.read(), heartbeat(999));
  for (std::uint64_t i = 1; i <= 32; ++i) ASSERT_EQ(f.read(), heartbeat(i));
  EXPECT_EQ(f.read(), heartbeat(40));
}

TEST(ControlSender, AFrameTooLargeFailsAloneAndIsLogged) {
  ASSERT_TRUE(diagnostics::init());
  Fixture f;
  auto big = f.send(M{M::ClipboardText{std::string(MAX_FRAME_PAYLOAD + 1, 'a')}});
  auto result = big.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            ControlError::transport("ERR_TRANSPORT_CONTROL_FRAME: 控制帧超过大小限制"));
  EXPECT_TRUE(f.send(heartbeat(1)).wait());
  EXPECT_EQ(f.read(), heartbeat(1));
  EXPECT_NE(read_log().find("[transport] (thread=runtime-worker-"), std::string::npos);
  EXPECT_NE(read_log().find("event=control_frame_encode_failed "
                            "error=ERR_TRANSPORT_CONTROL_FRAME: 控制帧超过大小限制"),
            std::string::npos);
}

TEST(ControlSender, AFailedWriteFailsEverythingWaitingAndStopsTheWriter) {
  Fixture f;
  auto blocked = f.block_writer();
  auto protocol_a = f.send(heartbeat(1));
  auto protocol_b = f.send(heartbeat(2));
  auto input = f.send(key_input(1));
  ASSERT_TRUE(eventually([&] {
    return f.channel->sender->queue_depths() == std::pair<std::uint64_t, std::uint64_t>{2, 1};
  }));
  f.link->a_to_b->fail_writes("connection lost");

  EXPECT_EQ(blocked.wait().error().display(),
            "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_CONTROL_TRANSPORT: connection lost");
  for (auto* waiting : {&protocol_a, &protocol_b, &input}) {
    EXPECT_EQ(waiting->wait().error(), ControlError::transport("控制流写入失败"));
  }
  EXPECT_EQ(f.send(key_input(2)).wait().error(), ControlError::transport("控制流写入失败"));
  EXPECT_EQ(f.send(heartbeat(3)).wait().error(),
            ControlError::transport("ERR_TRANSPORT_WRITE_TASK_STOPPED"));
  EXPECT_EQ(f.metrics->reliable_frames_sent.load(), 0u);
}

asio::awaitable<void> unheld_send(ControlSender* sender, M message) {
  (void)co_await sender->send(std::move(message));
}

TEST(ControlSender, TheLastReleaseWritesWhatProtocolMessagesRemainThenStops) {
  Fixture f;
  // Sends that keep no share of the sender, so that dropping the channel releases it.
  f.link->a_to_b->stall();
  f.rt.spawn(unheld_send(f.channel->sender.get(), heartbeat(999)));
  ASSERT_TRUE(eventually([&] { return f.link->a_to_b->write_waiting(); }));
  f.rt.spawn(unheld_send(f.channel->sender.get(), heartbeat(1)));
  ASSERT_TRUE(eventually([&] { return f.channel->sender->queue_depths().first == 1; }));
  ASSERT_TRUE(f.enqueue(key_input(1)));
  f.channel.reset();
  f.link->a_to_b->unstall();
  EXPECT_EQ(f.read(), heartbeat(999));
  EXPECT_EQ(f.read(), heartbeat(1));
  EXPECT_TRUE(eventually([&] { return f.link->a_to_b.use_count() == 2; }))
      << "the writer ended and dropped its stream";
  EXPECT_EQ(f.link->a_to_b->writes(), 2u) << "the input was failed, not written";
}

TEST(ControlChannel, NegotiationPlatformAndFileOffers) {
  Fixture f;
  EXPECT_FALSE(f.channel->negotiated());
  EXPECT_EQ(f.channel->peer_platform(), protocol::RuntimePlatform::Unset);
  ASSERT_TRUE(f.channel->set_negotiated({1, 6, 0x1ff}));
  EXPECT_EQ(f.channel->set_negotiated({1, 3, 0x7}).error(),
            ControlError::protocol("ERR_TRANSPORT_NEGOTIATION_DONE"));
  EXPECT_EQ(f.channel->negotiated(), (ProtocolVersion{1, 6, 0x1ff}));
  f.channel->set_peer_platform(protocol::RuntimePlatform::Windows);
  EXPECT_EQ(f.channel->peer_platform(), protocol::RuntimePlatform::Windows);

  EXPECT_TRUE(run(f.rt, f.channel->send_file_offer(std::string("{\"fileId\":\"a\"}"))));
  EXPECT_EQ(f.read(), (M{M::FileOffer{"{\"fileId\":\"a\"}"}}));
  f.channel->closing = true;
  EXPECT_TRUE(run(f.rt, f.channel->send_file_offer("{\"fileId\":\"b\"}")));
  EXPECT_TRUE(run(f.rt, f.channel->sender->send(heartbeat(5))));
  EXPECT_EQ(f.read(), heartbeat(5)) << "the offer was dropped while closing";
}

TEST(ControlChannel, TakeReturnEdgeGivesTheCurrentEpochsReportOnce) {
  Fixture f;
  auto& handoff = *f.channel->handoff;
  auto report = [&](std::uint64_t epoch) {
    handoff.return_edge.with([&](auto& slot) {
      slot = ReturnEdgeReport{epoch, protocol::EdgeDirection::Right, 0.25};
    });
    handoff.return_edge_filled = true;
  };
  handoff.current_epoch = 4;
  report(3);
  EXPECT_FALSE(f.channel->take_return_edge()) << "another epoch";
  EXPECT_FALSE(handoff.return_edge_filled.load());
  EXPECT_FALSE(f.channel->take_return_edge());
  report(4);
  auto taken = f.channel->take_return_edge();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, protocol::EdgeDirection::Right);
  EXPECT_EQ(taken->second, 0.25);
  EXPECT_FALSE(f.channel->take_return_edge()) << "each report once";
}

TEST(HandoffState, ConfirmedExpiry) {
  HandoffState state;
  const auto t = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  EXPECT_EQ(state.confirmed_expiry(1).error(),
            ControlError::transport("ERR_TRANSPORT_LEASE_UNCONFIRMED"));
  state.confirmed_renewal.with([&](auto& c) { c = ConfirmedRenewal{1, t}; });
  EXPECT_EQ(state.confirmed_expiry(1).value(), t + std::chrono::seconds(6));
  EXPECT_EQ(state.confirmed_expiry(2).error(),
            ControlError::transport("ERR_TRANSPORT_LEASE_UNCONFIRMED"));
  state.release_failed = true;
  EXPECT_EQ(state.confirmed_expiry(1).error(),
            ControlError::injection("ERR_TRANSPORT_RELEASE_FAILED"));
}

}  // namespace
}  // namespace control
