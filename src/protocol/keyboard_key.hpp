#pragma once
// A physical key, independent of any keyboard layout, in one of the two wire encodings.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace protocol {

/// Windows set-1 make code without its prefix; `extended` marks keys sent after 0xE0.
struct WindowsScanKey {
  std::uint16_t scan_code = 0;
  bool extended = false;
  auto operator<=>(const WindowsScanKey&) const = default;
};

/// USB HID usage: page 7 keyboard/keypad, page 12 consumer controls.
struct HidKey {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  auto operator<=>(const HidKey&) const = default;
};

/// One physical key. Orders every Windows scan key before every HID key, then field by field,
/// which is the order of every key list the protocol builds.
struct KeyboardKey {
  std::variant<WindowsScanKey, HidKey> value;

  static KeyboardKey windows_scan(std::uint16_t scan_code, bool extended) {
    return {WindowsScanKey{scan_code, extended}};
  }
  static KeyboardKey hid(std::uint16_t usage_page, std::uint16_t usage) {
    return {HidKey{usage_page, usage}};
  }

  const WindowsScanKey* as_windows_scan() const { return std::get_if<WindowsScanKey>(&value); }
  const HidKey* as_hid() const { return std::get_if<HidKey>(&value); }

  /// "WindowsScan { scan_code: 58, extended: false }" or "Hid { usage_page: 7, usage: 57 }".
  std::string debug_text() const;

  /// The key as a Windows scan key, or none when it has no scan code.
  static std::optional<KeyboardKey> to_windows_scan(const KeyboardKey& key);
  /// The HID key (page 7 or 12) of a Windows scan code, or none.
  static std::optional<KeyboardKey> from_windows_scan(std::uint16_t scan_code, bool extended);

  auto operator<=>(const KeyboardKey&) const = default;
};

/// The HID form of any key: HID keys as they are, Windows scan keys converted; none when a
/// scan code has no HID counterpart.
std::optional<HidKey> hid_usage_of(const KeyboardKey& key);

/// True for page 7 or 12 with a non-zero usage: the only HID keys the wire carries.
constexpr bool is_wire_hid(const HidKey& key) {
  return (key.usage_page == 7 || key.usage_page == 12) && key.usage != 0;
}

/// Page 7 usages 0xE0 to 0xE7 (Control, Shift, Alt, GUI; left then right).
bool is_modifier_key(const KeyboardKey& key);

}  // namespace protocol
