#include "util/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace util {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-io-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
    set_atomic_write_fault_for_tests(0);
  }
  fs::path dir_;
};

TEST(IoErrorText, Format) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST_F(TempDir, AtomicWriteReplacesAndAppliesMode) {
  fs::path p = dir_ / "identity.key";
  ASSERT_TRUE(atomic_write_file(p, "old", 0644));
  ASSERT_TRUE(atomic_write_file(p, "new bytes", 0600));
  EXPECT_EQ(*read_file(p), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Without a mode the file is created as any other the program owns: 0666 narrowed by the
// umask, even when an old file was more open.
TEST_F(TempDir, AtomicWriteWithoutAModeHonoursTheUmask) {
  fs::path p = dir_ / "window_state.json";
  ASSERT_TRUE(atomic_write_file(p, "old", 0644));
  const mode_t old_mask = ::umask(077);
  auto written = atomic_write_file(p, "new");
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, FailedWriteLeavesOldFileIntact) {
  fs::path p = dir_ / "store.json";
  ASSERT_TRUE(atomic_write_file(p, "precious", 0644));

  // A fault between the temporary write and the rename (full disk, crash).
  set_atomic_write_fault_for_tests(ENOSPC);
  auto r = atomic_write_file(p, "replacement", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), io_error_text(ENOSPC));
  EXPECT_EQ(*read_file(p), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  set_atomic_write_fault_for_tests(0);

  // A folder that cannot be written (root ignores permission bits, so skip the check there).
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(atomic_write_file(p, "replacement", 0644));
    EXPECT_EQ(*read_file(p), "precious");
  }
}

// What a crash between writing and renaming leaves behind goes at the next start; nothing
// else does, not even a temporary name the write of this run may still be using.
TEST_F(TempDir, StaleWriteTemporariesAndNothingElseAreRemoved) {
  using namespace std::chrono_literals;
  const auto start = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    enum Kind { file, folder, link } kind;
    bool older;
    bool removed;
  };
  const Case cases[] = {
      {".identity.json.0123456789ab.tmp", Case::file, true, true},
      {".trusted_devices.json.a1b2c3d4e5f6.tmp", Case::file, true, true},
      {".identity.json.ffffffffffff.tmp", Case::file, false, false},  // written since the start
      {"identity.json", Case::file, true, false},
      {".identity.json.0123456789AB.tmp", Case::file, true, false},
      {".identity.json.0123456789a.tmp", Case::file, true, false},
      {".identity.json.0123456789abc.tmp", Case::file, true, false},
      {"..0123456789ab.tmp", Case::file, true, false},
      {"x.identity.json.0123456789ab.tmp", Case::file, true, false},
      {".identity.json.0123456789ab.tmp~", Case::file, true, false},
      {".cache.0123456789ab.tmp", Case::folder, true, false},
      {".link.0123456789ab.tmp", Case::link, true, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / c.name;
    switch (c.kind) {
      case Case::file:
        ASSERT_TRUE(atomic_write_file(p, "x", 0600));
        break;
      case Case::folder:
        fs::create_directory(p);
        break;
      case Case::link:
        fs::create_symlink(dir_ / "identity.json", p);
        break;
    }
    if (c.kind != Case::link) fs::last_write_time(p, c.older ? start - 1h : start + 1h);
  }
  EXPECT_EQ(remove_stale_write_temporaries(dir_, start), 2u);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(*read_file(dir_ / "identity.json"), "x");
  EXPECT_EQ(remove_stale_write_temporaries(dir_ / "absent", start), 0u);
}

TEST_F(TempDir, MissingFolderIsAnError) {
  auto r = atomic_write_file(dir_ / "no" / "such.json", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), io_error_text(ENOENT));
  EXPECT_FALSE(read_file(dir_ / "absent"));
}

TEST_F(TempDir, ReadsWholeFilesOfEverySize) {
  // Around the first allocation (4096 bytes, or the file's size plus one) and past the old
  // 64 KiB buffer; both readers give the same bytes.
  for (std::size_t size : {0u, 1u, 40u, 4095u, 4096u, 4097u, 65536u, 200000u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    ASSERT_TRUE(atomic_write_file(dir_ / "f", bytes, 0600));
    EXPECT_EQ(read_file(dir_ / "f"), bytes);
    EXPECT_EQ(read_secret_file(dir_ / "f"), bytes);
  }
  // A file whose reported size is 0 but which has contents, as under /proc.
  auto status = read_secret_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Umask:"), std::string::npos);
  EXPECT_EQ(read_secret_file(dir_ / "missing").error(), io_error_text(ENOENT));
  EXPECT_EQ(read_file(dir_).error(), io_error_text(EISDIR));
}

}  // namespace
}  // namespace util
