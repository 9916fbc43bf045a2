#include "diagnostics/rotating_log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/log_file.hpp"
#include "diagnostics/test_support.hpp"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Grows a file to `size` bytes without writing them (a sparse file).
void truncate_to(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::unique_ptr<RotatingLogWriter> open_writer(const fs::path& dir, std::string_view name) {
  auto w = RotatingLogWriter::open(dir, name);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
  return w ? std::move(*w) : nullptr;
}

TEST(RotatingLogWriter, CreatesFoldersAndAppends) {
  TempDir tmp;
  fs::path dir = tmp.path() / "a" / "b";
  write_all(tmp.path() / "seed", "");
  {
    auto w = open_writer(dir, "app.log");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->path(), dir / "app.log");
    w->write_record("one\n");
  }
  auto w = open_writer(dir, "app.log");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 4u);
  w->write_record("two\n");
  EXPECT_EQ(read_all(dir / "app.log"), "one\ntwo\n");
  EXPECT_EQ(w->size(), 8u);
}

TEST(RotatingLogWriter, FullFileShiftsTheNumberedCopies) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  truncate_to(d / "app.log", MAX_LOG_BYTES);
  const char* names[] = {"one", "two", "three", "four"};
  for (int n = 1; n <= 4; ++n) write_all(d / fmt::format("app.{}.log", n), names[n - 1]);

  auto w = open_writer(d, "app.log");
  ASSERT_TRUE(w);
  w->write_record("fresh\n");

  EXPECT_EQ(read_all(d / "app.log"), "fresh\n");
  EXPECT_EQ(fs::file_size(d / "app.1.log"), MAX_LOG_BYTES);
  EXPECT_EQ(read_all(d / "app.2.log"), "one");
  EXPECT_EQ(read_all(d / "app.3.log"), "two");
  EXPECT_EQ(read_all(d / "app.4.log"), "three");
  EXPECT_FALSE(fs::exists(d / "app.5.log"));
  EXPECT_EQ(w->size(), 6u);
}

TEST(RotatingLogWriter, EveryTwentiethRecordNoticesExternalGrowth) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  auto w = open_writer(d, "app.log");
  ASSERT_TRUE(w);
  w->write_record("r1\n");
  truncate_to(d / "app.log", MAX_LOG_BYTES - 1);  // another writer grew the file
  w->write_record("r2\n");                        // now past the threshold on disk
  for (int i = 3; i <= 19; ++i) w->write_record("r\n");
  EXPECT_FALSE(fs::exists(d / "app.1.log")) << "checked before the 20th record";
  w->write_record("r20\n");
  EXPECT_TRUE(fs::exists(d / "app.1.log"));
  EXPECT_EQ(read_all(d / "app.log"), "r20\n");
}

TEST(RotatingLogWriter, SizeJustBelowTheThresholdDoesNotRotate) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  truncate_to(d / "app.log", MAX_LOG_BYTES - 1);
  auto w = open_writer(d, "app.log");
  ASSERT_TRUE(w);
  w->write_record("a\n");  // crosses the threshold with this record
  EXPECT_FALSE(fs::exists(d / "app.1.log"));
  w->write_record("b\n");
  EXPECT_TRUE(fs::exists(d / "app.1.log"));
  EXPECT_EQ(read_all(d / "app.log"), "b\n");
}

TEST(RotatingLogWriter, FailedReopenRotatesOnceThenRetries) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  truncate_to(d / "app.log", MAX_LOG_BYTES);
  auto w = open_writer(d, "app.log");
  ASSERT_TRUE(w);
  set_reopen_fault_for_tests(true);
  w->write_record("kept\n");  // rotates; the old handle now names app.1.log
  for (int i = 2; i <= 19; ++i) w->write_record("x\n");
  set_reopen_fault_for_tests(false);
  EXPECT_FALSE(fs::exists(d / "app.2.log")) << "rotated again while the reopen kept failing";
  EXPECT_FALSE(fs::exists(d / "app.log"));
  EXPECT_EQ(fs::file_size(d / "app.1.log"), MAX_LOG_BYTES + 5 + 18 * 2);
  w->write_record("back\n");  // 20th record retries the reopen
  EXPECT_EQ(read_all(d / "app.log"), "back\n");
  EXPECT_FALSE(fs::exists(d / "app.2.log"));
}

TEST(RotatingLogWriter, CleanupKeepsTheFiveNewestAndTheCurrentFile) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  // The current file is the oldest of seven; app.5 and app.6 are leftovers.
  write_all(d / "app.log", "current");
  set_mtime(d / "app.log", 1000);
  for (int n = 1; n <= 6; ++n) {
    write_all(d / fmt::format("app.{}.log", n), "old");
    set_mtime(d / fmt::format("app.{}.log", n), 2000 - n * 10);
  }
  write_all(d / "other.log", "");
  set_mtime(d / "other.log", 1);
  write_all(d / "app.txt", "");
  fs::create_directory(d / "app.9.log");

  ASSERT_TRUE(open_writer(d, "app.log"));

  for (const char* kept : {"app.log", "app.1.log", "app.2.log", "app.3.log", "app.4.log",
                           "other.log", "app.txt", "app.9.log"}) {
    EXPECT_TRUE(fs::exists(d / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(d / "app.5.log"));
  EXPECT_FALSE(fs::exists(d / "app.6.log"));
  EXPECT_EQ(read_all(d / "app.log"), "current");
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the process's file-creation mask at the end of the scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// The logs hold device codes and pairing codes: under the usual umask, what the log creates is
// the user's alone, rotated files and the renderer log included.
TEST(RotatingLogWriter, NewLogFoldersAndFilesArePrivate) {
  TempDir tmp;
  UmaskGuard mask(022);
  const fs::path root = tmp.path() / "state" / "Marlune";
  auto w = open_writer(root / "app", "app.log");
  ASSERT_TRUE(w);
  w->write_record("first\n");
  truncate_to(root / "app" / "app.log", MAX_LOG_BYTES);
  for (int i = 0; i < 20; ++i) w->write_record("r\n");  // the 20th check rotates
  ASSERT_TRUE(fs::exists(root / "app" / "app.1.log"));
  LogFile renderer("renderer", "renderer.log");
  ASSERT_TRUE(renderer.open_in(root).has_value());
  renderer.write("[page] loaded\n");

  for (const fs::path& folder : {tmp.path() / "state", root, root / "app", root / "renderer"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const fs::path& file :
       {root / "app" / "app.log", root / "app" / "app.1.log", root / "renderer" / "renderer.log"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

TEST(RotatingLogWriter, OpeningNarrowsWhatAnEarlierRunLeftOpen) {
  TempDir tmp;
  UmaskGuard mask(022);
  const fs::path shared = tmp.path() / "shared";
  const fs::path dir = shared / "app";
  fs::create_directories(dir);
  fs::permissions(shared, static_cast<fs::perms>(0755));
  fs::permissions(dir, static_cast<fs::perms>(0755));
  for (const char* name : {"app.log", "app.1.log", "app.7.log"}) write_all(dir / name, name);
  fs::permissions(dir / "app.1.log", static_cast<fs::perms>(0640));
  fs::create_directory(dir / "app.9.log");
  fs::permissions(dir / "app.9.log", static_cast<fs::perms>(0755));
  write_all(tmp.path() / "elsewhere", "not a log");
  fs::permissions(tmp.path() / "elsewhere", static_cast<fs::perms>(0644));
  fs::create_symlink(tmp.path() / "elsewhere", dir / "app.2.log");
  ASSERT_EQ(mode_of(dir / "app.log"), 0644u);

  ASSERT_TRUE(open_writer(dir, "app.log"));

  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"app.log", "app.1.log", "app.7.log"}) {
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    EXPECT_EQ(read_all(dir / name), name);
  }
  // Not this log's to change: the folder above it, a folder among the names, a link's target.
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(dir / "app.9.log"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "elsewhere"), 0644u);
}

TEST(RotatingLogWriter, CleanupOfAMissingFolderIsAnError) {
  TempDir tmp;
  EXPECT_FALSE(RotatingLogWriter::cleanup_excess_files(tmp.path() / "none", "app").has_value());
}

TEST(RotatingLogWriter, StemRule) {
  EXPECT_EQ(log_stem("/x/app.log"), "app");
  EXPECT_EQ(log_stem("/x/renderer.log"), "renderer");
  EXPECT_EQ(log_stem("/x/archive.tar.log"), "archive.tar");
  EXPECT_EQ(log_stem("/x/"), "log");
  EXPECT_EQ(log_stem("/x/\xff.log"), "log");
}

TEST(LogFile, UnwritableFolderLeavesLoggingSilent) {
  TempDir tmp;
  write_all(tmp.path() / "plain", "a file, not a folder");
  EXPECT_FALSE(RotatingLogWriter::open(tmp.path() / "plain" / "app", "app.log").has_value());

  LogFile file("app", "app.log");
  EXPECT_FALSE(file.open_in(tmp.path() / "plain").has_value());
  EXPECT_FALSE(file.is_open());
  file.write("dropped\n");
  EXPECT_EQ(file.path(), fs::path());
  EXPECT_EQ(read_all(tmp.path() / "plain"), "a file, not a folder");
}

TEST(RotatingLogWriter, ALineOverTheBoundIsCutAndTheRestOfTheRecordKept) {
  TempDir tmp;
  auto w = open_writer(tmp.path(), "renderer.log");
  ASSERT_TRUE(w);
  const std::string fits(MAX_LOG_LINE_BYTES, 'f');
  std::string over(MAX_LOG_LINE_BYTES + 1, 'o');
  w->write_record(fmt::format("{}\n", fits));
  w->write_record(fmt::format("{}\nshort\n{}\n", over, std::string(100'000, 'z')));
  std::string text = read_all(tmp.path() / "renderer.log");
  std::vector<std::string> lines;
  for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(text.substr(from, nl - from));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], fits);
  EXPECT_EQ(lines[1], cut_long_line(over, MAX_LOG_LINE_BYTES));
  EXPECT_TRUE(lines[1].ends_with(" [... 27 bytes left out]")) << lines[1].substr(8000);
  EXPECT_EQ(lines[2], "short");
  EXPECT_LE(lines[3].size(), MAX_LOG_LINE_BYTES);
  EXPECT_EQ(lines[3], cut_long_line(std::string(100'000, 'z'), MAX_LOG_LINE_BYTES));
  EXPECT_EQ(w->size(), text.size());
}

TEST(CutLongLine, NeverSplitsACharacterAndCountsWhatWasLeftOut) {
  struct Case {
    std::string line;
    std::size_t max;
    std::size_t total;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 3, 0, "abc"},
      {std::string(40, 'a'), 30, 0, "aaaaaa [... 34 bytes left out]"},
      {fmt::format("{}\xE2\x82\xAC{}", std::string(6, 'a'), std::string(30, 'b')), 32, 0,
       "aaaaaa [... 33 bytes left out]"},
      // Cut earlier from a longer line: the note counts from that length.
      {"abc", 30, 1000, "abc [... 997 bytes left out]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cut_long_line(c.line, c.max, c.total), c.expected) << c.line;
}

}  // namespace
}  // namespace diagnostics
