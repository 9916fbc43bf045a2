#include "transport/clipboard_image_header.hpp"

#include <algorithm>

namespace transport {
namespace {

void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(v >> (24 - 8 * i));
}

std::uint32_t get32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
         at[3];
}

}  // namespace

std::array<std::uint8_t, CLIPBOARD_IMAGE_HEADER_SIZE> encode_clipboard_image_header(
    const ClipboardImageHeader& header) {
  std::array<std::uint8_t, CLIPBOARD_IMAGE_HEADER_SIZE> out{};
  std::copy(header.magic.begin(), header.magic.end(), out.begin());
  out[4] = header.version;
  out[5] = header.reserved;
  put32(&out[6], header.width);
  put32(&out[10], header.height);
  put32(&out[14], header.data_len);
  return out;
}

ClipboardImageHeader decode_clipboard_image_header(
    std::span<const std::uint8_t, CLIPBOARD_IMAGE_HEADER_SIZE> bytes) {
  ClipboardImageHeader h;
  std::copy(bytes.begin(), bytes.begin() + 4, h.magic.begin());
  h.version = bytes[4];
  h.reserved = bytes[5];
  h.width = get32(&bytes[6]);
  h.height = get32(&bytes[10]);
  h.data_len = get32(&bytes[14]);
  return h;
}

ClipboardHeaderCheck check_clipboard_image_header(const ClipboardImageHeader& header) {
  if (header.magic != CLIPBOARD_IMAGE_MAGIC || header.version != 1) {
    return ClipboardHeaderCheck::invalid;
  }
  if (header.data_len > MAX_CLIPBOARD_IMAGE_BYTES || header.width > MAX_CLIPBOARD_IMAGE_SIDE ||
      header.height > MAX_CLIPBOARD_IMAGE_SIDE) {
    return ClipboardHeaderCheck::over_limits;
  }
  return ClipboardHeaderCheck::ok;
}

}  // namespace transport
