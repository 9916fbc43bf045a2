#pragma once
// What the transfer tests share: result and log helpers, and a fixture with a private folder
// holding files to share ("src"), a download folder ("out") and a cache ("data").

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "transfer/cache.hpp"

namespace transfer::testing {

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
