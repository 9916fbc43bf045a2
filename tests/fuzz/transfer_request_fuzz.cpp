// libFuzzer target for the transfer endpoint's request-line reader: the fuzzer's bytes are a
// peer's request stream, served from a cache holding one small file. Whatever arrives, the
// server reads at most one line of 256 bytes (and nothing past its line feed), and answers
// with nothing, an error response, or the file's header and bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"
#include "transfer/cache.hpp"
#include "transfer/memory_pipe.hpp"
#include "transfer/stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transfer;

struct World {
  runtime::Runtime rt{2, 1};
  std::shared_ptr<TransferCacheService> cache;
  std::string shared_id;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "marlune-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    const fs::path dir = tmpl;
    std::ofstream(dir / "shared.txt") << "0123456789";
    auto c = TransferCacheService::create(dir / "data");
    if (!c) std::abort();
    cache = std::make_shared<TransferCacheService>(*c);
    auto info = cache->upload_file((dir / "shared.txt").string(), "mq-fuzz", "Fuzz");
    if (!info) std::abort();
    shared_id = info->file_id;
  }
};

World& world() {
  static World* w = new World();  // lives until exit; its threads are never joined
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  stream::testing::Pipe pipe;
  pipe.to_server->push(std::string_view(reinterpret_cast<const char*>(data), size));
  pipe.to_server->finish();
  stream::ServeContext ctx{[](const asio::ip::address&) { return true; }, [&w] { return w.cache; },
                           &w.rt};
  auto server = pipe.server();
  runtime::testing::run(w.rt,
                        stream::serve_file_request(std::move(server.send), std::move(server.recv),
                                                   asio::ip::make_address("127.0.0.3"), ctx));
  std::size_t line_end = 0;
  while (line_end < size && data[line_end] != '\n') ++line_end;
  const std::size_t most =
      std::min<std::size_t>(line_end < size ? line_end + 1 : size, stream::MAX_REQUEST_LINE);
  if (pipe.to_server->consumed > most) std::abort();
  const std::string answer = pipe.to_client->contents();
  if (!answer.empty()) {
    auto be32 = [&](std::size_t at) {
      std::size_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(answer[at + i]);
      return v;
    };
    const bool error = answer[0] == '\0' && answer.size() >= 5 && be32(1) == answer.size() - 5;
    const bool file = answer[0] == '\x01' && answer.size() == 9 + 10;
    if (!error && !file) std::abort();
    if (file && answer.substr(9) != "0123456789") std::abort();
  }
  return 0;
}
