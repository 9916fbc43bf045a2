#pragma once
// The desktop of an X server: XInput2 raw events to observe, grabs of the physical slave
// devices to divert, XTest to post, RandR monitors, XFixes to hide the cursor and XKB for
// the Caps Lock latch and the keyboard groups. Opens the server named by DISPLAY.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.hpp"

namespace platform {

/// The key conversions the backend needs from the layers above it.
struct X11KeyCodes {
  std::function<std::optional<HidUsage>(std::uint16_t evdev)> from_evdev;
  std::function<std::optional<std::uint16_t>(HidUsage)> to_evdev;
  std::function<std::optional<HidUsage>(std::uint16_t mac_code)> from_mac;
};

/// The backend's description for the runtime status.
inline constexpr const char* X11_BACKEND_TEXT = "X11 XInput2 · XTest";

/// The desktop of the server named by DISPLAY, or why it cannot serve. A server without
/// XTEST or XInput 2.2, or an Xwayland one, still opens; its probe says what is missing.
std::expected<std::shared_ptr<Desktop>, DesktopRefusal> open_x11_desktop(X11KeyCodes codes);

}  // namespace platform
