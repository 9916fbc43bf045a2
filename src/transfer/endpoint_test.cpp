// Two transfer endpoints over loopback QUIC: one serves its cache, the other downloads.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/quic/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"
#include "transfer/cache.hpp"
#include "transfer/quic_endpoint.hpp"
#include "transfer/test_support.hpp"
#include "transfer/transfer.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;

using runtime::testing::eventually;
using transfer::testing::downloading_endpoint;
using transfer::testing::error_of;
using transfer::testing::free_port;
using transfer::testing::listing;
using transfer::testing::read_log;
using transfer::testing::serving_endpoint;
using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class T>
T wait(runtime::Runtime& rt, asio::awaitable<T> task) {
  auto r =
      rt.spawn_joinable(runtime::with_timeout(std::move(task), std::chrono::seconds(90))).wait();
  if (!r) throw std::runtime_error("task did not finish within 90 s");
  return std::move(*r);
}

class TwoEndpoints : public transfer::testing::CacheFolderTest {
 protected:
  void SetUp() override {
    CacheFolderTest::SetUp();
    if (HasFatalFailure()) return;
    port_ = free_port();
    server_.emplace(serving_endpoint(rt_, port_, cache_));
    client_.emplace(downloading_endpoint(rt_, port_));
    server_->start();
    client_->start();
    ASSERT_TRUE(eventually([&] { return server_->ready() && client_->ready(); }));
  }

  TransferFileInfo share(const std::string& name, std::size_t size) {
    fs::path p = dir_ / "src" / name;
    {
      std::ofstream out(p, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
      for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    auto r = cache_->upload_file(p.string(), "mq-server", "Server");
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  asio::awaitable<std::expected<std::string, std::string>> download(const TransferFileInfo& f,
                                                                    fs::path target) {
    return client_->download_file(events_.get(), f.file_id, std::move(target),
                                  asio::ip::make_address("127.0.0.2"),
                                  {{f.file_size, f.fast_hash}, false});
  }
  Events progress() const {
    Events out;
    for (const auto& e : events_->named("transfer-progress")) {
      out.emplace_back(e["received"].get<std::uint64_t>(), e["total"].get<std::uint64_t>());
    }
    return out;
  }
  std::string initiating() const {
    return "event=initiating_transfer_conn remote=127.0.0.2:" + std::to_string(port_);
  }

  runtime::Runtime rt_{2, 2};
  std::uint16_t port_ = 0;
  std::optional<TransferEndpointService> server_, client_;
  std::unique_ptr<util::RecordingEventSink> events_ = std::make_unique<util::RecordingEventSink>();
};

TEST_F(TwoEndpoints, DownloadsReuseTheConnectionAndAFailureEvictsIt) {
  const auto a = share("a.bin", 3000);
  const auto before = count(read_log(), initiating());
  for (int i = 0; i < 2; ++i) {
    auto saved = wait(rt_, download(a, dir_ / "out" / "a.bin"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (dir_ / "out" / (i == 0 ? "a.bin" : "a (1).bin")).string());
  }
  EXPECT_EQ(count(read_log(), initiating()), before + 1);
  EXPECT_EQ(fs::file_size(dir_ / "out" / "a (1).bin"), 3000u);

  // A file the server no longer has: the rejection is a failure, so the connection goes.
  TransferFileInfo gone = a;
  gone.file_id = "00000000000000000000000000000000";
  auto rejected = wait(rt_, download(gone, dir_ / "out" / "gone.bin"));
  EXPECT_EQ(error_of(rejected).rfind("ERR_TRANSFER_PEER_REJECTED: ERR_TRANSFER_FILE_MISSING: ", 0),
            0u)
      << error_of(rejected);
  EXPECT_NE(read_log().find("下载失败: ERR_TRANSFER_PEER_REJECTED"), std::string::npos);
  auto again = wait(rt_, download(a, dir_ / "out" / "a.bin"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(count(read_log(), initiating()), before + 2);
}

TEST_F(TwoEndpoints, ALongDownloadReportsProgressAndACancelStopsIt) {
  const auto big = share("big.bin", 64u << 20);
  auto saved = wait(rt_, download(big, dir_ / "out" / "big.bin"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::file_size(dir_ / "out" / "big.bin"), big.file_size);
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), std::make_pair(std::uint64_t{0}, big.file_size));
  EXPECT_EQ(events.back(), std::make_pair(big.file_size, big.file_size));

  // Cancel while the body arrives: the folder ends as it was, the connection stays.
  const auto listed = listing(dir_ / "out");
  const auto lines = count(read_log(), initiating());
  events_ = std::make_unique<util::RecordingEventSink>();
  auto running = rt_.spawn_joinable(download(big, dir_ / "out" / "big.bin"));
  ASSERT_TRUE(eventually([&] { return progress().size() >= 1; }));
  auto second = wait(rt_, download(big, dir_ / "out" / "other.bin"));
  EXPECT_EQ(error_of(second), "ERR_TRANSFER_ALREADY_RUNNING: " + big.file_id);
  EXPECT_TRUE(wait(rt_, client_->cancel_download(big.file_id)));
  auto cancelled = running.wait();
  EXPECT_EQ(error_of(cancelled), "ERR_USER_CANCELLED");
  EXPECT_EQ(listing(dir_ / "out"), listed);
  EXPECT_FALSE(wait(rt_, client_->cancel_download(big.file_id)));
  const auto small = share("small.bin", 10);
  ASSERT_TRUE(wait(rt_, download(small, dir_ / "out" / "small.bin")));
  EXPECT_EQ(count(read_log(), initiating()), lines);
}

TEST_F(TwoEndpoints, ProgressEventsComeAtLeastATenthOfASecondApart) {
  const auto big = share("timed.bin", 64u << 20);
  std::vector<std::chrono::steady_clock::time_point> at;
  struct Timing final : util::EventSink {
    std::vector<std::chrono::steady_clock::time_point>* at;
    void emit(std::string_view, const util::OrderedJson&) override {
      at->push_back(std::chrono::steady_clock::now());
    }
  } timing;
  timing.at = &at;
  auto saved = wait(rt_, client_->download_file(&timing, big.file_id, dir_ / "out" / "t.bin",
                                                asio::ip::make_address("127.0.0.2"),
                                                {{big.file_size, big.fast_hash}, false}));
  ASSERT_TRUE(saved) << saved.error();
  // The loop's events: every one but the first and the last.
  for (std::size_t i = 2; i + 1 < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(100)) << i;
  }
}

TEST_F(TwoEndpoints, ATargetCreatedMeanwhileSurvives) {
  const auto f = share("doc.txt", 5000);
  std::ofstream(dir_ / "out" / "doc.txt") << "mine";
  auto saved = wait(rt_, download(f, dir_ / "out" / "doc.txt"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (dir_ / "out" / "doc (1).txt").string());
  std::ifstream in(dir_ / "out" / "doc.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

TEST_F(TwoEndpoints, AnUntrustedRequesterIsRefused) {
  // The server trusts only 127.0.0.3; a third endpoint on 127.0.0.4 is refused.
  auto third = TransferEndpointService::create(rt_, {}, port_, asio::ip::make_address("127.0.0.4"));
  third.start();
  ASSERT_TRUE(eventually([&] { return third.ready(); }));
  const auto f = share("x.bin", 10);
  auto r = wait(rt_, third.download_file(nullptr, f.file_id, dir_ / "out" / "x.bin",
                                         asio::ip::make_address("127.0.0.2"),
                                         {{f.file_size, f.fast_hash}, false}));
  EXPECT_EQ(error_of(r), "ERR_TRANSFER_PEER_REJECTED: ERR_TRANSPORT_UNTRUSTED_DEVICE");
  EXPECT_TRUE(listing(dir_ / "out").empty());
}

TEST_F(TwoEndpoints, AWrongProtocolIsLoggedAndTheNextClientServed) {
  auto settings = stream::transfer_settings();
  settings.alpn = {"other/1"};
  auto cert = quic::generate_self_signed("x");
  ASSERT_TRUE(cert);
  auto stranger = quic::Endpoint::bind(
      rt_.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.5"), 0), settings,
      *cert);
  ASSERT_TRUE(stranger);
  auto conn = stranger->connect(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), port_),
                                TRANSFER_SERVER_NAME);
  ASSERT_TRUE(conn);
  auto done = wait(rt_, conn->handshake());
  EXPECT_FALSE(done);
  EXPECT_TRUE(
      eventually([] { return read_log().find("传输连接握手失败: ") != std::string::npos; }));
  const auto f = share("y.bin", 10);
  EXPECT_TRUE(wait(rt_, download(f, dir_ / "out" / "y.bin")));
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Starts a handshake from `from` every 5 ms until `stop` (256 at most) and keeps them.
asio::awaitable<std::vector<quic::Connection>> keep_starting(quic::Endpoint from,
                                                             asio::ip::udp::endpoint server,
                                                             const std::atomic<bool>* stop) {
  std::vector<quic::Connection> started;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!stop->load() && started.size() < 256) {
    if (auto c = from.connect(server, TRANSFER_SERVER_NAME)) started.push_back(*c);
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return started;
}

// Connects from `from` `tries` times, one after the other; the connections served, and how
// many were refused.
asio::awaitable<std::vector<quic::Connection>> connect_each(quic::Endpoint from,
                                                            asio::ip::udp::endpoint server,
                                                            std::size_t tries,
                                                            std::size_t* refused) {
  std::vector<quic::Connection> served;
  for (std::size_t i = 0; i < tries; ++i) {
    auto c = from.connect(server, TRANSFER_SERVER_NAME);
    if (!c) continue;
    auto done = co_await c->handshake();
    if (done) {
      served.push_back(*c);
    } else if (done.error().kind == quic::ErrorKind::refused) {
      ++*refused;
    }
  }
  co_return served;
}

// A host that sends handshakes under the downloader's address (127.0.0.3), as one raw socket
// can: each is real, but the answers go to that address, so it never sees one. Here a second
// endpoint on 127.0.0.3 that throws away all it receives plays that host.
TEST_F(TwoEndpoints, HandshakesUnderAForgedAddressDoNotLockItsOwnerOut) {
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.2"), port_);
  const asio::ip::udp::endpoint same_host(asio::ip::make_address("127.0.0.3"), 0);
  auto cert = quic::generate_self_signed("client");
  ASSERT_TRUE(cert);
  auto forger = quic::Endpoint::bind(rt_.executor(), same_host, stream::transfer_settings(), *cert);
  ASSERT_TRUE(forger);
  quic::drop_received_for_testing(*forger, 1.0, 1);
  constexpr std::size_t AT_ONCE = 16;
  std::vector<quic::Connection> forged;
  for (std::size_t i = 0; i < AT_ONCE; ++i) {
    auto c = forger->connect(server, TRANSFER_SERVER_NAME);
    ASSERT_TRUE(c);
    forged.push_back(*c);
  }
  // They reach the server's socket before the download does; more follow while it runs.
  ASSERT_TRUE(eventually([&] { return quic::sends_for_testing(*forger) >= AT_ONCE; }));
  struct Flood {
    std::atomic<bool> stop{false};
    std::optional<runtime::JoinHandle<std::vector<quic::Connection>>> task;
    ~Flood() {
      stop = true;
      if (task) (void)task->wait();
    }
  } flood;
  flood.task.emplace(rt_.spawn_joinable(keep_starting(*forger, server, &flood.stop)));

  const auto f = share("f.bin", 3u << 20);
  auto saved = wait(rt_, download(f, dir_ / "out" / "f.bin"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(contents(*saved), contents(dir_ / "src" / "f.bin"));

  // Connections that show their address still count against it: the download's and three
  // more are served, each one after them is refused and logged.
  auto owner = quic::Endpoint::bind(rt_.executor(), same_host, stream::transfer_settings(), *cert);
  ASSERT_TRUE(owner);
  const std::string refusal =
      fmt::format("event=incoming_transfer_conn_refused remote=127.0.0.3:{} open=4",
                  owner->local_endpoint().port());
  constexpr std::size_t TRIED = 32;
  std::size_t refused = 0;
  auto served = wait(rt_, connect_each(*owner, server, TRIED, &refused));
  EXPECT_EQ(served.size(), stream::MAX_CONNECTIONS_PER_SOURCE - 1);
  EXPECT_EQ(refused, TRIED - served.size());
  EXPECT_TRUE(eventually([&] { return count(read_log(), refusal) >= refused; }))
      << count(read_log(), refusal) << " lines " << refusal;
}

TEST(TransferEndpoint, NotBoundOrPortTaken) {
  runtime::Runtime rt{2, 2};
  auto idle = TransferEndpointService::create(rt, {}, 9, asio::ip::make_address("127.0.0.6"));
  auto r = wait(rt, idle.download_file(nullptr, "0123456789abcdef0123456789abcdef", "/tmp/x",
                                       asio::ip::make_address("127.0.0.2"), {}));
  EXPECT_EQ(error_of(r), "ERR_TRANSFER_ENDPOINT_NOT_READY");
  EXPECT_FALSE(wait(rt, idle.cancel_download("0123456789abcdef0123456789abcdef")));

  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.6"), 0));
  const auto port = taken.local_endpoint().port();
  auto blocked = TransferEndpointService::create(rt, {}, port, asio::ip::make_address("127.0.0.6"));
  blocked.start();
  const std::string line = fmt::format(
      "event=transfer_endpoint_bind_failed port={} error=ERR_TRANSFER_BIND 127.0.0.6:{}: {}", port,
      port, std::system_category().message(EADDRINUSE));
  EXPECT_TRUE(eventually([&] { return read_log().find(line) != std::string::npos; })) << line;
  EXPECT_FALSE(blocked.ready());
}

TEST(TransferEndpoint, EachFailedStepHasItsOwnText) {
  using quic::ErrorKind;
  using quic::SetupStep;
  struct Case {
    SetupStep step;
    ErrorKind kind;
    const char* reason;
    int os_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SetupStep::server_tls, ErrorKind::tls, "server certificate: refused", 0,
       "ERR_TRANSFER_TLS_SERVER: TLS failure (code 0): server certificate: refused"},
      {SetupStep::server_crypto, ErrorKind::tls, "priorities: refused", 0,
       "ERR_TRANSFER_TLS_SERVER_CONFIG: TLS failure (code 0): priorities: refused"},
      {SetupStep::client_crypto, ErrorKind::tls, "client credentials: refused", 0,
       "ERR_TRANSFER_TLS_CLIENT_CONFIG: TLS failure (code 0): client credentials: refused"},
      {SetupStep::socket, ErrorKind::system, "", EMFILE,
       "ERR_TRANSFER_UDP_SOCKET: Too many open files (os error 24)"},
      {SetupStep::bind, ErrorKind::system, "", EADDRINUSE,
       "ERR_TRANSFER_BIND 0.0.0.0:24817: " + std::system_category().message(EADDRINUSE)},
      {SetupStep::none, ErrorKind::invalid_argument, "empty ALPN list", 0,
       "ERR_TRANSFER_ENDPOINT_INIT: invalid argument: empty ALPN list"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const quic::Error error{c.kind, 0, c.reason,
                            std::error_code(c.os_error, std::system_category()), c.step};
    auto made = stream::create_transfer_endpoint(
        io.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::any(), 24817),
        [&](asio::any_io_executor, const asio::ip::udp::endpoint&, quic::Settings,
            quic::Certificate) -> quic::Result<quic::Endpoint> { return std::unexpected(error); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.text);
  }
}

}  // namespace
}  // namespace transfer
