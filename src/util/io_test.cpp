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
