#pragma once
// The 18-byte header of a clipboard-image stream: magic "KLCI", version 1, a reserved byte,
// then width, height and PNG length as big-endian unsigned 32-bit integers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace transport {

inline constexpr std::size_t CLIPBOARD_IMAGE_HEADER_SIZE = 18;
inline constexpr std::uint32_t MAX_CLIPBOARD_IMAGE_BYTES = 20 * 1024 * 1024;
inline constexpr std::uint32_t MAX_CLIPBOARD_IMAGE_SIDE = 8192;
inline constexpr std::array<std::uint8_t, 4> CLIPBOARD_IMAGE_MAGIC = {'K', 'L', 'C', 'I'};

/// The 18 bytes before the PNG data of a clipboard-image stream (integers big-endian).
struct ClipboardImageHeader {
  std::array<std::uint8_t, 4> magic = CLIPBOARD_IMAGE_MAGIC;
  std::uint8_t version = 1;
  std::uint8_t reserved = 0;
  std::uint32_t width = 0;     // px
  std::uint32_t height = 0;    // px
  std::uint32_t data_len = 0;  // bytes of PNG that follow
  bool operator==(const ClipboardImageHeader&) const = default;
};

std::array<std::uint8_t, CLIPBOARD_IMAGE_HEADER_SIZE> encode_clipboard_image_header(
    const ClipboardImageHeader& header);
/// Reads the fields as they stand; check_clipboard_image_header judges them.
ClipboardImageHeader decode_clipboard_image_header(
    std::span<const std::uint8_t, CLIPBOARD_IMAGE_HEADER_SIZE> bytes);

enum class ClipboardHeaderCheck {
  ok,
  invalid,      // magic or version (the reserved byte is not examined)
  over_limits,  // a side over 8192 or data over 20 MiB
};
ClipboardHeaderCheck check_clipboard_image_header(const ClipboardImageHeader& header);

}  // namespace transport
