#include "settings/flash_config.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"

namespace flash_config {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "marlune-flash-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(FlashSetting, RestoresOnlyAJsonBoolean) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool before;
    bool after;
  };
  const std::vector<Case> cases = {
      {"true", "true", false, true},
      {"true between white space", " true\n", false, true},
      {"false turns it off", "false", true, false},
      {"number", "1", false, false},
      {"quoted", "\"true\"", false, false},
      {"two values", "true false", false, false},
      {"invalid bytes", "tru\xff", true, true},
      {"empty", "", true, true},
      {"missing", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_all(dir.path() / "disallow_flash.json", *c.content);
    FlashSetting s;
    if (c.before) {
      ASSERT_TRUE(s.set(true).has_value());  // no path yet: nothing written
    }
    s.init(dir.path());
    EXPECT_EQ(s.get(), c.after) << c.name;
  }
}

TEST(FlashSetting, WritesTheSwitchAndTheNextStartRestoresIt) {
  TempDir dir;
  fs::path file = dir.path() / "disallow_flash.json";
  {
    FlashSetting s;
    ASSERT_TRUE(s.set(true).has_value());
    EXPECT_FALSE(fs::exists(file)) << "no file before init";
    s.init(dir.path());
    EXPECT_TRUE(s.get());
    ASSERT_TRUE(s.set(true).has_value());
    EXPECT_EQ(read_all(file), "true");
  }
  FlashSetting next;
  next.init(dir.path());
  EXPECT_TRUE(next.get());
  ASSERT_TRUE(next.set(false).has_value());
  EXPECT_EQ(read_all(file), "false");
}

// Two quick toggles from two threads: whichever change comes last, the file and the switch
// end up holding the same value.
TEST(FlashSetting, ConcurrentChangesLeaveTheFileAndTheSwitchAlike) {
  TempDir dir;
  FlashSetting s;
  s.init(dir.path());
  for (int round = 0; round < 20; ++round) {
    std::thread on([&] {
      for (int i = 0; i < 5; ++i) (void)s.set(true);
    });
    std::thread off([&] {
      for (int i = 0; i < 5; ++i) (void)s.set(false);
    });
    on.join();
    off.join();
    ASSERT_EQ(read_all(dir.path() / "disallow_flash.json"), s.get() ? "true" : "false")
        << "round " << round;
  }
}

TEST(FlashSetting, FirstInitFixesThePath) {
  TempDir a, b;
  FlashSetting s;
  s.init(a.path());
  s.init(b.path());
  ASSERT_TRUE(s.set(true).has_value());
  EXPECT_EQ(read_all(a.path() / "disallow_flash.json"), "true");
  EXPECT_FALSE(fs::exists(b.path() / "disallow_flash.json"));
}

std::size_t count_in_log(std::string_view needle) {
  std::string text = read_all(diagnostics::app_log_path());
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(FlashSetting, WriteFailureIsReturnedAndLoggedWhileTheSwitchChanges) {
  TempDir dir;
  fs::path gone = dir.path() / "removed";
  fs::create_directory(gone);
  FlashSetting s;
  s.init(gone);
  fs::remove(gone);  // the data folder vanished: the write cannot succeed

  std::size_t before =
      count_in_log("[flash_config] (thread=main) disallow_flash write failed error=");
  auto r = s.set(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(s.get());
  EXPECT_EQ(count_in_log("[flash_config] (thread=main) disallow_flash write failed error="),
            before + 1);
}

TEST(FlashSetting, ProcessWideShortcuts) {
  EXPECT_FALSE(disallow_flash());
  ASSERT_TRUE(set_disallow_flash(true).has_value());
  EXPECT_TRUE(disallow_flash());
  ASSERT_TRUE(set_disallow_flash(false).has_value());
}

}  // namespace
}  // namespace flash_config
