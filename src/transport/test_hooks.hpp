#pragma once
// Small pieces the tests of the transport and of the layers above it share: session hooks that
// do nothing, a bounded wait for a condition, and a thread-safe record of log lines.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/live.hpp"

namespace transport::testing_support {

/// A session's hooks for tests that need no clipboard, file sync or trust changes.
struct NoHooks final : SessionHooks {
  void reset_clipboard_sync() override {}
  void start_peer_file_sync(const std::shared_ptr<LiveControl>&) override {}
  void sync_files_with_peer(const std::shared_ptr<LiveControl>&) override {}
  void mark_paired_by_device_id(std::string_view) override {}
  std::expected<void, std::string> delete_trusted(std::string_view) override { return {}; }
};

/// Polls `done` every 5 ms; false when `limit` passed first.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Log lines written from any thread.
class LogLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  bool contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace transport::testing_support
