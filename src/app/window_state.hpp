#pragma once
// The main window's remembered size ("window_state.json") and the window-event hook.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell.hpp"
#include "util/clock.hpp"

namespace app {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kWindowStateFile = "window_state.json";
inline constexpr std::uint32_t kDefaultWidth = 1180;  // logical px
inline constexpr std::uint32_t kDefaultHeight = 700;
inline constexpr std::uint32_t kMinWidth = 820;
inline constexpr std::uint32_t kMinHeight = 560;
inline constexpr std::chrono::milliseconds kSaveInterval{300};

/// Registered in the shell's state registry; saves the logical size at most every 300 ms.
class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path path,
                            const util::Clock& clock = util::SystemClock::instance());

  /// The saved (width, height); nothing for a missing, unreadable or damaged file or a zero side.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> load() const;
  /// Where the resize writes run (the runtime's blocking pool); without one they run on the
  /// calling thread. The job may run after the call returns, so the store must outlive it.
  void set_writer(std::function<void(std::function<void()>)> post);
  /// Saves unless the last save was less than 300 ms ago, through the writer; of the sizes
  /// recorded before a write starts, only the newest is written.
  void record_size(std::uint32_t width, std::uint32_t height);
  /// Saves now, on the calling thread; a failure is logged. A resize write still queued
  /// never overwrites it.
  void save(std::uint32_t width, std::uint32_t height);
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Size {
    std::uint32_t width, height;
    std::uint64_t sequence;  // later sizes have larger numbers
  };
  void write_pending();
  void write(const Size& size);

  std::filesystem::path path_;
  const util::Clock& clock_;
  std::mutex mutex_;  // guards the fields below; never held while writing
  std::chrono::steady_clock::time_point last_save_;
  std::function<void(std::function<void()>)> post_;
  std::optional<Size> pending_;
  bool write_queued_ = false;
  std::uint64_t next_sequence_ = 1;
  std::mutex write_mutex_;  // one write at a time; guards written_
  std::uint64_t written_ = 0;
};

/// Physical pixels over the scale factor, halves away from zero, limited to the u32 range.
/// A scale that is not a positive number counts as 1.0.
std::uint32_t logical_length(std::uint32_t physical, double scale);

/// The size the main window opens with: the loaded size (or 1180 x 700), no larger than the
/// largest work area among `monitors` (logical), and at least 820 x 560.
platform::LogicalSize initial_window_size(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> loaded,
    const std::vector<platform::MonitorInfo>& monitors);

/// The window-event hook: resizes are remembered, a close request saves the size, stays open
/// and asks the page with "window-close-requested".
void handle_window_event(platform::AppHandle& app, platform::Window& window,
                         platform::WindowEvent& event);

/// Brings the main window back: un-minimise, show, focus (each failure ignored).
void show_main_window(platform::AppHandle& app);

}  // namespace app
