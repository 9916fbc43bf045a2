// The control channel between two sessions over real loopback QUIC: the handshake, a handoff,
// reliable input and what the controlled side gives back when the controller goes away.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/task_group.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/controller.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/quic_streams.hpp"
#include "transport/control/test_support.hpp"

namespace control {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using P = protocol::InputPayload;
using runtime::testing::eventually;
using runtime::testing::run;

quic::Settings settings() {
  quic::Settings s;
  s.alpn = {"marlune-control-test/1"};
  s.initial_rtt = 5ms;
  s.datagrams = true;
  return s;
}

quic::Endpoint bind(runtime::Runtime& rt, const char* ip) {
  auto endpoint = quic::Endpoint::bind(rt.executor(), {asio::ip::make_address(ip), 0}, settings(),
                                       *quic::generate_self_signed("marlune.test"));
  EXPECT_TRUE(endpoint) << quic::describe(endpoint.error());
  return *endpoint;
}

asio::awaitable<quic::Result<quic::Connection>> finish_accept(
    asio::awaitable<quic::Result<quic::Incoming>> next) {
  auto incoming = co_await std::move(next);
  if (!incoming) co_return std::unexpected(incoming.error());
  auto connection = incoming->accept();
  if (!connection) co_return connection;
  if (auto done = co_await connection->handshake(); !done) co_return std::unexpected(done.error());
  co_return connection;
}

// The endpoint serves from the accept() call on, so a connect that follows this call is never
// refused for want of an acceptor.
asio::awaitable<quic::Result<quic::Connection>> accept_one(quic::Endpoint endpoint) {
  return finish_accept(endpoint.accept());
}

asio::awaitable<quic::Result<quic::Connection>> connect(quic::Endpoint from, quic::Endpoint to) {
  auto connection = from.connect(to.local_endpoint(), "marlune.test");
  if (!connection) co_return connection;
  if (auto done = co_await connection->handshake(); !done) co_return std::unexpected(done.error());
  co_return connection;
}

// One machine: its own input owner and recorded injection.
struct Machine {
  std::shared_ptr<InputOwner> owner = std::make_shared<InputOwner>();
  std::shared_ptr<testing::RecordingInput> input = std::make_shared<testing::RecordingInput>();
};

asio::awaitable<void> inbound(std::unique_ptr<ControlRecvStream> recv,
                              std::shared_ptr<ControlChannel> channel, std::atomic<bool>* ended) {
  (void)co_await run_control_session(std::move(recv), std::move(channel));
  *ended = true;
}

asio::awaitable<ControlResult<void>> begin(std::shared_ptr<ControlChannel> channel,
                                           std::uint64_t epoch) {
  M message{M::HandoffBegin{epoch, protocol::EdgeDirection::Left, 500'000}};
  co_return co_await wait_handoff_result(*channel, std::move(message), epoch, true);
}

asio::awaitable<ControlResult<void>> input(std::shared_ptr<ControlChannel> channel,
                                           std::uint64_t epoch, protocol::InputEvent event) {
  co_return co_await send_reliable_input(*channel, epoch, std::move(event));
}

TEST(ControlOverQuic, HandoffInputAndTheControllersDeparture) {
  runtime::Runtime rt{2, 1};
  Machine controller, controlled;
  {
    auto a = bind(rt, "127.0.0.2"), b = bind(rt, "127.0.0.3");
    auto accepted = rt.spawn_joinable(accept_one(b));
    auto client = run(rt, connect(a, b));
    auto server = accepted.wait();
    ASSERT_TRUE(client && server);
    auto a_conn = std::make_shared<QuicControlConnection>(*client);
    auto b_conn = std::make_shared<QuicControlConnection>(*server);

    ChannelContext a_ctx{&rt, controller.owner, controller.input, nullptr};
    ChannelContext b_ctx{&rt, controlled.owner, controlled.input, nullptr};
    auto responder = rt.spawn_joinable(
        handshake_responder(*b_conn, std::make_shared<transport::SessionMetrics>(), b_ctx));
    auto ours =
        run(rt, handshake_initiator(*a_conn, std::make_shared<transport::SessionMetrics>(), a_ctx));
    auto theirs = responder.wait();
    ASSERT_TRUE(ours) << ours.error().display();
    ASSERT_TRUE(theirs) << theirs.error().display();
    EXPECT_EQ(ours->negotiated, LOCAL_PROTOCOL_VERSION);
    EXPECT_EQ(theirs->channel->peer_platform(), protocol::RuntimePlatform::Macos);

    std::atomic<bool> a_ended{false}, b_ended{false};
    runtime::TaskGroup group(rt.executor());
    group.spawn(inbound(std::move(ours->recv), ours->channel, &a_ended));
    group.spawn(inbound(std::move(theirs->recv), theirs->channel, &b_ended));

    // The controlled side's pacer places the pointer.
    std::atomic<bool> stop{false};
    std::thread pacer([&] {
      while (!stop) {
        if (auto command = theirs->channel->take_handoff_command()) {
          command->completion.send(TextResult{});
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_TRUE(run(rt, begin(ours->channel, 11)));
    EXPECT_EQ(theirs->channel->controller_edge.load(), 1);
    ours->channel->handoff->current_epoch = 11;
    ASSERT_TRUE(run(rt, input(ours->channel, 11,
                              {1, 0, P{P::Key{protocol::KeyboardKey::hid(7, 0xE1), true}}})));
    ASSERT_TRUE(run(rt, input(ours->channel, 11,
                              {2, 0, P{P::PointerButton{protocol::PointerButton::Left, true}}})));
    EXPECT_TRUE(eventually([&] { return controlled.input->applied().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return ours->channel->metrics->pending_reliable_count() == 0; }))
        << "both were acknowledged";
    EXPECT_TRUE(controlled.owner->holder());

    // The controller goes away without a word.
    a_conn->close(0, "gone");
    EXPECT_TRUE(eventually([&] { return b_ended.load(); }));
    EXPECT_FALSE(controlled.owner->holder());
    EXPECT_EQ(controlled.input->released(), 2u) << "Shift and the left button, once";
    stop = true;
    pacer.join();
    group.abort();
    group.wait_blocking();
  }
  rt.shutdown();
}

}  // namespace
}  // namespace control
