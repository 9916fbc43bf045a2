#include "util/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/hex.hpp"
#include "util/random.hpp"

namespace util {
namespace {

std::atomic<int> g_fault{0};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string io_error_text(int errno_value) {
  char buf[256];
  const char* text = ::strerror_r(errno_value, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errno_value);
}

mode_t with_umask(mode_t mode) {
  // /proc/self/status reports the umask without the set-and-restore race of umask(2).
  auto status = read_file("/proc/self/status");
  if (status) {
    auto pos = status->find("Umask:");
    if (pos != std::string::npos) {
      unsigned mask = 0;
      if (std::sscanf(status->c_str() + pos + 6, "%o", &mask) == 1) {
        return mode & ~static_cast<mode_t>(mask);
      }
    }
  }
  return mode & ~static_cast<mode_t>(022);
}

void set_atomic_write_fault_for_tests(int errno_value) { g_fault.store(errno_value); }

std::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp =
      dir / fmt::format(".{}.{}.tmp", path.filename().string(), hex_encode(random_bytes(6)));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(io_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(io_error_text(err));
  };
  // The umask may have narrowed the mode; the caller's mode is what the file must carry.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (int fault = g_fault.load(); fault != 0) return fail(fault);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace util
