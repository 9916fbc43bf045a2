#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Utf8, ValidationAndLossyRepair) {
  struct Case {
    std::string in, lossy;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87", true},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD", false},  // truncated 4-byte: one U+FFFD
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string emoji = "ab\xF0\x9F\x98\x80";  // 2 + 4 bytes
  for (std::size_t max = 2; max < 6; ++max) EXPECT_EQ(utf8_cut(emoji, max), "ab") << max;
  EXPECT_EQ(utf8_cut(emoji, 6), emoji);
  EXPECT_EQ(utf8_cut(emoji, 100), emoji);
  EXPECT_EQ(utf8_cut("\xE4\xB8\xAD", 0), "");
  EXPECT_EQ(utf8_scalar_count(emoji), 3u);
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85 name\xE3\x80\x80\t"), "name");  // U+0085, U+3000
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83x y\xC2\xA0"), "x y");       // U+2003, U+00A0
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "z"),
            "\xE2\x80\x8B"
            "z");  // U+200B is not
}

TEST(Utf8, ControlCharacters) {
  EXPECT_TRUE(has_control_char("a\tb"));
  EXPECT_TRUE(
      has_control_char("a\xC2\x85"
                       "b"));
  EXPECT_TRUE(has_control_char("\x7F"));
  EXPECT_FALSE(
      has_control_char("a\xC2\xA0"
                       "b"));
  EXPECT_TRUE(is_control_char(0x9F));
  EXPECT_FALSE(is_control_char(0xA0));
}

TEST(Utf8, FullUpperCase) {
  EXPECT_EQ(to_upper_unicode("stra\xC3\x9F"
                             "e"),
            "STRASSE");
  EXPECT_EQ(to_upper_unicode("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(to_upper_unicode("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
}

}  // namespace
}  // namespace util
