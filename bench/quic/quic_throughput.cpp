// Throughput of one bidirectional stream and one-way datagram latency between two endpoints on
// two threads over loopback, with the peer transport's settings.
//
//   quic_throughput [--bytes=N] [--datagrams=N] [--rate=N]
//
// Prints one "name=value" line per figure so the wrapper script can read them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/quic/quic.hpp"

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

quic::Settings transport_settings() {
  quic::Settings s;
  s.alpn = {"marlune-bench/1"};
  s.idle_timeout = 10s;
  s.keep_alive = 1s;
  s.initial_rtt = 5ms;
  s.max_streams_bidi = 8;
  s.max_streams_uni = 16;
  s.stream_receive_window = 2 << 20;
  s.connection_receive_window = 4 << 20;
  s.send_window = 4 << 20;
  s.datagrams = true;
  s.datagram_send_queue = 64 << 10;
  s.datagram_recv_queue = 64 << 10;
  s.socket_receive_buffer = 8 << 20;
  s.socket_send_buffer = 8 << 20;
  return s;
}

std::uint64_t arg(int argc, char** argv, const char* name, std::uint64_t def) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      return std::stoull(argv[i] + prefix.size());
  return def;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Server side: answers each bidirectional stream with `bytes` bytes, and records the one-way
// delay of every datagram.
awaitable<void> serve(awaitable<quic::Result<quic::Incoming>> next, std::uint64_t bytes,
                      std::size_t datagrams, std::vector<std::int64_t>* delays) {
  auto in = co_await std::move(next);
  if (!in) co_return;
  auto conn = in->accept();
  if (!conn || !co_await conn->handshake()) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [c = *conn, datagrams, delays]() -> awaitable<void> {
        for (std::size_t i = 0; i < datagrams; ++i) {
          auto d = co_await c.recv_datagram();
          if (!d) co_return;
          std::int64_t sent = 0;
          std::memcpy(&sent, d->data(), sizeof sent);
          delays->push_back(now_ns() - sent);
        }
      },
      asio::detached);
  for (;;) {
    auto st = co_await conn->accept_bidi();
    if (!st) co_return;
    std::uint8_t req = 0;
    if (!co_await st->recv.read_exact(std::span(&req, 1))) continue;
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    for (std::uint64_t left = bytes; left > 0;) {
      auto n = std::min<std::uint64_t>(left, chunk.size());
      if (!co_await st->send.write_all(std::span(chunk).first(n))) break;
      left -= n;
    }
    co_await st->send.finish();
  }
}

struct Figures {
  double seconds = 0;
  std::uint64_t received = 0;
  bool ok = false;
};

awaitable<Figures> download(quic::Connection conn, std::uint64_t bytes) {
  Figures f;
  auto st = co_await conn.open_bidi();
  if (!st) co_return f;
  auto start = Clock::now();
  std::uint8_t req = 1;
  if (!co_await st->send.write_all(std::span(&req, 1))) co_return f;
  co_await st->send.finish();
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await st->recv.read_some(buf);
    if (!n) co_return f;
    if (*n == 0) break;
    f.received += *n;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.ok = f.received == bytes;
  co_return f;
}

awaitable<void> send_datagrams(quic::Connection conn, std::size_t count, std::uint64_t rate) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = Clock::now();
  auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  std::vector<std::uint8_t> d(38, 0);
  for (std::size_t i = 0; i < count; ++i) {
    next += period;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    auto ts = now_ns();
    std::memcpy(d.data(), &ts, sizeof ts);
    std::memcpy(d.data() + 8, &i, sizeof i);
    co_await conn.send_datagram(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto bytes = arg(argc, argv, "bytes", 1ull << 30);
  auto datagrams = static_cast<std::size_t>(arg(argc, argv, "datagrams", 10000));
  auto rate = std::max<std::uint64_t>(1, arg(argc, argv, "rate", 500));

  asio::io_context server_io, client_io;
  auto cert = quic::generate_self_signed("marlune.local");
  if (!cert) return 1;
  auto server =
      quic::Endpoint::bind(server_io.get_executor(), {asio::ip::make_address("127.0.0.3"), 0},
                           transport_settings(), *cert);
  auto client =
      quic::Endpoint::bind(client_io.get_executor(), {asio::ip::make_address("127.0.0.2"), 0},
                           transport_settings(), *cert);
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  std::vector<std::int64_t> delays;
  delays.reserve(datagrams);
  asio::co_spawn(server_io, serve(server->accept(), bytes, datagrams, &delays), asio::detached);
  auto server_work = asio::make_work_guard(server_io);
  auto client_work = asio::make_work_guard(client_io);
  std::thread st([&] { server_io.run(); });
  std::thread ct([&] { client_io.run(); });

  auto conn = client->connect(server->local_endpoint(), "marlune.local");
  auto run = [&](auto aw) {
    return asio::co_spawn(client_io, std::move(aw), asio::use_future).get();
  };
  bool hs = conn && static_cast<bool>(run(conn->handshake()));
  int status = 0;
  if (!hs) {
    std::fprintf(stderr, "handshake failed\n");
    status = 1;
  } else {
    auto f = run(download(*conn, bytes));
    if (!f.ok) {
      std::fprintf(stderr, "download failed after %llu bytes\n",
                   static_cast<unsigned long long>(f.received));
      status = 1;
    } else {
      std::printf("stream_bytes=%llu\n", static_cast<unsigned long long>(bytes));
      std::printf("stream_seconds=%.3f\n", f.seconds);
      std::printf("stream_mib_per_s=%.1f\n", bytes / f.seconds / (1 << 20));
    }
    if (datagrams > 0) {
      run(send_datagrams(*conn, datagrams, rate));
      std::this_thread::sleep_for(200ms);  // let the last datagrams land before reading
      auto copy =
          asio::co_spawn(
              server_io, [&]() -> awaitable<std::vector<std::int64_t>> { co_return delays; },
              asio::use_future)
              .get();
      std::sort(copy.begin(), copy.end());
      std::printf("datagrams_sent=%zu\n", datagrams);
      std::printf("datagrams_received=%zu\n", copy.size());
      if (!copy.empty()) {
        auto pct = [&](double p) {
          return copy[std::min(copy.size() - 1, static_cast<std::size_t>(p * copy.size()))] / 1e3;
        };
        std::printf("datagram_p50_us=%.1f\n", pct(0.50));
        std::printf("datagram_p99_us=%.1f\n", pct(0.99));
      }
    }
    conn->close(0, "done");
  }
  conn = {};
  client->close_all(0, "done");
  server->close_all(0, "done");
  std::this_thread::sleep_for(100ms);
  server_work.reset();
  client_work.reset();
  server_io.stop();
  client_io.stop();
  st.join();
  ct.join();
  return status;
}
