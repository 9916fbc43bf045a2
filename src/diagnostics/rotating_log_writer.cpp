#include "diagnostics/rotating_log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "util/io.hpp"
#include "util/utf8.hpp"

namespace diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SIZE_CHECK_EVERY = 20;
constexpr std::size_t KEEP_FILES = 5;
constexpr int OLDEST_NUMBER = 4;

std::atomic<bool> g_reopen_fault{false};

// The logs hold device codes, pairing codes and peer addresses: they are the user's alone.
constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;

int open_append(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates `dir` and its missing parents, each one it creates private to the user.
std::expected<void, std::string> create_private_folders(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), PRIVATE_FOLDER) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(util::io_error_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// What an earlier version created readable by everyone loses the group and other bits. Only
// a folder or a regular file is changed, never what a link points at: that is the user's.
void narrow_to(const fs::path& path, mode_t allowed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const bool folder = allowed == PRIVATE_FOLDER;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~allowed) != 0) (void)::chmod(path.c_str(), mode & allowed);
}

std::uint64_t fd_size(int fd, std::uint64_t fallback) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fallback;
  return static_cast<std::uint64_t>(st.st_size);
}

fs::path numbered(const fs::path& dir, std::string_view stem, int n) {
  return dir / fmt::format("{}.{}.log", stem, n);
}

// The names stem.log and stem.*.log in `dir`.
std::vector<fs::path> log_files(const fs::path& dir, std::string_view stem) {
  std::vector<fs::path> found;
  const std::string current = std::string(stem) + ".log";
  const std::string prefix = std::string(stem) + ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    if (name == current || (name.starts_with(prefix) && name.ends_with(".log"))) {
      found.push_back(it->path());
    }
  }
  return found;
}

}  // namespace

std::string log_stem(const fs::path& path) {
  if (!path.has_filename()) return "log";
  std::string stem = path.stem().string();
  if (stem.empty() || !util::is_valid_utf8(stem)) return "log";
  return stem;
}

RotatingLogWriter::RotatingLogWriter(fs::path path, int fd, std::uint64_t size)
    : path_(std::move(path)), stem_(log_stem(path_)), fd_(fd), size_(size) {}

RotatingLogWriter::~RotatingLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<RotatingLogWriter>, std::string> RotatingLogWriter::open(
    const fs::path& dir, std::string_view name) {
  if (auto created = create_private_folders(dir); !created) {
    return std::unexpected(created.error());
  }
  // The folder is the log's own; the one above it may be one the user shares (a folder named
  // by the environment), so only this one is narrowed.
  narrow_to(dir, PRIVATE_FOLDER);
  fs::path path = dir / fs::path(std::string(name));
  int fd = open_append(path);
  if (fd < 0) return std::unexpected(util::io_error_text(errno));
  std::unique_ptr<RotatingLogWriter> writer(new RotatingLogWriter(path, fd, fd_size(fd, 0)));
  (void)cleanup_excess_files(dir, writer->stem_);
  for (const fs::path& file : log_files(dir, writer->stem_)) narrow_to(file, PRIVATE_FILE);
  return writer;
}

void set_reopen_fault_for_tests(bool on) { g_reopen_fault.store(on); }

int RotatingLogWriter::reopen() {
  if (g_reopen_fault.load()) return -1;
  return open_append(path_);
}

void RotatingLogWriter::refresh_size() { size_ = fd_size(fd_, size_); }

void RotatingLogWriter::rotate() {
  fs::path dir = path_.parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove(numbered(dir, stem_, OLDEST_NUMBER), ec);
  for (int n = OLDEST_NUMBER - 1; n >= 1; --n) {
    fs::path from = numbered(dir, stem_, n);
    if (fs::exists(from, ec)) fs::rename(from, numbered(dir, stem_, n + 1), ec);
  }
  fs::rename(path_, numbered(dir, stem_, 1), ec);
  int fd = reopen();
  if (fd >= 0) {
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    reopen_pending_ = false;
  } else {
    reopen_pending_ = true;
  }
  (void)cleanup_excess_files(dir, stem_);
}

std::string cut_long_line(std::string_view line, std::size_t max_bytes, std::size_t total) {
  total = std::max(total, line.size());
  if (total <= max_bytes) return std::string(line);
  // The note's own length depends on the number it gives; the widest number fits it.
  const std::size_t note_room = fmt::formatted_size(" [... {} bytes left out]", total);
  std::string_view kept = util::utf8_cut(line, max_bytes > note_room ? max_bytes - note_room : 0);
  return fmt::format("{} [... {} bytes left out]", kept, total - kept.size());
}

namespace {

// Each line of `bytes` within MAX_LOG_LINE_BYTES; nothing when every line fits already.
std::optional<std::string> cut_long_lines(std::string_view bytes) {
  if (bytes.size() <= MAX_LOG_LINE_BYTES) return std::nullopt;
  std::string out;
  bool cut = false;
  std::size_t from = 0;
  while (from < bytes.size()) {
    std::size_t nl = bytes.find('\n', from);
    std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view line = bytes.substr(from, end - from);
    if (line.size() > MAX_LOG_LINE_BYTES) {
      out += cut_long_line(line, MAX_LOG_LINE_BYTES);
      cut = true;
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    from = nl + 1;
  }
  if (!cut) return std::nullopt;
  return out;
}

}  // namespace

void RotatingLogWriter::write_record(std::string_view record) {
  const std::optional<std::string> cut = cut_long_lines(record);
  const std::string_view bytes = cut ? std::string_view(*cut) : record;
  ++writes_;
  bool periodic = writes_ % SIZE_CHECK_EVERY == 0;
  if (reopen_pending_) {
    if (periodic) {
      int fd = reopen();
      if (fd >= 0) {
        ::close(fd_);
        fd_ = fd;
        size_ = fd_size(fd_, 0);
        reopen_pending_ = false;
      }
    }
  } else if (periodic || size_ >= MAX_LOG_BYTES) {
    refresh_size();
    if (size_ >= MAX_LOG_BYTES) rotate();
  }

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
}

std::expected<void, std::string> RotatingLogWriter::cleanup_excess_files(const fs::path& dir,
                                                                         std::string_view stem) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(util::io_error_text(ec.value()));

  struct Candidate {
    fs::path path;
    struct timespec mtime;
  };
  const std::string current = std::string(stem) + ".log";
  const std::string prefix = std::string(stem) + ".";
  bool has_current = false;
  std::vector<Candidate> others;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (!util::is_valid_utf8(name)) continue;
    bool matches = name == current || (name.starts_with(prefix) && name.ends_with(".log"));
    if (!matches) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name == current) {
      has_current = true;
      continue;
    }
    others.push_back({p, st.st_mtim});
  }
  std::size_t total = others.size() + (has_current ? 1 : 0);
  if (total <= KEEP_FILES) return {};
  std::stable_sort(others.begin(), others.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::size_t keep_others = KEEP_FILES - (has_current ? 1 : 0);
  for (std::size_t i = keep_others; i < others.size(); ++i) fs::remove(others[i].path, ec);
  return {};
}

}  // namespace diagnostics
