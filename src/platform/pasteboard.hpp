#pragma once
// The system clipboard as the clipboard sync sees it: a change count, plain text and an image
// of 8-bit RGBA pixels. Every read is bounded in bytes and in time; a backend never makes the
// caller wait on another program for long.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Sides above this are answered with their size and no pixels.
inline constexpr std::uint32_t PASTEBOARD_MAX_IMAGE_SIDE = 8192;
/// The longest text a read returns; a longer one fails the read.
inline constexpr std::size_t PASTEBOARD_MAX_TEXT_BYTES = 16 * 1024 * 1024;
/// The largest encoded image a read accepts from another program.
inline constexpr std::size_t PASTEBOARD_MAX_IMAGE_BYTES = 128 * 1024 * 1024;

/// An image of 8-bit RGBA pixels, row after row, 4 bytes a pixel. `pixels` is empty when a
/// read found a side above PASTEBOARD_MAX_IMAGE_SIDE.
struct PasteboardImage {
  std::uint32_t width = 0;   // px
  std::uint32_t height = 0;  // px
  std::vector<std::uint8_t> pixels;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  /// Whether the clipboard can be used now; the error describes why not.
  virtual std::expected<void, std::string> obtain() = 0;
  /// A value that moves whenever the contents are replaced; 0 when no such value exists. Never
  /// blocks: the clipboard watcher reads it on a runtime worker to skip checks that would find
  /// nothing.
  virtual std::int64_t change_count() = 0;
  /// Calls `changed` each time the change count moves, on whichever thread saw it move, and
  /// answers true. Answers false when no such notice comes (no count, or a backend that does
  /// not tell), so a watcher must go on looking. A later call replaces the earlier callback.
  virtual bool on_change(std::function<void()> changed) {
    (void)changed;
    return false;
  }
  /// The plain text, or nothing when the clipboard holds none. The bytes are as the owner
  /// gave them and may not be valid UTF-8.
  virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;
  /// The image, or nothing when the clipboard holds none.
  virtual std::expected<std::optional<PasteboardImage>, std::string> read_image() = 0;
  /// Replaces the whole contents by a text; the change count has moved when this returns.
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
  /// Replaces the whole contents by an image; the change count has moved when this returns.
  virtual std::expected<void, std::string> write_image(PasteboardImage image) = 0;
};

}  // namespace platform
