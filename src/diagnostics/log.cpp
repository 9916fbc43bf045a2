#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/log_file.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace diagnostics {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Never destroyed, like the log files themselves.
std::mutex& g_dir_mutex = *new std::mutex;
std::optional<fs::path>& g_dir = *new std::optional<fs::path>;

// The process's first thread is "main" even when start-up never marked it.
std::string thread_name() {
  std::string name = util::thread_log_name();
  if (name == "unnamed" && ::gettid() == ::getpid()) return "main";
  return name;
}

constexpr long MAX_OFFSET_SECONDS = 25 * 3600 + 59 * 60 + 59;

}  // namespace

std::expected<bool, std::string> LogFile::open_in(const fs::path& log_dir) noexcept {
  if (is_open()) return false;
  try {
    // Opening under the lock means a racing thread waits instead of opening a second writer.
    std::lock_guard lock(mutex_);
    if (writer_) return false;
    auto writer = RotatingLogWriter::open(log_dir / subdir_, name_);
    if (!writer) return std::unexpected(writer.error());
    writer_ = std::move(*writer);
    open_.store(true, std::memory_order_release);
    return true;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("log open failed"));
  }
}

void LogFile::write(std::string_view record) noexcept {
  if (!is_open()) return;
  std::lock_guard lock(mutex_);
  if (poisoned_ || !writer_) return;
  try {
    writer_->write_record(record);
  } catch (...) {
    poisoned_ = true;
  }
}

fs::path LogFile::path() const {
  if (!is_open()) return {};
  std::lock_guard lock(mutex_);
  return writer_ ? writer_->path() : fs::path();
}

// Never destroyed: threads may still log while the process exits.
LogFile& app_log_file() {
  static LogFile* file = new LogFile("app", "app.log");
  return *file;
}

LogFile& renderer_log_file() {
  static LogFile* file = new LogFile("renderer", "renderer.log");
  return *file;
}

fs::path log_dir() {
  std::optional<std::string> ambrion = env_text("AMBRION_DIR");
  if (ambrion && !ambrion->empty()) return fs::path(*ambrion);
  if (!ambrion) {
    std::optional<std::string> kestu = env_text("KESTU_LOG_DIR");
    if (kestu && !kestu->empty()) return fs::path(*kestu);
  }
  // The XDG base-directory rules ignore relative values.
  std::optional<std::string> state = env_text("XDG_STATE_HOME");
  if (state && !state->empty() && state->front() == '/') return fs::path(*state) / "Marlune";
  if (std::optional<std::string> home = env_text("HOME")) {
    return fs::path(*home) / ".local" / "state" / "Marlune";
  }
  return fs::path("logs");
}

fs::path current_log_dir() {
  {
    std::lock_guard lock(g_dir_mutex);
    if (g_dir) return *g_dir;
  }
  return log_dir();
}

std::expected<void, std::string> init() {
  fs::path dir;
  {
    std::lock_guard lock(g_dir_mutex);
    if (!g_dir) g_dir = log_dir();
    dir = *g_dir;
  }
  LogFile& app = app_log_file();
  auto opened = app.open_in(dir);
  if (!opened) return std::unexpected(opened.error());
  // One start line per process, also when an early record opened the log before init.
  static std::atomic<bool> started{false};
  if (!started.exchange(true)) {
    log_info("app", fmt::format("event=started version={} platform={} arch={} pid={} log_path={}",
                                APP_VERSION, REPORTED_PLATFORM, REPORTED_ARCH, ::getpid(),
                                app.path().string()));
  }
  (void)renderer_log_file().open_in(dir);
  return {};
}

fs::path app_log_path() {
  LogFile& app = app_log_file();
  if (!app.is_open()) (void)app.open_in(current_log_dir());
  return app.path();
}

std::string clip_remote(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string_view kept = util::utf8_cut(text, max_bytes);
  return fmt::format("{}…(+{} bytes)", kept, text.size() - kept.size());
}

std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

namespace {

// Replaces every non-empty value that follows `marker` and ends before a character for which
// `ends` holds (or at the end of the text).
template <typename Ends>
void mask_values(std::string& text, std::string_view marker, std::string_view replacement,
                 Ends ends) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(marker, from);
    if (at == std::string::npos) return;
    std::size_t start = at + marker.size();
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end;
      char32_t c = util::utf8_next(text, next);
      if (ends(c)) break;
      end = next;
    }
    if (end > start) {
      text.replace(start, end - start, replacement);
      from = start + replacement.size();
    } else {
      from = start;
    }
  }
}

}  // namespace

std::string sanitize_sensitive_data(std::string_view input) {
  std::string text(input);
  mask_values(text, "Bearer ", "[auth]",
              [](char32_t c) { return util::is_unicode_whitespace(c) || c == U'"' || c == U'\''; });
  for (std::string_view marker : {"token=", "access_token=", "secret=", "apiKey="}) {
    mask_values(text, marker, "[token]", [](char32_t c) {
      return util::is_unicode_whitespace(c) || c == U'"' || c == U'&';
    });
  }
  return text;
}

std::string format_ambrion_timestamp(std::chrono::system_clock::time_point utc,
                                     long offset_seconds) {
  using namespace std::chrono;
  if (offset_seconds > MAX_OFFSET_SECONDS || offset_seconds < -MAX_OFFSET_SECONDS) {
    offset_seconds = 0;
  }
  auto ms_total = floor<milliseconds>(utc.time_since_epoch()).count();
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  time_t shifted = static_cast<time_t>(secs + offset_seconds);
  struct tm tm {};
  if (gmtime_r(&shifted, &tm) == nullptr) return fmt::format("{}", secs);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string now_timestamp() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  long offset = 0;
  if (localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  return format_ambrion_timestamp(now, offset);
}

void log_info(std::string_view target, std::string_view message) {
  try {
    LogFile& app = app_log_file();
    if (!app.is_open() && !app.open_in(current_log_dir())) return;
    std::string line =
        fmt::format("[{}] [INFO] [{}] (thread={}) ", now_timestamp(), target, thread_name());
    const std::size_t room =
        MAX_LOG_LINE_BYTES > line.size() ? MAX_LOG_LINE_BYTES - line.size() : std::size_t{0};
    // A message longer than the line has room for is cut before it is worked on: what is left
    // out needs no repair or masking.
    std::string text =
        sanitize_sensitive_data(single_line(util::utf8_lossy(util::utf8_cut(message, room))));
    if (message.size() > room || text.size() > room)
      text = cut_long_line(text, room, std::max(message.size(), text.size()));
    line += text;
    line += '\n';
    app.write(line);
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

void log_perf(std::string_view message) {
  try {
    std::string line = std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
  }
  log_info("perf", message);
}

}  // namespace diagnostics
