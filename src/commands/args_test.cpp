#include "commands/args.hpp"

#include <gtest/gtest.h>

namespace commands {
namespace {

util::Json parse(const char* text) { return *util::parse_json_strict(text); }

TEST(CommandArgs, DecodingErrorsAreTheBridgeTexts) {
  struct Case {
    const char* command;
    const char* args;
    std::function<std::string(const Args&)> decode;
    std::string expected;  // "" means success
  };
  auto err = [](auto r) { return r ? std::string() : r.error(); };
  const Case cases[] = {
      {"rename_device", "{}", [&](const Args& a) { return err(a.text("displayName")); },
       "invalid args `displayName` for command `rename_device`: command rename_device missing "
       "required key displayName"},
      {"set_input_loopback", R"({"enabled":"yes"})",
       [&](const Args& a) { return err(a.flag("enabled")); },
       "invalid args `enabled` for command `set_input_loopback`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"clear_older_transfers", R"({"days":-1})", [&](const Args& a) { return err(a.u32("days")); },
       "invalid args `days` for command `clear_older_transfers`: invalid value: integer `-1`, "
       "expected u32"},
      {"clear_older_transfers", R"({"days":4294967296})",
       [&](const Args& a) { return err(a.u32("days")); },
       "invalid args `days` for command `clear_older_transfers`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"clear_older_transfers", R"({"days":1.5})",
       [&](const Args& a) { return err(a.u32("days")); },
       "invalid args `days` for command `clear_older_transfers`: invalid type: floating point "
       "`1.5`, expected u32"},
      {"send_transport_pointer", R"({"dx":2147483648})",
       [&](const Args& a) { return err(a.i32("dx")); },
       "invalid args `dx` for command `send_transport_pointer`: invalid value: integer "
       "`2147483648`, expected i32"},
      {"send_transport_pointer", R"({"dx":-2147483648})",
       [&](const Args& a) { return err(a.i32("dx")); }, ""},
      {"x", R"({"t":null})", [&](const Args& a) { return err(a.text("t")); },
       "invalid args `t` for command `x`: invalid type: null, expected a string"},
      {"x", R"({"p":["a",1]})", [&](const Args& a) { return err(a.text_list("p")); },
       "invalid args `p` for command `x`: invalid type: integer `1`, expected a string"},
      {"x", R"({"p":"a"})", [&](const Args& a) { return err(a.text_list("p")); },
       "invalid args `p` for command `x`: invalid type: string \"a\", expected a sequence"},
      {"x", R"({"n":"1"})", [&](const Args& a) { return err(a.optional_number("n")); },
       "invalid args `n` for command `x`: invalid type: string \"1\", expected f64"},
      {"x", R"({"u":true})", [&](const Args& a) { return err(a.u64("u")); },
       "invalid args `u` for command `x`: invalid type: boolean `true`, expected u64"},
      // Not an object: every key is absent.
      {"x", "[1]", [&](const Args& a) { return err(a.flag("enabled")); },
       "invalid args `enabled` for command `x`: command x missing required key enabled"},
  };
  for (const auto& c : cases) {
    util::Json args = parse(c.args);
    EXPECT_EQ(c.decode(Args(c.command, args)), c.expected) << c.command << " " << c.args;
  }
}

TEST(CommandArgs, OptionalValues) {
  for (const char* text : {"{}", R"({"pairingCode":null})"}) {
    util::Json args = parse(text);
    auto code = Args("start_pairing", args).optional_text("pairingCode");
    ASSERT_TRUE(code);
    EXPECT_FALSE(*code);
  }
  util::Json twelve = parse(R"({"frontendElapsedMs":12})");
  auto n = Args("mark_window_shown", twelve).optional_number("frontendElapsedMs");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 12.0);
}

TEST(CommandArgs, Enumerations) {
  constexpr std::string_view roles[] = {"control_remote", "accept_control"};
  constexpr std::string_view edges[] = {"left", "right", "top", "bottom"};
  util::Json args = parse(R"({"role":"accept_control","direction":"up"})");
  Args a("request_macos_permissions", args);
  EXPECT_EQ(a.enumeration("role", roles, "PermissionRole"), 1u);
  EXPECT_EQ(a.enumeration("direction", edges, "EdgeDirection").error(),
            "invalid args `direction` for command `request_macos_permissions`: unknown variant "
            "`up`, expected one of `left`, `right`, `top`, `bottom`");
  util::Json bad = parse(R"({"role":"x"})");
  EXPECT_EQ(Args("c", bad).enumeration("role", roles, "PermissionRole").error(),
            "invalid args `role` for command `c`: unknown variant `x`, expected `control_remote` "
            "or `accept_control`");
}

}  // namespace
}  // namespace commands
