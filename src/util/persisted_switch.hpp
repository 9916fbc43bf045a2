#pragma once
// A boolean switch kept in a small file holding the JSON text "true" or "false".

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace util {

/// Each change sets the value and rewrites the file under one lock, so that after any number
/// of concurrent changes the file holds what the switch holds.
class PersistedSwitch {
 public:
  /// Restores the switch from `path` when the file holds a JSON boolean (white space around it
  /// allowed); anything else leaves it as it is. Answers the restored value. The first call
  /// fixes the file later changes go to.
  std::optional<bool> init(const std::filesystem::path& path);
  /// Sets the switch and, once init has run, rewrites the file atomically. The error is the
  /// write's; the switch keeps the new value either way.
  std::expected<void, std::string> set(bool value);
  bool get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;  // held across the change and its write
  std::optional<std::filesystem::path> path_;
};

}  // namespace util
