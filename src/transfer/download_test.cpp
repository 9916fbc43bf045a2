#include "transfer/download.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/cache.hpp"
#include "transfer/folders.hpp"
#include "transfer/test_support.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;

using transfer::testing::error_of;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-download-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FolderTest, TargetFolderFallsBackToTheDefaultUnlessUsable) {
  fs::create_directories(dir_ / "exists");
  std::ofstream(dir_ / "exists" / "plain.txt") << "x";
  const fs::path fallback = "/default-folder";
  auto default_dir = [&] { return fallback; };
  const std::string d = dir_.string();
  struct Case {
    std::optional<std::string> given;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\u3000", fallback},
      {"  " + d + "/exists \n", dir_ / "exists"},
      {"Downloads", fallback},
      {"./x", fallback},
      {d + "/exists/new", dir_ / "exists" / "new"},
      {d + "/missing/new", fallback},
      {d + "/exists/plain.txt", dir_ / "exists" / "plain.txt"},
      {"/", "/"},
      {d + std::string("/exists\0/x", 10), fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_target_dir(c.given, default_dir), c.expected) << c.given.value_or("<null>");
  }
}

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FolderTest, DefaultDownloadsFolder) {
  const fs::path tmp = fs::temp_directory_path();
  fs::create_directories(dir_ / "xdg-home" / ".config");
  fs::create_directories(dir_ / "xdg-home" / "Saved");
  std::ofstream(dir_ / "xdg-home" / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Saved\"\n";
  fs::create_directories(dir_ / "stale-home" / ".config");
  fs::create_directories(dir_ / "stale-home" / "Downloads");
  std::ofstream(dir_ / "stale-home" / ".config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n";
  fs::create_directories(dir_ / "file-home");
  std::ofstream(dir_ / "file-home" / "Downloads") << "not a folder";
  fs::create_directories(dir_ / "bare-home");
  struct Case {
    const char* what;
    std::optional<std::string> home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"user-dirs names an existing folder", (dir_ / "xdg-home").string(), dir_ / "xdg-home/Saved"},
      {"user-dirs names a missing folder", (dir_ / "stale-home").string(),
       dir_ / "stale-home/Downloads"},
      {"Downloads is a file", (dir_ / "file-home").string(), dir_ / "file-home/Downloads"},
      {"no Downloads", (dir_ / "bare-home").string(), tmp},
      {"HOME unset", std::nullopt, tmp},
      {"HOME relative", std::string("relative/home"), tmp},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("HOME", c.home);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    auto got = get_default_downloads_dir();
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_TRUE(got.is_absolute()) << c.what;
  }
}

class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  std::expected<void, std::string> reveal(const std::string& path) override {
    revealed.push_back(path);
    if (fail) return std::unexpected(std::string("No such file or directory"));
    return {};
  }
  std::vector<std::string> opened, revealed;
  bool fail = false;
};

TEST_F(FolderTest, ShowInFolderRevealsAnExistingPathOnly) {
  auto opener = std::make_shared<RecordingOpener>();
  platform::set_opener(opener);
  std::ofstream(dir_ / "f.txt") << "x";
  EXPECT_TRUE(show_in_folder((dir_ / "f.txt").string()));
  EXPECT_TRUE(show_in_folder(dir_.string()));
  EXPECT_EQ(show_in_folder((dir_ / "moved.txt").string()).error(), "FILE_NOT_FOUND");
  EXPECT_EQ(opener->revealed, (std::vector<std::string>{(dir_ / "f.txt").string(), dir_.string()}));
  opener->fail = true;
  EXPECT_EQ(show_in_folder(dir_.string()).error(),
            "ERR_TRANSFER_OPEN_FINDER: No such file or directory");
  platform::set_opener(nullptr);
}

class SaveFlow : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    cache_ = std::make_shared<TransferCacheService>(*TransferCacheService::create(dir_ / "data"));
    fs::create_directories(dir_ / "out");
    deps_.cache = cache_;
    deps_.runtime = &rt_;
    deps_.default_dir = [this] { return dir_ / "default"; };
    deps_.peer_ip =
        [this](const std::string& key) -> std::expected<asio::ip::address, std::string> {
      looked_up.push_back(key);
      return std::unexpected(std::string("ERR_TRANSPORT_NO_ACTIVE_SESSION"));
    };
    deps_.save_dialog = [this](const std::string& name) -> std::optional<fs::path> {
      proposed.push_back(name);
      return chosen;
    };
  }
  TransferFileInfo share(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name) << bytes;
    return *cache_->upload_file((dir_ / name).string(), "mq-me", "Desk");
  }
  runtime::Runtime rt_{2, 1};
  std::shared_ptr<TransferCacheService> cache_;
  SaveDeps deps_;
  std::vector<std::string> looked_up, proposed;
  std::optional<fs::path> chosen;
};

TEST_F(SaveFlow, LocalFilesAreCopiedWithoutTheNetwork) {
  const auto own = share("notes.txt", "abc");
  const std::string out = (dir_ / "out").string();
  auto first = save_transfer_file({own.file_id, out, false}, deps_);
  auto second = save_transfer_file({own.file_id, out, false}, deps_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (dir_ / "out" / "notes.txt").string());
  EXPECT_EQ(*second, (dir_ / "out" / "notes (1).txt").string());

  // Asked where to save: the dialog proposes the name; a cancel saves nothing.
  EXPECT_EQ(error_of(save_transfer_file({own.file_id, std::nullopt, true}, deps_)),
            "ERR_USER_CANCELLED");
  chosen = dir_ / "out" / "picked.txt";
  EXPECT_EQ(save_transfer_file({own.file_id, std::nullopt, true}, deps_).value_or(""),
            chosen->string());
  EXPECT_EQ(proposed, (std::vector<std::string>{"notes.txt", "notes.txt"}));
  EXPECT_TRUE(looked_up.empty());
}

TEST_F(SaveFlow, PeerFilesNeedAnOfferAnAddressAndAConfirmedPlace) {
  const std::string id = "abcdef0123456789abcdef0123456789";
  const std::string out = (dir_ / "out").string();
  EXPECT_EQ(error_of(save_transfer_file({id, out, false}, deps_)), "ERR_FILE_NOT_SHARED: " + id);
  EXPECT_EQ(error_of(save_transfer_file({"../../etc", out, false}, deps_)),
            "ERR_FILE_NOT_SHARED: ../../etc");
  TransferFileInfo offered;
  offered.file_id = id;
  offered.file_name = "their\u202Exet.bin";
  offered.uploader_device_id = "mq-peer";
  cache_->add_peer_file(offered, offered.uploader_device_id);
  // A cancelled dialog comes before the address lookup.
  EXPECT_EQ(error_of(save_transfer_file({id, out, true}, deps_)), "ERR_USER_CANCELLED");
  EXPECT_EQ(proposed, (std::vector<std::string>{"their_xet.bin"}));
  EXPECT_TRUE(looked_up.empty());
  EXPECT_EQ(error_of(save_transfer_file({id, out, false}, deps_)),
            "ERR_TRANSPORT_NO_ACTIVE_SESSION");
  EXPECT_EQ(looked_up, (std::vector<std::string>{"mq-peer"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

}  // namespace
}  // namespace transfer
