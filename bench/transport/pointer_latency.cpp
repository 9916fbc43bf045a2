// Pointer motion over loopback QUIC: from PointerSender::accumulate on the controlling side to
// the controlled side's injection of that motion (the pacer's RemoteInput pointer call), for
// 10,000 moves of (1, 0) at 500 Hz. An injection of dx n completes the oldest n moves. Measured
// idle and while 20 MiB one-way streams go back to back on the same connection in the same
// direction; before that, the QUIC layer's own one-way datagram time on that connection. Each
// run also prints where the time goes: pacing (accumulate to the datagram handed to QUIC), QUIC
// (to the receiver's read) and injection (from the read to the injection, on the reading thread
// or through the pacer queue).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "control/loopback_pair.hpp"
#include "transport/pointer/quic_link.hpp"
#include "transport/pointer/receiver.hpp"
#include "transport/pointer/sender.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The moves accumulated and not yet injected, oldest first, and the latencies measured.
struct Timings {
  std::mutex mutex;
  std::deque<Clock::time_point> waiting;
  std::vector<std::uint64_t> micros;
  void added(Clock::time_point at) {
    std::lock_guard lock(mutex);
    waiting.push_back(at);
  }
  void injected(std::int32_t dx) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    for (std::int32_t i = 0; i < dx && !waiting.empty(); ++i) {
      micros.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - waiting.front()).count()));
      waiting.pop_front();
    }
  }
  std::vector<std::uint64_t> take() {
    std::lock_guard lock(mutex);
    waiting.clear();
    return std::exchange(micros, {});
  }
};

std::uint64_t micros_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

/// Where a move's time goes: accumulated until its datagram is handed to QUIC (pacing), from
/// there until the receiver has it (QUIC), and from there until it is injected.
struct Stages {
  std::mutex mutex;
  std::deque<Clock::time_point> unsent;             // moves not yet in a datagram
  std::map<std::uint64_t, Clock::time_point> sent;  // by sequence
  std::deque<Clock::time_point> received;           // datagrams not yet injected
  std::vector<std::uint64_t> pacing, quic, injection;

  void added(Clock::time_point at) {
    std::lock_guard lock(mutex);
    unsent.push_back(at);
  }
  void sending(std::uint64_t sequence, std::int32_t dx) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    for (std::int32_t i = 0; i < dx && !unsent.empty(); ++i) {
      pacing.push_back(micros_between(unsent.front(), now));
      unsent.pop_front();
    }
    sent[sequence] = now;
  }
  void arrived(std::uint64_t sequence) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    auto it = sent.find(sequence);
    if (it == sent.end()) return;
    quic.push_back(micros_between(it->second, now));
    sent.erase(it);
    received.push_back(now);
  }
  void injected() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (received.empty()) return;
    injection.push_back(micros_between(received.front(), now));
    received.pop_front();
  }
};

std::uint64_t sequence_of(std::span<const std::uint8_t> d) {
  std::uint64_t v = 0;
  for (std::size_t i = 6; i < 14 && i < d.size(); ++i) v = v << 8 | d[i];
  return v;
}
std::int32_t dx_of(std::span<const std::uint8_t> d) {
  std::uint32_t v = 0;
  for (std::size_t i = 22; i < 26 && i < d.size(); ++i) v = v << 8 | d[i];
  return static_cast<std::int32_t>(v);
}

/// The connection as the pointer path sees it, noting when datagrams leave and arrive.
class StagedLink final : public pointer::DatagramLink {
 public:
  StagedLink(std::shared_ptr<pointer::DatagramLink> inner, Stages& stages)
      : inner_(std::move(inner)), stages_(stages) {}
  asio::awaitable<std::expected<void, std::string>> send_datagram(
      std::span<const std::uint8_t> datagram) override {
    stages_.sending(sequence_of(datagram), dx_of(datagram));
    co_return co_await inner_->send_datagram(datagram);
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> recv_datagram() override {
    auto got = co_await inner_->recv_datagram();
    if (got) stages_.arrived(sequence_of(*got));
    co_return got;
  }
  std::uint64_t stable_id() const override { return inner_->stable_id(); }
  std::string peer_address() const override { return inner_->peer_address(); }
  void close(std::uint64_t code, std::string_view reason) override { inner_->close(code, reason); }

 private:
  std::shared_ptr<pointer::DatagramLink> inner_;
  Stages& stages_;
};

class StillPlacement final : public control::HandoffPlacement {
 public:
  control::ReturnEdgeHit reached_return_edge(std::int32_t, std::int32_t) override { return {}; }
  bool displays_changed() override { return false; }
};

// Injects nothing; records when each move would have been posted.
class TimingInput final : public control::RemoteInput {
 public:
  TimingInput(Timings& t, Stages& s) : timings_(t), stages_(s) {}
  control::ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                                    const protocol::InputEvent& event) override {
    (void)state.apply(event);
    return true;
  }
  control::ControlResult<void> release_remote_input(protocol::InputState&) override { return {}; }
  void invalidate_pointer_cache() override {}
  std::expected<void, std::string> inject_pointer_move(std::int32_t dx, std::int32_t) override {
    stages_.injected();
    timings_.injected(dx);
    return {};
  }
  std::expected<std::unique_ptr<control::HandoffPlacement>, std::string> begin_pointer_handoff(
      protocol::EdgeDirection, double) override {
    return std::unique_ptr<control::HandoffPlacement>(std::make_unique<StillPlacement>());
  }

 private:
  Timings& timings_;
  Stages& stages_;
};

asio::awaitable<void> receiver(std::shared_ptr<pointer::DatagramLink> link,
                               std::shared_ptr<control::ControlChannel> channel) {
  auto r = co_await pointer::receive_datagrams_with_injector(link, channel, channel->metrics);
  if (!r) std::fprintf(stderr, "receiver ended: %s\n", r.error().c_str());
}

// 20 MiB one-way streams, one after the other, until told to stop.
asio::awaitable<void> bulk_sender(quic::Connection c, std::atomic<bool>* stop) {
  const std::vector<std::uint8_t> block(1 << 20, 0x5A);
  while (!stop->load()) {
    auto s = co_await c.open_uni();
    if (!s) co_return;
    for (int i = 0; i < 20 && !stop->load(); ++i)
      if (!co_await s->write_all(block)) co_return;
    (void)co_await s->finish();
  }
}

asio::awaitable<void> bulk_reader(quic::Connection c) {
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    auto s = co_await c.accept_uni();
    if (!s) co_return;
    for (;;) {
      auto n = co_await s->read_some(buffer);
      if (!n || *n == 0) break;
    }
  }
}

// One-way datagram time of the QUIC layer itself: both ends share the steady clock.
asio::awaitable<std::vector<std::uint64_t>> raw_datagrams(quic::Connection from,
                                                          quic::Connection to, int count) {
  std::vector<std::uint64_t> micros;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> payload(38, 0);
    const auto sent = Clock::now().time_since_epoch().count();
    std::memcpy(payload.data(), &sent, sizeof sent);
    if (!co_await from.send_datagram(payload)) break;
    auto got = co_await to.recv_datagram();
    if (!got || got->size() < sizeof sent) break;
    decltype(Clock::now().time_since_epoch().count()) then = 0;
    std::memcpy(&then, got->data(), sizeof then);
    micros.push_back(
        static_cast<std::uint64_t>((Clock::now().time_since_epoch().count() - then) / 1000));
    co_await runtime::sleep_for(2ms);
  }
  co_return micros;
}

void moves_at_500_hz(pointer::PointerSender& sender, Timings& timings, Stages& stages, int count) {
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto now = Clock::now();
    timings.added(now);
    stages.added(now);
    if (auto r = sender.accumulate(1, 1, 0); !r) {
      std::fprintf(stderr, "accumulate refused: %s\n", r.error().display().c_str());
      return;
    }
    next += 2ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(50ms);  // the last moves arrive
}

std::uint64_t percentile(std::vector<std::uint64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print_stages(const char* name, Stages& s) {
  std::lock_guard lock(s.mutex);
  std::printf("%s stages p50_us/p99_us: pacing=%llu/%llu quic=%llu/%llu injection=%llu/%llu\n",
              name, static_cast<unsigned long long>(percentile(s.pacing, 0.5)),
              static_cast<unsigned long long>(percentile(s.pacing, 0.99)),
              static_cast<unsigned long long>(percentile(s.quic, 0.5)),
              static_cast<unsigned long long>(percentile(s.quic, 0.99)),
              static_cast<unsigned long long>(percentile(s.injection, 0.5)),
              static_cast<unsigned long long>(percentile(s.injection, 0.99)));
  s.pacing.clear();
  s.quic.clear();
  s.injection.clear();
  s.unsent.clear();
  s.sent.clear();
  s.received.clear();
}

}  // namespace

int main() {
  runtime::Runtime rt{2, 1};
  Timings timings;
  Stages stages;
  {
    auto link = bench::LoopbackConnection::open(rt);
    if (!link) return 1;
    auto raw = bench::block_on(rt, raw_datagrams(link->client, link->server, 1'000));

    auto pair = bench::ControlPair::open(rt, *link, std::make_shared<TimingInput>(timings, stages));
    if (!pair) return 1;
    pair->group.spawn(
        receiver(std::make_shared<StagedLink>(
                     std::make_shared<pointer::QuicDatagramLink>(link->server), stages),
                 pair->controlled));
    pair->group.spawn(bulk_reader(link->server));
    if (!pair->take_input()) return 1;
    auto sender = pointer::PointerSender::create(
        std::make_shared<StagedLink>(std::make_shared<pointer::QuicDatagramLink>(link->client),
                                     stages),
        pair->controller->metrics, pair->controller->handoff, false, rt,
        util::SystemClock::instance());
    sender->set_lease_epoch(bench::ControlPair::EPOCH);

    moves_at_500_hz(*sender, timings, stages, 10'000);
    auto idle = timings.take();
    print_stages("idle", stages);
    std::atomic<bool> bulk_stop{false};
    rt.spawn(bulk_sender(link->client, &bulk_stop));
    std::this_thread::sleep_for(200ms);
    moves_at_500_hz(*sender, timings, stages, 10'000);
    auto busy = timings.take();
    print_stages("busy", stages);
    bulk_stop = true;

    const auto raw_p50 = percentile(raw, 0.5);
    const auto idle_p50 = percentile(idle, 0.5), idle_p99 = percentile(idle, 0.99);
    const auto busy_p50 = percentile(busy, 0.5), busy_p99 = percentile(busy, 0.99);
    std::printf("quic_datagram samples=%zu p50_us=%llu\n", raw.size(),
                static_cast<unsigned long long>(raw_p50));
    std::printf("idle moves=%zu p50_us=%llu p99_us=%llu\n", idle.size(),
                static_cast<unsigned long long>(idle_p50),
                static_cast<unsigned long long>(idle_p99));
    std::printf("busy moves=%zu p50_us=%llu p99_us=%llu\n", busy.size(),
                static_cast<unsigned long long>(busy_p50),
                static_cast<unsigned long long>(busy_p99));
    std::printf("p99 busy/idle=%.2f\n",
                idle_p99 ? static_cast<double>(busy_p99) / static_cast<double>(idle_p99) : 0.0);
    sender.reset();
  }
  rt.shutdown();
  return 0;
}
