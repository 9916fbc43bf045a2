#include "platform/quic/quic.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/quic/testing.hpp"

#include <gnutls/x509.h>

namespace {

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::udp;
using quic::Connection;
using quic::Endpoint;
using quic::ErrorKind;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

quic::Settings base_settings() {
  quic::Settings s;
  s.alpn = {"marlune-test/1"};
  s.idle_timeout = 10s;
  s.initial_rtt = 5ms;
  s.max_streams_bidi = 8;
  s.max_streams_uni = 16;
  s.datagrams = true;
  s.socket_receive_buffer = 8 << 20;
  s.socket_send_buffer = 8 << 20;
  return s;
}

// A coroutine started at once; get() waits for its result.
template <class T>
class Task {
 public:
  template <class A>
  Task(asio::any_io_executor ex, A&& a) : ch_(std::make_shared<Channel>(ex, 1)) {
    asio::co_spawn(ex, std::forward<A>(a), [ch = ch_](std::exception_ptr, T v) {
      ch->try_send(std::error_code{}, std::move(v));
    });
  }
  awaitable<T> get() { co_return co_await ch_->async_receive(asio::use_awaitable); }

 private:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, T)>;
  std::shared_ptr<Channel> ch_;
};

template <class T>
Task<T> spawn(asio::any_io_executor ex, awaitable<T> a) {
  return Task<T>(ex, std::move(a));
}

template <class F>
auto spawn(asio::any_io_executor ex, F f) {
  using T = typename std::invoke_result_t<F>::value_type;
  return Task<T>(ex, std::move(f));
}

udp::endpoint at(const char* ip) { return {asio::ip::make_address(ip), 0}; }

// Two worker threads run one io_context for each test; the test body is one coroutine.
class QuicTest : public ::testing::Test {
 protected:
  explicit QuicTest(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      std::promise<void> done;
      finished_.push_back(done.get_future());
      threads_.emplace_back([this, d = std::move(done)]() mutable {
        io_.run();
        d.set_value();
      });
    }
  }
  // Lets the endpoints wind down by themselves (closing periods, sockets), so that a leak of
  // connections or endpoints shows up under the sanitizers; stops the loop only as a fallback.
  ~QuicTest() override {
    work_.reset();
    for (auto& f : finished_)
      if (f.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "endpoints did not wind down";
        io_.stop();
      }
    for (auto& t : threads_) t.join();
  }

  Endpoint bind(const char* ip, quic::Settings s = base_settings(),
                std::optional<quic::Certificate> cert = {}, bool skip_key_match = false) {
    if (!cert) cert = *quic::generate_self_signed("marlune.test");
    auto ep =
        quic::bind_for_testing(io_.get_executor(), at(ip), std::move(s), *cert, skip_key_match);
    EXPECT_TRUE(ep) << quic::describe(ep.error());
    return *ep;
  }

  void run(std::function<awaitable<void>()> body, std::chrono::seconds limit = 30s) {
    auto fut = asio::co_spawn(io_, body(), asio::use_future);
    ASSERT_EQ(fut.wait_for(limit), std::future_status::ready) << "test coroutine timed out";
    fut.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::future<void>> finished_;
};

// One thread runs the io_context: the test body can count that thread's own sleeps.
class QuicOneThreadTest : public QuicTest {
 protected:
  QuicOneThreadTest() : QuicTest(1) {}
};

// Times the calling thread went to sleep and was woken.
long wakeups_of_this_thread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Completes the handshake of the attempt `next` yields.
awaitable<quic::Result<Connection>> finish_accept(awaitable<quic::Result<quic::Incoming>> next) {
  auto in = co_await std::move(next);
  if (!in) co_return std::unexpected(in.error());
  auto c = in->accept();
  if (!c) co_return c;
  if (auto h = co_await c->handshake(); !h) co_return std::unexpected(h.error());
  co_return c;
}

// Accepts the next attempt on `ep` and completes its handshake. The endpoint takes attempts
// from the call on, so a connect that follows it cannot be refused for want of an acceptor.
awaitable<quic::Result<Connection>> accept_one(Endpoint ep) { return finish_accept(ep.accept()); }

awaitable<quic::Result<Connection>> connect(Endpoint ep, Endpoint to) {
  auto c = ep.connect(to.local_endpoint(), "marlune.test");
  if (!c) co_return c;
  if (auto h = co_await c->handshake(); !h) co_return std::unexpected(h.error());
  co_return c;
}

struct Linked {
  Connection client, server;
};

awaitable<Linked> link(Endpoint client, Endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  auto accepted = spawn(ex, accept_one(server));
  auto c = co_await connect(client, server);
  auto s = co_await accepted.get();
  EXPECT_TRUE(c) << quic::describe(c.error());
  EXPECT_TRUE(s) << quic::describe(s.error());
  co_return Linked{c.value_or(Connection()), s.value_or(Connection())};
}

TEST_F(QuicTest, BothDirectionsOverTheSameSocketsWithEqualExporters) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto ab = co_await link(a, b);
    auto ba = co_await link(b, a);
    CO_ASSERT(ab.client && ab.server && ba.client && ba.server);
    EXPECT_EQ(ab.server.remote_endpoint(), a.local_endpoint());
    EXPECT_EQ(ba.server.remote_endpoint(), b.local_endpoint());
    std::vector<std::vector<std::uint8_t>> keys;
    for (auto* c : {&ab.client, &ab.server, &ba.client, &ba.server}) {
      auto op = c->export_keying_material("EXPORTER-marlune-test-binding", {}, 32);
      auto k = co_await std::move(op);
      CO_ASSERT(k);
      EXPECT_EQ(k->size(), 32u);
      keys.push_back(*k);
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[2], keys[3]);
    EXPECT_NE(keys[0], keys[2]);
    EXPECT_GT(ab.client.rtt().count(), 0);
    // Streams work both ways on both connections.
    for (auto* pair : {&ab, &ba}) {
      auto st = co_await pair->client.open_bidi();
      CO_ASSERT(st);
      auto msg = pattern(1000, 1);
      CO_ASSERT(co_await st->send.write_all(msg));
      CO_ASSERT(co_await st->send.finish());
      auto in = co_await pair->server.accept_bidi();
      CO_ASSERT(in);
      auto got = co_await in->recv.read_to_end(1 << 20);
      CO_ASSERT(got);
      EXPECT_EQ(*got, msg);
    }
  });
}

TEST_F(QuicTest, FiveMiBRoundTripThroughATwoMiBWindow) {
  auto s = base_settings();
  s.stream_receive_window = 2 << 20;
  s.connection_receive_window = 4 << 20;
  auto a = bind("127.0.0.2", s), b = bind("127.0.0.3", s);
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto ex = co_await asio::this_coro::executor;
    // The server echoes everything back as it arrives.
    asio::co_spawn(
        ex,
        [conn = l.server]() -> awaitable<void> {
          auto st = co_await conn.accept_bidi();
          if (!st) co_return;
          std::vector<std::uint8_t> buf(100000);
          for (;;) {
            auto n = co_await st->recv.read_some(buf);
            if (!n || *n == 0) break;
            if (!co_await st->send.write_all(std::span(buf).first(*n))) break;
          }
          co_await st->send.finish();
        },
        asio::detached);
    auto data = pattern(5 << 20, 7);
    auto st = co_await l.client.open_bidi();
    CO_ASSERT(st);
    auto writer = spawn(ex, [&]() -> awaitable<bool> {
      bool ok = static_cast<bool>(co_await st->send.write_all(data));
      co_return ok&& co_await st->send.finish();
    });
    auto back = co_await st->recv.read_to_end(6 << 20);
    EXPECT_TRUE(co_await writer.get());
    CO_ASSERT(back);
    EXPECT_EQ(back->size(), data.size());
    EXPECT_TRUE(*back == data);
  });
}

TEST_F(QuicTest, TwentyMiBOneWayStream) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto data = pattern(20 << 20, 3);
    auto ex = co_await asio::this_coro::executor;
    auto reader =
        spawn(ex, [conn = l.server]() -> awaitable<quic::Result<std::vector<std::uint8_t>>> {
          auto st = co_await conn.accept_uni();
          if (!st) co_return std::unexpected(st.error());
          co_return co_await st->read_to_end(21 << 20);
        });
    auto st = co_await l.client.open_uni();
    CO_ASSERT(st);
    CO_ASSERT(co_await st->write_all(data));
    CO_ASSERT(co_await st->finish());
    auto got = co_await reader.get();
    CO_ASSERT(got);
    EXPECT_TRUE(*got == data);
  });
}

TEST_F(QuicTest, FortyOneWayStreamsInARowWithPeerLimitSixteen) {
  auto s = base_settings();
  s.max_streams_uni = 16;
  auto a = bind("127.0.0.2", s), b = bind("127.0.0.3", s);
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto ex = co_await asio::this_coro::executor;
    auto reader = spawn(ex, [conn = l.server]() -> awaitable<int> {
      int ok = 0;
      for (int i = 0; i < 40; ++i) {
        auto st = co_await conn.accept_uni();
        if (!st) break;
        auto got = co_await st->read_to_end(1 << 16);
        // Streams may be accepted out of order; the id says which one it is.
        auto want = pattern(3000, static_cast<std::uint32_t>(st->id() / 4));
        if (got && *got == want) ++ok;
      }
      co_return ok;
    });
    for (int i = 0; i < 40; ++i) {
      auto st = co_await l.client.open_uni();
      CO_ASSERT(st);
      auto data = pattern(3000, static_cast<std::uint32_t>(i));
      CO_ASSERT(co_await st->write_all(data));
      CO_ASSERT(co_await st->finish());
    }
    EXPECT_EQ(co_await reader.get(), 40);
  });
}

TEST_F(QuicTest, FiveHundredSmallDatagramsInOneSecondAllArrive) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    EXPECT_GE(l.client.max_datagram_size(), 38u);
    auto ex = co_await asio::this_coro::executor;
    auto receiver = spawn(ex, [conn = l.server]() -> awaitable<int> {
      int n = 0;
      for (; n < 500; ++n) {
        auto d = co_await conn.recv_datagram();
        if (!d || d->size() != 38 || (*d)[0] != static_cast<std::uint8_t>(n)) break;
      }
      co_return n;
    });
    asio::steady_timer t(ex);
    const auto reads_before = quic::reads_for_testing(b);
    for (int i = 0; i < 500; ++i) {
      std::vector<std::uint8_t> d(38, 0xab);
      d[0] = static_cast<std::uint8_t>(i);
      CO_ASSERT(co_await l.client.send_datagram(d));
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await receiver.get(), 500);
    // Each arrives alone and is read with one call (with the peer's few other packets, about
    // 520 reads): the read that would find the socket empty after it is not made (two calls a
    // datagram before, over 1,000).
    EXPECT_LE(quic::reads_for_testing(b) - reads_before, 600u) << "reads for 500 datagrams";
  });
}

// A pointer stream: one small datagram every 2 ms. The sender's expiry timer must not wake for
// each packet (the pacing instant after a small write, with nothing left to send, is no reason
// to wake): it woke about once per datagram before, and its probe timer must not fire while
// the receiver holds its ACKs. The receiver acknowledges several datagrams at once (it wrote an
// ACK per datagram, which the sender woke to read), without a timer of its own while they
// flow, and the last ones within its acknowledgement delay once the stream stops.
TEST_F(QuicTest, ASteadyStreamOfSmallDatagramsDoesNotWakeTheTimerPerPacket) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto ex = co_await asio::this_coro::executor;
    constexpr int COUNT = 250;
    auto receiver = spawn(ex, [conn = l.server]() -> awaitable<int> {
      int n = 0;
      for (; n < COUNT; ++n) {
        if (!co_await conn.recv_datagram()) break;
      }
      co_return n;
    });
    const auto client_before = quic::timer_wakeups_for_testing(l.client);
    const auto server_before = quic::timer_wakeups_for_testing(l.server);
    const auto server_sends_before = quic::sends_for_testing(b);
    asio::steady_timer t(ex);
    for (int i = 0; i < COUNT; ++i) {
      std::vector<std::uint8_t> d(38, static_cast<std::uint8_t>(i));
      CO_ASSERT(co_await l.client.send_datagram(d));
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await receiver.get(), COUNT);
    EXPECT_LT(quic::sends_for_testing(b) - server_sends_before, COUNT / 3u)
        << "the receiver wrote an ACK for every datagram";
    EXPECT_LT(quic::timer_wakeups_for_testing(l.server) - server_before, COUNT / 5)
        << "held ACKs go with a later datagram's read turn, not a timer of their own";
    t.expires_after(60ms);  // past the longest hold
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(co_await quic::unacknowledged_for_testing(l.client), 0u)
        << "the last datagrams were never acknowledged";
    EXPECT_LT(quic::timer_wakeups_for_testing(l.client) - client_before, COUNT / 5);
  });
}

// On the runtime's scheduler (one io_context told it is run by one thread), a datagram handed
// to a waiting reader is processed before the read turn's ACK is written: the pointer receiver
// injects a move first, then the acknowledgement goes. Counted by the server's sends at the
// instant the reader got each datagram: with ACKs not held, one ACK per datagram, each sent
// after its reader ran.
TEST(QuicOrder, TheReaderOfADatagramRunsBeforeItsAckIsWritten) {
  asio::io_context io(1);
  auto cert = *quic::generate_self_signed("marlune.test");
  auto unheld = base_settings();
  unheld.datagram_ack_hold = 0ms;
  auto a = quic::bind_for_testing(io.get_executor(), at("127.0.0.2"), base_settings(), cert, false);
  auto b = quic::bind_for_testing(io.get_executor(), at("127.0.0.3"), unheld, cert, false);
  ASSERT_TRUE(a && b);
  auto body = [&]() -> awaitable<std::vector<std::int64_t>> {
    auto l = co_await link(*a, *b);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    t.expires_after(100ms);  // the handshake's last packets and their ACKs are done
    co_await t.async_wait(asio::use_awaitable);
    constexpr int COUNT = 20;
    const auto base = static_cast<std::int64_t>(quic::sends_for_testing(*b));
    auto receiver =
        spawn(ex, [conn = l.server, &b, base]() -> awaitable<std::vector<std::int64_t>> {
          std::vector<std::int64_t> sends_before;
          for (int n = 0; n < COUNT; ++n) {
            if (!co_await conn.recv_datagram()) break;
            sends_before.push_back(static_cast<std::int64_t>(quic::sends_for_testing(*b)) - base);
          }
          co_return sends_before;
        });
    for (int i = 0; i < COUNT; ++i) {
      std::vector<std::uint8_t> d(38, static_cast<std::uint8_t>(i));
      (void)co_await l.client.send_datagram(d);
      t.expires_after(3ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto got = co_await receiver.get();
    l.client.close(0, "done");
    co_return got;
  };
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  std::thread runner([&] { io.run_for(20s); });
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  const auto sends_before = fut.get();
  io.stop();
  runner.join();
  std::vector<std::int64_t> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sends_before, expected) << "datagram i arrived after i ACKs and before its own";
}

// Reads each 8-byte message of the first stream the peer opens, `rounds` times, and sends it
// back unless `answer` is false, as the control channel answers heartbeats, then waits for the
// next one; gives how many it read.
awaitable<int> echo_rounds(Connection conn, int rounds, bool answer = true) {
  auto st = co_await conn.accept_bidi();
  if (!st) co_return 0;
  int n = 0;
  std::array<std::uint8_t, 8> buf{};
  for (; n < rounds; ++n) {
    if (!co_await st->recv.read_exact(buf)) break;
    if (answer && !co_await st->send.write_all(buf)) break;
  }
  co_return n;
}

// Reads `rounds` 8-byte answers as the control channel reads them, waiting for the next one
// as soon as one is in; gives the first byte of each.
awaitable<std::vector<std::uint8_t>> read_answers(quic::RecvStream recv, int rounds) {
  std::vector<std::uint8_t> firsts;
  std::array<std::uint8_t, 8> buf{};
  for (int n = 0; n < rounds; ++n) {
    if (!co_await recv.read_exact(buf)) break;
    firsts.push_back(buf[0]);
  }
  co_return firsts;
}

// The first bytes of the beats of rounds 1..rounds-1.
std::vector<std::uint8_t> beats_after_the_first(int rounds) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(rounds - 1));
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

// A heartbeat and its answer, now and then: neither side's probe timer may fire once its
// message is acknowledged. Each did, once per message (the wait armed for the probe was kept
// while the acknowledgement moved the expiry later): 14 wake-ups a side for 14 rounds.
TEST_F(QuicTest, AnAnsweredMessageLeavesNoProbeTimerToFire) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto ex = co_await asio::this_coro::executor;
    constexpr int ROUNDS = 15;
    auto answerer = spawn(ex, echo_rounds(l.server, ROUNDS));
    auto st = co_await l.client.open_bidi();
    CO_ASSERT(st);
    std::array<std::uint8_t, 8> beat{}, answer{};
    CO_ASSERT(co_await st->send.write_all(beat));  // the first round opens the stream
    CO_ASSERT(co_await st->recv.read_exact(answer));
    auto answers = spawn(ex, read_answers(std::move(st->recv), ROUNDS - 1));
    asio::steady_timer t(ex);
    t.expires_after(40ms);
    co_await t.async_wait(asio::use_awaitable);
    const auto asker_before = quic::timer_wakeups_for_testing(l.client);
    const auto answerer_before = quic::timer_wakeups_for_testing(l.server);
    for (int i = 1; i < ROUNDS; ++i) {
      beat[0] = static_cast<std::uint8_t>(i);
      CO_ASSERT(co_await st->send.write_all(beat));
      t.expires_after(40ms);  // more than the acknowledgement delay
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await answerer.get(), ROUNDS);
    EXPECT_EQ(co_await answers.get(), beats_after_the_first(ROUNDS));
    EXPECT_LT(quic::timer_wakeups_for_testing(l.server) - answerer_before, ROUNDS / 4);
    EXPECT_LT(quic::timer_wakeups_for_testing(l.client) - asker_before, ROUNDS / 4);
  });
}

// Sends `rounds` small messages from a to b, 40 ms apart, b reading each and answering it when
// `answer` is set. Each round must cost b one packet, and no ACK may be left to b's timer.
awaitable<void> check_answer_rounds(Endpoint a, Endpoint b, bool answer) {
  const char* what = answer ? "answered" : "not answered";
  auto l = co_await link(a, b);
  auto ex = co_await asio::this_coro::executor;
  constexpr int ROUNDS = 15;
  auto reader = spawn(ex, echo_rounds(l.server, ROUNDS, answer));
  auto st = co_await l.client.open_bidi();
  CO_ASSERT(st);
  std::array<std::uint8_t, 8> message{}, got{};
  asio::steady_timer t(ex);
  CO_ASSERT(co_await st->send.write_all(message));  // the first round opens the stream
  if (answer) CO_ASSERT(co_await st->recv.read_exact(got));
  t.expires_after(40ms);
  co_await t.async_wait(asio::use_awaitable);
  const auto sends_before = quic::sends_for_testing(b);
  const auto timer_before = quic::timer_wakeups_for_testing(l.server);
  std::uint64_t sends = 0;
  for (int i = 1; i < ROUNDS; ++i) {
    message[0] = static_cast<std::uint8_t>(i);
    CO_ASSERT(co_await st->send.write_all(message));
    if (answer) {
      CO_ASSERT(co_await st->recv.read_exact(got));
      EXPECT_EQ(got, message);
    }
    t.expires_after(40ms);  // more than the acknowledgement delay
    co_await t.async_wait(asio::use_awaitable);
    const auto unacknowledged = co_await quic::unacknowledged_for_testing(l.client);
    EXPECT_EQ(unacknowledged, 0u) << what << ", round " << i;
    // The reader's last round ends its stream, which sends more.
    if (i == ROUNDS - 2) sends = quic::sends_for_testing(b) - sends_before;
  }
  const int rounds = co_await reader.get();
  EXPECT_EQ(rounds, ROUNDS) << what;
  EXPECT_EQ(sends, ROUNDS - 2u) << what << ": packets the reading side sent for " << ROUNDS - 2
                                << " rounds";
  EXPECT_LT(quic::timer_wakeups_for_testing(l.server) - timer_before, ROUNDS / 4)
      << what << ": ACKs left to the timer";
  l.client.close(0, "done");
}

// A small message and its answer leave the answering side as one packet: the ACK of the
// message waits for the answer instead of going alone just before it (two packets a round,
// and two wake-ups of the asking side). A message nobody answers is still acknowledged at
// once, when its reader waits for the next one, not by the timer.
TEST_F(QuicTest, TheAnswerToAMessageCarriesItsAck) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    co_await check_answer_rounds(a, b, true);
    co_await check_answer_rounds(a, b, false);
  });
}

// A heartbeat and its answer every 100 ms, as the control channel sends them, on a thread
// that has nothing else to do. Each round should wake the thread once: for the program's own
// timer that starts it. The acknowledgements move both probe timers past that timer, and the
// io_context's one timerfd was left at the probe instant: one more wake-up a round that found
// nothing due (22 for 11 rounds where 11 are needed).
TEST_F(QuicOneThreadTest, AProbeTimerMovedLaterDoesNotWakeTheThreadAtItsOldInstant) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto ex = co_await asio::this_coro::executor;
    constexpr int ROUNDS = 12;
    auto answerer = spawn(ex, echo_rounds(l.server, ROUNDS));
    auto st = co_await l.client.open_bidi();
    CO_ASSERT(st);
    std::array<std::uint8_t, 8> beat{}, answer{};
    asio::steady_timer t(ex);
    CO_ASSERT(co_await st->send.write_all(beat));  // the first round opens the stream
    CO_ASSERT(co_await st->recv.read_exact(answer));
    auto answers = spawn(ex, read_answers(std::move(st->recv), ROUNDS - 1));
    t.expires_after(100ms);
    co_await t.async_wait(asio::use_awaitable);
    const long before = wakeups_of_this_thread();
    for (int i = 1; i < ROUNDS; ++i) {
      beat[0] = static_cast<std::uint8_t>(i);
      CO_ASSERT(co_await st->send.write_all(beat));
      t.expires_after(100ms);  // far beyond the probe timeout on loopback
      co_await t.async_wait(asio::use_awaitable);
    }
    const long woken = wakeups_of_this_thread() - before;
    EXPECT_EQ(co_await answerer.get(), ROUNDS);
    EXPECT_EQ(co_await answers.get(), beats_after_the_first(ROUNDS));
    EXPECT_LE(woken, (ROUNDS - 1) * 3 / 2) << "wake-ups for " << ROUNDS - 1 << " rounds";
  });
}

// The input tap writes pointer datagrams on its own thread: a datagram goes out at once while
// no handler of the endpoint runs, in order with the others, and nothing is written (nothing
// waits either) while one does.
TEST_F(QuicTest, ADatagramIsWrittenOnTheCallersThreadOnlyWhileTheEndpointIsFree) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto ex = co_await asio::this_coro::executor;
    constexpr int COUNT = 50;
    auto receiver = spawn(ex, [conn = l.server]() -> awaitable<std::vector<int>> {
      std::vector<int> got;
      while (got.size() < COUNT) {
        auto d = co_await conn.recv_datagram();
        if (!d) break;
        got.push_back((*d)[0]);
      }
      co_return got;
    });
    bool refused_while_busy = false;
    int retries = 0;
    std::thread tap([&] {
      quic::run_on_strand_for_testing(a, [&] {
        std::thread other([&] {
          refused_while_busy = !l.client.try_send_datagram_now(std::vector<std::uint8_t>(38, 0xee));
        });
        other.join();
      });
      for (int i = 0; i < COUNT; ++i) {
        const std::vector<std::uint8_t> d(38, static_cast<std::uint8_t>(i));
        for (;;) {
          auto sent = l.client.try_send_datagram_now(d);
          if (sent) {
            EXPECT_TRUE(*sent) << quic::describe(sent->error());
            break;
          }
          ++retries;  // an ACK being read, say
          std::this_thread::sleep_for(100us);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    auto got = co_await receiver.get();
    tap.join();
    EXPECT_TRUE(refused_while_busy);
    std::vector<int> expected(COUNT);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(got, expected) << "nothing from the refused call, the rest in order";
    EXPECT_LT(retries, COUNT) << "the endpoint is mostly free between datagrams";
  });
}

TEST_F(QuicTest, DatagramSendQueueKeepsTheNewest) {
  auto s = base_settings();
  s.datagram_send_queue = 10 * 1000;
  auto a = bind("127.0.0.2", s), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto next = b.accept();
    auto c = a.connect(b.local_endpoint(), "marlune.test");
    CO_ASSERT(c);
    // Queued before the handshake (the server has not accepted yet): only the last ten fit.
    for (int i = 0; i < 100; ++i) {
      std::vector<std::uint8_t> d(1000, static_cast<std::uint8_t>(i));
      CO_ASSERT(co_await c->send_datagram(d));
    }
    auto accepted = spawn(ex, finish_accept(std::move(next)));
    CO_ASSERT(co_await c->handshake());
    auto server = co_await accepted.get();
    CO_ASSERT(server);
    std::vector<int> got;
    while (got.empty() || got.back() != 99) {
      auto d = co_await server->recv_datagram();
      CO_ASSERT(d);
      got.push_back((*d)[0]);
    }
    EXPECT_EQ(got, (std::vector<int>{90, 91, 92, 93, 94, 95, 96, 97, 98, 99}));
  });
}

TEST(QuicCertificate, SelfSignedP256WithOneDnsNameAndTheGivenPeriod) {
  auto now = std::chrono::system_clock::now();
  auto cert = quic::generate_self_signed("marlune.local", now - 48h, now - 24h);
  ASSERT_TRUE(cert);
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t der{cert->der.data(), static_cast<unsigned>(cert->der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  EXPECT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, nullptr, nullptr), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  char name[64];
  size_t len = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, name, &len, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, len), "marlune.local");
  len = sizeof name;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, name, &len, nullptr), 0);
  EXPECT_LT(gnutls_x509_crt_get_expiration_time(crt), std::chrono::system_clock::to_time_t(now));
  gnutls_x509_crt_deinit(crt);
  EXPECT_FALSE(quic::generate_self_signed(""));
}

TEST_F(QuicTest, HandshakeOutcomes) {
  auto now = std::chrono::system_clock::now();
  auto expired = *quic::generate_self_signed("other.name", now - 48h, now - 24h);
  auto cert = *quic::generate_self_signed("marlune.test");
  auto other = *quic::generate_self_signed("marlune.test");
  auto forged = quic::Certificate{cert.der, other.private_key};
  struct Case {
    const char* name;
    quic::Certificate server_cert;
    bool skip_key_match;
    std::string server_alpn;
    bool ok;
  };
  std::vector<Case> cases = {
      {"valid", cert, false, "marlune-test/1", true},
      {"expired certificate for another name", expired, false, "marlune-test/1", true},
      {"forged CertificateVerify", forged, true, "marlune-test/1", false},
      {"ALPN mismatch", cert, false, "marlune-other/1", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ss = base_settings();
    ss.alpn = {tc.server_alpn};
    auto server = bind("127.0.0.3", ss, tc.server_cert, tc.skip_key_match);
    auto client = bind("127.0.0.2");
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto accepted = spawn(ex, accept_one(server));
      auto c = co_await connect(client, server);
      auto s = co_await accepted.get();
      EXPECT_EQ(c.has_value(), tc.ok);
      EXPECT_EQ(s.has_value(), tc.ok);
      if (!tc.ok && !c) {
        EXPECT_NE(c.error().kind, ErrorKind::idle_timeout) << quic::describe(c.error());
      }
    });
  }
}

TEST_F(QuicTest, RefusedAttemptIsSeenAsRefused) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto refuser =
        spawn(ex, [](awaitable<quic::Result<quic::Incoming>> next) -> awaitable<udp::endpoint> {
          auto in = co_await std::move(next);
          if (!in) co_return udp::endpoint{};
          auto from = in->remote_endpoint();
          in->refuse();
          co_return from;
        }(b.accept()));
    auto c = co_await connect(a, b);
    CO_ASSERT(!(c));
    EXPECT_EQ(c.error().kind, ErrorKind::refused) << quic::describe(c.error());
    EXPECT_EQ(co_await refuser.get(), a.local_endpoint());
  });
}

TEST_F(QuicTest, EndpointThatNeverAcceptsRefusesAtOnce) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto c = co_await connect(a, b);
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().kind, ErrorKind::refused) << quic::describe(c.error());
  });
}

TEST_F(QuicTest, AttemptNobodyTakesIsRefusedAfterTheHandshakeTimeout) {
  auto ss = base_settings();
  ss.handshake_timeout = 300ms;
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3", ss);
  run([&]() -> awaitable<void> {
    auto next = b.accept();  // serving, but the attempt is never taken
    auto started = std::chrono::steady_clock::now();
    auto c = co_await connect(a, b);
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().kind, ErrorKind::refused) << quic::describe(c.error());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto left = co_await quic::deliver_for_testing(b, {}, {});
    EXPECT_EQ(left.attempts, 0u);
    EXPECT_EQ(left.bytes, 0u);
  });
}

// A client Initial as the endpoint sees it before decrypting anything: long header, version 1,
// the 16-byte destination id `id` and `size` bytes in all.
std::vector<std::uint8_t> fake_initial(std::uint32_t id, std::size_t size) {
  std::vector<std::uint8_t> p = {0xc3, 0, 0, 0, 1, 16};
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(id >> (8 * (i % 4))));
  p.push_back(8);
  p.insert(p.end(), 8, 0x5a);
  p.push_back(0);                                // no token
  const std::size_t rest = size - p.size() - 4;  // packet number and payload
  p.push_back(static_cast<std::uint8_t>(0x80 | (rest >> 24)));
  p.push_back(static_cast<std::uint8_t>(rest >> 16));
  p.push_back(static_cast<std::uint8_t>(rest >> 8));
  p.push_back(static_cast<std::uint8_t>(rest));
  p.resize(size, 0);
  return p;
}

TEST_F(QuicTest, PendingAttemptsAreBoundedInNumberPerSourceAndInBytes) {
  struct Case {
    const char* name;
    int sources, attempts_per_source, packets_per_attempt;
    std::size_t packet_size;
    bool validate_address;
    std::size_t attempts, bytes;  // pending afterwards
  };
  const std::vector<Case> cases = {
      {"ten attempts from one host", 1, 10, 1, 1200, false, 8, 8 * 1200},
      {"a host over its share leaves room for another", 2, 10, 1, 1200, false, 16, 16 * 1200},
      // 69 packets of 60000 bytes fit in 4 MiB: four full attempts and five packets of a fifth.
      {"large packets from one host", 1, 8, 16, 60000, false, 5, 69 * 60000},
      {"many hosts", 70, 1, 1, 1200, false, 64, 64 * 1200},
      // Without a token nothing shows the address is the sender's: it gets a Retry, no place.
      {"many hosts, addresses not validated", 70, 1, 1, 1200, true, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ss = base_settings();
    ss.validate_address = tc.validate_address;
    auto b = bind("127.0.0.3", ss);
    run([&]() -> awaitable<void> {
      auto next = b.accept();
      quic::PendingAttempts last;
      std::uint32_t id = 0;
      for (int s = 0; s < tc.sources; ++s) {
        udp::endpoint from(asio::ip::make_address_v4(0x7f000100u + static_cast<unsigned>(s)),
                           40000);
        for (int a = 0; a < tc.attempts_per_source; ++a, ++id) {
          std::vector<std::vector<std::uint8_t>> packets(tc.packets_per_attempt,
                                                         fake_initial(id, tc.packet_size));
          last = co_await quic::deliver_for_testing(b, std::move(packets), from);
        }
      }
      EXPECT_EQ(last.attempts, tc.attempts);
      EXPECT_EQ(last.bytes, tc.bytes);
    });
  }
}

// Where the token of a client Initial lies in the packet (offset, length); nothing for other
// packets.
std::optional<std::pair<std::size_t, std::size_t>> initial_token(std::span<const std::uint8_t> p) {
  if (p.size() < 7 || (p[0] & 0xf0) != 0xc0) return std::nullopt;  // long header, Initial
  std::size_t at = 5;                                              // after the version
  at += 1 + p[at];                                                 // destination id
  if (at >= p.size()) return std::nullopt;
  at += 1 + p[at];  // source id
  if (at >= p.size()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (p[at] >> 6);
  std::size_t len = p[at] & 0x3f;
  for (std::size_t i = 1; i < n && at + i < p.size(); ++i) len = (len << 8) | p[at + i];
  at += n;
  if (at + len > p.size()) return std::nullopt;
  return std::pair{at, len};
}

bool is_retry(std::span<const std::uint8_t> p) { return !p.empty() && (p[0] & 0xf0) == 0xf0; }

// Relays between `client` and `server` on `relay` until the client sends an Initial with a
// token, which is kept instead of forwarded; nothing when the server answers without a Retry.
awaitable<std::optional<std::vector<std::uint8_t>>> relay_until_token(udp::socket& relay,
                                                                      udp::endpoint client,
                                                                      udp::endpoint server) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await relay.async_receive_from(
        asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    const std::span<const std::uint8_t> p(buf.data(), n);
    if (from == server && !is_retry(p)) co_return std::nullopt;
    if (from == client) {
      if (auto token = initial_token(p); token && token->second > 0)
        co_return std::vector<std::uint8_t>(p.begin(), p.end());
    }
    co_await relay.async_send_to(asio::buffer(p.data(), p.size()), from == server ? client : server,
                                 asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Relays every packet between `client` and `server` until cancelled.
awaitable<void> relay_all(udp::socket& relay, udp::endpoint client, udp::endpoint server) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await relay.async_receive_from(
        asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await relay.async_send_to(asio::buffer(buf.data(), n), from == server ? client : server,
                                 asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Both sides' handshakes; the client's address as the server sees it.
awaitable<std::optional<udp::endpoint>> both_sides(Connection client,
                                                   Task<quic::Result<Connection>>& accepted) {
  auto h = co_await client.handshake();
  EXPECT_TRUE(h) << quic::describe(h.error());
  auto s = co_await accepted.get();
  EXPECT_TRUE(s) << quic::describe(s.error());
  if (!s) co_return std::nullopt;
  co_return s->remote_endpoint();
}

// The token-bearing Initial `held`, which the Retry to `owner` brought, sent again in ways
// that show nothing: from elsewhere, or altered.
struct Replay {
  const char* name;
  std::vector<std::uint8_t> packet;
  udp::endpoint from;
};
std::vector<Replay> replays_that_show_nothing(const std::vector<std::uint8_t>& held,
                                              udp::endpoint owner) {
  const auto token = initial_token(held);
  if (!token) return {};
  auto altered = held;
  altered[token->first + token->second - 1] ^= 1;
  const udp::endpoint other_port(owner.address(), static_cast<std::uint16_t>(owner.port() + 1));
  const udp::endpoint other_host(asio::ip::make_address("127.0.0.5"), owner.port());
  return {
      {"another port of that host", held, other_port},
      {"another host, the same port", held, other_host},
      {"its token altered", altered, owner},
  };
}

// Throws away what `socket` has received so far.
void drain(udp::socket& socket) {
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  std::error_code ec;
  while (socket.available(ec) > 0 && !ec) socket.receive_from(asio::buffer(buf), from, 0, ec);
}

// A client reaches the server through a relay, so the token its Retry brought can be sent
// again from elsewhere: it makes an attempt only from the address and port the Retry went to.
TEST_F(QuicTest, ARetryTokenAdmitsOnlyTheAddressTheRetryWentTo) {
  auto ss = base_settings();
  ss.validate_address = true;
  auto server = bind("127.0.0.3", ss), client = bind("127.0.0.2");
  udp::socket relay(io_, at("127.0.0.4"));
  const auto owner = relay.local_endpoint();
  // On one strand: the relay and the handshakes end each other (||), which is safe only when
  // their completions do not run at once.
  auto body = [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto accepted = spawn(ex, accept_one(server));
    auto c = client.connect(owner, "marlune.test");
    CO_ASSERT(c);
    auto held = co_await relay_until_token(relay, client.local_endpoint(), server.local_endpoint());
    CO_ASSERT(held);  // the server answered with a Retry, and the client used its token
    const auto cases = replays_that_show_nothing(*held, owner);
    CO_ASSERT(!cases.empty());
    for (const auto& tc : cases) {
      std::vector<std::vector<std::uint8_t>> packets(1, tc.packet);
      auto pending = co_await quic::deliver_for_testing(server, std::move(packets), tc.from);
      EXPECT_EQ(pending.attempts, 0u) << tc.name;
    }
    // The answer to the altered token (INVALID_TOKEN) came to the relay, on loopback before
    // the call returned; passed on, it would end the client's handshake.
    drain(relay);
    std::vector<std::vector<std::uint8_t>> packets(1, *held);
    auto pending = co_await quic::deliver_for_testing(server, std::move(packets), owner);
    EXPECT_EQ(pending.attempts, 1u) << "from the address the Retry went to";
    // The attempt goes on through the relay: the client's checks of the Retry hold too.
    auto done = co_await (relay_all(relay, client.local_endpoint(), server.local_endpoint()) ||
                          both_sides(*c, accepted));
    CO_ASSERT(done.index() == 1);
    EXPECT_EQ(std::get<1>(done), owner);
  };
  run([&]() -> awaitable<void> {
    co_await asio::co_spawn(asio::make_strand(io_), body(), asio::use_awaitable);
  });
}

TEST_F(QuicTest, CloseReasonReachesThePeerButIsNotEchoedLocally) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    l.client.close(100, "user_disconnect");
    auto peer = co_await l.server.closed();
    EXPECT_EQ(peer.kind, ErrorKind::peer_closed);
    EXPECT_EQ(peer.code, 100u);
    EXPECT_EQ(peer.reason, "user_disconnect");
    EXPECT_NE(quic::describe(peer).find("user_disconnect"), std::string::npos);
    auto local = co_await l.client.closed();
    EXPECT_EQ(local.kind, ErrorKind::local_closed);
    EXPECT_EQ(local.code, 100u);
    EXPECT_EQ(quic::describe(local).find("user_disconnect"), std::string::npos);
    CO_ASSERT(l.client.close_error());
    // Operations after close report the close.
    auto st = co_await l.client.open_bidi();
    CO_ASSERT(!(st));
    EXPECT_EQ(st.error().kind, ErrorKind::local_closed);
    EXPECT_GT(l.client.rtt().count(), 0);
  });
}

// Both sides close at once (on one thread, both closes run before either reads the other's):
// each is in its closing period when the other's close arrives, and answers it with its own.
// They went on answering each other until the periods ended, thousands of packets.
TEST_F(QuicOneThreadTest, TwoSidesClosingAtOnceDoNotAnswerEachOtherWithoutEnd) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
    const auto before = quic::sends_for_testing(a) + quic::sends_for_testing(b);
    l.client.close(1, "client");
    l.server.close(2, "server");
    t.expires_after(500ms);  // beyond both closing periods
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_LT(quic::sends_for_testing(a) + quic::sends_for_testing(b) - before, 20u);
    auto closed = co_await l.client.closed();
    EXPECT_EQ(closed.kind, ErrorKind::local_closed);
  });
}

TEST_F(QuicTest, DroppingTheLastHandleClosesWithCodeZero) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto server = l.server;
    l = {};
    auto e = co_await server.closed();
    EXPECT_EQ(e.kind, ErrorKind::peer_closed);
    EXPECT_EQ(e.code, 0u);
  });
}

TEST_F(QuicTest, SilentPeerIsClosedByTheIdleTimeout) {
  auto ss = base_settings();
  ss.idle_timeout = 300ms;
  auto server = bind("127.0.0.3", ss);
  // The client lives on its own io_context, which is stopped to make it fall silent.
  asio::io_context client_io;
  auto client = *quic::bind_for_testing(client_io.get_executor(), at("127.0.0.2"), base_settings(),
                                        *quic::generate_self_signed("c"), false);
  auto conn = client.connect(server.local_endpoint(), "marlune.test");
  EXPECT_TRUE(conn);
  std::thread client_thread;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto accepted = spawn(ex, accept_one(server));
    auto work = asio::make_work_guard(client_io);
    client_thread = std::thread([&] { client_io.run(); });
    auto s = co_await accepted.get();
    CO_ASSERT(s);
    client_io.stop();
    auto started = std::chrono::steady_clock::now();
    auto e = co_await s->closed();
    EXPECT_EQ(e.kind, ErrorKind::idle_timeout) << quic::describe(e);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  });
  client_thread.join();
  // Let the silenced client wind down too.
  conn = {};
  client = {};
  client_io.restart();
  client_io.run_for(5s);
}

// Holds the descriptor limit at the descriptors open now, so the next one cannot be made.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit held = saved_;
    held.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &held);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(QuicTest, BindFailuresAreReportedByKindAndStep) {
  using quic::SetupStep;
  auto taken = bind("127.0.0.3");
  auto refused_certificate = *quic::generate_self_signed("x");
  refused_certificate.der.resize(refused_certificate.der.size() / 2);
  struct Case {
    const char* name;
    udp::endpoint at;
    std::vector<std::string> alpn;
    bool no_descriptors;
    std::optional<quic::Certificate> certificate;
    ErrorKind kind;
    SetupStep step;
  };
  std::vector<Case> cases = {
      {"port in use",
       taken.local_endpoint(),
       {"marlune-test/1"},
       false,
       {},
       ErrorKind::system,
       SetupStep::bind},
      {"no descriptor for the socket",
       at("127.0.0.2"),
       {"marlune-test/1"},
       true,
       {},
       ErrorKind::system,
       SetupStep::socket},
      {"certificate refused",
       at("127.0.0.2"),
       {"marlune-test/1"},
       false,
       refused_certificate,
       ErrorKind::tls,
       SetupStep::server_tls},
      {"no ALPN", at("127.0.0.2"), {}, false, {}, ErrorKind::invalid_argument, SetupStep::none},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = base_settings();
    s.alpn = tc.alpn;
    auto certificate = tc.certificate ? *tc.certificate : *quic::generate_self_signed("x");
    quic::Result<Endpoint> ep;
    {
      std::optional<NoFreeDescriptors> held;
      if (tc.no_descriptors) held.emplace();
      ep = Endpoint::bind(io_.get_executor(), tc.at, s, certificate);
    }
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().kind, tc.kind);
    EXPECT_EQ(ep.error().step, tc.step);
    if (tc.no_descriptors) {
      EXPECT_EQ(ep.error().system.value(), EMFILE);
    }
  }
}

TEST_F(QuicTest, CloseAllEndsConnectionsAndAccepting) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    b.close_all(0, "application shutdown");
    auto e = co_await l.client.closed();
    EXPECT_EQ(e.kind, ErrorKind::peer_closed);
    EXPECT_EQ(e.reason, "application shutdown");
    auto in = co_await b.accept();
    CO_ASSERT(!in);
    EXPECT_EQ(in.error().kind, ErrorKind::endpoint_closed);
    auto c = b.connect(a.local_endpoint(), "marlune.test");
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().kind, ErrorKind::endpoint_closed);
  });
}

TEST_F(QuicTest, KeepAliveHoldsAQuietConnectionOpen) {
  auto s = base_settings();
  s.idle_timeout = 500ms;
  s.keep_alive = 100ms;
  auto a = bind("127.0.0.2", s), b = bind("127.0.0.3", s);
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    // Quiet for more than twice the idle timeout.
    asio::steady_timer t(co_await asio::this_coro::executor, 1200ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(l.client.close_error());
    EXPECT_FALSE(l.server.close_error());
  });
}

TEST_F(QuicTest, StreamResetAndStopSendingCarryTheirCodes) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    // Reset: the reader sees the code.
    auto st = co_await l.client.open_bidi();
    CO_ASSERT(st);
    auto small = pattern(10, 1);
    auto big = pattern(100000, 2);
    CO_ASSERT(co_await st->send.write_all(small));
    auto in = co_await l.server.accept_bidi();
    CO_ASSERT(in);
    st->send.reset(7);
    std::vector<std::uint8_t> buf(64);
    quic::Result<std::size_t> r = 0;
    do r = co_await in->recv.read_some(buf);
    while (r && *r > 0);
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error().kind, ErrorKind::stream_reset);
    EXPECT_EQ(r.error().code, 7u);
    // Stop-sending: the writer fails with the code.
    auto st2 = co_await l.client.open_bidi();
    CO_ASSERT(st2);
    CO_ASSERT(co_await st2->send.write_all(small));
    auto in2 = co_await l.server.accept_bidi();
    CO_ASSERT(in2);
    in2->recv.stop(9);
    quic::Result<void> w;
    for (int i = 0; i < 1000 && w; ++i) w = co_await st2->send.write_all(big);
    CO_ASSERT(!(w));
    EXPECT_EQ(w.error().kind, ErrorKind::stream_stopped);
  });
}

// writable() answers what the peer's flow control lets a stream take beyond what was written
// to it: the stream's window, or what is left of the connection's, whichever is less, and what
// one stream asks for ahead of that. It waits while nothing is left, answers once the peer
// reads, and fails when the connection ends.
TEST_F(QuicTest, WritableAnswersThePeersCreditAndWaitsForMore) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::size_t WINDOW = 64 * 1024;
  auto s = base_settings();
  s.stream_receive_window = WINDOW;
  s.connection_receive_window = WINDOW * 3 / 2;
  auto a = bind("127.0.0.2", s), b = bind("127.0.0.3", s);
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Whether `w` answers within 100 ms; its answer in `out`.
    auto answers = [ex](awaitable<quic::Result<std::uint64_t>> w,
                        quic::Result<std::uint64_t>& out) -> awaitable<bool> {
      asio::steady_timer t(ex, 100ms);
      auto either = co_await (std::move(w) || t.async_wait(asio::use_awaitable));
      if (either.index() == 1) co_return false;
      out = std::get<0>(either);
      co_return true;
    };
    // A stream the client opens and writes to, and its server side; both are kept, for a
    // dropped client side would stop the server's sending.
    struct Pair {
      quic::BidiStream out, in;
    };
    auto request = [](Connection& client, Connection& server) -> awaitable<std::optional<Pair>> {
      auto st = co_await client.open_bidi();
      if (!st) co_return std::nullopt;
      auto hello = pattern(1, 1);
      if (!co_await st->send.write_all(hello)) co_return std::nullopt;
      auto in = co_await server.accept_bidi();
      if (!in) co_return std::nullopt;
      co_return Pair{std::move(*st), std::move(*in)};
    };
    auto l = co_await link(a, b);
    CO_ASSERT(l.client && l.server);
    auto p1 = co_await request(l.client, l.server);
    auto p2 = co_await request(l.client, l.server);
    CO_ASSERT(p1 && p2);
    auto* in1 = &p1->in;
    auto* in2 = &p2->in;
    auto* out1 = &p1->out;
    auto w = co_await in1->send.writable();
    CO_ASSERT(w);
    EXPECT_EQ(*w, WINDOW);
    // The second stream gets what is left of the connection's window: the first one's answer
    // is kept for it until written.
    w = co_await in2->send.writable();
    CO_ASSERT(w);
    EXPECT_EQ(*w, WINDOW / 2);
    auto data = pattern(WINDOW, 2);
    CO_ASSERT(co_await in1->send.write_all(std::span(data).first(WINDOW - 1000)));
    w = co_await in1->send.writable();
    CO_ASSERT(w);
    EXPECT_EQ(*w, 1000u);
    CO_ASSERT(co_await in1->send.write_all(std::span(data).last(1000)));
    w = co_await in2->send.writable();
    CO_ASSERT(w);
    EXPECT_EQ(*w, WINDOW / 2);
    CO_ASSERT(co_await in2->send.write_all(std::span(data).first(WINDOW / 2)));
    quic::Result<std::uint64_t> got = 0;
    EXPECT_FALSE(co_await answers(in1->send.writable(), got));
    EXPECT_FALSE(co_await answers(in2->send.writable(), got));
    // The reader takes the first stream's bytes: its window opens again.
    std::vector<std::uint8_t> read(WINDOW);
    CO_ASSERT(co_await out1->recv.read_exact(read));
    EXPECT_TRUE(read == data);
    auto waiting = spawn(ex, in1->send.writable());
    got = co_await waiting.get();
    CO_ASSERT(got);
    EXPECT_GT(*got, 0u);

    // Bytes ahead of the credit go to one stream of a connection: the first that asks.
    auto l3 = co_await link(a, b);
    CO_ASSERT(l3.client && l3.server);
    auto p4 = co_await request(l3.client, l3.server);
    auto p5 = co_await request(l3.client, l3.server);
    CO_ASSERT(p4 && p5);
    w = co_await p4->in.send.writable(5000);
    CO_ASSERT(w);
    EXPECT_EQ(*w, WINDOW + 5000);
    w = co_await p5->in.send.writable(5000);
    CO_ASSERT(w);
    EXPECT_EQ(*w, WINDOW / 2 - 5000);

    // A wait ends with the connection.
    auto l2 = co_await link(a, b);
    CO_ASSERT(l2.client && l2.server);
    auto p3 = co_await request(l2.client, l2.server);
    CO_ASSERT(p3);
    auto* in3 = &p3->in;
    CO_ASSERT(co_await in3->send.write_all(data));
    auto ended = spawn(ex, in3->send.writable());
    l2.client.close(5, "bye");
    got = co_await ended.get();
    CO_ASSERT(!got);
    EXPECT_EQ(got.error().kind, ErrorKind::peer_closed);
  });
}

TEST_F(QuicTest, ReadHelpersReportShortAndLongStreams) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    auto data = pattern(100, 1);
    for (int i = 0; i < 2; ++i) {
      auto st = co_await l.client.open_uni();
      CO_ASSERT(st);
      CO_ASSERT(co_await st->write_all(data));
      CO_ASSERT(co_await st->finish());
    }
    auto s1 = co_await l.server.accept_uni();
    std::vector<std::uint8_t> buf(101);
    auto r = co_await s1->read_exact(buf);
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error().kind, ErrorKind::unexpected_end);
    auto s2 = co_await l.server.accept_uni();
    auto all = co_await s2->read_to_end(99);
    CO_ASSERT(!(all));
    EXPECT_EQ(all.error().kind, ErrorKind::too_long);
  });
}

TEST_F(QuicTest, WaitsCanBeCancelledByATimeout) {
  using namespace asio::experimental::awaitable_operators;
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto l = co_await link(a, b);
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto either = l.server.accept_uni() || t.async_wait(asio::use_awaitable);
    auto r = co_await std::move(either);
    EXPECT_EQ(r.index(), 1u);
    // The connection still works after the cancelled wait.
    auto st = co_await l.client.open_uni();
    CO_ASSERT(st);
    auto data = pattern(10, 1);
    CO_ASSERT(co_await st->write_all(data));
    CO_ASSERT(co_await st->finish());
    auto in = co_await l.server.accept_uni();
    CO_ASSERT(in);
    auto got = co_await in->read_to_end(100);
    CO_ASSERT(got);
    EXPECT_EQ(*got, data);
  });
}

}  // namespace

namespace {

// A server that lost a connection answers the client's next packet with a stateless reset, and
// the client ends the connection at once instead of waiting for its idle timeout. (A client's
// first connection id carries no token, so the reverse only helps once ids have changed.)
TEST_F(QuicTest, StatelessResetEndsAConnectionTheServerForgot) {
  auto a = bind("127.0.0.2"), b = bind("127.0.0.3");
  Linked l;
  run([&]() -> awaitable<void> { l = co_await link(a, b); });
  ASSERT_TRUE(l.client && l.server);
  quic::forget_connections_for_testing(b);
  run([&]() -> awaitable<void> {
    auto started = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> data(200, 7);
    (void)co_await l.client.send_datagram(data);
    auto e = co_await l.client.closed();
    EXPECT_EQ(e.kind, ErrorKind::stateless_reset) << quic::describe(e);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(quic::describe(e), "connection reset by peer (stateless reset)");
    // The forgetting side saw nothing from the peer.
    EXPECT_EQ((co_await l.server.closed()).kind, ErrorKind::local_closed);
  });
  l = {};
}

// An io_context destroyed while its endpoints still hold live connections, with coroutines
// parked on them, frees all of it: the endpoints, the connections and the parked coroutines.
TEST(QuicContext, DestroyingTheContextFreesLiveEndpointsAndParkedWaits) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watched = sentinel;
  {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto cert = *quic::generate_self_signed("marlune.test");
    auto a =
        quic::bind_for_testing(io.get_executor(), at("127.0.0.2"), base_settings(), cert, false);
    auto b =
        quic::bind_for_testing(io.get_executor(), at("127.0.0.3"), base_settings(), cert, false);
    ASSERT_TRUE(a && b);
    auto linked = asio::co_spawn(io, link(*a, *b), asio::use_future);
    ASSERT_EQ(linked.wait_for(30s), std::future_status::ready);
    auto pair = linked.get();
    ASSERT_TRUE(pair.client && pair.server);
    std::promise<void> parked;
    // Waits for a stream that never comes, holding the connection and the sentinel.
    asio::co_spawn(
        asio::make_strand(io),
        [c = pair.server, s = std::move(sentinel), &parked]() -> awaitable<void> {
          auto accept = c.accept_bidi();
          parked.set_value();
          (void)co_await std::move(accept);
        },
        asio::detached);
    parked.get_future().wait();
    work.reset();
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
