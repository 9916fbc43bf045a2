#pragma once
// One append-only log file that rotates at 10 MiB into stem.1.log .. stem.4.log and keeps at
// most five files of its kind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace diagnostics {

/// Not thread-safe: the owner serialises calls (one mutex per file).
class RotatingLogWriter {
 public:
  /// Creates `dir` with its parents, opens `dir/name` for appending and trims old files. The
  /// logs are private: folders it creates are 0700 and files 0600, and `dir` and the files of
  /// this log found there lose any group and other permission bits.
  static std::expected<std::unique_ptr<RotatingLogWriter>, std::string> open(
      const std::filesystem::path& dir, std::string_view name);
  ~RotatingLogWriter();
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  /// Appends one whole record, rotating first when the file reached the threshold. A line of
  /// the record longer than MAX_LOG_LINE_BYTES is cut as cut_long_line does. A record that
  /// cannot be written completely is dropped; nothing is reported.
  void write_record(std::string_view bytes);

  /// Keeps the five newest files named stem.log or stem.*.log in `dir` (the current stem.log
  /// is never deleted) and deletes the rest.
  static std::expected<void, std::string> cleanup_excess_files(const std::filesystem::path& dir,
                                                               std::string_view stem);

  const std::filesystem::path& path() const { return path_; }
  /// Bytes known to be in the current file.
  std::uint64_t size() const { return size_; }

 private:
  RotatingLogWriter(std::filesystem::path path, int fd, std::uint64_t size);
  void rotate();
  int reopen();
  void refresh_size();

  std::filesystem::path path_;
  std::string stem_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t writes_ = 0;
  // Set when reopening after a rotation failed: the old handle now names stem.1.log, so we
  // only retry the reopen instead of shifting the numbered files again on every record.
  bool reopen_pending_ = false;
};

/// `line` (no line feed in it) cut to at most `max_bytes` bytes, never in the middle of a
/// character, ending with " [... N bytes left out]"; unchanged when it fits. `total` is the
/// length the line had before an earlier cut, when larger.
std::string cut_long_line(std::string_view line, std::size_t max_bytes, std::size_t total = 0);

/// Test seam: while set, reopening the file after a rotation fails.
void set_reopen_fault_for_tests(bool on);

/// The stem rotation and cleanup use: the file name without its last extension, or "log".
std::string log_stem(const std::filesystem::path& path);

}  // namespace diagnostics
