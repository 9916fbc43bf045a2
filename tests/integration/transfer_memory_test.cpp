// What download requests that nobody reads cost the serving side, as resident memory. A real
// transfer endpoint on 127.0.0.2 serves a trusted 127.0.0.3, where a scripted client opens
// connections, sends a request on every stream the endpoint allows and never reads an answer.
// Client and server live in this process: the client's share is what the endpoint may send
// before the client's flow control stops it (its connection window), which is the reader's own.

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/test_support.hpp"
#include "platform/quic/quic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"
#include "resident_memory.hpp"
#include "transfer/cache.hpp"
#include "transfer/quic_endpoint.hpp"
#include "transfer/test_support.hpp"
#include "transfer/transfer.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::free_port;

constexpr long MIB = 1024;                   // in KiB, the unit of /proc/self/status
constexpr std::size_t STREAMS = 16;          // what the endpoint lets one connection open at once
constexpr std::size_t FILE_SIZE = 8u << 20;  // more than one stream's window

// The resident size once it has stopped moving: no change of a MiB or more over a quarter of
// a second (the endpoint fills what it may send within milliseconds on loopback), or after 5 s.
long settled_kib() {
  long last = resident_kib();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    const long now = resident_kib();
    if (std::abs(now - last) < MIB) return now;
    last = now;
  }
  return last;
}

// The same once the allocator has given its free memory back to the system: what it keeps
// for reuse after a peak is not memory anyone holds, and would hide whether all was freed.
long trimmed_kib() {
  settled_kib();
  malloc_trim(0);
  return settled_kib();
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// One scripted connection: its streams, each with its request sent and its answer unread.
struct Unread {
  quic::Connection connection;
  std::vector<quic::BidiStream> streams;
};

class UnreadRequests : public transfer::testing::CacheFolderTest {
 protected:
  void SetUp() override {
    (void)diagnostics::testing::process_log_dir();
    CacheFolderTest::SetUp();
    if (HasFatalFailure()) return;
    port_ = free_port();
    server_.emplace(testing::serving_endpoint(rt_, port_, cache_));
    server_->start();
    ASSERT_TRUE(runtime::testing::eventually([&] { return server_->ready(); }));
    auto cert = quic::generate_self_signed("client");
    ASSERT_TRUE(cert);
    auto client = quic::Endpoint::bind(
        rt_.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.3"), 0),
        stream::transfer_settings(), *cert);
    ASSERT_TRUE(client);
    client_ = *client;
    fs::path p = dir_ / "src" / "big.bin";
    {
      std::ofstream out(p, std::ios::binary);
      std::string block(1 << 20, '\x5a');
      for (std::size_t left = FILE_SIZE; left > 0; left -= block.size()) out << block;
    }
    auto shared = cache_->upload_file(p.string(), "mq-server", "Server");
    ASSERT_TRUE(shared) << shared.error();
    file_id_ = shared->file_id;
  }
  void TearDown() override {
    client_ = {};
    server_.reset();
    rt_.shutdown();
    CacheFolderTest::TearDown();
  }

  // Opens `connections` connections one after the other and, on each the endpoint accepts,
  // sends a request on every stream; answers those accepted. Refused ones are counted.
  std::vector<Unread> open_unread(std::size_t connections, std::size_t& refused) {
    auto task = [](quic::Endpoint client, asio::ip::udp::endpoint server, std::string id,
                   std::size_t connections,
                   std::size_t* refused) -> asio::awaitable<std::vector<Unread>> {
      std::vector<Unread> out;
      const std::string request = "GET " + id + "\n";
      for (std::size_t i = 0; i < connections; ++i) {
        auto c = client.connect(server, TRANSFER_SERVER_NAME);
        if (!c) throw std::runtime_error(quic::describe(c.error()));
        if (auto done = co_await c->handshake(); !done) {
          if (done.error().kind != quic::ErrorKind::refused)
            throw std::runtime_error(quic::describe(done.error()));
          ++*refused;
          continue;
        }
        Unread u{*c, {}};
        for (std::size_t s = 0; s < STREAMS; ++s) {
          auto bidi = co_await c->open_bidi();
          if (!bidi) throw std::runtime_error(quic::describe(bidi.error()));
          auto w = co_await bidi->send.write_all(
              {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
          if (!w) throw std::runtime_error(quic::describe(w.error()));
          (void)co_await bidi->send.finish();
          u.streams.push_back(std::move(*bidi));
        }
        out.push_back(std::move(u));
      }
      co_return out;
    };
    refused = 0;
    return runtime::testing::run(
        rt_, task(client_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), port_),
                  file_id_, connections, &refused));
  }

  // Closes the client's connections and waits until the endpoint has ended every request on
  // them (one failure line each).
  void close_all(std::vector<Unread>& open, diagnostics::testing::LogTail& log) {
    const std::size_t requests = open.size() * STREAMS;
    open.clear();
    std::size_t ended = 0;
    EXPECT_TRUE(runtime::testing::eventually([&] {
      // Read whole each time: a line being written is read in part.
      ended = count_of(log.peek(), "处理传输流失败: ");
      return ended >= requests;
    })) << ended
        << " of " << requests << " requests ended";
  }

  runtime::Runtime rt_{2, 2};
  std::uint16_t port_ = 0;
  std::optional<TransferEndpointService> server_;
  quic::Endpoint client_;
  std::string file_id_;
};

TEST_F(UnreadRequests, HoldOnlyWhatTheReaderMayTakeAndAreReleasedWhenClosed) {
  // A first complete round, so that threads, pools and caches exist before the measure.
  diagnostics::testing::LogTail warm_log("transfer.stream");
  std::size_t refused = 0;
  auto warm = open_unread(1, refused);
  settled_kib();
  close_all(warm, warm_log);

  struct Case {
    const char* what;
    std::size_t connections;
    std::size_t accepted;
  };
  for (const Case c : {Case{"4 connections", 4, 4}, Case{"32 connections", 32, 4}}) {
    SCOPED_TRACE(c.what);
    diagnostics::testing::LogTail log("transfer.stream");
    const long before = trimmed_kib();
    auto open = open_unread(c.connections, refused);
    const long held = settled_kib();
    EXPECT_EQ(open.size(), c.accepted);
    EXPECT_EQ(refused, c.connections - c.accepted);
    // Each refused connection is logged; one whose first packet came again after the refusal
    // (a retransmission) is a new attempt, refused and logged again.
    const auto refusals =
        count_of(log.peek(), "event=incoming_transfer_conn_refused remote=127.0.0.3:");
    EXPECT_GE(refusals, c.connections - c.accepted);
    if (c.connections == c.accepted) {
      EXPECT_EQ(refusals, 0u);
    }
    close_all(open, log);
    const long kept = settled_kib();
    const long after = trimmed_kib();
    std::printf(
        "%s x %zu unread requests: resident %ld MiB before, %ld MiB held, %ld MiB after they "
        "closed (%ld MiB before the allocator gave back its free memory)\n",
        c.what, STREAMS, before / MIB, held / MIB, after / MIB, kept / MIB);
    EXPECT_LT(held - before, 64 * MIB);
    EXPECT_LT(after - before, 8 * MIB);
  }
}

}  // namespace
}  // namespace transfer
