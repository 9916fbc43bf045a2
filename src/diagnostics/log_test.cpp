#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/test_support.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace diagnostics {
namespace testing {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void write_all(const fs::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace testing

namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

struct DirCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string expected;
};

TEST(LogDir, FollowsTheEnvironmentRule) {
  const std::vector<DirCase> cases = {
      {"ambrion wins", {{"AMBRION_DIR", "/a"}, {"KESTU_LOG_DIR", "/k"}, {"HOME", "/h"}}, "/a"},
      {"empty ambrion skips kestu",
       {{"AMBRION_DIR", ""}, {"KESTU_LOG_DIR", "/k"}, {"HOME", "/h"}},
       "/h/.local/state/Marlune"},
      {"kestu when ambrion unset", {{"KESTU_LOG_DIR", "/k"}, {"HOME", "/h"}}, "/k"},
      {"invalid ambrion counts as unset",
       {{"AMBRION_DIR", "/\xff"}, {"KESTU_LOG_DIR", "/k"}},
       "/k"},
      {"both unset", {{"HOME", "/h"}}, "/h/.local/state/Marlune"},
      {"empty kestu", {{"KESTU_LOG_DIR", ""}, {"HOME", "/h"}}, "/h/.local/state/Marlune"},
      {"xdg state home", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/Marlune"},
      {"relative xdg ignored",
       {{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/state/Marlune"},
      {"nothing set", {}, "logs"},
  };
  for (const auto& c : cases) {
    EnvGuard guard({"AMBRION_DIR", "KESTU_LOG_DIR", "XDG_STATE_HOME", "HOME"});
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(log_dir(), fs::path(c.expected)) << c.name;
  }
}

TEST(SingleLine, TurnsEachLineBreakIntoOneSpace) {
  EXPECT_EQ(single_line("a\r\nb"), "a  b");
  EXPECT_EQ(single_line("\na\rb\n"), " a b ");
  EXPECT_EQ(single_line("tab\tstays"), "tab\tstays");
}

TEST(Sanitize, MasksEveryCredential) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abc.def rest", "Authorization: Bearer [auth] rest"},
      {"h=\"Bearer xyz\"", "h=\"Bearer [auth]\""},
      {"Bearer a'b", "Bearer [auth]'b"},
      {"url?token=abc&x=1", "url?token=[token]&x=1"},
      {"access_token=abc def", "access_token=[token] def"},
      {"secret=s3cr3t\"", "secret=[token]\""},
      {"apiKey=k1\tnext", "apiKey=[token]\tnext"},
      {"token=a&token=b", "token=[token]&token=[token]"},
      {"Bearer a Bearer b", "Bearer [auth] Bearer [auth]"},
      {"value\u3000after token=abc\u3000tail", "value\u3000after token=[token]\u3000tail"},
      {"ends with Bearer ", "ends with Bearer "},
      {"token= empty", "token= empty"},
      {"bearer abc TOKEN=x", "bearer abc TOKEN=x"},
      {"Bearer tok=en", "Bearer [auth]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_sensitive_data(in), out) << in;
}

TEST(Timestamp, FormatsLocalTimeWithMilliseconds) {
  using namespace std::chrono;
  // 2024-01-02 03:04:05.006 UTC
  auto t = system_clock::time_point(milliseconds(1704164645006));
  struct Case {
    long offset;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, "2024/01/02 03:04:05.006"},         {8 * 3600, "2024/01/02 11:04:05.006"},
      {-5 * 3600, "2024/01/01 22:04:05.006"}, {25 * 3600 + 59 * 60 + 59, "2024/01/03 05:04:04.006"},
      {26 * 3600, "2024/01/02 03:04:05.006"}, {-26 * 3600, "2024/01/02 03:04:05.006"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_ambrion_timestamp(t, c.offset), c.expected);
  EXPECT_EQ(format_ambrion_timestamp(system_clock::time_point(milliseconds(-1)), 0),
            "1969/12/31 23:59:59.999");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

const std::string TS = R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])";

TEST(AppLog, WritesTheStartLineAndOneLinePerRecord) {
  const fs::path& dir = testing::process_log_dir();
  EXPECT_EQ(app_log_path(), dir / "app" / "app.log");
  EXPECT_TRUE(fs::exists(dir / "renderer" / "renderer.log"));

  log_info("transport", "event=x a=1\r\nb Authorization: Bearer abc \xff end");
  std::thread([] { log_info("t", "from unnamed"); }).join();
  util::spawn_named_thread("pairing-listener-thread", [] { log_info("t", "from named"); }).join();

  auto lines = lines_of(testing::read_all(dir / "app" / "app.log"));
  ASSERT_GE(lines.size(), 4u);
  std::regex start(TS + fmt::format(R"( \[INFO\] \[app\] \(thread=main\) event=started )"
                                    R"(version=2\.10\.1 platform=macos arch=x86_64 pid={} )"
                                    R"(log_path=.*/app/app\.log)",
                                    ::getpid()));
  EXPECT_TRUE(std::regex_match(lines[0], start)) << lines[0];
  auto n = lines.size();
  std::regex record(TS + R"( \[INFO\] \[transport\] \(thread=main\) event=x a=1  b )"
                         R"(Authorization: Bearer \[auth\] \xEF\xBF\xBD end)");
  EXPECT_TRUE(std::regex_match(lines[n - 3], record)) << lines[n - 3];
  EXPECT_TRUE(lines[n - 2].ends_with("] [INFO] [t] (thread=unnamed) from unnamed"));
  EXPECT_TRUE(lines[n - 1].ends_with("] [INFO] [t] (thread=pairing-listener-thread) from named"));
  // A second init opens nothing new and writes no second start line.
  ASSERT_TRUE(init().has_value());
  auto again = lines_of(testing::read_all(dir / "app" / "app.log"));
  EXPECT_EQ(again.size(), n);
}

TEST(AppLog, RecordsFromManyThreadsNeverInterleave) {
  const fs::path& dir = testing::process_log_dir();
  constexpr int THREADS = 4, EACH = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) {
        log_info("stress",
                 fmt::format("event=stress thread={} i={} pad={}", t, i, std::string(200, 'x')));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::regex line(TS + R"( \[INFO\] \[stress\] \(thread=unnamed\) event=stress thread=\d i=\d+ )"
                       R"(pad=x{200})");
  int seen = 0;
  for (const auto& l : lines_of(testing::read_all(dir / "app" / "app.log"))) {
    if (l.find("[stress]") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++seen;
  }
  EXPECT_EQ(seen, THREADS * EACH);
}

TEST(AppLog, PerfLinesGoToStandardOutputAndTheLog) {
  const fs::path& dir = testing::process_log_dir();
  ::testing::internal::CaptureStdout();
  log_perf("[PERF] window built at 12ms");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[PERF] window built at 12ms\n");
  auto lines = lines_of(testing::read_all(dir / "app" / "app.log"));
  EXPECT_TRUE(lines.back().ends_with("] [INFO] [perf] (thread=main) [PERF] window built at 12ms"));
}

TEST(AppLog, AHugeMessageIsCutToOneBoundedLineAndTheNextLineIsWhole) {
  const fs::path& dir = testing::process_log_dir();
  // Two million bytes a peer chose, a credential past the cut and a character across it.
  const std::string huge =
      fmt::format("event=big id={} secret=hunter2", std::string(2'000'000, 'a'));
  const std::string near =
      fmt::format("event=near id={}\xC3\xA9{}", std::string(MAX_LOG_LINE_BYTES - 135, 'b'),
                  std::string(200, 'b'));
  log_info("transfer", huge);
  log_info("transfer", near);
  log_info("transfer", "event=after");
  auto lines = lines_of(testing::read_all(dir / "app" / "app.log"));
  ASSERT_GE(lines.size(), 3u);
  const auto n = lines.size();
  for (const auto& l : {lines[n - 3], lines[n - 2]}) {
    EXPECT_LE(l.size(), MAX_LOG_LINE_BYTES);
    EXPECT_TRUE(util::is_valid_utf8(l));
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(.* \[\.\.\. \d+ bytes left out\])")))
        << l.substr(0, 80);
    EXPECT_EQ(l.find("hunter2"), std::string::npos);
  }
  EXPECT_TRUE(lines[n - 3].find("] [INFO] [transfer] (thread=main) event=big id=aaa") !=
              std::string::npos);
  // Every byte is accounted for: what is kept plus what the note says was left out.
  auto kept = lines[n - 3].substr(lines[n - 3].find("event=big"));
  kept = kept.substr(0, kept.rfind(" [... "));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(lines[n - 3], m, std::regex(R"(\[\.\.\. (\d+) bytes left out\]$)")));
  EXPECT_EQ(kept.size() + std::stoull(m[1].str()), huge.size());
  EXPECT_TRUE(lines[n - 1].ends_with("] [INFO] [transfer] (thread=main) event=after"));
}

TEST(ClipRemote, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…(+1 bytes)"},
      {"ab\xC3\xA9z", 3, "ab…(+3 bytes)"},  // é would be split
      {std::string(300, 'x'), MAX_REMOTE_TEXT_BYTES,
       fmt::format("{}…(+44 bytes)", std::string(256, 'x'))},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_remote(c.text, c.max), c.expected) << c.text;
  EXPECT_EQ(clip_remote(std::string(300, 'x')), clip_remote(std::string(300, 'x'), 256));
}

}  // namespace
}  // namespace diagnostics
