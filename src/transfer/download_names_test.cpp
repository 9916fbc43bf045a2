// Hostile file names in a peer's offer, saved through the whole download path: the save flow,
// the downloading endpoint and a serving endpoint over loopback QUIC.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"
#include "transfer/cache.hpp"
#include "transfer/download.hpp"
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
using transfer::testing::serving_endpoint;

class HostileNames : public transfer::testing::CacheFolderTest {
 protected:
  void SetUp() override {
    CacheFolderTest::SetUp();
    if (HasFatalFailure()) return;
    auto client_cache = TransferCacheService::create(dir_ / "client-data");
    ASSERT_TRUE(client_cache) << client_cache.error();
    client_cache_ = std::make_shared<TransferCacheService>(*client_cache);
    const auto port = free_port();
    server_.emplace(serving_endpoint(rt_, port, cache_));
    client_.emplace(downloading_endpoint(rt_, port));
    server_->start();
    client_->start();
    ASSERT_TRUE(eventually([&] { return server_->ready() && client_->ready(); }));

    deps_.cache = client_cache_;
    deps_.endpoint = *client_;
    deps_.runtime = &rt_;
    deps_.peer_ip = [](const std::string&) -> std::expected<asio::ip::address, std::string> {
      return asio::ip::make_address("127.0.0.2");
    };
    deps_.save_dialog = [](const std::string&) -> std::optional<fs::path> { return {}; };
    deps_.default_dir = [this] { return dir_ / "default"; };
  }

  // The save on a thread of its own, so that one that never answers fails the case. A thread
  // stuck for good cannot be joined, so the test binary ends there with the failure printed.
  std::expected<std::string, std::string> save_within_bound(const SaveRequest& request) {
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto answer = done->get_future();
    std::thread([done, request, deps = deps_] {
      done->set_value(save_transfer_file(request, deps));
    }).detach();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "save_transfer_file did not answer within 10 s";
      std::fflush(stdout);
      std::_Exit(1);
    }
    return answer.get();
  }

  runtime::Runtime rt_{2, 2};
  std::shared_ptr<TransferCacheService> client_cache_;
  std::optional<TransferEndpointService> server_, client_;
  SaveDeps deps_;
};

TEST_F(HostileNames, AreSavedUnderTheCleanedNameOrRefusedWithinABound) {
  const std::string bytes = "the offered file's true content";
  std::ofstream(dir_ / "src" / "payload.bin", std::ios::binary) << bytes;
  auto shared = cache_->upload_file((dir_ / "src" / "payload.bin").string(), "mq-server", "Server");
  ASSERT_TRUE(shared) << shared.error();

  struct Case {
    std::string what;
    std::string offered;
    std::string saved;  // empty: refused
    std::string error;
  };
  const std::string long_name = std::string(296, 'n') + ".txt";
  const std::vector<Case> cases = {
      {"NUL", std::string("x\0evil.txt", 10), "x_evil.txt", ""},
      {"newline", "two\nlines.txt", "two_lines.txt", ""},
      {"DEL", "del\x7F.txt", "del_.txt", ""},
      {"right-to-left override", "invoice\u202Efdp.exe", "invoice_fdp.exe", ""},
      {"isolate", "a\u2066b\u2069.txt", "a_b_.txt", ""},
      {"backslash", "..\\..\\evil.txt", ".._.._evil.txt", ""},
      {"path", "../../outside.txt", "outside.txt", ""},
      {"300 characters", long_name, "",
       "ERR_TRANSFER_CREATE_FILE: " + std::system_category().message(ENAMETOOLONG)},
      // The pool still serves a plain download after all of the above.
      {"plain", "plain.txt", "plain.txt", ""},
  };
  const auto around = listing(dir_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    TransferFileInfo offer = *shared;
    offer.file_name = c.offered;
    offer.uploader_device_id = "mq-server";
    client_cache_->add_peer_file(offer, offer.uploader_device_id);
    // A folder of its own per case, created by the download.
    const fs::path folder = dir_ / "out" / std::to_string(i);
    auto saved = save_within_bound({offer.file_id, folder.string(), false});
    if (c.saved.empty()) {
      EXPECT_EQ(error_of(saved), c.error);
      EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (folder / c.saved).string());
    EXPECT_EQ(listing(folder), std::set<std::string>{c.saved});
    std::ifstream in(folder / c.saved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  }
  // Nothing landed beside the download folders.
  EXPECT_EQ(listing(dir_), around);
}

TEST_F(HostileNames, ATargetPathWithANulIsRefusedBeforeAnythingIsWritten) {
  std::ofstream(dir_ / "src" / "f.bin", std::ios::binary) << "bytes";
  auto shared = cache_->upload_file((dir_ / "src" / "f.bin").string(), "mq-server", "Server");
  ASSERT_TRUE(shared) << shared.error();
  const fs::path target = (dir_ / "out").string() + std::string("/x\0evil.txt", 11);
  auto r = runtime::testing::run(
      rt_,
      client_->download_file(nullptr, shared->file_id, target, asio::ip::make_address("127.0.0.2"),
                             {{shared->file_size, shared->fast_hash}, false}));
  EXPECT_EQ(error_of(r), "ERR_TRANSFER_CREATE_FILE: " + std::system_category().message(EINVAL));
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

}  // namespace
}  // namespace transfer
