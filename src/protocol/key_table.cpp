#include "protocol/key_table.hpp"

#include <algorithm>
#include <array>

namespace protocol {
namespace {

constexpr std::uint16_t X = NO_MACOS_CODE;

// Written from the USB HID Usage Tables (keyboard page 7, consumer page 12), the Windows
// set-1 scan codes, the macOS kVK_* virtual key codes and the Linux KEY_* codes. Audio volume
// keys are keyboard-page rows here; the consumer-page mute and volume keys exist only as the
// conversions' own rows.
constexpr std::array ROWS = std::to_array<KeyRow>({
    // page, usage, windows, macOS, evdev, name
    {7, 0x04, 0x001E, 0x00, 30, "KeyA"},
    {7, 0x05, 0x0030, 0x0B, 48, "KeyB"},
    {7, 0x06, 0x002E, 0x08, 46, "KeyC"},
    {7, 0x07, 0x0020, 0x02, 32, "KeyD"},
    {7, 0x08, 0x0012, 0x0E, 18, "KeyE"},
    {7, 0x09, 0x0021, 0x03, 33, "KeyF"},
    {7, 0x0A, 0x0022, 0x05, 34, "KeyG"},
    {7, 0x0B, 0x0023, 0x04, 35, "KeyH"},
    {7, 0x0C, 0x0017, 0x22, 23, "KeyI"},
    {7, 0x0D, 0x0024, 0x26, 36, "KeyJ"},
    {7, 0x0E, 0x0025, 0x28, 37, "KeyK"},
    {7, 0x0F, 0x0026, 0x25, 38, "KeyL"},
    {7, 0x10, 0x0032, 0x2E, 50, "KeyM"},
    {7, 0x11, 0x0031, 0x2D, 49, "KeyN"},
    {7, 0x12, 0x0018, 0x1F, 24, "KeyO"},
    {7, 0x13, 0x0019, 0x23, 25, "KeyP"},
    {7, 0x14, 0x0010, 0x0C, 16, "KeyQ"},
    {7, 0x15, 0x0013, 0x0F, 19, "KeyR"},
    {7, 0x16, 0x001F, 0x01, 31, "KeyS"},
    {7, 0x17, 0x0014, 0x11, 20, "KeyT"},
    {7, 0x18, 0x0016, 0x20, 22, "KeyU"},
    {7, 0x19, 0x002F, 0x09, 47, "KeyV"},
    {7, 0x1A, 0x0011, 0x0D, 17, "KeyW"},
    {7, 0x1B, 0x002D, 0x07, 45, "KeyX"},
    {7, 0x1C, 0x0015, 0x10, 21, "KeyY"},
    {7, 0x1D, 0x002C, 0x06, 44, "KeyZ"},
    {7, 0x1E, 0x0002, 0x12, 2, "Digit1"},
    {7, 0x1F, 0x0003, 0x13, 3, "Digit2"},
    {7, 0x20, 0x0004, 0x14, 4, "Digit3"},
    {7, 0x21, 0x0005, 0x15, 5, "Digit4"},
    {7, 0x22, 0x0006, 0x17, 6, "Digit5"},
    {7, 0x23, 0x0007, 0x16, 7, "Digit6"},
    {7, 0x24, 0x0008, 0x1A, 8, "Digit7"},
    {7, 0x25, 0x0009, 0x1C, 9, "Digit8"},
    {7, 0x26, 0x000A, 0x19, 10, "Digit9"},
    {7, 0x27, 0x000B, 0x1D, 11, "Digit0"},
    {7, 0x28, 0x001C, 0x24, 28, "Enter"},
    {7, 0x29, 0x0001, 0x35, 1, "Escape"},
    {7, 0x2A, 0x000E, 0x33, 14, "Backspace"},
    {7, 0x2B, 0x000F, 0x30, 15, "Tab"},
    {7, 0x2C, 0x0039, 0x31, 57, "Space"},
    {7, 0x2D, 0x000C, 0x1B, 12, "Minus"},
    {7, 0x2E, 0x000D, 0x18, 13, "Equal"},
    {7, 0x2F, 0x001A, 0x21, 26, "BracketLeft"},
    {7, 0x30, 0x001B, 0x1E, 27, "BracketRight"},
    {7, 0x31, 0x002B, 0x2A, 43, "Backslash"},
    {7, 0x33, 0x0027, 0x29, 39, "Semicolon"},
    {7, 0x34, 0x0028, 0x27, 40, "Quote"},
    {7, 0x35, 0x0029, 0x32, 41, "Backquote"},
    {7, 0x36, 0x0033, 0x2B, 51, "Comma"},
    {7, 0x37, 0x0034, 0x2F, 52, "Period"},
    {7, 0x38, 0x0035, 0x2C, 53, "Slash"},
    {7, 0x39, 0x003A, 0x39, 58, "CapsLock"},
    {7, 0x3A, 0x003B, 0x7A, 59, "F1"},
    {7, 0x3B, 0x003C, 0x78, 60, "F2"},
    {7, 0x3C, 0x003D, 0x63, 61, "F3"},
    {7, 0x3D, 0x003E, 0x76, 62, "F4"},
    {7, 0x3E, 0x003F, 0x60, 63, "F5"},
    {7, 0x3F, 0x0040, 0x61, 64, "F6"},
    {7, 0x40, 0x0041, 0x62, 65, "F7"},
    {7, 0x41, 0x0042, 0x64, 66, "F8"},
    {7, 0x42, 0x0043, 0x65, 67, "F9"},
    {7, 0x43, 0x0044, 0x6D, 68, "F10"},
    {7, 0x44, 0x0057, 0x67, 87, "F11"},
    {7, 0x45, 0x0058, 0x6F, 88, "F12"},
    {7, 0x46, 0xE037, X, 99, "PrintScreen"},
    {7, 0x47, 0x0046, X, 70, "ScrollLock"},
    // Pause has no single set-1 code: it is sent as E1 1D 45 E1 9D C5.
    {7, 0x48, NO_WINDOWS_CODE, X, 119, "Pause"},
    {7, 0x49, 0xE052, 0x72, 110, "Insert"},
    {7, 0x4A, 0xE047, 0x73, 102, "Home"},
    {7, 0x4B, 0xE049, 0x74, 104, "PageUp"},
    {7, 0x4C, 0xE053, 0x75, 111, "Delete"},
    {7, 0x4D, 0xE04F, 0x77, 107, "End"},
    {7, 0x4E, 0xE051, 0x79, 109, "PageDown"},
    {7, 0x4F, 0xE04D, 0x7C, 106, "ArrowRight"},
    {7, 0x50, 0xE04B, 0x7B, 105, "ArrowLeft"},
    {7, 0x51, 0xE050, 0x7D, 108, "ArrowDown"},
    {7, 0x52, 0xE048, 0x7E, 103, "ArrowUp"},
    // Windows reports Num Lock with the extended flag; Mac keyboards put Clear in its place.
    {7, 0x53, 0xE045, 0x47, 69, "NumLock"},
    {7, 0x54, 0xE035, 0x4B, 98, "NumpadDivide"},
    {7, 0x55, 0x0037, 0x43, 55, "NumpadMultiply"},
    {7, 0x56, 0x004A, 0x4E, 74, "NumpadSubtract"},
    {7, 0x57, 0x004E, 0x45, 78, "NumpadAdd"},
    {7, 0x58, 0xE01C, 0x4C, 96, "NumpadEnter"},
    {7, 0x59, 0x004F, 0x53, 79, "Numpad1"},
    {7, 0x5A, 0x0050, 0x54, 80, "Numpad2"},
    {7, 0x5B, 0x0051, 0x55, 81, "Numpad3"},
    {7, 0x5C, 0x004B, 0x56, 75, "Numpad4"},
    {7, 0x5D, 0x004C, 0x57, 76, "Numpad5"},
    {7, 0x5E, 0x004D, 0x58, 77, "Numpad6"},
    {7, 0x5F, 0x0047, 0x59, 71, "Numpad7"},
    {7, 0x60, 0x0048, 0x5B, 72, "Numpad8"},
    {7, 0x61, 0x0049, 0x5C, 73, "Numpad9"},
    {7, 0x62, 0x0052, 0x52, 82, "Numpad0"},
    {7, 0x63, 0x0053, 0x41, 83, "NumpadDecimal"},
    {7, 0x64, 0x0056, 0x0A, 86, "IntlBackslash"},
    {7, 0x65, 0xE05D, 0x6E, 127, "ContextMenu"},
    {7, 0x66, 0xE05E, X, 116, "Power"},
    {7, 0x67, 0x0059, 0x51, 117, "NumpadEqual"},
    {7, 0x68, 0x0064, 0x69, 183, "F13"},
    {7, 0x69, 0x0065, 0x6B, 184, "F14"},
    {7, 0x6A, 0x0066, 0x71, 185, "F15"},
    {7, 0x6B, 0x0067, 0x6A, 186, "F16"},
    {7, 0x6C, 0x0068, 0x40, 187, "F17"},
    {7, 0x6D, 0x0069, 0x4F, 188, "F18"},
    {7, 0x6E, 0x006A, 0x50, 189, "F19"},
    {7, 0x6F, 0x006B, 0x5A, 190, "F20"},
    {7, 0x70, 0x006C, X, 191, "F21"},
    {7, 0x71, 0x006D, X, 192, "F22"},
    {7, 0x72, 0x006E, X, 193, "F23"},
    {7, 0x73, 0x0076, X, 194, "F24"},
    {7, 0x75, 0xE03B, X, 138, "Help"},
    {7, 0x79, NO_WINDOWS_CODE, X, 129, "Again"},
    {7, 0x7A, NO_WINDOWS_CODE, X, 131, "Undo"},
    {7, 0x7B, NO_WINDOWS_CODE, X, 137, "Cut"},
    {7, 0x7C, NO_WINDOWS_CODE, X, 133, "Copy"},
    {7, 0x7D, NO_WINDOWS_CODE, X, 135, "Paste"},
    {7, 0x7E, NO_WINDOWS_CODE, X, 136, "Find"},
    {7, 0x7F, 0xE020, 0x4A, 113, "AudioVolumeMute"},
    {7, 0x80, 0xE030, 0x48, 115, "AudioVolumeUp"},
    {7, 0x81, 0xE02E, 0x49, 114, "AudioVolumeDown"},
    {7, 0x85, 0x007E, 0x5F, 121, "NumpadComma"},
    {7, 0x87, 0x0073, 0x5E, 89, "IntlRo"},
    {7, 0x88, 0x0070, X, 93, "KanaMode"},
    {7, 0x89, 0x007D, 0x5D, 124, "IntlYen"},
    {7, 0x8A, 0x0079, X, 92, "Convert"},
    {7, 0x8B, 0x007B, X, 94, "NonConvert"},
    {7, 0x90, 0x0072, 0x68, 122, "Lang1"},
    {7, 0x91, 0x0071, 0x66, 123, "Lang2"},
    {7, 0xE0, 0x001D, 0x3B, 29, "ControlLeft"},
    {7, 0xE1, 0x002A, 0x38, 42, "ShiftLeft"},
    {7, 0xE2, 0x0038, 0x3A, 56, "AltLeft"},
    {7, 0xE3, 0xE05B, 0x37, 125, "MetaLeft"},
    {7, 0xE4, 0xE01D, 0x3E, 97, "ControlRight"},
    {7, 0xE5, 0x0036, 0x3C, 54, "ShiftRight"},
    {7, 0xE6, 0xE038, 0x3D, 100, "AltRight"},
    {7, 0xE7, 0xE05C, 0x36, 126, "MetaRight"},
    {12, 0xB5, 0xE019, X, 163, "MediaTrackNext"},
    {12, 0xB6, 0xE010, X, 165, "MediaTrackPrevious"},
    {12, 0xB7, 0xE024, X, 166, "MediaStop"},
    {12, 0xCD, 0xE022, X, 164, "MediaPlayPause"},
    {12, 0x18A, 0xE06C, X, 155, "LaunchMail"},
    {12, 0x192, 0xE021, X, 140, "LaunchApp2"},
    {12, 0x194, 0xE06B, X, 157, "LaunchApp1"},
    {12, 0x221, 0xE065, X, 217, "BrowserSearch"},
    {12, 0x223, 0xE032, X, 172, "BrowserHome"},
    {12, 0x224, 0xE06A, X, 158, "BrowserBack"},
    {12, 0x225, 0xE069, X, 159, "BrowserForward"},
    {12, 0x226, 0xE068, X, 128, "BrowserStop"},
    {12, 0x227, 0xE067, X, 173, "BrowserRefresh"},
    {12, 0x22A, 0xE066, X, 156, "BrowserFavorites"},
});

template <typename Pred>
const KeyRow* find_row(Pred pred) {
  auto it = std::find_if(ROWS.begin(), ROWS.end(), pred);
  return it == ROWS.end() ? nullptr : &*it;
}

}  // namespace

std::span<const KeyRow> key_table() { return ROWS; }

const KeyRow* find_key_by_usage(std::uint16_t usage_page, std::uint16_t usage) {
  if (usage == 0) return nullptr;
  return find_row([&](const KeyRow& r) { return r.usage_page == usage_page && r.usage == usage; });
}

const KeyRow* find_key_by_windows(std::uint16_t windows_code) {
  if (windows_code == NO_WINDOWS_CODE) return nullptr;
  return find_row([&](const KeyRow& r) { return r.windows == windows_code; });
}

const KeyRow* find_key_by_macos(std::uint16_t macos_code) {
  if (macos_code == NO_MACOS_CODE) return nullptr;
  return find_row([&](const KeyRow& r) { return r.macos == macos_code; });
}

const KeyRow* find_key_by_evdev(std::uint16_t evdev_code) {
  if (evdev_code == NO_EVDEV_CODE) return nullptr;
  return find_row([&](const KeyRow& r) { return r.evdev == evdev_code; });
}

std::optional<KeyboardKey> hid_key_of_row(const KeyRow* row) {
  if (row == nullptr || row->usage == 0) return std::nullopt;
  if (row->usage_page != 7 && row->usage_page != 12) return std::nullopt;
  return KeyboardKey::hid(row->usage_page, row->usage);
}

}  // namespace protocol
