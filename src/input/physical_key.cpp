#include "input/physical_key.hpp"

#include <array>

#include "protocol/key_table.hpp"

namespace input {
namespace {

using protocol::HidKey;
using protocol::RuntimePlatform;

struct ModifierRow {
  std::uint16_t usage;
  std::uint16_t macos_controller;
  std::uint16_t windows_controller;
};

// macOS: 54 Right Command, 55 Command, 56 Shift, 58 Option, 59 Control, 60 Right Shift,
// 61 Right Option, 62 Right Control.
constexpr std::array<ModifierRow, 8> MODIFIER_ROWS = {{
    {0xE0, 59, 55},  // Left Control
    {0xE1, 56, 56},  // Left Shift
    {0xE2, 58, 58},  // Left Alt
    {0xE3, 55, 59},  // Left GUI
    {0xE4, 62, 54},  // Right Control
    {0xE5, 60, 60},  // Right Shift
    {0xE6, 61, 61},  // Right Alt
    {0xE7, 54, 62},  // Right GUI
}};

struct MacCodeRow {
  std::uint16_t macos;
  std::uint16_t usage;  // keyboard page
};

constexpr std::array<MacCodeRow, 10> MACOS_OWN_ROWS = {{
    {54, 0xE7},
    {55, 0xE3},
    {56, 0xE1},
    {57, 0x39},
    {58, 0xE2},
    {59, 0xE0},
    {60, 0xE5},
    {61, 0xE6},
    {62, 0xE4},
    {71, 0x53},  // keypad Clear sits where Num Lock is
}};

struct MediaRow {
  std::uint16_t usage;  // consumer page
  std::uint8_t macos_media;
  std::uint16_t evdev;
};

constexpr std::array<MediaRow, 7> MEDIA_ROWS = {{
    {0xB5, 17, 163},  // Scan Next Track, KEY_NEXTSONG
    {0xB6, 18, 165},  // Scan Previous Track, KEY_PREVIOUSSONG
    {0xB7, 20, 166},  // Stop, KEY_STOPCD
    {0xCD, 16, 164},  // Play/Pause, KEY_PLAYPAUSE
    {0xE2, 7, 113},   // Mute, KEY_MUTE
    {0xE9, 0, 115},   // Volume Increment, KEY_VOLUMEUP
    {0xEA, 1, 114},   // Volume Decrement, KEY_VOLUMEDOWN
}};

// The HID form of a key that the wire may carry, or none.
std::optional<HidKey> wire_hid(const KeyboardKey& key) {
  auto hid = protocol::hid_usage_of(key);
  if (!hid || !protocol::is_wire_hid(*hid)) return std::nullopt;
  return hid;
}

}  // namespace

std::optional<std::uint16_t> to_macos_key_code(const KeyboardKey& key, RuntimePlatform controller) {
  if (controller != RuntimePlatform::Windows && controller != RuntimePlatform::Macos) {
    return std::nullopt;
  }
  auto hid = wire_hid(key);
  if (!hid) return std::nullopt;
  if (hid->usage_page == 7) {
    for (const auto& row : MODIFIER_ROWS) {
      if (row.usage == hid->usage) {
        return controller == RuntimePlatform::Windows ? row.windows_controller
                                                      : row.macos_controller;
      }
    }
    if (hid->usage == 0x39) return 57;
    if (hid->usage == 0x47) return 107;  // F14: Macs have no Scroll Lock
    if (hid->usage == 0x53) return 71;
  }
  const auto* row = protocol::find_key_by_usage(hid->usage_page, hid->usage);
  if (row == nullptr || row->macos == protocol::NO_MACOS_CODE) return std::nullopt;
  // Code 0 is a real key only for A; elsewhere it marks a row without a macOS key.
  if (row->macos == 0 && !(hid->usage_page == 7 && hid->usage == 0x04)) return std::nullopt;
  return row->macos;
}

std::optional<KeyboardKey> from_macos_key_code(std::uint16_t code) {
  for (const auto& row : MACOS_OWN_ROWS) {
    if (row.macos == code) return KeyboardKey::hid(7, row.usage);
  }
  return protocol::hid_key_of_row(protocol::find_key_by_macos(code));
}

std::optional<std::uint8_t> to_macos_media_key(const KeyboardKey& key) {
  auto hid = wire_hid(key);
  if (!hid || hid->usage_page != 12) return std::nullopt;
  for (const auto& row : MEDIA_ROWS) {
    if (row.usage == hid->usage) return row.macos_media;
  }
  return std::nullopt;
}

bool can_post_key(const KeyboardKey& key, RuntimePlatform controller) {
  return to_macos_key_code(key, controller).has_value() || to_macos_media_key(key).has_value();
}

std::optional<std::uint16_t> to_evdev_code(const KeyboardKey& key) {
  auto hid = wire_hid(key);
  if (!hid) return std::nullopt;
  if (hid->usage_page == 12) {
    for (const auto& row : MEDIA_ROWS) {
      if (row.usage == hid->usage) return row.evdev;
    }
  }
  const auto* row = protocol::find_key_by_usage(hid->usage_page, hid->usage);
  if (row == nullptr || row->evdev == protocol::NO_EVDEV_CODE) return std::nullopt;
  return row->evdev;
}

std::optional<KeyboardKey> from_evdev_code(std::uint16_t code) {
  for (const auto& row : MEDIA_ROWS) {
    if (row.evdev == code) return KeyboardKey::hid(12, row.usage);
  }
  return protocol::hid_key_of_row(protocol::find_key_by_evdev(code));
}

}  // namespace input
