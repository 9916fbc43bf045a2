#include "platform/png/png.hpp"

#include <spng.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace png {
namespace {

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

std::string describe(int code) { return spng_strerror(code); }

// A decoder over `data` whose ancillary chunks may not take more memory than the file itself.
std::expected<Ctx, std::string> decoder(std::span<const std::uint8_t> data) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // A chunk can never be longer than the file, and the chunk cache need not hold more.
  const std::size_t limit = data.size() + 64;
  spng_set_chunk_limits(ctx.get(), limit, limit);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()); rc != 0) {
    return std::unexpected(describe(rc));
  }
  return ctx;
}

std::expected<Header, std::string> header_of(spng_ctx* ctx) {
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx, &ihdr); rc != 0) return std::unexpected(describe(rc));
  return Header{ihdr.width, ihdr.height, ihdr.bit_depth, ihdr.color_type};
}

}  // namespace

std::expected<Header, std::string> read_header(std::span<const std::uint8_t> data) {
  auto ctx = decoder(data);
  if (!ctx) return std::unexpected(ctx.error());
  return header_of(ctx->get());
}

std::expected<RgbaImage, DecodeError> decode_rgba8(std::span<const std::uint8_t> data,
                                                   std::uint32_t max_side) {
  auto invalid = [](std::string d) {
    return std::unexpected(DecodeError{DecodeError::Kind::invalid, std::move(d), {}});
  };
  auto ctx = decoder(data);
  if (!ctx) return invalid(ctx.error());
  auto header = header_of(ctx->get());
  if (!header) return invalid(header.error());
  if (header->width > max_side || header->height > max_side) {
    return std::unexpected(DecodeError{DecodeError::Kind::too_large, {}, *header});
  }
  spng_set_image_limits(ctx->get(), max_side, max_side);
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx->get(), SPNG_FMT_RGBA8, &size); rc != 0) {
    return invalid(describe(rc));
  }
  RgbaImage image{header->width, header->height, {}};
  image.pixels.resize(size);
  if (int rc = spng_decode_image(ctx->get(), image.pixels.data(), size, SPNG_FMT_RGBA8,
                                 SPNG_DECODE_TRNS);
      rc != 0) {
    return invalid(describe(rc));
  }
  return image;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  if (std::uint64_t(width) * height * 4 != pixels.size() || width == 0 || height == 0) {
    return std::unexpected(std::string("pixel buffer does not match the image size"));
  }
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return std::unexpected(describe(rc));
  if (int rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE);
      rc != 0) {
    return std::unexpected(describe(rc));
  }
  std::size_t len = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &len, &error);
  if (!buffer) return std::unexpected(describe(error));
  std::unique_ptr<void, decltype(&std::free)> owned(buffer, &std::free);
  auto* bytes = static_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(bytes, bytes + len);
}

}  // namespace png
