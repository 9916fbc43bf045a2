#include <gtest/gtest.h>

#include "platform/gtk/gtk_shell.hpp"
#include "util/json.hpp"

namespace {

TEST(AsciiJson, CharactersBeyondAsciiBecomeEscapesOfTheSameValue) {
  struct Case {
    std::string text, ascii;
  };
  const Case cases[] = {
      {R"({"a":"x","n":[1,2.5,null]})", R"({"a":"x","n":[1,2.5,null]})"},
      {"\"\xc3\xa9\"", R"("\u00e9")"},                                // two bytes
      {"\"\xe6\x96\x87\xe4\xbb\xb6.pdf\"", R"("\u6587\u4ef6.pdf")"},  // three
      {"\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},                  // four: a surrogate pair
      {"\"a\xe2\x80\xa8z\"", R"("a\u2028z")"},                        // a JS line separator
      {"\"\\\"\xe6\x96\x87\\\\\"", R"("\"\u6587\\")"},                // beside escapes
      {"\"\xff\"", "\"\xff\""},                                       // not UTF-8: left
      {"\"\xe6\x96", "\"\xe6\x96"},                                   // cut short: left
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ascii_json(c.text), c.ascii) << c.text;
}

TEST(AsciiJson, ATextReadsAsTheValueItWasWrittenFrom) {
  util::OrderedJson value = {{"fileName", "项目资料 00001.pdf"},
                             {"emoji", "😀 ok"},
                             {"quote", "a \"b\" \\ c\n"},
                             {"文件", {1, "é", nullptr}}};
  const std::string text = util::dump_lossy(value);
  const std::string ascii = platform::ascii_json(text);
  for (char c : ascii) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
  EXPECT_EQ(util::OrderedJson::parse(ascii), value);
}

}  // namespace
