#include "protocol/keyboard_key.hpp"

#include <fmt/format.h>

#include <array>

#include "protocol/key_table.hpp"

namespace protocol {
namespace {

struct ConsumerRow {
  std::uint16_t usage;
  std::uint16_t scan_code;  // always extended
};

// Media keys reach Windows as extended scan codes; these take precedence over the table.
constexpr std::array<ConsumerRow, 7> CONSUMER_ROWS = {{
    {0xB5, 0x19},  // Scan Next Track
    {0xB6, 0x10},  // Scan Previous Track
    {0xB7, 0x24},  // Stop
    {0xCD, 0x22},  // Play/Pause
    {0xE2, 0x20},  // Mute
    {0xE9, 0x30},  // Volume Increment
    {0xEA, 0x2E},  // Volume Decrement
}};

struct KeyboardOwnRow {
  std::uint16_t usage;
  std::optional<WindowsScanKey> scan;
};

// Modifiers and lock keys: always the plain set-1 code for Shift and the locks, and the
// 0xE0 forms for the right-hand and Windows keys. Pause has no single scan code.
constexpr std::array<KeyboardOwnRow, 12> KEYBOARD_OWN_ROWS = {{
    {0xE0, WindowsScanKey{0x1D, false}},
    {0xE1, WindowsScanKey{0x2A, false}},
    {0xE2, WindowsScanKey{0x38, false}},
    {0xE3, WindowsScanKey{0x5B, true}},
    {0xE4, WindowsScanKey{0x1D, true}},
    {0xE5, WindowsScanKey{0x36, false}},
    {0xE6, WindowsScanKey{0x38, true}},
    {0xE7, WindowsScanKey{0x5C, true}},
    {0x39, WindowsScanKey{0x3A, false}},
    {0x47, WindowsScanKey{0x46, false}},
    {0x53, WindowsScanKey{0x45, false}},
    {0x48, std::nullopt},
}};

}  // namespace

std::string KeyboardKey::debug_text() const {
  if (const auto* w = as_windows_scan()) {
    return fmt::format("WindowsScan {{ scan_code: {}, extended: {} }}", w->scan_code, w->extended);
  }
  const auto* h = as_hid();
  return fmt::format("Hid {{ usage_page: {}, usage: {} }}", h->usage_page, h->usage);
}

std::optional<KeyboardKey> KeyboardKey::to_windows_scan(const KeyboardKey& key) {
  if (key.as_windows_scan() != nullptr) return key;
  const HidKey& hid = *key.as_hid();
  if (hid.usage_page == 7) {
    for (const auto& row : KEYBOARD_OWN_ROWS) {
      if (row.usage == hid.usage) {
        if (!row.scan) return std::nullopt;
        return KeyboardKey{*row.scan};
      }
    }
  }
  if (hid.usage_page == 12) {
    for (const auto& row : CONSUMER_ROWS) {
      if (row.usage == hid.usage) return windows_scan(row.scan_code, true);
    }
  }
  const KeyRow* row = find_key_by_usage(hid.usage_page, hid.usage);
  if (row == nullptr || row->windows == NO_WINDOWS_CODE) return std::nullopt;
  if ((row->windows & 0xFF00) == 0xE000) return windows_scan(row->windows & 0xFF, true);
  if (row->windows > 0xFF) return std::nullopt;
  return windows_scan(row->windows, false);
}

std::optional<KeyboardKey> KeyboardKey::from_windows_scan(std::uint16_t scan_code, bool extended) {
  if (scan_code == 0x2A && !extended) return hid(7, 0xE1);
  switch (scan_code) {
    case 0x36:
      return hid(7, 0xE5);
    case 0x3A:
      return hid(7, 0x39);
    case 0x45:
      return hid(7, 0x53);
    case 0x46:
      return hid(7, 0x47);
    default:
      break;
  }
  if (extended) {
    for (const auto& row : CONSUMER_ROWS) {
      if (row.scan_code == scan_code) return hid(12, row.usage);
    }
  }
  // An extended code is looked up with its 0xE0 prefix in the high byte; codes that already
  // carry a high byte cannot take the prefix as well.
  if (extended && scan_code > 0xFF) return std::nullopt;
  const std::uint16_t code = extended ? static_cast<std::uint16_t>(0xE000 | scan_code) : scan_code;
  return hid_key_of_row(find_key_by_windows(code));
}

std::optional<HidKey> hid_usage_of(const KeyboardKey& key) {
  if (const auto* h = key.as_hid()) return *h;
  const auto* w = key.as_windows_scan();
  auto converted = KeyboardKey::from_windows_scan(w->scan_code, w->extended);
  if (!converted) return std::nullopt;
  return *converted->as_hid();
}

bool is_modifier_key(const KeyboardKey& key) {
  auto hid = hid_usage_of(key);
  return hid && hid->usage_page == 7 && hid->usage >= 0xE0 && hid->usage <= 0xE7;
}

}  // namespace protocol
