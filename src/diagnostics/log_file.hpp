#pragma once
// A process-wide log file: its writer, opened at most once, behind one mutex.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "diagnostics/rotating_log_writer.hpp"

namespace diagnostics {

class LogFile {
 public:
  LogFile(std::string subdir, std::string name)
      : subdir_(std::move(subdir)), name_(std::move(name)) {}

  /// Opens `log_dir/subdir/name` unless it is open already. True when this call opened it,
  /// false when it was open before; the error when opening failed.
  std::expected<bool, std::string> open_in(const std::filesystem::path& log_dir) noexcept;
  bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }

  /// Writes one record under the lock; dropped when the file is closed or poisoned.
  void write(std::string_view record) noexcept;

  /// Path of the open file; empty when it is not open.
  std::filesystem::path path() const;

 private:
  const std::string subdir_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::unique_ptr<RotatingLogWriter> writer_;
  std::atomic<bool> open_{false};
  // A write that threw leaves the writer in an unknown state; stop using it.
  bool poisoned_ = false;
};

/// The two files of the process.
LogFile& app_log_file();
LogFile& renderer_log_file();

}  // namespace diagnostics
