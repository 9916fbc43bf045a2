#pragma once
// The X11 backend's translation of XInput2 raw events into the desktop's event terms, and of
// what opening a server learned into its privacy probe. Pure: the backend gathers what it
// needs from the server (the pointer location, the Caps Lock latch, the extensions and device
// names) and passes it in, so every rule here is tested without a server.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace platform::x11 {

/// Source user data of the events the system itself posts: the bytes "MQAT".
inline constexpr std::int64_t OWN_EVENT_MARKER = 0x4D514154;

/// An X keycode is the evdev code plus this.
inline constexpr std::uint32_t KEYCODE_OFFSET = 8;
inline constexpr std::uint32_t CAPS_LOCK_KEYCODE = 66;
inline constexpr std::uint16_t MAC_CAPS_LOCK = 57;

enum class RawKind : std::uint8_t { key_press, key_release, button_press, button_release, motion };

/// One raw event as the server delivered it.
struct RawInput {
  RawKind kind = RawKind::motion;
  int source_id = 0;         // the slave device it came from
  std::uint32_t detail = 0;  // keycode or button number
  /// Valuators 0 and 1 (x and y, accelerated), when the event's mask holds them.
  std::optional<double> dx;
  std::optional<double> dy;
};

/// What a conversion needs besides the event; `carry_*` keep the fractions of motion between
/// events and are updated.
struct ConvertContext {
  std::span<const int> own_devices;  // the core XTEST slaves
  bool caps_locked = false;          // XKB's locked modifiers hold Lock
  Point location;
  std::function<std::optional<HidUsage>(std::uint16_t evdev)> from_evdev;
  double carry_x = 0;
  double carry_y = 0;
};

/// The desktop event of a raw event, or none for events the desktop has no term for (button
/// releases of the wheel, unknown buttons and keys, motion of the scroll valuators alone).
std::optional<PlatformEvent> convert_raw(const RawInput& raw, ConvertContext& context);

/// The X button of a desktop button event: 1 left, 3 right, 2/8/9 for other buttons 2/3/4.
std::optional<unsigned> x_button_of(const PlatformEvent& event);

/// What opening a server learned of it.
struct ServerFacts {
  std::string name;  // as DISPLAY names it
  bool xtest = false;
  int xi_major = 0;  // 0: no XInput 2
  int xi_minor = 0;
  std::vector<std::string> device_names;  // every input device, masters and slaves
};

/// Whether the server is Xwayland, whose input devices are named "xwayland-...".
bool is_xwayland(std::span<const std::string> device_names);

/// The permissions of a server: listening needs XInput 2.2, posting and control need XTEST;
/// an Xwayland server grants nothing (its windows are not the Wayland desktop's).
PrivacyProbe probe_of(const ServerFacts& facts);

}  // namespace platform::x11
