#pragma once
// What the transfer tests share: result and log helpers, the two loopback endpoints, and a
// fixture with a private folder holding files to share ("src"), a download folder ("out") and a
// cache ("data").

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "diagnostics/diagnostics.hpp"
#include "transfer/cache.hpp"
#include "transfer/transfer.hpp"

namespace transfer::testing {

/// A UDP port free on both loopback addresses the two endpoints of a test use (127.0.0.2 and
/// 127.0.0.3).
inline std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::io_context io;
    asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    auto port = a.local_endpoint().port();
    asio::error_code ec;
    asio::ip::udp::socket b(io);
    b.open(asio::ip::udp::v4());
    b.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.3"), port), ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free port");
}

/// The serving side of two loopback endpoints: 127.0.0.2 at `port`, serving `cache` to
/// 127.0.0.3 alone. Not started.
inline TransferEndpointService serving_endpoint(runtime::Runtime& rt, std::uint16_t port,
                                                std::shared_ptr<TransferCacheService> cache) {
  stream::ServeContext serve;
  serve.peer_trusted = [](const asio::ip::address& ip) { return ip.to_string() == "127.0.0.3"; };
  serve.cache = [cache = std::move(cache)] { return cache; };
  return TransferEndpointService::create(rt, std::move(serve), port,
                                         asio::ip::make_address("127.0.0.2"));
}

/// The downloading side: 127.0.0.3 at `port`, serving nobody. Not started.
inline TransferEndpointService downloading_endpoint(runtime::Runtime& rt, std::uint16_t port) {
  return TransferEndpointService::create(rt, {}, port, asio::ip::make_address("127.0.0.3"));
}

// The error text, or "" on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

inline std::string read_log() {
  std::ifstream in(diagnostics::app_log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

class CacheFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-transfer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "src");
    std::filesystem::create_directories(dir_ / "out");
    auto c = TransferCacheService::create(dir_ / "data");
    ASSERT_TRUE(c) << c.error();
    cache_ = std::make_shared<TransferCacheService>(*c);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::shared_ptr<TransferCacheService> cache_;
};

}  // namespace transfer::testing
