#include "platform/png/png.hpp"

#include <gtest/gtest.h>

#include <array>

namespace png {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs samples of `depth` bits into rows, big-endian within bytes as PNG stores them.
Bytes pack_rows(const std::vector<std::vector<std::uint16_t>>& rows, int depth) {
  Bytes out;
  for (const auto& row : rows) {
    if (depth == 16) {
      for (auto s : row) {
        out.push_back(std::uint8_t(s >> 8));
        out.push_back(std::uint8_t(s));
      }
    } else if (depth == 8) {
      for (auto s : row) out.push_back(std::uint8_t(s));
    } else {
      int bit = 0;
      std::uint8_t cur = 0;
      for (auto s : row) {
        cur |= std::uint8_t(s << (8 - depth - bit));
        bit += depth;
        if (bit == 8) {
          out.push_back(cur);
          cur = 0;
          bit = 0;
        }
      }
      if (bit) out.push_back(cur);
    }
  }
  return out;
}

struct Palette {
  std::vector<std::array<std::uint8_t, 4>> entries;  // RGBA; alpha goes to tRNS
};

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (24 - 8 * i)));
}

void chunk(Bytes& out, const char* type, const Bytes& body) {
  put32(out, std::uint32_t(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(out.data() + start, out.size() - start));
}

// Writes a PNG by hand (stored deflate blocks, filter 0 on every row), so the files the
// decoder is checked against do not come from the library under test.
Bytes write_png(std::uint32_t w, std::uint32_t h, std::uint8_t color_type, std::uint8_t depth,
                const Bytes& raw, const Palette* palette = nullptr) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, color_type, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  if (palette) {
    Bytes plte, trns;
    for (const auto& e : palette->entries) {
      plte.insert(plte.end(), {e[0], e[1], e[2]});
      trns.push_back(e[3]);
    }
    chunk(out, "PLTE", plte);
    chunk(out, "tRNS", trns);
  }
  Bytes filtered;
  const std::size_t stride = raw.size() / h;
  for (std::uint32_t y = 0; y < h; ++y) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), raw.begin() + y * stride, raw.begin() + (y + 1) * stride);
  }
  Bytes z = {0x78, 0x01};
  z.push_back(1);  // one final stored block
  const std::uint16_t len = std::uint16_t(filtered.size());
  z.insert(z.end(), {std::uint8_t(len), std::uint8_t(len >> 8), std::uint8_t(~len),
                     std::uint8_t(~len >> 8)});
  z.insert(z.end(), filtered.begin(), filtered.end());
  std::uint32_t a = 1, b = 0;
  for (auto c : filtered) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

std::uint8_t scale(std::uint16_t v, int depth) {
  if (depth == 16) return std::uint8_t(v >> 8);
  return std::uint8_t(v * 255 / ((1 << depth) - 1));
}

// Every colour type at every bit depth it allows, as a 4x2 image; samples per pixel in
// the file's own order, and the RGBA8 the decoder must give.
TEST(PngDecode, EveryColourTypeAndDepthBecomesRgba8) {
  struct Case {
    std::uint8_t color_type;
    std::vector<int> depths;
    int channels;
  };
  const std::vector<Case> cases = {
      {0, {1, 2, 4, 8, 16}, 1},
      {2, {8, 16}, 3},
      {4, {8, 16}, 2},
      {6, {8, 16}, 4},
  };
  constexpr std::uint32_t W = 4, H = 2;
  for (const auto& c : cases) {
    for (int depth : c.depths) {
      SCOPED_TRACE(testing::Message() << "colour type " << int(c.color_type) << " depth " << depth);
      const std::uint16_t max = std::uint16_t((1u << depth) - 1);
      std::vector<std::vector<std::uint16_t>> rows(H);
      Bytes expected;
      for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
          std::vector<std::uint16_t> s;
          for (int ch = 0; ch < c.channels; ++ch) {
            s.push_back(std::uint16_t((x * 7 + y * 5 + ch * 3 + 1) * 2654435761u % (max + 1u)));
          }
          rows[y].insert(rows[y].end(), s.begin(), s.end());
          std::array<std::uint8_t, 4> px{};
          if (c.channels <= 2) {
            px = {scale(s[0], depth), scale(s[0], depth), scale(s[0], depth),
                  c.channels == 2 ? scale(s[1], depth) : std::uint8_t(255)};
          } else {
            px = {scale(s[0], depth), scale(s[1], depth), scale(s[2], depth),
                  c.channels == 4 ? scale(s[3], depth) : std::uint8_t(255)};
          }
          expected.insert(expected.end(), px.begin(), px.end());
        }
      }
      auto file = write_png(W, H, c.color_type, std::uint8_t(depth), pack_rows(rows, depth));
      auto image = decode_rgba8(file, 8192);
      ASSERT_TRUE(image.has_value()) << image.error().description;
      EXPECT_EQ(image->width, W);
      EXPECT_EQ(image->height, H);
      EXPECT_EQ(image->pixels, expected);
    }
  }
}

TEST(PngDecode, PaletteWithTransparencyAtEveryDepth) {
  const Palette palette{{{10, 20, 30, 255}, {200, 100, 0, 128}, {1, 2, 3, 0}, {9, 9, 9, 255}}};
  for (int depth : {2, 4, 8}) {
    SCOPED_TRACE(depth);
    std::vector<std::vector<std::uint16_t>> rows = {{0, 1, 2, 3}, {3, 2, 1, 0}};
    Bytes expected;
    for (const auto& row : rows)
      for (auto i : row)
        expected.insert(expected.end(), palette.entries[i].begin(), palette.entries[i].end());
    auto file = write_png(4, 2, 3, std::uint8_t(depth), pack_rows(rows, depth), &palette);
    auto image = decode_rgba8(file, 8192);
    ASSERT_TRUE(image.has_value()) << image.error().description;
    EXPECT_EQ(image->pixels, expected);
  }
  const Palette two{{{0, 0, 0, 255}, {255, 255, 255, 255}}};
  auto file = write_png(8, 1, 3, 1, {0b10100000}, &two);
  auto image = decode_rgba8(file, 8192);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->pixels[0], 255);
  EXPECT_EQ(image->pixels[4], 0);
}

TEST(PngEncode, RoundTripsAndWritesOnlyRgba8) {
  constexpr std::uint32_t W = 37, H = 19;
  Bytes pixels(W * H * 4);
  std::uint32_t x = 12345;
  for (auto& b : pixels) b = std::uint8_t((x = x * 1103515245 + 12345) >> 16);
  auto file = encode_rgba8(W, H, pixels);
  ASSERT_TRUE(file.has_value()) << file.error();
  auto header = read_header(*file);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, W);
  EXPECT_EQ(header->height, H);
  EXPECT_EQ(header->bit_depth, 8);
  EXPECT_EQ(header->color_type, 6);
  const std::string text(file->begin(), file->end());
  EXPECT_EQ(text.find("iCCP"), std::string::npos);
  EXPECT_EQ(text.find("eXIf"), std::string::npos);
  auto back = decode_rgba8(*file, 8192);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pixels, pixels);

  EXPECT_FALSE(encode_rgba8(W, H, Bytes(W * H * 4 - 1)).has_value());
  EXPECT_FALSE(encode_rgba8(0, 0, Bytes{}).has_value());
}

// A file of a hundred bytes that declares 60000 x 60000 pixels.
Bytes huge_declared_png() {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, 60000);
  put32(ihdr, 60000);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01});
  chunk(out, "IEND", {});
  return out;
}

TEST(PngDecode, HeaderLimitRefusesBeforeAllocating) {
  auto file = huge_declared_png();
  EXPECT_LT(file.size(), 120u);
  auto header = read_header(file);
  ASSERT_TRUE(header.has_value()) << header.error();
  EXPECT_EQ(header->width, 60000u);
  auto image = decode_rgba8(file, 8192);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind, DecodeError::Kind::too_large);
  EXPECT_EQ(image.error().header.height, 60000u);
}

TEST(PngDecode, RejectsWhatIsNoPng) {
  const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  for (const Bytes& data : {jpeg, Bytes{}, Bytes{0x89, 'P', 'N', 'G'}}) {
    auto image = decode_rgba8(data, 8192);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, DecodeError::Kind::invalid);
    EXPECT_FALSE(image.error().description.empty());
  }
  // A valid file cut short inside its image data.
  auto file = encode_rgba8(64, 64, Bytes(64 * 64 * 4, 3));
  ASSERT_TRUE(file.has_value());
  file->resize(file->size() - 20);
  EXPECT_FALSE(decode_rgba8(*file, 8192).has_value());
}

}  // namespace
}  // namespace png
