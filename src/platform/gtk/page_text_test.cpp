#include <gtest/gtest.h>

#include "platform/gtk/page_text.hpp"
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

// Only well-formed sequences become escapes; each byte of any other is kept, and what follows
// it is read afresh.
TEST(AsciiJson, BytesThatAreNotUtf8AreLeftAsTheyAre) {
  struct Case {
    const char* what;
    std::string text, ascii;
  };
  const Case cases[] = {
      {"overlong quote, two bytes", "\"\xc0\xa2\"", "\"\xc0\xa2\""},
      {"overlong, two bytes, highest", "\"\xc1\xbf\"", "\"\xc1\xbf\""},
      {"overlong quote, three bytes", "\"\xe0\x80\xa2\"", "\"\xe0\x80\xa2\""},
      {"overlong, three bytes, highest", "\"\xe0\x9f\xbf\"", "\"\xe0\x9f\xbf\""},
      {"overlong, four bytes", "\"\xf0\x8f\xbf\xbf\"", "\"\xf0\x8f\xbf\xbf\""},
      {"high surrogate", "\"\xed\xa0\x80\"", "\"\xed\xa0\x80\""},
      {"low surrogate", "\"\xed\xbf\xbf\"", "\"\xed\xbf\xbf\""},
      {"beyond U+10FFFF", "\"\xf4\x90\x80\x80\"", "\"\xf4\x90\x80\x80\""},
      {"lead byte beyond F4", "\"\xf5\x80\x80\x80\"", "\"\xf5\x80\x80\x80\""},
      {"stray continuation", "\"\x80\xbf\"", "\"\x80\xbf\""},
      {"cut short by the end", "\"\xf0\x9f\x98", "\"\xf0\x9f\x98"},
      {"cut short by ASCII", "\"\xe6\x96x\"", "\"\xe6\x96x\""},
      {"cut short by another lead", "\"\xe6\xc3\xa9\"", "\"\xe6\\u00e9\""},
      {"after a bad lead", "\"\xc0\xc3\xa9\"", "\"\xc0\\u00e9\""},
      // The well-formed values at each edge of the forms above.
      {"lowest of two bytes", "\"\xc2\x80\"", R"("\u0080")"},
      {"lowest of three bytes", "\"\xe0\xa0\x80\"", R"("\u0800")"},
      {"just below the surrogates", "\"\xed\x9f\xbf\"", R"("\ud7ff")"},
      {"just above the surrogates", "\"\xee\x80\x80\"", R"("\ue000")"},
      {"lowest of four bytes", "\"\xf0\x90\x80\x80\"", R"("\ud800\udc00")"},
      {"U+10FFFF", "\"\xf4\x8f\xbf\xbf\"", R"("\udbff\udfff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ascii_json(c.text), c.ascii) << c.what;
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

// Steps on one shell's memory: what the page holds, what it is sent, what it then holds.
TEST(HeldAnswers, OnlyALargeAnswerEqualToTheOneThePageNamesGoesOutAsItsTag) {
  auto answer_of = [](char c) {
    std::string text = R"({"ok":")";
    text.append(platform::HeldAnswers::kMinSize, c);
    text += "\"}";
    return text;
  };
  const std::string large = answer_of('a'), other = answer_of('b');
  const std::string small = R"({"ok":[]})";
  struct Step {
    const char* what;
    std::string command;
    std::optional<std::uint64_t> held;
    std::string answer;
    std::string sent;  // "" for the answer itself; "#n" for the answer and tag n
  };
  const Step steps[] = {
      {"first large answer: tagged", "list", std::nullopt, large, "#1"},
      {"equal, page holds it", "list", 1, large, "=1"},
      {"equal, page holds none (a new page)", "list", std::nullopt, large, "#2"},
      {"equal, page names an older tag", "list", 1, large, "#3"},
      {"changed", "list", 3, other, "#4"},
      {"another command keeps its own", "peers", std::nullopt, large, "#5"},
      {"equal again", "list", 4, other, "=4"},
      {"small: sent as it is and forgets", "list", 4, small, ""},
      {"large equal to the forgotten one", "list", 4, other, "#6"},
      {"same size, different text", "list", 6, large, "#7"},
      {"the other command's still held", "peers", 5, large, "=5"},
  };
  platform::HeldAnswers held;
  for (const auto& step : steps) {
    auto sent = held.reply(step.command, step.held, step.answer);
    std::string expected = step.sent;
    if (expected.empty())
      expected = step.answer;
    else if (expected[0] == '#')
      expected = step.answer + "\n" + expected.substr(1);
    EXPECT_EQ(*sent, expected) << step.what;
  }
}

TEST(HeldAnswers, ARequestMayLeadWithTheTagOfTheAnswerThePageHolds) {
  struct Case {
    std::string message;
    std::optional<std::uint64_t> held;
    std::string request;
  };
  const Case cases[] = {
      {R"({"cmd":"a"})", std::nullopt, R"({"cmd":"a"})"},
      {"12\n{\"cmd\":\"a\"}", 12, R"({"cmd":"a"})"},
      {"12{}", std::nullopt, "12{}"},
      {"\n{}", std::nullopt, "\n{}"},
      {"12", std::nullopt, "12"},
      {"99999999999999999999999\n{}", std::nullopt, "99999999999999999999999\n{}"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = platform::HeldAnswers::read(c.message);
    EXPECT_EQ(read.held, c.held) << c.message;
    EXPECT_EQ(read.text, c.request) << c.message;
  }
}

}  // namespace
