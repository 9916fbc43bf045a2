#pragma once
// The set-up the input benchmarks share: one QUIC connection over loopback (127.0.0.2 dials
// 127.0.0.3), the control handshake on it, both inbound loops running, and input handed to
// the controlling side under epoch 1 with the controlled side's lease kept alive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/quic/quic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"
#include "transport/control/controller.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/quic_streams.hpp"

namespace bench {

/// Applies events to the state and injects nothing.
class NullInput final : public control::RemoteInput {
 public:
  control::ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                                    const protocol::InputEvent& event) override {
    (void)state.apply(event);
    return true;
  }
  control::ControlResult<void> release_remote_input(protocol::InputState&) override { return {}; }
  void invalidate_pointer_cache() override {}
  std::expected<void, std::string> inject_pointer_move(std::int32_t, std::int32_t) override {
    return {};
  }
  std::expected<std::unique_ptr<control::HandoffPlacement>, std::string> begin_pointer_handoff(
      protocol::EdgeDirection, double) override {
    return std::unexpected(std::string("unused"));
  }
};

template <class T>
T block_on(runtime::Runtime& rt, asio::awaitable<T> task) {
  return rt.spawn_joinable(std::move(task)).wait();
}

/// The connected QUIC pair, before any control traffic.
struct LoopbackConnection {
  quic::Endpoint a, b;
  quic::Connection client;  // on a
  quic::Connection server;  // on b

  static std::optional<LoopbackConnection> open(runtime::Runtime& rt) {
    using namespace std::chrono_literals;
    auto bind = [&](const char* ip) {
      quic::Settings s;
      s.alpn = {"marlune-bench/1"};
      s.initial_rtt = 5ms;
      s.datagrams = true;
      s.socket_receive_buffer = 8 << 20;
      s.socket_send_buffer = 8 << 20;
      return *quic::Endpoint::bind(rt.executor(), {asio::ip::make_address(ip), 0}, s,
                                   *quic::generate_self_signed("marlune.test"));
    };
    auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
    auto accepted = rt.spawn_joinable(
        [](quic::Endpoint endpoint) -> asio::awaitable<quic::Result<quic::Connection>> {
          auto incoming = co_await endpoint.accept();
          if (!incoming) co_return std::unexpected(incoming.error());
          auto connection = incoming->accept();
          if (connection) (void)co_await connection->handshake();
          co_return connection;
        }(b));
    auto client =
        block_on(rt,
                 [](quic::Endpoint from,
                    quic::Endpoint to) -> asio::awaitable<quic::Result<quic::Connection>> {
                   auto connection = from.connect(to.local_endpoint(), "marlune.test");
                   if (connection) (void)co_await connection->handshake();
                   co_return connection;
                 }(a, b));
    auto server = accepted.wait();
    if (!client || !server) {
      std::fprintf(stderr, "no loopback QUIC connection\n");
      return std::nullopt;
    }
    return LoopbackConnection{std::move(a), std::move(b), std::move(*client), std::move(*server)};
  }
};

/// Both control channels of the connection. `controlled_input` is what the controlled side
/// injects into. Tasks the benchmark adds go into `group`; the destructor ends them all.
class ControlPair {
 public:
  static std::unique_ptr<ControlPair> open(runtime::Runtime& rt, const LoopbackConnection& link,
                                           std::shared_ptr<control::RemoteInput> controlled_input) {
    std::unique_ptr<ControlPair> pair(new ControlPair(rt, link));
    control::ChannelContext ours{&rt, std::make_shared<control::InputOwner>(),
                                 std::make_shared<NullInput>(), nullptr};
    control::ChannelContext theirs{&rt, std::make_shared<control::InputOwner>(),
                                   std::move(controlled_input), nullptr};
    auto responder = rt.spawn_joinable(control::handshake_responder(
        pair->b_conn_, std::make_shared<transport::SessionMetrics>(), theirs));
    auto a = block_on(rt, control::handshake_initiator(
                              pair->a_conn_, std::make_shared<transport::SessionMetrics>(), ours));
    auto b = responder.wait();
    if (!a || !b) {
      std::fprintf(stderr, "handshake failed\n");
      return nullptr;
    }
    pair->controller = a->channel;
    pair->controlled = b->channel;
    pair->group.spawn(inbound(std::move(a->recv), a->channel));
    pair->group.spawn(inbound(std::move(b->recv), b->channel));
    return pair;
  }

  ~ControlPair() {
    stop_ = true;
    if (renew_.joinable()) renew_.join();
    a_conn_.close(0, "done");
    group.abort();
    group.wait_blocking();
  }

  /// Hands input to the controlling side under epoch 1 (something on the controlled side
  /// must carry out the handoff command) and keeps the controlled lease alive from then on,
  /// without a heartbeat task.
  bool take_input() {
    using namespace std::chrono_literals;
    control::ControlMessage begin{
        control::ControlMessage::HandoffBegin{EPOCH, protocol::EdgeDirection::Left, 500'000}};
    auto taken =
        block_on(rt_, control::wait_handoff_result(*controller, std::move(begin), EPOCH, true));
    if (!taken) {
      std::fprintf(stderr, "handoff failed: %s\n", taken.error().display().c_str());
      return false;
    }
    controller->handoff->current_epoch = EPOCH;
    renew_ = std::thread([this] {
      std::uint64_t seq = 0;
      while (!stop_) {
        (void)controlled->lease->renew(EPOCH, ++seq);
        std::this_thread::sleep_for(500ms);
      }
    });
    return true;
  }

  static constexpr std::uint64_t EPOCH = 1;
  std::shared_ptr<control::ControlChannel> controller;
  std::shared_ptr<control::ControlChannel> controlled;
  runtime::TaskGroup group;

 private:
  ControlPair(runtime::Runtime& rt, const LoopbackConnection& link)
      : group(rt.executor()), rt_(rt), a_conn_(link.client), b_conn_(link.server) {}

  static asio::awaitable<void> inbound(std::unique_ptr<control::ControlRecvStream> recv,
                                       std::shared_ptr<control::ControlChannel> channel) {
    (void)co_await control::run_control_session(std::move(recv), std::move(channel));
  }

  runtime::Runtime& rt_;
  control::QuicControlConnection a_conn_, b_conn_;
  std::atomic<bool> stop_{false};
  std::thread renew_;
};

}  // namespace bench
