#pragma once
// PNG files to and from 8-bit RGBA buffers. The header is read and checked before any pixel
// buffer is made, so a small file that declares a huge image costs nothing.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace png {

/// What the IHDR chunk declares.
struct Header {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  std::uint8_t bit_depth = 0;
  std::uint8_t color_type = 0;
};

/// An image of 8-bit RGBA pixels, row after row, 4 bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// Reads the signature and the IHDR chunk; the error is the decoder's description.
std::expected<Header, std::string> read_header(std::span<const std::uint8_t> data);

/// Why decode_rgba8 failed: the file is no decodable PNG, or it declares a side over the limit.
struct DecodeError {
  enum class Kind { invalid, too_large } kind = Kind::invalid;
  std::string description;  // the decoder's description (invalid)
  Header header;            // what the file declares (too_large)
};

/// Decodes any colour type and bit depth to 8-bit RGBA (transparency applied, no gamma). A side
/// over `max_side` fails with too_large before the pixel buffer is allocated.
std::expected<RgbaImage, DecodeError> decode_rgba8(std::span<const std::uint8_t> data,
                                                   std::uint32_t max_side);

/// Encodes RGBA8 pixels (width * height * 4 bytes) at the fast compression level with the
/// filter chosen per row, and no colour profile or EXIF chunk.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);

}  // namespace png
