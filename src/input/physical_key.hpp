#pragma once
// Conversions between physical keys and the codes of the local desktops: macOS virtual key
// codes and media-key types, and Linux evdev codes (an X keycode is the evdev code + 8).
// Windows scan code conversions live with the key type itself (protocol::KeyboardKey).

#include <cstdint>
#include <optional>

#include "protocol/keyboard_key.hpp"
#include "protocol/runtime_kind.hpp"

namespace input {

using protocol::KeyboardKey;

/// The macOS virtual key code to post for a key from a controller of the given platform.
/// Only Windows and macOS controllers count; a Windows controller's Control and Windows keys
/// swap roles so that Ctrl+C arrives as Command+C.
std::optional<std::uint16_t> to_macos_key_code(const KeyboardKey& key,
                                               protocol::RuntimePlatform controller);

/// The HID key of a macOS virtual key code.
std::optional<KeyboardKey> from_macos_key_code(std::uint16_t code);

/// The key type of a macOS system-defined media-key event, for the seven consumer keys.
std::optional<std::uint8_t> to_macos_media_key(const KeyboardKey& key);

/// Whether a key from a controller of the given platform can be posted here: it has a macOS
/// key code or a media-key type. No other key is captured for a peer or applied from one.
bool can_post_key(const KeyboardKey& key, protocol::RuntimePlatform controller);

/// The evdev code (KEY_*) of a key; consumer mute and volume keys share the codes of the
/// keyboard-page volume keys.
std::optional<std::uint16_t> to_evdev_code(const KeyboardKey& key);

/// The HID key of an evdev code. The seven media keys come back as consumer-page keys, the
/// same form the macOS capture produces for them.
std::optional<KeyboardKey> from_evdev_code(std::uint16_t code);

}  // namespace input
