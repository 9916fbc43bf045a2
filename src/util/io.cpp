#include "util/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
std::atomic<int> g_copy_fault{0};

constexpr std::size_t TEMPORARY_SUFFIX_BYTES = 6;
constexpr std::string_view TEMPORARY_END = ".tmp";

// A fresh temporary name beside `target`, in the form is_write_temporary_name recognises.
std::expected<std::filesystem::path, std::string> temporary_beside(
    const std::filesystem::path& dir, const std::filesystem::path& target) {
  auto suffix = random_bytes(TEMPORARY_SUFFIX_BYTES);
  if (!suffix) return std::unexpected(suffix.error());
  return dir /
         fmt::format(".{}.{}{}", target.filename().string(), hex_encode(*suffix), TEMPORARY_END);
}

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
void set_durable_copy_fault_for_tests(int errno_value) { g_copy_fault.store(errno_value); }

std::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   std::optional<mode_t> requested) {
  const mode_t mode = requested ? *requested : with_umask(0666);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto temporary = temporary_beside(dir, path);
  if (!temporary) return std::unexpected(temporary.error());
  const std::filesystem::path tmp = std::move(*temporary);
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

std::expected<void, std::string> copy_file_durably(const std::filesystem::path& source,
                                                   const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto temporary = temporary_beside(dir, target);
  if (!temporary) return std::unexpected(temporary.error());
  const std::filesystem::path tmp = std::move(*temporary);
  auto fail = [&](int err) -> std::expected<void, std::string> {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(io_error_text(err));
  };
  std::error_code ec;
  if (!std::filesystem::copy_file(source, tmp, ec)) return fail(ec ? ec.value() : EIO);
  {
    Fd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  if (int fault = g_copy_fault.load(); fault != 0) return fail(fault);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

bool is_write_temporary_name(std::string_view name) {
  constexpr std::size_t hex_digits = 2 * TEMPORARY_SUFFIX_BYTES;
  // "." + at least one character + "." + the digits + ".tmp"
  if (name.size() < 3 + hex_digits + TEMPORARY_END.size()) return false;
  if (name.front() != '.' || !name.ends_with(TEMPORARY_END)) return false;
  name.remove_suffix(TEMPORARY_END.size());
  const std::string_view digits = name.substr(name.size() - hex_digits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name[name.size() - hex_digits - 1] == '.';
}

std::size_t remove_stale_write_temporaries(const std::filesystem::path& dir,
                                           std::filesystem::file_time_type older_than) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!is_write_temporary_name(it->path().filename().string())) continue;
    std::error_code entry_ec;
    // Only files of our own making: never a link, whatever it points at.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto modified = std::filesystem::last_write_time(it->path(), entry_ec);
    if (entry_ec || modified >= older_than) continue;
    if (std::filesystem::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

namespace {

// Reads straight into the result (no intermediate buffer). For a secret, every allocation the
// contents leave behind while the result grows is wiped, and so is the result on failure.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        bool secret) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_text(errno));
  struct stat st {};
  std::size_t expected_size = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    expected_size = static_cast<std::size_t>(st.st_size);
  }
  // One byte more than the file's size sees the end without growing.
  std::string out(std::max<std::size_t>(expected_size + 1, 4096), '\0');
  std::size_t used = 0;
  auto wipe = [&](std::string& s) {
    if (secret) ::explicit_bzero(s.data(), s.size());
  };
  for (;;) {
    if (used == out.size()) {
      std::string bigger(out.size() * 2, '\0');
      std::memcpy(bigger.data(), out.data(), used);
      wipe(out);
      out.swap(bigger);
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      wipe(out);
      return std::unexpected(io_error_text(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);  // shrinking keeps the allocation: nothing is copied
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  return read_whole_file(path, /*secret=*/false);
}

std::expected<std::string, std::string> read_secret_file(const std::filesystem::path& path) {
  return read_whole_file(path, /*secret=*/true);
}

}  // namespace util
