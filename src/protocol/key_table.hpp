#pragma once
// One row per physical key: its USB HID usage, Windows scan code, macOS virtual key code and
// Linux evdev code. The conversions consult their own rows first and this table after.

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/keyboard_key.hpp"

namespace protocol {

/// Windows codes carry 0xE000 for extended keys.
inline constexpr std::uint16_t NO_WINDOWS_CODE = 0;
inline constexpr std::uint16_t NO_MACOS_CODE = 0xFFFF;
inline constexpr std::uint16_t NO_EVDEV_CODE = 0;

struct KeyRow {
  std::uint16_t usage_page;
  std::uint16_t usage;
  std::uint16_t windows;  // set-1 make code, 0xE000 added when extended
  std::uint16_t macos;    // virtual key code (kVK_*)
  std::uint16_t evdev;    // KEY_* of linux/input-event-codes.h; X keycode = evdev + 8
  const char* name;
};

/// Every row of the table.
std::span<const KeyRow> key_table();

const KeyRow* find_key_by_usage(std::uint16_t usage_page, std::uint16_t usage);
const KeyRow* find_key_by_windows(std::uint16_t windows_code);
const KeyRow* find_key_by_macos(std::uint16_t macos_code);
const KeyRow* find_key_by_evdev(std::uint16_t evdev_code);

/// The HID key of a row reached through another code system; only pages 7 and 12 count.
std::optional<KeyboardKey> hid_key_of_row(const KeyRow* row);

}  // namespace protocol
