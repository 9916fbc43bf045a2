// libFuzzer target for the downloading side's response reader: the fuzzer's bytes are the
// peer's answer to a request for a 10-byte file. Whatever arrives, the download ends with an
// error or with exactly the offered file in place, and never leaves its partial file behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"
#include "transfer/memory_pipe.hpp"
#include "transfer/names.hpp"
#include "transfer/stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transfer;

const std::string ID = "0123abcdef0123456789abcdef012345";
const std::string CONTENT = "0123456789";

struct World {
  runtime::Runtime rt{2, 1};
  fs::path dir;
  std::string hash;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "marlune-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    std::ofstream(dir / "reference") << CONTENT;
    auto h = hash::compute_fast_hash((dir / "reference").string());
    if (!h) std::abort();
    hash = *h;
    fs::create_directories(dir / "out");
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
  pipe.to_client->push(std::string_view(reinterpret_cast<const char*>(data), size));
  pipe.to_client->finish();
  stream::ReceiveRequest req;
  req.open_stream = [&pipe]() -> asio::awaitable<std::expected<stream::ByteStream, std::string>> {
    co_return pipe.client();
  };
  req.file_id = ID;
  req.target = w.dir / "out" / "file.bin";
  req.replace_existing = true;
  req.expected = {CONTENT.size(), w.hash};
  req.runtime = &w.rt;
  auto [tx, rx] = stream::cancel_signal();
  auto result = runtime::testing::run(w.rt, stream::receive_file(std::move(req), std::move(rx)));
  if (fs::exists(stream::partial_file_path(w.dir / "out" / "file.bin", ID))) std::abort();
  if (result) {
    std::ifstream in(w.dir / "out" / "file.bin", std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    if (got.str() != CONTENT) std::abort();
    fs::remove(w.dir / "out" / "file.bin");
  }
  return 0;
}
