// Two sides in one process, each with its own X server, clipboard state and QUIC endpoint
// (127.0.0.2 and 127.0.0.3): an image copied with xclip on one side is pasted with xclip on
// the other, and nothing comes back.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "clipboard/relay.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/test_support.hpp"
#include "platform/png/png.hpp"
#include "platform/x11/pasteboard_x11.hpp"
#include "platform/x11/xvfb_test_support.hpp"
#include "transport/clipboard_relay.hpp"
#include "transport/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes b(std::size_t(w) * h * 4);
  for (auto& c : b) c = std::uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
  return b;
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Side {
  platform::testing_support::Xvfb x;
  std::shared_ptr<platform::Pasteboard> pasteboard;
  clipboard::SyncState state;
  std::shared_ptr<clipboard::ClipboardService> service;
  std::shared_ptr<clipboard::RelayNeighbours> neighbours;
  std::shared_ptr<transport::ClipboardImageInbox> inbox;
  quic::Endpoint endpoint;
  quic::Connection peer;
};

class TwoSides : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log stays open where the process first wrote it: its folder outlives each case's.
    (void)diagnostics::testing::process_log_dir();
    std::string tmpl = (std::filesystem::temp_directory_path() / "marlune-two-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { pool_.run(); });
    for (Side* s : {&a_, &b_}) {
      ASSERT_FALSE(s->x.name().empty());
      auto pb = platform::make_x11_pasteboard(s->x.name());
      ASSERT_TRUE(pb.has_value()) << pb.error();
      s->pasteboard = *pb;
      s->service = std::make_shared<clipboard::ClipboardService>(s->state, s->pasteboard,
                                                                 util::SystemClock::instance());
      s->neighbours = std::make_shared<clipboard::RelayNeighbours>(s->state, s->service);
      s->inbox =
          std::make_shared<transport::ClipboardImageInbox>(s->neighbours, pool_.get_executor());
      (void)s->state.set_sync(true);
    }
    auto ea =
        transport::create_endpoint(io_.get_executor(), {asio::ip::make_address("127.0.0.2"), 0});
    auto eb =
        transport::create_endpoint(io_.get_executor(), {asio::ip::make_address("127.0.0.3"), 0});
    ASSERT_TRUE(ea && eb);
    a_.endpoint = ea->endpoint;
    b_.endpoint = eb->endpoint;
    auto linked = asio::co_spawn(
        asio::make_strand(io_),
        [this]() -> asio::awaitable<bool> {
          // b serves from the accept() call on: made before the dial, the attempt is never
          // refused.
          auto next = b_.endpoint.accept();
          auto accept = [&next]() -> asio::awaitable<quic::Result<quic::Connection>> {
            auto in = co_await std::move(next);
            if (!in) co_return std::unexpected(in.error());
            auto c = in->accept();
            if (c) (void)co_await c->handshake();
            co_return c;
          };
          auto dial = [this]() -> asio::awaitable<quic::Result<quic::Connection>> {
            auto c =
                a_.endpoint.connect(b_.endpoint.local_endpoint(), transport::TRANSPORT_SERVER_NAME);
            if (c) (void)co_await c->handshake();
            co_return c;
          };
          auto [c, s] = co_await (dial() && accept());
          if (!c || !s) co_return false;
          a_.peer = *c;
          b_.peer = *s;
          co_return true;
        },
        asio::use_future);
    ASSERT_EQ(linked.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(linked.get());
    for (Side* s : {&a_, &b_}) {
      asio::co_spawn(asio::make_strand(io_),
                     transport::accept_clipboard_image_streams(s->peer, s->inbox), asio::detached);
      transport::ClipboardWatchDeps deps;
      deps.neighbours = s->neighbours;
      deps.sessions = [s] {
        return std::vector<transport::ClipboardRelayPeer>{{s->peer, nullptr}};
      };
      deps.shutting_down = [this] { return stop_.load(); };
      deps.blocking = pool_.get_executor();
      asio::co_spawn(asio::make_strand(io_), transport::run_clipboard_watch_loop(deps),
                     asio::detached);
    }
  }
  void TearDown() override {
    stop_ = true;
    for (Side* s : {&a_, &b_}) {
      if (s->peer) s->peer.close(0, "test over");
    }
    std::this_thread::sleep_for(600ms);  // one watcher tick sees the stop
    a_.peer = b_.peer = quic::Connection();
    a_.endpoint = b_.endpoint = quic::Endpoint();
    work_.reset();
    pool_work_.reset();
    io_.stop();
    pool_.stop();
    for (auto& t : threads_) t.join();
    for (Side* s : {&a_, &b_}) s->pasteboard.reset();
    std::filesystem::remove_all(dir_);
  }

  // Copies a noise image with xclip on `from`, waits until `to` serves the same pixels; the
  // time from the copy to a successful paste.
  std::chrono::milliseconds copy_and_paste(Side& from, Side& to, std::uint32_t side,
                                           std::uint32_t seed) {
    const Bytes pixels = noise(side, side, seed);
    auto file = png::encode_rgba8(side, side, pixels);
    EXPECT_TRUE(file.has_value());
    const auto path = dir_ / ("copy" + std::to_string(seed) + ".png");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file->data()), std::streamsize(file->size()));
    const auto count_before = to.pasteboard->change_count();
    const auto start = Clock::now();
    from.x.xclip_serve(path, "image/png");
    bool arrived = eventually([&] { return to.pasteboard->change_count() != count_before; });
    EXPECT_TRUE(arrived) << "the image never reached the other side";
    if (!arrived) return {};
    applied_at_ = Clock::now();
    Bytes served = to.x.xclip_output("image/png");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    auto decoded = png::decode_rgba8(served, 8192);
    EXPECT_TRUE(decoded.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->width, side);
      EXPECT_TRUE(decoded->pixels == pixels) << "pixels differ";
    }
    return took;
  }

  asio::io_context io_, pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()},
      pool_work_{pool_.get_executor()};
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  Clock::time_point applied_at_;  // when the last image arrived on the other side
  std::filesystem::path dir_;
  Side a_, b_;
};

TEST_F(TwoSides, LargeImageBothWaysWithoutEcho) {
  // 2280 x 2280 noise: the sender's PNG is just under 20 MiB.
  const auto there = copy_and_paste(a_, b_, 2280, 11);
  // A copy on B in the quiet time after a remote image was written there is not read as an
  // image (so that a rewrite of the received image cannot echo back), and that copy stays
  // unsent: copy back as a user would, after it.
  std::this_thread::sleep_until(applied_at_ + clipboard::REMOTE_IMAGE_QUIET + 500ms);
  const auto back = copy_and_paste(b_, a_, 2280, 12);
  std::printf("copy-to-paste: A to B %lld ms, B to A %lld ms\n",
              static_cast<long long>(there.count()), static_cast<long long>(back.count()));
  // Each side received exactly one stream, the other's copy: no image came back as an echo,
  // also after the two-second quiet time of a remote write.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(a_.inbox->streams_accepted(), 1u);
  EXPECT_EQ(b_.inbox->streams_accepted(), 1u);
}

TEST_F(TwoSides, ImageOverTwentyMebibytesNeverLeaves) {
  const std::uint32_t side = 2400;  // noise PNG of about 23 MB
  const Bytes pixels = noise(side, side, 5);
  auto file = png::encode_rgba8(side, side, pixels);
  ASSERT_TRUE(file.has_value());
  ASSERT_GT(file->size(), transport::MAX_CLIPBOARD_IMAGE_BYTES);
  const auto path = dir_ / "big.png";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file->data()), std::streamsize(file->size()));
  const auto count_before = a_.pasteboard->change_count();
  a_.x.xclip_serve(path, "image/png");
  ASSERT_TRUE(eventually([&] { return a_.pasteboard->change_count() != count_before; }));
  // The watcher reads and encodes it, then refuses to send.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(diagnostics::app_log_path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("event=clipboard_image_send_aborted reason=payload_exceeded") !=
           std::string::npos;
  }));
  EXPECT_EQ(b_.inbox->streams_accepted(), 0u);
}

}  // namespace
