#include "input/physical_key.hpp"

#include <gtest/gtest.h>

namespace input {
namespace {

using protocol::RuntimePlatform;
using K = KeyboardKey;

constexpr std::optional<std::uint16_t> NONE = std::nullopt;

struct Row {
  const char* name;
  K key;
  std::optional<K> windows;            // to_windows_scan
  std::optional<std::uint16_t> macos;  // to_macos_key_code, macOS controller
  std::optional<std::uint16_t> evdev;
  std::optional<std::uint8_t> media = std::nullopt;
  // Whether each code converts back to `key` (columns windows, macos, evdev).
  bool back_windows = true, back_macos = true, back_evdev = true;
};

K scan(std::uint16_t code, bool extended = false) { return K::windows_scan(code, extended); }
K hid(std::uint16_t page, std::uint16_t usage) { return K::hid(page, usage); }

TEST(PhysicalKey, ConversionTable) {
  const Row rows[] = {
      {"A", hid(7, 0x04), scan(0x1E), 0, 30},
      {"M", hid(7, 0x10), scan(0x32), 46, 50},
      {"Z", hid(7, 0x1D), scan(0x2C), 6, 44},
      {"1", hid(7, 0x1E), scan(0x02), 18, 2},
      {"5", hid(7, 0x22), scan(0x06), 23, 6},
      {"0", hid(7, 0x27), scan(0x0B), 29, 11},
      {"F1", hid(7, 0x3A), scan(0x3B), 122, 59},
      {"F10", hid(7, 0x43), scan(0x44), 109, 68},
      {"F11", hid(7, 0x44), scan(0x57), 103, 87},
      {"F12", hid(7, 0x45), scan(0x58), 111, 88},
      {"F13", hid(7, 0x68), scan(0x64), 105, 183},
      {"F14", hid(7, 0x69), scan(0x65), 107, 184},
      {"F19", hid(7, 0x6E), scan(0x6A), 80, 189},
      {"F20", hid(7, 0x6F), scan(0x6B), 90, 190},
      {"F21", hid(7, 0x70), scan(0x6C), NONE, 191},
      {"F24", hid(7, 0x73), scan(0x76), NONE, 194},
      {"Left Control", hid(7, 0xE0), scan(0x1D), 59, 29},
      {"Left Shift", hid(7, 0xE1), scan(0x2A), 56, 42},
      {"Left Alt", hid(7, 0xE2), scan(0x38), 58, 56},
      {"Left GUI", hid(7, 0xE3), scan(0x5B, true), 55, 125},
      {"Right Control", hid(7, 0xE4), scan(0x1D, true), 62, 97},
      {"Right Shift", hid(7, 0xE5), scan(0x36), 60, 54},
      {"Right Alt", hid(7, 0xE6), scan(0x38, true), 61, 100},
      {"Right GUI", hid(7, 0xE7), scan(0x5C, true), 54, 126},
      {"Caps Lock", hid(7, 0x39), scan(0x3A), 57, 58},
      {"Num Lock", hid(7, 0x53), scan(0x45), 71, 69},
      // Macs have no Scroll Lock: it goes out as F14, and F14 comes back as F14.
      {"Scroll Lock", hid(7, 0x47), scan(0x46), 107, 70, std::nullopt, true, false},
      {"Up", hid(7, 0x52), scan(0x48, true), 126, 103},
      {"Down", hid(7, 0x51), scan(0x50, true), 125, 108},
      {"Left", hid(7, 0x50), scan(0x4B, true), 123, 105},
      {"Right", hid(7, 0x4F), scan(0x4D, true), 124, 106},
      {"Insert", hid(7, 0x49), scan(0x52, true), 114, 110},
      {"Delete", hid(7, 0x4C), scan(0x53, true), 117, 111},
      {"Home", hid(7, 0x4A), scan(0x47, true), 115, 102},
      {"End", hid(7, 0x4D), scan(0x4F, true), 119, 107},
      {"Page Up", hid(7, 0x4B), scan(0x49, true), 116, 104},
      {"Page Down", hid(7, 0x4E), scan(0x51, true), 121, 109},
      {"Keypad 0", hid(7, 0x62), scan(0x52), 82, 82},
      {"Keypad 7", hid(7, 0x5F), scan(0x47), 89, 71},
      {"Keypad 9", hid(7, 0x61), scan(0x49), 92, 73},
      {"Keypad /", hid(7, 0x54), scan(0x35, true), 75, 98},
      {"Keypad *", hid(7, 0x55), scan(0x37), 67, 55},
      {"Keypad -", hid(7, 0x56), scan(0x4A), 78, 74},
      {"Keypad +", hid(7, 0x57), scan(0x4E), 69, 78},
      {"Keypad Enter", hid(7, 0x58), scan(0x1C, true), 76, 96},
      {"Keypad .", hid(7, 0x63), scan(0x53), 65, 83},
      {"Keypad =", hid(7, 0x67), scan(0x59), 81, 117},
      {"Pause", hid(7, 0x48), std::nullopt, NONE, 119},
      {"Print Screen", hid(7, 0x46), scan(0x37, true), NONE, 99},
      // Keyboard-page volume keys: their scan and evdev codes come back as media keys.
      {"Volume Mute (keyboard)", hid(7, 0x7F), scan(0x20, true), 74, 113, std::nullopt, false, true,
       false},
      {"Volume Up (keyboard)", hid(7, 0x80), scan(0x30, true), 72, 115, std::nullopt, false, true,
       false},
      {"Next Track", hid(12, 0xB5), scan(0x19, true), NONE, 163, 17},
      {"Previous Track", hid(12, 0xB6), scan(0x10, true), NONE, 165, 18},
      {"Stop", hid(12, 0xB7), scan(0x24, true), NONE, 166, 20},
      {"Play/Pause", hid(12, 0xCD), scan(0x22, true), NONE, 164, 16},
      {"Mute", hid(12, 0xE2), scan(0x20, true), NONE, 113, 7},
      {"Volume Up", hid(12, 0xE9), scan(0x30, true), NONE, 115, 0},
      {"Volume Down", hid(12, 0xEA), scan(0x2E, true), NONE, 114, 1},
      // No counterpart anywhere.
      {"Non-US # (no row)", hid(7, 0x32), std::nullopt, NONE, NONE},
      {"usage 0", hid(7, 0), std::nullopt, NONE, NONE},
      {"page 3", hid(3, 5), std::nullopt, NONE, NONE},
      {"unknown consumer key", hid(12, 0x999), std::nullopt, NONE, NONE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(KeyboardKey::to_windows_scan(r.key), r.windows);
    EXPECT_EQ(to_macos_key_code(r.key, RuntimePlatform::Macos), r.macos);
    EXPECT_EQ(to_evdev_code(r.key), r.evdev);
    EXPECT_EQ(to_macos_media_key(r.key), r.media);
    if (r.windows && r.back_windows) {
      const auto& w = *r.windows->as_windows_scan();
      EXPECT_EQ(KeyboardKey::from_windows_scan(w.scan_code, w.extended), r.key);
      // The Windows form of a key converts on to the same local codes.
      EXPECT_EQ(to_macos_key_code(*r.windows, RuntimePlatform::Macos), r.macos);
      EXPECT_EQ(to_evdev_code(*r.windows), r.evdev);
      EXPECT_EQ(to_macos_media_key(*r.windows), r.media);
    }
    if (r.macos && r.back_macos) {
      EXPECT_EQ(from_macos_key_code(*r.macos), r.key);
    }
    if (r.evdev && r.back_evdev) {
      EXPECT_EQ(from_evdev_code(*r.evdev), r.key);
    }
  }
  EXPECT_EQ(from_macos_key_code(107), hid(7, 0x69));
  EXPECT_EQ(from_evdev_code(113), hid(12, 0xE2));
  EXPECT_EQ(from_macos_key_code(74), hid(7, 0x7F));
  EXPECT_EQ(from_macos_key_code(0x3F), std::nullopt);  // Fn has no usage here
  EXPECT_EQ(from_macos_key_code(0xFFFF), std::nullopt);
  EXPECT_EQ(from_evdev_code(0), std::nullopt);
  EXPECT_EQ(from_evdev_code(0x2FF), std::nullopt);
}

TEST(PhysicalKey, WindowsControllerSwapsControlAndWindowsKeys) {
  struct Case {
    K key;
    std::uint16_t macos_controller, windows_controller;
  };
  const Case cases[] = {
      {hid(7, 0xE0), 59, 55}, {hid(7, 0xE3), 55, 59}, {hid(7, 0xE4), 62, 54},
      {hid(7, 0xE7), 54, 62}, {hid(7, 0xE1), 56, 56}, {hid(7, 0xE6), 61, 61},
      {scan(0x1D), 59, 55},   {hid(7, 0x04), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.debug_text());
    EXPECT_EQ(to_macos_key_code(c.key, RuntimePlatform::Macos), c.macos_controller);
    EXPECT_EQ(to_macos_key_code(c.key, RuntimePlatform::Windows), c.windows_controller);
    for (auto other : {RuntimePlatform::Linux, RuntimePlatform::Other, RuntimePlatform::Unset}) {
      EXPECT_EQ(to_macos_key_code(c.key, other), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace input
