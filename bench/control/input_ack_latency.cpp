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

#include "control/loopback_pair.hpp"

namespace {

using namespace std::chrono_literals;
using control::ControlMessage;
using M = ControlMessage;
using P = protocol::InputPayload;
using Clock = std::chrono::steady_clock;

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
    auto link = bench::LoopbackConnection::open(rt);
    if (!link) return 1;
    auto pair = bench::ControlPair::open(rt, *link, std::make_shared<bench::NullInput>());
    if (!pair) return 1;
    // Stands in for the pacer: every handoff command is carried out at once.
    std::atomic<bool> stop{false};
    std::thread pacer([&] {
      while (!stop) {
        if (auto command = pair->controlled->take_handoff_command()) {
          command->completion.send(control::TextResult{});
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    if (!pair->take_input()) {
      stop = true;
      pacer.join();
      return 1;
    }
    const auto epoch = bench::ControlPair::EPOCH;
    report("idle", bench::block_on(rt, measure(pair->controller, epoch, 1, 10'000, false)));
    report("busy", bench::block_on(rt, measure(pair->controller, epoch, 20'000, 10'000, true)));
    stop = true;
    pacer.join();
  }
  rt.shutdown();
  return 0;
}
