// libFuzzer target for the PNG reader: any bytes are read as a header and decoded under the
// clipboard's side limit; what decodes must hold exactly width * height * 4 bytes, and what the
// encoder writes from it must decode to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/png/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto header = png::read_header(bytes);
  // A small side limit keeps each run fast; the header check is the same at any limit.
  auto image = png::decode_rgba8(bytes, 256);
  if (!image) {
    if (image.error().kind == png::DecodeError::Kind::too_large &&
        (!header || (header->width <= 256 && header->height <= 256))) {
      std::abort();
    }
    return 0;
  }
  if (!header || header->width != image->width || header->height != image->height) std::abort();
  if (image->pixels.size() != std::size_t(image->width) * image->height * 4) std::abort();
  auto again = png::encode_rgba8(image->width, image->height, image->pixels);
  if (!again) std::abort();
  auto back = png::decode_rgba8(*again, 256);
  if (!back || back->pixels != image->pixels) std::abort();
  return 0;
}
