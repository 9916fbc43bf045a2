// Reliable input over loopback QUIC: from a ReliableInput written on the controlling side to
// its InputApplied received back, one event at a time, 10,000 events. Measured idle, and with
// a 1 MiB ClipboardText written just before every 20th event (the input waits behind it on
// the stream). Prints p50 and p99 in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/quic/quic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"
#include "transport/control/controller.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/quic_streams.hpp"

namespace {

using namespace std::chrono_literals;
using control::ControlMessage;
using M = ControlMessage;
using P = protocol::InputPayload;
using Clock = std::chrono::steady_clock;

// Applies nothing; the controlled side only needs to acknowledge.
class NullInput final : public control::RemoteInput {
 public:
  control::ControlResult<void> apply_reliable_input(protocol::InputState& state,
                                                    const protocol::InputEvent& event) override {
    (void)state.apply(event);
    return {};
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

quic::Endpoint bind(runtime::Runtime& rt, const char* ip) {
  quic::Settings s;
  s.alpn = {"marlune-bench/1"};
  s.initial_rtt = 5ms;
  s.datagrams = true;
  s.socket_receive_buffer = 8 << 20;
  s.socket_send_buffer = 8 << 20;
  return *quic::Endpoint::bind(rt.executor(), {asio::ip::make_address(ip), 0}, s,
                               *quic::generate_self_signed("marlune.test"));
}

asio::awaitable<quic::Result<quic::Connection>> accept_one(quic::Endpoint endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return std::unexpected(incoming.error());
  auto connection = incoming->accept();
  if (connection) (void)co_await connection->handshake();
  co_return connection;
}

asio::awaitable<quic::Result<quic::Connection>> connect(quic::Endpoint from, quic::Endpoint to) {
  auto connection = from.connect(to.local_endpoint(), "marlune.test");
  if (connection) (void)co_await connection->handshake();
  co_return connection;
}

asio::awaitable<void> inbound(std::unique_ptr<control::ControlRecvStream> recv,
                              std::shared_ptr<control::ControlChannel> channel) {
  (void)co_await control::run_control_session(std::move(recv), std::move(channel));
}

// One run: every event is written, then its acknowledgement is awaited before the next.
asio::awaitable<std::vector<std::uint64_t>> measure(std::shared_ptr<control::ControlChannel> ch,
                                                    std::uint64_t epoch, std::uint64_t first_seq,
                                                    int events, bool busy) {
  std::vector<std::uint64_t> micros;
  micros.reserve(static_cast<std::size_t>(events));
  auto& metrics = *ch->metrics;
  for (int i = 0; i < events; ++i) {
    if (busy && i % 20 == 0) {
      M text{M::ClipboardText{std::string(1 << 20, 'x')}};
      const auto frames_before = metrics.reliable_frames_sent.load();
      // Written before the input: the writer takes protocol messages first.
      ch->context.runtime->spawn(
          [](std::shared_ptr<control::ControlChannel> c, M m) -> asio::awaitable<void> {
            (void)co_await c->sender->send(std::move(m));
          }(ch, std::move(text)));
      while (ch->sender->queue_depths().first == 0 &&
             metrics.reliable_frames_sent.load() == frames_before) {
        co_await runtime::yield_now();
      }
    }
    protocol::InputEvent event{first_seq + static_cast<std::uint64_t>(i), 0, P{P::Wheel{0, 120}}};
    auto sent = co_await control::send_reliable_input(*ch, epoch, std::move(event));
    const auto written = Clock::now();
    if (!sent) {
      std::fprintf(stderr, "send failed: %s\n", sent.error().display().c_str());
      break;
    }
    while (metrics.pending_reliable_count() != 0) co_await runtime::yield_now();
    micros.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - written).count()));
  }
  co_return micros;
}

void report(const char* name, std::vector<std::uint64_t> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
  };
  std::printf("%-6s events=%zu p50_us=%llu p99_us=%llu max_us=%llu\n", name, v.size(),
              static_cast<unsigned long long>(at(0.50)), static_cast<unsigned long long>(at(0.99)),
              static_cast<unsigned long long>(v.back()));
}

}  // namespace

int main() {
  runtime::Runtime rt{2, 1};
  {
    auto a = bind(rt, "127.0.0.2"), b = bind(rt, "127.0.0.3");
    auto accepted = rt.spawn_joinable(accept_one(b));
    auto client = block_on(rt, connect(a, b));
    auto server = accepted.wait();
    if (!client || !server) {
      std::fprintf(stderr, "no loopback QUIC connection\n");
      return 1;
    }
    control::QuicControlConnection a_conn(*client), b_conn(*server);
    control::ChannelContext a_ctx{&rt, std::make_shared<control::InputOwner>(),
                                  std::make_shared<NullInput>(), nullptr};
    control::ChannelContext b_ctx{&rt, std::make_shared<control::InputOwner>(),
                                  std::make_shared<NullInput>(), nullptr};
    auto responder = rt.spawn_joinable(
        control::handshake_responder(b_conn, std::make_shared<transport::SessionMetrics>(), b_ctx));
    auto ours = block_on(rt, control::handshake_initiator(
                                 a_conn, std::make_shared<transport::SessionMetrics>(), a_ctx));
    auto theirs = responder.wait();
    if (!ours || !theirs) {
      std::fprintf(stderr, "handshake failed\n");
      return 1;
    }
    runtime::TaskGroup group(rt.executor());
    group.spawn(inbound(std::move(ours->recv), ours->channel));
    group.spawn(inbound(std::move(theirs->recv), theirs->channel));
    std::atomic<bool> stop{false};
    std::thread pacer([&] {
      while (!stop) {
        if (auto command = theirs->channel->take_handoff_command()) {
          command->completion.send(control::TextResult{});
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    M begin{M::HandoffBegin{1, protocol::EdgeDirection::Left, 0}};
    auto taken =
        block_on(rt, control::wait_handoff_result(*ours->channel, std::move(begin), 1, true));
    if (!taken) {
      std::fprintf(stderr, "handoff failed: %s\n", taken.error().display().c_str());
      return 1;
    }
    ours->channel->handoff->current_epoch = 1;
    // Keep the lease alive on the controlled side without a heartbeat task.
    std::thread renew([&] {
      std::uint64_t seq = 0;
      while (!stop) {
        (void)theirs->channel->lease->renew(1, ++seq);
        std::this_thread::sleep_for(500ms);
      }
    });
    report("idle", block_on(rt, measure(ours->channel, 1, 1, 10'000, false)));
    report("busy", block_on(rt, measure(ours->channel, 1, 20'000, 10'000, true)));
    stop = true;
    pacer.join();
    renew.join();
    a_conn.close(0, "done");
    group.abort();
    group.wait_blocking();
  }
  rt.shutdown();
  return 0;
}
