#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "validation/test_support.hpp"
#include "validation/validation.hpp"

extern char** environ;

namespace validation {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchFile;

std::string sha256sum_of(const fs::path& file) {
  std::string command = "sha256sum -- '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::string(line).substr(0, 64) : std::string();
}

TEST(ExecutableHash, DefaultIsThisProgramsFile) {
  const auto file = fs::read_symlink("/proc/self/exe");
  const std::string expected = sha256sum_of(file);
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(hash_executable(), expected);
}

TEST(ExecutableHash, ReadsInBlocksUpToTheEnd) {
  // Three whole 64 KiB blocks and a short one: a block must count only the bytes read.
  std::string content(3 * 65'536 + 1234, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  ScratchFile scratch(content);
  EXPECT_EQ(hash_executable(scratch.file.string()), util::hex_encode(crypto::sha256(content)));
  ScratchFile empty("");
  EXPECT_EQ(hash_executable(empty.file.string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ExecutableHash, Errors) {
  ScratchFile scratch;
  const fs::path dangling = scratch.dir / "dangling";
  fs::create_symlink(scratch.dir / "gone", dangling);
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"missing", (scratch.dir / "missing").string(), "ERR_VALIDATION_LOCATE_EXE"},
      {"inside a missing folder", (scratch.dir / "no" / "program").string(),
       "ERR_VALIDATION_LOCATE_EXE"},
      {"link to nothing", dangling.string(), "ERR_VALIDATION_READ_EXE"},
      {"a folder", scratch.dir.string(), "ERR_VALIDATION_HASH_EXE"},
  };
  for (const auto& c : cases) {
    auto r = hash_executable(c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// An update replaces the program file while the old image runs: the process's own link still
// reaches the running image, whose name now reads "... (deleted)".
TEST(ExecutableHash, RunningImageAfterItsFileWasReplacedAndRemoved) {
  ScratchFile scratch;
  const fs::path program = scratch.dir / "sleeper";
  fs::copy_file("/bin/sleep", program);
  const std::string original = sha256sum_of(program);
  ASSERT_EQ(original.size(), 64u);

  struct Child {
    pid_t pid = 0;
    ~Child() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } child;
  std::string arg0 = program.string(), arg1 = "60";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&child.pid, arg0.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::string link = "/proc/" + std::to_string(child.pid) + "/exe";
  // Wait (bounded) until the child runs the copied program rather than this one.
  for (int i = 0; i < 500 && fs::read_symlink(link) != program; ++i) ::usleep(10'000);
  ASSERT_EQ(fs::read_symlink(link), program);

  { std::ofstream(scratch.dir / "update") << "the new release"; }
  fs::rename(scratch.dir / "update", program);
  EXPECT_EQ(hash_executable(link), original);
  fs::remove(program);
  EXPECT_EQ(hash_executable(link), original);
}

}  // namespace
}  // namespace validation
