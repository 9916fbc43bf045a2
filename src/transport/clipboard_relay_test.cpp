// The clipboard relay over real loopback QUIC connections (127.0.0.2 and 127.0.0.3).

#include <asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/test_support.hpp"
#include "platform/runtime/notify.hpp"
#include "transport/clipboard_relay.hpp"
#include "transport/endpoint.hpp"

namespace transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using Bytes = std::vector<std::uint8_t>;

#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

// ctest runs each test case as a process of its own, whose log goes to a folder of its own; run
// together in one process, each case reads only what was logged since it began.
std::optional<diagnostics::testing::LogTail> case_log;

// The "clipboard" messages logged so far, the current case's only.
std::vector<std::string> clipboard_log() { return case_log->peek(); }

bool logged(std::string_view prefix) {
  for (auto& l : clipboard_log())
    if (l.starts_with(prefix)) return true;
  return false;
}

// Polls a condition another thread makes true; bounded.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The clipboard service as the relay sees it: a switch, scripted checks and recorded writes.
// Writes can be held at a gate to keep an apply running.
class FakeClipboard final : public ClipboardRelayNeighbours {
 public:
  std::atomic<bool> enabled{true};
  std::atomic<bool> unchanged{false};  // what nothing_new() answers
  std::atomic<int> checks{0};

  bool clipboard_sync_enabled() override { return enabled; }
  bool nothing_new() override { return unchanged; }
  bool on_local_change(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
    return true;
  }
  // A copy on this machine: nothing_new() no longer holds, and the notice goes out.
  void copy() {
    unchanged = false;
    std::function<void()> changed;
    {
      std::lock_guard lock(mutex_);
      changed = changed_;
    }
    if (changed) changed();
  }
  void on_sync_enabled(std::function<bool()> wake) override {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  void switch_on() {
    enabled = true;
    std::function<bool()> wake;
    {
      std::lock_guard lock(mutex_);
      wake = wake_;
    }
    if (wake) wake();
  }
  std::optional<ClipboardChange> check_local_change() override {
    ++checks;
    std::lock_guard lock(mutex_);
    if (changes_.empty()) return std::nullopt;
    auto c = std::move(changes_.front());
    changes_.erase(changes_.begin());
    return c;
  }
  std::expected<void, std::string> write_remote_image(std::span<const std::uint8_t> png) override {
    std::unique_lock lock(mutex_);
    writes_.emplace_back(png.begin(), png.end());
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    if (fail_) return std::unexpected(std::string("ERR_CLIPBOARD_PARSE_PNG: not a PNG"));
    return {};
  }

  void queue(ClipboardChange c) {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(c));
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    cv_.notify_all();
  }
  void fail_writes() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  std::vector<Bytes> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ClipboardChange> changes_;
  std::vector<Bytes> writes_;
  std::function<bool()> wake_;
  std::function<void()> changed_;
  bool held_ = false;
  bool fail_ = false;
};

class RecordingText final : public ClipboardTextSender {
 public:
  explicit RecordingText(bool released = false) : released_(released) {}
  bool released() const override { return released_; }
  awaitable<void> send_clipboard_text(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    co_return;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  bool released_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

Bytes filled(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& c : b) c = std::uint8_t((x = x * 1664525 + 1013904223) >> 24);
  return b;
}

class Relay : public ::testing::Test {
 protected:
  Relay() : work_(asio::make_work_guard(io_)), pool_work_(asio::make_work_guard(pool_)) {
    case_log.emplace("clipboard");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { pool_.run(); });
    inbox_ = std::make_shared<ClipboardImageInbox>(clipboard_, pool_.get_executor());
  }
  ~Relay() override {
    clipboard_->hold(false);
    a_ = b_ = quic::Connection();
    ea_ = eb_ = quic::Endpoint();
    work_.reset();
    pool_work_.reset();
    io_.stop();
    pool_.stop();
    for (auto& t : threads_) t.join();
  }

  void run(std::function<awaitable<void>()> body, std::chrono::seconds limit = 60s) {
    auto fut = asio::co_spawn(asio::make_strand(io_), body(), asio::use_future);
    ASSERT_EQ(fut.wait_for(limit), std::future_status::ready) << "test coroutine timed out";
    fut.get();
  }

  // a_ (127.0.0.2) is connected to b_ (127.0.0.3) with the transport's settings.
  void link() {
    auto ea = create_endpoint(io_.get_executor(), {asio::ip::make_address("127.0.0.2"), 0});
    auto eb = create_endpoint(io_.get_executor(), {asio::ip::make_address("127.0.0.3"), 0});
    ASSERT_TRUE(ea && eb);
    ea_ = ea->endpoint;
    eb_ = eb->endpoint;
    run([this]() -> awaitable<void> {
      // b serves from the accept() call on: made before the dial, the attempt is never refused.
      auto next = eb_.accept();
      auto accept = [&next]() -> awaitable<quic::Result<quic::Connection>> {
        auto in = co_await std::move(next);
        if (!in) co_return std::unexpected(in.error());
        auto c = in->accept();
        if (c) (void)co_await c->handshake();
        co_return c;
      };
      auto dial = [this]() -> awaitable<quic::Result<quic::Connection>> {
        auto c = ea_.connect(eb_.local_endpoint(), TRANSPORT_SERVER_NAME);
        if (c) (void)co_await c->handshake();
        co_return c;
      };
      auto [c, s] = co_await (dial() && accept());
      CO_ASSERT(c && s);
      a_ = *c;
      b_ = *s;
    });
  }

  // b_ accepts image streams into the inbox from now on.
  void receive_on_b() {
    asio::co_spawn(asio::make_strand(io_), accept_clipboard_image_streams(b_, inbox_),
                   asio::detached);
  }

  // Writes raw bytes on a new one-way stream from a_, then finishes it.
  void send_raw(Bytes bytes) {
    run([&]() -> awaitable<void> {
      auto s = co_await a_.open_uni();
      CO_ASSERT(s.has_value());
      (void)co_await s->write_all(bytes);
      (void)co_await s->finish();
    });
  }

  asio::io_context io_, pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_, pool_work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  std::shared_ptr<ClipboardImageInbox> inbox_;
  quic::Endpoint ea_, eb_;
  quic::Connection a_, b_;
};

// The header of a square image of `side` pixels with `data_len` bytes of PNG.
ClipboardImageHeader square(std::uint32_t side, std::uint32_t data_len) {
  ClipboardImageHeader h;
  h.width = h.height = side;
  h.data_len = data_len;
  return h;
}

Bytes header_bytes(ClipboardImageHeader h) {
  auto a = encode_clipboard_image_header(h);
  return Bytes(a.begin(), a.end());
}

TEST(ClipboardImageHeader, EncodesBigEndianAndChecksLimits) {
  ClipboardImageHeader h;
  h.width = 0x01020304;
  h.height = 8;
  h.data_len = 0x00a00000;
  EXPECT_EQ(header_bytes(h),
            (Bytes{'K', 'L', 'C', 'I', 1, 0, 1, 2, 3, 4, 0, 0, 0, 8, 0, 0xa0, 0, 0}));
  auto bytes = encode_clipboard_image_header(h);
  EXPECT_EQ(decode_clipboard_image_header(bytes), h);

  struct Case {
    const char* name;
    std::function<void(ClipboardImageHeader&)> edit;
    ClipboardHeaderCheck check;
  };
  const std::vector<Case> cases = {
      {"limits exactly", [](auto& x) { x.width = 8192, x.height = 8192, x.data_len = 20971520; },
       ClipboardHeaderCheck::ok},
      {"reserved byte set", [](auto& x) { x.reserved = 7; }, ClipboardHeaderCheck::ok},
      {"bad magic", [](auto& x) { x.magic[3] = 'X'; }, ClipboardHeaderCheck::invalid},
      {"version 2", [](auto& x) { x.version = 2; }, ClipboardHeaderCheck::invalid},
      {"width 8193", [](auto& x) { x.width = 8193; }, ClipboardHeaderCheck::over_limits},
      {"height 8193", [](auto& x) { x.height = 8193; }, ClipboardHeaderCheck::over_limits},
      {"data 20971521", [](auto& x) { x.data_len = 20971521; }, ClipboardHeaderCheck::over_limits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardImageHeader x;
    x.width = x.height = 10;
    x.data_len = 100;
    c.edit(x);
    EXPECT_EQ(check_clipboard_image_header(x), c.check);
  }
}

// A refused header ends the stream before any data is read: the sender's data write then meets
// the receiver's stop, and nothing reaches the clipboard.
TEST_F(Relay, RefusedHeadersAreDroppedBeforeTheirData) {
  link();
  receive_on_b();
  struct Case {
    const char* name;
    std::function<void(ClipboardImageHeader&)> edit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"bad magic",
       [](auto& h) {
         h.magic = {'K', 'L', 'C', 'X'};
       },
       "event=clipboard_image_header_invalid magic=[75, 76, 67, 88] version=1"},
      {"version 2", [](auto& h) { h.version = 2; },
       "event=clipboard_image_header_invalid magic=[75, 76, 67, 73] version=2"},
      {"width 8193", [](auto& h) { h.width = 8193; },
       "event=clipboard_image_rejected_limits width=8193 height=10 data_len=1000"},
      {"height 8193", [](auto& h) { h.height = 8193; },
       "event=clipboard_image_rejected_limits width=10 height=8193 data_len=1000"},
      {"data over 20 MiB", [](auto& h) { h.data_len = 20971521; },
       "event=clipboard_image_rejected_limits width=10 height=10 data_len=20971521"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardImageHeader h = square(10, 1000);
    c.edit(h);
    run([&]() -> awaitable<void> {
      auto s = co_await a_.open_uni();
      CO_ASSERT(s.has_value());
      const Bytes head = header_bytes(h);
      CO_ASSERT((co_await s->write_all(head)).has_value());
      // Only the header has gone out; the verdict comes without waiting for data.
      asio::steady_timer t(co_await asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!logged(c.line) && std::chrono::steady_clock::now() < deadline) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(logged(c.line));
      // The receiver has stopped the stream: data written now cannot all be delivered.
      Bytes data(4 * 1024 * 1024);
      auto w = co_await s->write_all(data);
      if (w) w = co_await s->finish();
      EXPECT_FALSE(w.has_value());
    });
  }
  EXPECT_TRUE(clipboard_->writes().empty());
}

TEST_F(Relay, ExactLimitsAreAcceptedAndApplied) {
  link();
  receive_on_b();
  Bytes stream = header_bytes(square(8192, MAX_CLIPBOARD_IMAGE_BYTES));
  Bytes data = filled(MAX_CLIPBOARD_IMAGE_BYTES, 3);
  stream.insert(stream.end(), data.begin(), data.end());
  send_raw(std::move(stream));
  ASSERT_TRUE(eventually([&] { return clipboard_->writes().size() == 1; }));
  EXPECT_EQ(clipboard_->writes()[0], data);
  EXPECT_TRUE(
      logged("event=clipboard_image_header_parsed width=8192 height=8192 data_len=20971520"));
}

TEST_F(Relay, ShortHeaderAndShortDataAreReadFailures) {
  link();
  receive_on_b();
  send_raw({'K', 'L', 'C', 'I', 1});
  ASSERT_TRUE(eventually([] { return logged("event=clipboard_image_header_read_failed error="); }));
  Bytes stream = header_bytes(square(4, 100));
  stream.resize(stream.size() + 50, 9);
  send_raw(std::move(stream));
  ASSERT_TRUE(
      eventually([] { return logged("event=clipboard_image_payload_read_failed error="); }));
  EXPECT_TRUE(clipboard_->writes().empty());
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The receiver takes memory for an image as its bytes come, not the announced size at once:
// zeroing a 20 MiB buffer of fresh pages in one go held the connection's worker (and the
// pointer's datagrams with it) for tens of milliseconds.
TEST_F(Relay, AnAnnouncedImageTakesMemoryAsItsBytesCome) {
  link();
  receive_on_b();
  const auto head = encode_clipboard_image_header(square(2280, MAX_CLIPBOARD_IMAGE_BYTES));
  Bytes part(head.size() + 1024 * 1024, 7);
  std::copy(head.begin(), head.end(), part.begin());
  const auto before = resident_bytes();
  std::optional<quic::SendStream> open;
  run([&]() -> awaitable<void> {
    auto s = co_await a_.open_uni();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->write_all(part)).has_value());
    open = std::move(*s);  // not finished: the rest of the image never comes
  });
  ASSERT_TRUE(eventually([] { return logged("event=clipboard_image_header_parsed"); }));
  std::this_thread::sleep_for(300ms);  // the receiver reads what came
  const auto grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, 8u * 1024 * 1024) << "resident memory grew by " << grown << " bytes";
}

TEST_F(Relay, SentImageIsAppliedAndAnApplyErrorIsLogged) {
  link();
  receive_on_b();
  clipboard_->fail_writes();
  auto png = std::make_shared<const Bytes>(filled(1'500'000, 5));
  run([&]() -> awaitable<void> {
    auto r = co_await send_clipboard_image(a_, png, 640, 480);
    EXPECT_TRUE(r.has_value()) << r.error();
  });
  ASSERT_TRUE(eventually([&] { return clipboard_->writes().size() == 1; }));
  EXPECT_EQ(clipboard_->writes()[0], *png);
  ASSERT_TRUE(eventually([] {
    return logged("event=clipboard_image_apply_failed error=ERR_CLIPBOARD_PARSE_PNG: not a PNG");
  }));
  EXPECT_TRUE(logged("event=clipboard_image_sent width=640 height=480 png_len=1500000"));
  EXPECT_TRUE(logged("event=clipboard_image_stream_accepted"));
}

TEST_F(Relay, SwitchOffOnTheReceiverReadsTheImageThenDropsIt) {
  link();
  receive_on_b();
  clipboard_->enabled = false;
  auto png = std::make_shared<const Bytes>(filled(300'000));
  run([&]() -> awaitable<void> {
    auto r = co_await send_clipboard_image(a_, png, 10, 10);
    EXPECT_TRUE(r.has_value());
  });
  ASSERT_TRUE(eventually([] {
    return logged("event=clipboard_image_ignored reason=clipboard_sync_disabled_on_receiver");
  }));
  EXPECT_TRUE(clipboard_->writes().empty());
}

TEST_F(Relay, OversizedImageIsNeverSent) {
  link();
  receive_on_b();
  auto png = std::make_shared<const Bytes>(MAX_CLIPBOARD_IMAGE_BYTES + 1);
  run([&]() -> awaitable<void> {
    auto r = co_await send_clipboard_image(a_, png, 10, 10);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error(), "ERR_CLIPBOARD_IMAGE_TOO_LARGE");
  });
  auto lines = clipboard_log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "event=clipboard_image_send_aborted reason=payload_exceeded png_len=20971521");
  EXPECT_EQ(lines.back(), "event=clipboard_image_send_failed error=ERR_CLIPBOARD_IMAGE_TOO_LARGE");
  EXPECT_FALSE(logged("event=clipboard_image_stream_accepted"));
}

TEST_F(Relay, OpeningOnAClosedConnectionFails) {
  link();
  a_.close(0, "gone");
  run([&]() -> awaitable<void> {
    auto png = std::make_shared<const Bytes>(10);
    auto r = co_await send_clipboard_image(a_, png, 1, 1);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().starts_with("ERR_CLIPBOARD_IMAGE_OPEN_STREAM: ")) << r.error();
  });
  EXPECT_TRUE(
      logged("event=clipboard_image_open_stream_failed error=ERR_CLIPBOARD_IMAGE_OPEN_STREAM: "));
}

// While one image is applied, a second and a third arrive: the third replaces the second,
// which is never applied. An image whose stream came before an applied one is dropped too.
TEST_F(Relay, NewerImagesSupersedeOlderOnes) {
  clipboard_->hold(true);
  for (int i = 0; i < 3; ++i) inbox_->stream_accepted();
  asio::co_spawn(asio::make_strand(io_), inbox_->deliver(1, Bytes{1}), asio::detached);
  ASSERT_TRUE(eventually([&] { return clipboard_->writes().size() == 1; }));
  const Bytes two{2}, three{3};
  run([&]() -> awaitable<void> {
    co_await inbox_->deliver(3, three);
    co_await inbox_->deliver(2, two);  // older than the waiting one: dropped
  });
  clipboard_->hold(false);
  ASSERT_TRUE(eventually([&] { return clipboard_->writes().size() == 2; }));
  run([&]() -> awaitable<void> { co_await inbox_->deliver(2, two); });
  EXPECT_EQ(clipboard_->writes(), (std::vector<Bytes>{{1}, {3}}));
  int superseded = 0;
  for (auto& l : clipboard_log())
    superseded += l == "event=clipboard_image_ignored reason=superseded";
  EXPECT_EQ(superseded, 2);
}

TEST_F(Relay, ATextSupersedesImagesAcceptedBeforeIt) {
  const Bytes one{1}, two{2};
  run([&]() -> awaitable<void> {
    const auto before = inbox_->stream_accepted();
    inbox_->text_received();
    const auto after = inbox_->stream_accepted();
    co_await inbox_->deliver(before, one);
    co_await inbox_->deliver(after, two);
  });
  EXPECT_EQ(clipboard_->writes(), (std::vector<Bytes>{{2}}));
  EXPECT_TRUE(logged("event=clipboard_image_ignored reason=superseded"));
}

class WatchLoop : public Relay {
 protected:
  std::atomic<bool> stop_{false};
  std::vector<ClipboardRelayPeer> peers_;
  std::mutex peers_mutex_;
  std::atomic<int> snapshots_{0};
  std::function<void()> after_look_;  // runs once, right after the first look
  std::shared_ptr<runtime::Notify> live_ = std::make_shared<runtime::Notify>();
  bool copy_notices_ = false;  // wire the clipboard's copy notice to the loop's wake-up

  void start() {
    ClipboardWatchDeps deps;
    deps.neighbours = clipboard_;
    deps.sessions = [this] {
      ++snapshots_;
      std::vector<ClipboardRelayPeer> now;
      {
        std::lock_guard lock(peers_mutex_);
        now = peers_;
      }
      if (after_look_) std::exchange(after_look_, nullptr)();
      return now;
    };
    deps.shutting_down = [this] { return stop_.load(); };
    deps.woken = [live = live_]() -> awaitable<void> { return live->notified(); };
    // As the transport wires it: turning the switch on wakes the loop.
    clipboard_->on_sync_enabled([live = live_] {
      live->notify_one();
      return true;
    });
    if (copy_notices_) {
      deps.woken_on_change = clipboard_->on_local_change([live = live_] { live->notify_one(); });
    }
    deps.blocking = pool_.get_executor();
    deps.period = 5ms;
    asio::co_spawn(asio::make_strand(io_), run_clipboard_watch_loop(deps), asio::detached);
  }
  void add_peer(ClipboardRelayPeer peer) {
    std::lock_guard lock(peers_mutex_);
    peers_.push_back(std::move(peer));
  }
  ~WatchLoop() override {
    stop_ = true;
    live_->notify_all();
  }
};

// Without a session the loop looks once and then sleeps: it neither ticks nor notices a
// session until told one is live.
TEST_F(WatchLoop, SleepsWithoutASessionUntilOneIsLive) {
  auto text = std::make_shared<RecordingText>();
  start();
  ASSERT_TRUE(eventually([&] { return live_->waiting() == 1; }));
  add_peer({quic::Connection(), text});
  std::this_thread::sleep_for(100ms);  // twenty periods
  EXPECT_EQ(snapshots_, 1);
  EXPECT_EQ(clipboard_->checks, 0);
  live_->notify_one();
  ASSERT_TRUE(eventually([&] { return clipboard_->checks > 1; }));
  EXPECT_EQ(live_->waiting(), 0u);
}

// A session that comes up between the loop's look and its sleep is not missed.
TEST_F(WatchLoop, ASessionBetweenTheLookAndTheSleepIsNotMissed) {
  after_look_ = [this] {
    add_peer({quic::Connection(), std::make_shared<RecordingText>()});
    live_->notify_one();
  };
  start();
  ASSERT_TRUE(eventually([&] { return clipboard_->checks > 0; }));
}

// With the switch off the loop neither looks at the sessions nor at the clipboard: it sleeps
// until the switch is turned on.
TEST_F(WatchLoop, SleepsWhileTheSwitchIsOff) {
  clipboard_->enabled = false;
  add_peer({quic::Connection(), std::make_shared<RecordingText>()});
  start();
  ASSERT_TRUE(eventually([&] { return live_->waiting() == 1; }));
  EXPECT_EQ(snapshots_, 0);
  EXPECT_EQ(clipboard_->checks, 0);
  clipboard_->switch_on();
  ASSERT_TRUE(eventually([&] { return clipboard_->checks > 0; }));
}

// A tick whose change count has not moved costs no trip to the blocking pool.
TEST_F(WatchLoop, AnUnchangedClipboardIsNotCheckedOnThePool) {
  clipboard_->unchanged = true;
  add_peer({quic::Connection(), std::make_shared<RecordingText>()});
  start();
  ASSERT_TRUE(eventually([&] { return snapshots_ > 10; }));
  EXPECT_EQ(clipboard_->checks, 0);
  clipboard_->unchanged = false;
  ASSERT_TRUE(eventually([&] { return clipboard_->checks > 0; }));
}

// With copy notices the loop does not even tick while nothing is copied: it sleeps after one
// look, and a copy makes the next tick check it. Without them it ticks on (above).
TEST_F(WatchLoop, WithCopyNoticesAnUnchangedClipboardStopsTheTicks) {
  copy_notices_ = true;
  clipboard_->unchanged = true;
  add_peer({quic::Connection(), std::make_shared<RecordingText>()});
  start();
  ASSERT_TRUE(eventually([&] { return live_->waiting() == 1; }));
  std::this_thread::sleep_for(100ms);  // twenty periods
  EXPECT_EQ(snapshots_, 1);
  EXPECT_EQ(clipboard_->checks, 0);
  clipboard_->copy();
  ASSERT_TRUE(eventually([&] { return clipboard_->checks > 0; }));
}

TEST_F(WatchLoop, TextGoesToEverySessionNotReleased) {
  auto one = std::make_shared<RecordingText>(), two = std::make_shared<RecordingText>();
  auto released = std::make_shared<RecordingText>(true);
  peers_ = {{quic::Connection(), one}, {quic::Connection(), released}, {quic::Connection(), two}};
  clipboard_->queue({ClipboardChange::Text{"copied"}});
  start();
  ASSERT_TRUE(eventually([&] { return two->sent().size() == 1; }));
  EXPECT_EQ(one->sent(), (std::vector<std::string>{"copied"}));
  EXPECT_TRUE(released->sent().empty());
}

TEST_F(WatchLoop, ImageGoesOutOnAStreamOfItsOwn) {
  link();
  receive_on_b();
  peers_ = {{a_, std::make_shared<RecordingText>()}};
  auto png = std::make_shared<const Bytes>(filled(800'000, 8));
  clipboard_->queue({ClipboardChange::Image{png, 100, 50}});
  start();
  ASSERT_TRUE(eventually([&] { return clipboard_->writes().size() == 1; }));
  EXPECT_EQ(clipboard_->writes()[0], *png);
}

// A small frame on a bidirectional stream, written while a 20 MiB image is being sent on a
// one-way stream, overtakes the rest of the image: it arrives before 4 MiB more of it.
TEST_F(Relay, ControlFramesOvertakeAnImageInFlight) {
  link();
  std::atomic<std::size_t> image_bytes{0};
  std::atomic<std::size_t> at_write{0}, at_arrival{0};
  auto png = std::make_shared<const Bytes>(filled(MAX_CLIPBOARD_IMAGE_BYTES, 4));
  run([&]() -> awaitable<void> {
    auto control = co_await a_.open_bidi();
    CO_ASSERT(control.has_value());
    const Bytes hello{1}, frame_out(64, 7);
    CO_ASSERT((co_await control->send.write_all(hello)).has_value());
    auto peer_control = co_await b_.accept_bidi();
    CO_ASSERT(peer_control.has_value());
    Bytes first(1);
    CO_ASSERT((co_await peer_control->recv.read_exact(first)).has_value());
    auto ex = co_await asio::this_coro::executor;
    // The peer reads the image as fast as it comes, counting.
    asio::co_spawn(
        asio::make_strand(ex),
        [&]() -> awaitable<void> {
          auto s = co_await b_.accept_uni();
          if (!s) co_return;
          Bytes buf(64 * 1024);
          for (;;) {
            auto n = co_await s->read_some(buf);
            if (!n || *n == 0) co_return;
            image_bytes += *n;
          }
        },
        asio::detached);
    asio::co_spawn(asio::make_strand(ex), send_clipboard_image(a_, png, 2280, 2280),
                   asio::detached);
    asio::steady_timer t(ex);
    while (image_bytes < 1024 * 1024) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    at_write = image_bytes.load();
    CO_ASSERT((co_await control->send.write_all(frame_out)).has_value());
    Bytes frame(64);
    CO_ASSERT((co_await peer_control->recv.read_exact(frame)).has_value());
    at_arrival = image_bytes.load();
  });
  EXPECT_LT(at_arrival - at_write, 4u * 1024 * 1024)
      << "the frame waited for " << (at_arrival - at_write) << " image bytes";
  ASSERT_TRUE(eventually([&] { return image_bytes == png->size() + CLIPBOARD_IMAGE_HEADER_SIZE; }));
}

}  // namespace
}  // namespace transport
