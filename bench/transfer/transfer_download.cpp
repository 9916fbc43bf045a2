// One file downloaded through TransferEndpointService::download_file between two services over
// loopback (127.0.0.2 serves its cache, 127.0.0.3 downloads), into a folder on disk.
//
//   transfer_download --source=FILE --target=DIR [--work=DIR]
//
// The source is put into a fresh cache under the work folder first (not timed). Prints the
// seconds of the download, its MB/s, the progress events received and the saved path.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/runtime/runtime.hpp"
#include "transfer/cache.hpp"
#include "transfer/transfer.hpp"
#include "util/event_sink.hpp"

namespace fs = std::filesystem;

namespace {

class CountingSink final : public util::EventSink {
 public:
  void emit(std::string_view name, const util::OrderedJson&) override {
    if (name == "transfer-progress") ++progress;
  }
  std::atomic<std::size_t> progress{0};
};

std::string flag(int argc, char** argv, std::string_view name, std::string fallback = {}) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  return fallback;
}

// A UDP port free on both loopback addresses.
std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::io_context io;
    asio::ip::udp::socket a(io, {asio::ip::make_address("127.0.0.2"), 0});
    auto port = a.local_endpoint().port();
    asio::error_code ec;
    asio::ip::udp::socket b(io);
    b.open(asio::ip::udp::v4());
    b.bind({asio::ip::make_address("127.0.0.3"), port}, ec);
    if (!ec) return port;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string source = flag(argc, argv, "source");
  const fs::path target_dir = flag(argc, argv, "target");
  if (source.empty() || target_dir.empty()) {
    std::fprintf(stderr, "usage: transfer_download --source=FILE --target=DIR [--work=DIR]\n");
    return 2;
  }
  std::string work =
      flag(argc, argv, "work", (fs::temp_directory_path() / "marlune-bench-XXXXXX").string());
  if (!::mkdtemp(work.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  auto cache = transfer::TransferCacheService::create(fs::path(work) / "cache");
  if (!cache) {
    std::fprintf(stderr, "cache: %s\n", cache.error().c_str());
    return 1;
  }
  auto shared_cache = std::make_shared<transfer::TransferCacheService>(*cache);
  auto info = shared_cache->upload_file(source, "mq-bench", "Bench");
  if (!info) {
    std::fprintf(stderr, "share: %s\n", info.error().c_str());
    return 1;
  }

  runtime::Runtime rt(2, 2);
  const auto port = free_port();
  transfer::stream::ServeContext serve;
  serve.peer_trusted = [](const asio::ip::address&) { return true; };
  serve.cache = [shared_cache] { return shared_cache; };
  auto server = transfer::TransferEndpointService::create(rt, serve, port,
                                                          asio::ip::make_address("127.0.0.2"));
  auto client =
      transfer::TransferEndpointService::create(rt, {}, port, asio::ip::make_address("127.0.0.3"));
  server.start();
  client.start();
  for (int i = 0; i < 500 && !(server.ready() && client.ready()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server.ready() || !client.ready()) {
    std::fprintf(stderr, "endpoints did not bind\n");
    return 1;
  }

  CountingSink events;
  const auto start = std::chrono::steady_clock::now();
  auto done =
      rt.spawn_joinable(client.download_file(&events, info->file_id, target_dir / info->file_name,
                                             asio::ip::make_address("127.0.0.2"),
                                             {{info->file_size, info->fast_hash}, true}))
          .wait();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (!done) {
    std::fprintf(stderr, "download: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("%s", fmt::format("download_seconds={:.3f}\ndownload_mb_per_s={:.1f}\n"
                                "progress_events={}\nsaved={}\n",
                                took.count(), double(info->file_size) / 1e6 / took.count(),
                                events.progress.load(), *done)
                        .c_str());
  return 0;
}
