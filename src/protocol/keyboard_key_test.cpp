#include "protocol/keyboard_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "protocol/input_json.hpp"
#include "protocol/key_table.hpp"

namespace protocol {
namespace {

using K = KeyboardKey;

TEST(KeyboardKey, OrdersScanKeysBeforeHidKeysThenByFields) {
  std::vector<K> keys = {K::hid(7, 4),  K::windows_scan(0x1E, true), K::windows_scan(0x1E, false),
                         K::hid(12, 1), K::windows_scan(0x02, true), K::hid(7, 0xE0)};
  std::sort(keys.begin(), keys.end());
  const std::vector<K> expected = {K::windows_scan(0x02, true),
                                   K::windows_scan(0x1E, false),
                                   K::windows_scan(0x1E, true),
                                   K::hid(7, 4),
                                   K::hid(7, 0xE0),
                                   K::hid(12, 1)};
  EXPECT_EQ(keys, expected);
}

TEST(KeyboardKey, DebugTextNamesVariantAndFieldsInDecimal) {
  EXPECT_EQ(K::windows_scan(58, false).debug_text(),
            "WindowsScan { scan_code: 58, extended: false }");
  EXPECT_EQ(K::hid(7, 57).debug_text(), "Hid { usage_page: 7, usage: 57 }");
}

struct FromScanCase {
  std::uint16_t scan;
  bool extended;
  std::optional<K> expected;
};

TEST(KeyboardKey, FromWindowsScanAppliesOwnRowsBeforeTheTable) {
  const FromScanCase cases[] = {
      {0x2A, false, K::hid(7, 0xE1)},  // Left Shift
      {0x2A, true, std::nullopt},      // the fake shift of E0 2A sequences
      {0x36, false, K::hid(7, 0xE5)},  {0x36, true, K::hid(7, 0xE5)},
      {0x3A, true, K::hid(7, 0x39)},   {0x45, false, K::hid(7, 0x53)},
      {0x45, true, K::hid(7, 0x53)},   {0x46, true, K::hid(7, 0x47)},
      {0x20, true, K::hid(12, 0xE2)},  // Mute, not Left Alt or the keyboard-page mute
      {0x30, true, K::hid(12, 0xE9)},  {0x2E, true, K::hid(12, 0xEA)},
      {0x19, true, K::hid(12, 0xB5)},  {0x10, true, K::hid(12, 0xB6)},
      {0x24, true, K::hid(12, 0xB7)},  {0x22, true, K::hid(12, 0xCD)},
      {0x20, false, K::hid(7, 0x07)},  // D
      {0x1D, false, K::hid(7, 0xE0)},  {0x1D, true, K::hid(7, 0xE4)},
      {0x5B, true, K::hid(7, 0xE3)},   {0x38, true, K::hid(7, 0xE6)},
      {0x37, true, K::hid(7, 0x46)},  // Print Screen
      {0x6C, true, K::hid(12, 0x18A)}, {0x00, false, std::nullopt},
      {0x5B, false, std::nullopt},     {0x1FF, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(K::from_windows_scan(c.scan, c.extended), c.expected)
        << std::hex << c.scan << " " << c.extended;
  }
}

TEST(KeyboardKey, ToWindowsScan) {
  EXPECT_EQ(K::to_windows_scan(K::windows_scan(0x1FF, true)), K::windows_scan(0x1FF, true));
  EXPECT_EQ(K::to_windows_scan(K::hid(7, 0x48)), std::nullopt);  // Pause
  EXPECT_EQ(K::to_windows_scan(K::hid(7, 0x53)), K::windows_scan(0x45, false));
  EXPECT_EQ(K::to_windows_scan(K::hid(7, 0xE3)), K::windows_scan(0x5B, true));
  EXPECT_EQ(K::to_windows_scan(K::hid(12, 0xE2)), K::windows_scan(0x20, true));
  EXPECT_EQ(K::to_windows_scan(K::hid(7, 0x7F)), K::windows_scan(0x20, true));
  EXPECT_EQ(K::to_windows_scan(K::hid(7, 0x7C)), std::nullopt);  // Copy: no scan code
  EXPECT_EQ(K::to_windows_scan(K::hid(3, 5)), std::nullopt);
  EXPECT_EQ(K::to_windows_scan(K::hid(7, 0)), std::nullopt);
}

TEST(KeyboardKey, ModifierClassCoversBothEncodings) {
  EXPECT_TRUE(is_modifier_key(K::hid(7, 0xE0)));
  EXPECT_TRUE(is_modifier_key(K::hid(7, 0xE7)));
  EXPECT_TRUE(is_modifier_key(K::windows_scan(0x2A, false)));
  EXPECT_TRUE(is_modifier_key(K::windows_scan(0x5C, true)));
  EXPECT_FALSE(is_modifier_key(K::hid(7, 0xE8)));
  EXPECT_FALSE(is_modifier_key(K::hid(12, 0xE2)));  // Mute shares Left Alt's usage number
  EXPECT_FALSE(is_modifier_key(K::windows_scan(0x20, true)));
  EXPECT_FALSE(is_modifier_key(K::windows_scan(0x2A, true)));
}

TEST(KeyTable, NoCodeBelongsToTwoRows) {
  std::set<std::pair<int, int>> usages;
  std::set<int> windows, macos, evdev;
  for (const KeyRow& row : key_table()) {
    EXPECT_TRUE(usages.insert({row.usage_page, row.usage}).second) << row.name;
    if (row.windows != NO_WINDOWS_CODE) {
      EXPECT_TRUE(windows.insert(row.windows).second) << row.name;
    }
    if (row.macos != NO_MACOS_CODE) {
      EXPECT_TRUE(macos.insert(row.macos).second) << row.name;
    }
    if (row.evdev != NO_EVDEV_CODE) {
      EXPECT_TRUE(evdev.insert(row.evdev).second) << row.name;
    }
    EXPECT_TRUE(row.usage_page == 7 || row.usage_page == 12) << row.name;
    EXPECT_NE(row.usage, 0) << row.name;
    // Extended codes are 0xE0xx; anything else above one byte cannot be sent as a scan key.
    EXPECT_TRUE(row.windows <= 0xFF || (row.windows & 0xFF00) == 0xE000) << row.name;
  }
}

struct KeyJsonCase {
  const char* json;
  std::optional<K> key;
  const char* error;
};

TEST(KeyboardKeyJson, ReadsTaggedObjectsAndArraysStrictly) {
  const KeyJsonCase cases[] = {
      {R"({"encoding":"windows_scan","scan_code":58,"extended":false})", K::windows_scan(58, false),
       nullptr},
      {R"({"scan_code":58,"extended":true,"encoding":"windows_scan"})", K::windows_scan(58, true),
       nullptr},
      {R"({"encoding":"hid","usage_page":7,"usage":4,"note":1})", K::hid(7, 4), nullptr},
      {R"(["windows_scan",58,false])", K::windows_scan(58, false), nullptr},
      {R"(["hid",12,226])", K::hid(12, 226), nullptr},
      {R"({"encoding":"scan","scan_code":1,"extended":false})", std::nullopt,
       "unknown variant `scan`, expected one of `windows_scan`, `hid`"},
      {R"({"encoding":"HID","usage_page":7,"usage":4})", std::nullopt,
       "unknown variant `HID`, expected one of `windows_scan`, `hid`"},
      {R"({"usage_page":7,"usage":4})", std::nullopt, "missing field `encoding`"},
      {R"({"encoding":"hid","usage":4})", std::nullopt, "missing field `usage_page`"},
      {R"({"encoding":"hid","usage_page":7,"usage":65536})", std::nullopt,
       "`usage`: 65536 is out of range for u16"},
      {R"({"encoding":"windows_scan","scan_code":-1,"extended":false})", std::nullopt,
       "`scan_code`: -1 is out of range for u16"},
      {R"({"encoding":"windows_scan","scan_code":1,"extended":0})", std::nullopt,
       "`extended`: expected a boolean, found an integer"},
      {R"(["hid",7])", std::nullopt,
       "invalid length 1, expected struct variant KeyboardKey::Hid with 2 elements"},
      {R"("hid")", std::nullopt,
       "invalid type: a string, expected internally tagged enum KeyboardKey"},
  };
  for (const auto& c : cases) {
    auto doc = util::parse_json_strict(c.json);
    ASSERT_TRUE(doc) << c.json;
    auto key = read_keyboard_key(*doc);
    if (c.key) {
      ASSERT_TRUE(key) << c.json << ": " << key.error();
      EXPECT_EQ(*key, *c.key) << c.json;
    } else {
      ASSERT_FALSE(key) << c.json;
      EXPECT_EQ(key.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace protocol
