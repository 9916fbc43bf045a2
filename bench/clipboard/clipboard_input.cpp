// What clipboard images cost the input path: between two endpoints with the transport's
// settings (A dials B), the one-way delay of 38-byte datagrams from A (500 per second) and the
// round trip of a 64-byte frame on one bidirectional stream (A writes, B echoes), p50 and
// p99, first idle, then while A sends 20 MiB clipboard images to B back to back.
//
//   clipboard_input [--a=127.0.0.2] [--b=127.0.0.3] [--samples=2000]
//                   [--netns-a=NAME --netns-b=NAME]
//
// With --netns-a/--netns-b (root), each endpoint's socket is made inside that network
// namespace (/run/netns/NAME), so the traffic crosses whatever link joins the two. Prints one
// "name=value" line per figure; a datagram that never arrived is counted as lost.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/clipboard_relay.hpp"
#include "transport/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

std::string arg(int argc, char** argv, const char* name, std::string def) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return def;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Delays {
  std::mutex mutex;
  std::vector<std::int64_t> values;
  void add(std::int64_t v) {
    std::lock_guard lock(mutex);
    values.push_back(v);
  }
  std::vector<std::int64_t> take() {
    std::lock_guard lock(mutex);
    return std::exchange(values, {});
  }
};

// Reads a one-way stream to its end.
awaitable<void> drain(quic::RecvStream s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return;
  }
}

// B: records datagram delays, echoes every frame on the first bidirectional stream and reads
// every one-way stream to its end.
awaitable<void> serve(quic::Connection c, std::shared_ptr<Delays> delays) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      asio::make_strand(ex),
      [c, delays]() -> awaitable<void> {
        for (;;) {
          auto d = co_await c.recv_datagram();
          if (!d) co_return;
          std::int64_t sent = 0;
          std::memcpy(&sent, d->data(), sizeof sent);
          delays->add(now_ns() - sent);
        }
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(ex),
      [c]() -> awaitable<void> {
        for (;;) {
          auto s = co_await c.accept_uni();
          if (!s) co_return;
          asio::co_spawn(co_await asio::this_coro::executor, drain(std::move(*s)), asio::detached);
        }
      },
      asio::detached);
  auto st = co_await c.accept_bidi();
  if (!st) co_return;
  std::vector<std::uint8_t> frame(64);
  for (;;) {
    if (!co_await st->recv.read_exact(frame)) co_return;
    if (!co_await st->send.write_all(frame)) co_return;
  }
}

awaitable<void> send_datagrams(quic::Connection c, std::size_t count) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = Clock::now();
  std::vector<std::uint8_t> d(38, 0);
  for (std::size_t i = 0; i < count; ++i) {
    next += 2ms;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    auto ts = now_ns();
    std::memcpy(d.data(), &ts, sizeof ts);
    co_await c.send_datagram(d);
  }
}

awaitable<std::vector<std::int64_t>> round_trips(quic::BidiStream& st, std::size_t count) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::vector<std::int64_t> out;
  std::vector<std::uint8_t> frame(64, 7);
  for (std::size_t i = 0; i < count; ++i) {
    t.expires_after(4ms);
    co_await t.async_wait(asio::use_awaitable);
    const auto start = now_ns();
    if (!co_await st.send.write_all(frame)) break;
    if (!co_await st.recv.read_exact(frame)) break;
    out.push_back(now_ns() - start);
  }
  co_return out;
}

// Moves the calling thread into the named network namespace; sockets made afterwards belong
// to it for good. An empty name leaves the thread where it is.
bool enter_netns(const std::string& name) {
  if (name.empty()) return true;
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  if (!entered) std::perror(("setns " + path).c_str());
  ::close(fd);
  return entered;
}

void print(const char* name, std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("%s_samples=0\n", name);
    return;
  }
  auto pct = [&](double p) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))] / 1e3;
  };
  std::printf("%s_samples=%zu\n%s_p50_us=%.1f\n%s_p99_us=%.1f\n", name, v.size(), name, pct(0.5),
              name, pct(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const auto a_ip = asio::ip::make_address(arg(argc, argv, "a", "127.0.0.2"));
  const auto b_ip = asio::ip::make_address(arg(argc, argv, "b", "127.0.0.3"));
  const auto samples = std::stoul(arg(argc, argv, "samples", "2000"));
  asio::io_context a_io, b_io;
  if (!enter_netns(arg(argc, argv, "netns-a", ""))) return 1;
  auto a = transport::create_endpoint(a_io.get_executor(), {a_ip, 0});
  if (!enter_netns(arg(argc, argv, "netns-b", ""))) return 1;
  auto b = transport::create_endpoint(b_io.get_executor(), {b_ip, 0});
  if (!a || !b) {
    std::fprintf(stderr, "bind failed: %s\n", (a ? b.error() : a.error()).c_str());
    return 1;
  }
  auto a_work = asio::make_work_guard(a_io);
  auto b_work = asio::make_work_guard(b_io);
  std::thread at([&] { a_io.run(); });
  std::thread bt([&] { b_io.run(); });
  auto on_a = [&](auto aw) { return asio::co_spawn(a_io, std::move(aw), asio::use_future).get(); };

  auto delays = std::make_shared<Delays>();
  auto next = b->endpoint.accept();
  asio::co_spawn(
      b_io,
      [next = std::move(next), delays]() mutable -> awaitable<void> {
        auto in = co_await std::move(next);
        if (!in) co_return;
        auto c = in->accept();
        if (!c || !co_await c->handshake()) co_return;
        co_await serve(*c, delays);
      },
      asio::detached);
  auto conn = a->endpoint.connect(b->endpoint.local_endpoint(), transport::TRANSPORT_SERVER_NAME);
  if (!conn || !on_a(conn->handshake())) {
    std::fprintf(stderr, "handshake failed\n");
    return 1;
  }
  auto stream = on_a(conn->open_bidi());
  if (!stream) return 1;

  std::atomic<bool> loading{false};
  std::atomic<std::size_t> images{0};
  auto png =
      std::make_shared<const std::vector<std::uint8_t>>(transport::MAX_CLIPBOARD_IMAGE_BYTES, 0x5a);
  for (const char* phase : {"idle", "loaded"}) {
    const bool loaded = std::string(phase) == "loaded";
    if (loaded) {
      loading = true;
      asio::co_spawn(
          asio::make_strand(a_io),
          [c = *conn, png, &loading, &images]() -> awaitable<void> {
            while (loading) {
              auto sent = co_await transport::send_clipboard_image(c, png, 2280, 2280);
              if (!sent) {
                if (loading) std::fprintf(stderr, "image send failed: %s\n", sent.error().c_str());
                co_return;
              }
              ++images;
            }
          },
          asio::detached);
      std::this_thread::sleep_for(500ms);  // the image stream is under way
    }
    delays->take();
    auto trips = asio::co_spawn(a_io, round_trips(*stream, samples / 4), asio::use_future);
    on_a(send_datagrams(*conn, samples));
    std::this_thread::sleep_for(200ms);
    const std::string name = phase;
    auto arrived = delays->take();
    std::printf("%s_datagram_lost=%zu\n", name.c_str(),
                samples - std::min(samples, arrived.size()));
    print((name + "_datagram").c_str(), std::move(arrived));
    print((name + "_frame_rtt").c_str(), trips.get());
  }
  loading = false;
  std::printf("images_sent=%zu\n", images.load());
  conn->close(0, "done");
  std::this_thread::sleep_for(200ms);
  a_work.reset();
  b_work.reset();
  a_io.stop();
  b_io.stop();
  at.join();
  bt.join();
  return 0;
}
