#include "util/json.hpp"
#include "util/json_repeats.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  for (const char* text :
       {R"({"a":1,"a":2})", R"({"x":{"b":true,"b":false}})", R"([{"k":1},{"k":1,"k":3}])"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("duplicate key"), std::string::npos) << parsed.error();
  }
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":1}])"));
}

TEST(StrictJson, NotesTheFirstRepeatedKeyWithWhereItLies) {
  struct Case {
    const char* text;
    std::vector<std::string> path;
    const char* key;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", {}, "a"},
      {R"({"args":{"payload":{"level":"x","level":{"deep":[1]}},"n":1}})",
       {"args", "payload"},
       "level"},
      {R"([{"k":1},{"k":1,"k":3},{"j":0,"j":0}])", {"1"}, "k"},
      {R"({"x":[0,{"y":{"z":1,"z":2}}]})", {"x", "1", "y"}, "z"},
  };
  for (const auto& c : cases) {
    auto noted = parse_json_noting_repeats(c.text);
    ASSERT_TRUE(noted) << c.text;
    ASSERT_TRUE(noted->repeated) << c.text;
    EXPECT_EQ(noted->repeated->path, c.path) << c.text;
    EXPECT_EQ(noted->repeated->key, c.key) << c.text;
  }
  // The first value stays; what follows the repeat is read as usual.
  auto noted = parse_json_noting_repeats(cases[1].text);
  EXPECT_EQ(noted->value["args"]["payload"]["level"], "x");
  EXPECT_EQ(noted->value["args"]["n"], 1);
  auto plain = parse_json_noting_repeats(R"({"a":{"b":1},"c":[{"b":2}]})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->repeated);
  auto broken = parse_json_noting_repeats(R"({"a":1,"a":2} x)");
  EXPECT_FALSE(broken);
}

TEST(StrictJson, LastWinsAtOneChosenDepth) {
  auto doc = parse_json_strict(R"({"files":{"a":1,"a":2}})", 2);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["files"]["a"], 2);
  EXPECT_FALSE(parse_json_strict(R"({"files":{"a":{"x":1,"x":2}}})", 2));
  EXPECT_FALSE(parse_json_strict(R"({"f":1,"f":2})", 2));
}

TEST(StrictJson, RefusesTrailingTextAndInvalidUtf8) {
  EXPECT_FALSE(parse_json_strict("{} x"));
  EXPECT_FALSE(parse_json_strict(""));
  EXPECT_FALSE(parse_json_strict("\"\xff\""));
  EXPECT_TRUE(parse_json_strict(" {\"a\":[1,2.5,\"s\",null]} \n"));
}

struct RangeCase {
  const char* doc;
  bool u64_ok, u32_ok, i32_ok;
};

TEST(StrictJson, IntegerRangesAndKinds) {
  const RangeCase cases[] = {
      {R"({"v":0})", true, true, true},
      {R"({"v":18446744073709551615})", true, false, false},
      {R"({"v":18446744073709551616})", false, false, false},  // 2^64 parses as a float
      {R"({"v":-1})", false, false, true},
      {R"({"v":1.0})", false, false, false},
      {R"({"v":4294967295})", true, true, false},
      {R"({"v":4294967296})", true, false, false},
      {R"({"v":2147483647})", true, true, true},
      {R"({"v":-2147483648})", false, false, true},
      {R"({"v":-2147483649})", false, false, false},
      {R"({"v":"1"})", false, false, false},
  };
  for (const auto& c : cases) {
    auto doc = parse_json_strict(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(json_u64(*doc, "v").has_value(), c.u64_ok) << c.doc;
    EXPECT_EQ(json_u32(*doc, "v").has_value(), c.u32_ok) << c.doc;
    EXPECT_EQ(json_i32(*doc, "v").has_value(), c.i32_ok) << c.doc;
  }
}

TEST(StrictJson, UnsignedHundredTwentyEightBitIntegersAreExact) {
  struct Case {
    const char* text;
    std::optional<const char*> value;  // as json_u128 reads it, in decimal
  };
  const Case cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", std::nullopt},  // 2^128
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e30", std::nullopt},
      {"\"5\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_json_strict(std::string("{\"v\":") + c.text + "}", 0, true);
    ASSERT_TRUE(doc);
    auto v = json_u128(*doc, "v");
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (!v) continue;
    EXPECT_EQ(u128_to_decimal(*v), *c.value);
    // Written back, the number is the same digits.
    OrderedJson out;
    set_u128(out, "v", *v);
    EXPECT_EQ(dump_lossy(out), std::string("{\"v\":") + *c.value + "}");
  }
  // Without the option, a big integer stays a float for every other reader.
  EXPECT_TRUE(parse_json_strict(R"({"v":18446744073709551616})")->at("v").is_number_float());
  // A string holding the writer's marker is left alone.
  OrderedJson mixed;
  mixed["s"] = "big-integer-0-0";
  set_u128(mixed, "v", *u128_from_decimal("18446744073709551616"));
  EXPECT_EQ(dump_lossy(mixed), R"({"s":"big-integer-0-0","v":18446744073709551616})");
}

TEST(StrictJson, ErrorsNameTheKeyAndTheExpectation) {
  auto doc = parse_json_strict(R"({"count":1.5,"name":7})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json_u64(*doc, "count").error(),
            "`count`: expected u64, found a floating-point number");
  EXPECT_EQ(json_string(*doc, "name").error(), "`name`: expected a string, found an integer");
  EXPECT_EQ(json_bool(*doc, "absent").error(), "missing field `absent`");
  EXPECT_EQ(json_u64(*parse_json_strict(R"({"v":-1})"), "v").error(),
            "`v`: -1 is out of range for u64");
}

TEST(StrictJson, OrderedWritesKeepOrderAndRepairUtf8) {
  OrderedJson view;
  view["zeta"] = 1;
  view["alpha"] = std::string("a\xff");
  EXPECT_EQ(dump_lossy(view), "{\"zeta\":1,\"alpha\":\"a\xEF\xBF\xBD\"}");
}

// The text writer must give the bytes nlohmann gives, whatever the string holds.
TEST(JsonText, StringsAreWrittenAsDumpLossyWritesThem) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "plain.txt",
      "quote \" backslash \\ slash / tab \t line \n return \r",
      every_control,
      std::string("nul \0 inside", 12),
      "del \x7f and C1 \xc2\x85",
      "中文 文件名 ✓ 😀.txt",
      "invalid \xff byte",
      "cut \xe4\xb8 short",
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
      "after invalid \xff then \"quote\" and \x01",
  };
  for (const auto& text : cases) {
    std::string written = "[";
    append_json_string(written, text);
    written += "]";
    EXPECT_EQ(written, dump_lossy(OrderedJson::array({text}))) << text;
  }
}

TEST(JsonText, VerbatimTextIsSplicedBesideBigIntegers) {
  OrderedJson out;
  out["ok"] = verbatim_json(R"([{"a":"big-integer-0-1"},1])");
  set_u128(out, "v", *u128_from_decimal("18446744073709551616"));
  out["after"] = "x";
  EXPECT_EQ(dump_lossy(out),
            R"({"ok":[{"a":"big-integer-0-1"},1],"v":18446744073709551616,"after":"x"})");
}

}  // namespace
}  // namespace util
