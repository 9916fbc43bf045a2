#pragma once
// Clipboard sync: the process-wide switch and its file clipboard_sync.json, the detection of
// a local clipboard change, and the application of text and images received from peers,
// with the change counts and fingerprints that keep a received item from being sent back.
// The transport polls check_local_change and moves the data; this module never talks to peers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/pasteboard.hpp"
#include "util/clock.hpp"
#include "util/persisted_switch.hpp"

namespace clipboard {

/// Longest text sent or applied, in UTF-8 bytes.
inline constexpr std::size_t MAX_TEXT_BYTES = 1'048'576;
/// Largest PNG applied.
inline constexpr std::size_t MAX_PNG_BYTES = 20 * 1024 * 1024;
/// Largest image side read or applied.
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 8192;
/// How long after a remote image write a local image is not reported.
inline constexpr std::chrono::seconds REMOTE_IMAGE_QUIET{2};

/// The sync bookkeeping. The program has exactly one (process_state()); tests may make more.
/// Each optional cell has its own mutex, held for one compare or store only; no two are ever
/// held together.
class SyncState {
 public:
  /// Restores the switch from data_dir/clipboard_sync.json when it holds a JSON boolean
  /// (white space around it allowed) and fixes the file later changes go to.
  void init(const std::filesystem::path& data_dir);
  /// Sets the switch; enabling also forgets both fingerprints and both change counts, so the
  /// current content is sent again. Rewrites the file once init has run; a write failure is
  /// returned as "ERR_SETTINGS_WRITE: ..." while the switch keeps its new value.
  std::expected<void, std::string> set_sync(bool enabled);
  /// Forgets the text fingerprint and both change counts (a session became authenticated).
  void reset();
  bool enabled() const { return switch_.get(); }
  /// Calls `wake` each time the switch is turned on, until it answers false (its watcher is
  /// gone). Watchers sleep while the switch is off.
  void on_enabled(std::function<bool()> wake);

 private:
  friend class ClipboardService;
  template <class T>
  struct Guarded {
    mutable std::mutex mutex;
    std::optional<T> value;
    std::optional<T> get() const {
      std::lock_guard lock(mutex);
      return value;
    }
    void set(std::optional<T> v) {
      std::lock_guard lock(mutex);
      value = v;
    }
  };

  util::PersistedSwitch switch_;
  std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<std::function<bool()>>> enabled_listeners_;
  std::atomic<std::int64_t> last_seen_change_count_{0};
  std::atomic<std::int64_t> remote_write_change_count_{0};
  Guarded<std::uint64_t> last_text_fingerprint_;
  Guarded<std::uint64_t> last_image_fingerprint_;
  Guarded<std::chrono::steady_clock::time_point> last_remote_image_write_;
};

/// What check_local_change found to send.
struct LocalClipboardChange {
  struct Text {
    std::string text;  // UTF-8, untrimmed
  };
  struct Image {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;   // px
    std::uint32_t height = 0;  // px
  };
  std::variant<Text, Image> value;
};

/// The three clipboard operations over one state and one pasteboard.
class ClipboardService {
 public:
  ClipboardService(SyncState& state, std::shared_ptr<platform::Pasteboard> pasteboard,
                   const util::Clock& clock);
  /// Blocks (pasteboard reads, PNG encoding) and never fails: the local content to send, or
  /// nothing.
  std::optional<LocalClipboardChange> check_local_change();
  /// True when check_local_change would surely report nothing: the switch is off, or the
  /// change count has not moved since the last check (a count of 0 never tells). Reads the
  /// count alone, which never blocks, and changes nothing; so a poll that finds nothing new
  /// needs no trip to the pool for blocking work.
  bool nothing_new() const;
  /// Calls `changed` whenever the pasteboard's change count moves; false when the pasteboard
  /// gives no such notice (then only polling sees a copy).
  bool on_local_change(std::function<void()> changed);
  /// Applies a peer's text; an empty text succeeds without touching the pasteboard.
  std::expected<void, std::string> write_remote_text(std::string_view text);
  /// Decodes a peer's PNG and applies it; blocks. Empty data succeeds without doing anything.
  std::expected<void, std::string> write_remote_image(std::span<const std::uint8_t> png);

 private:
  std::optional<LocalClipboardChange> check_image();
  std::optional<LocalClipboardChange> check_text();

  SyncState& state_;
  std::shared_ptr<platform::Pasteboard> pasteboard_;
  const util::Clock& clock_;
};

/// SipHash-1-3 (zero key) of the text's bytes and one 0xFF byte.
std::uint64_t text_fingerprint(std::string_view text);
/// SipHash-1-3 (zero key) of width, height and byte length (u64 little-endian each), then of
/// at most 255 pixel bytes sampled at a fixed step.
std::uint64_t image_fingerprint(std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> pixels);

/// The program's one state.
SyncState& process_state();
/// Shortcuts on the program's state.
void init(const std::filesystem::path& data_dir);
std::expected<void, std::string> set_clipboard_sync(bool enabled);
void reset_sync_state();
/// The switch (off until restored or set).
bool clipboard_sync_enabled();

}  // namespace clipboard
