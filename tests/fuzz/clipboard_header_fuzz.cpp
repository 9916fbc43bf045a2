// libFuzzer target for the clipboard-image stream header: any 18 bytes decode, encode back to
// themselves, and pass the check only within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/clipboard_image_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace transport;
  if (size < CLIPBOARD_IMAGE_HEADER_SIZE) return 0;
  std::span<const std::uint8_t, CLIPBOARD_IMAGE_HEADER_SIZE> bytes(data,
                                                                   CLIPBOARD_IMAGE_HEADER_SIZE);
  const ClipboardImageHeader h = decode_clipboard_image_header(bytes);
  const auto encoded = encode_clipboard_image_header(h);
  if (std::memcmp(encoded.data(), data, CLIPBOARD_IMAGE_HEADER_SIZE) != 0) std::abort();
  const auto check = check_clipboard_image_header(h);
  const bool framed = h.magic == CLIPBOARD_IMAGE_MAGIC && h.version == 1;
  const bool within = h.width <= MAX_CLIPBOARD_IMAGE_SIDE && h.height <= MAX_CLIPBOARD_IMAGE_SIDE &&
                      h.data_len <= MAX_CLIPBOARD_IMAGE_BYTES;
  const auto expected = !framed  ? ClipboardHeaderCheck::invalid
                        : within ? ClipboardHeaderCheck::ok
                                 : ClipboardHeaderCheck::over_limits;
  if (check != expected) std::abort();
  return 0;
}
