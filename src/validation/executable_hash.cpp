// SHA-256 of the running program for the validation report.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "validation/validation.hpp"

namespace validation {
namespace {

constexpr std::size_t READ_BLOCK = 65'536;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path names something: a file, or a link that carries a target name. The target itself
// need not exist: once an update replaced or removed the program, /proc/self/exe points at a
// name that is gone, while opening the link still reaches the running image.
bool locate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  char target[1];
  return ::readlink(path.c_str(), target, sizeof target) >= 0;
}

}  // namespace

std::expected<std::string, std::string> hash_executable(const std::string& path) {
  if (!locate(path)) return std::unexpected(std::string("ERR_VALIDATION_LOCATE_EXE"));
  // The path itself, never the name it resolves to (see locate).
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::string("ERR_VALIDATION_READ_EXE"));
  crypto::Sha256 hasher;
  std::array<std::uint8_t, READ_BLOCK> buffer;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("ERR_VALIDATION_HASH_EXE"));
    }
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = hasher.finalize();
  return util::hex_encode(digest);
}

}  // namespace validation
