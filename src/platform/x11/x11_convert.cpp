#include "platform/x11/x11_convert.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace platform::x11 {
namespace {

namespace et = event_type;

// The whole part of the carried motion; the fraction stays for the next event.
std::int64_t take_whole(double& carry, std::optional<double> value) {
  if (value) carry += *value;
  const double whole = std::trunc(carry);
  carry -= whole;
  return static_cast<std::int64_t>(whole);
}

PlatformEvent button_event(const RawInput& raw, std::uint32_t down, std::uint32_t up,
                           std::int64_t number) {
  PlatformEvent e;
  e.type = raw.kind == RawKind::button_press ? down : up;
  e.set_integer_field(field::BUTTON_NUMBER, number);
  return e;
}

std::optional<PlatformEvent> wheel_event(std::uint32_t button) {
  PlatformEvent e;
  e.type = et::SCROLL_WHEEL;
  const std::uint32_t axis_lines =
      button <= 5 ? field::WHEEL_DELTA_AXIS1 : field::WHEEL_DELTA_AXIS2;
  const std::uint32_t axis_fixed =
      button <= 5 ? field::WHEEL_FIXED_DELTA_AXIS1 : field::WHEEL_FIXED_DELTA_AXIS2;
  const int sign = (button == 4 || button == 6) ? 1 : -1;
  e.set_integer_field(axis_lines, sign);
  e.set_double_field(axis_fixed, sign);
  return e;
}

std::optional<PlatformEvent> convert_button(const RawInput& raw) {
  switch (raw.detail) {
    case 1:
      return button_event(raw, et::LEFT_MOUSE_DOWN, et::LEFT_MOUSE_UP, 0);
    case 3:
      return button_event(raw, et::RIGHT_MOUSE_DOWN, et::RIGHT_MOUSE_UP, 1);
    case 2:
      return button_event(raw, et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 2);
    case 8:
      return button_event(raw, et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 3);
    case 9:
      return button_event(raw, et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 4);
    case 4:
    case 5:
    case 6:
    case 7:
      // A wheel click is its press; the release carries nothing.
      if (raw.kind != RawKind::button_press) return std::nullopt;
      return wheel_event(raw.detail);
    default:
      return std::nullopt;
  }
}

std::optional<PlatformEvent> convert_key(const RawInput& raw, ConvertContext& context) {
  if (raw.detail < KEYCODE_OFFSET) return std::nullopt;
  const auto evdev = static_cast<std::uint16_t>(raw.detail - KEYCODE_OFFSET);
  std::optional<HidUsage> hid;
  if (context.from_evdev) hid = context.from_evdev(evdev);
  PlatformEvent e;
  e.hid = hid;
  if (raw.detail == CAPS_LOCK_KEYCODE) {
    // Press and release both report the latch; the capture drops the unchanged repeat.
    e.type = et::FLAGS_CHANGED;
    e.set_integer_field(field::KEY_CODE, MAC_CAPS_LOCK);
    if (context.caps_locked) e.flags = event_flag::CAPS_LOCK;
    return e;
  }
  if (!hid) return std::nullopt;
  e.type = raw.kind == RawKind::key_press ? et::KEY_DOWN : et::KEY_UP;
  e.key_down = raw.kind == RawKind::key_press;
  return e;
}

}  // namespace

std::optional<PlatformEvent> convert_raw(const RawInput& raw, ConvertContext& context) {
  std::optional<PlatformEvent> out;
  switch (raw.kind) {
    case RawKind::motion: {
      // Motion of the scroll valuators alone: the wheel's button presses already count.
      if (!raw.dx && !raw.dy) return std::nullopt;
      PlatformEvent e;
      e.type = et::MOUSE_MOVED;
      e.set_integer_field(field::DELTA_X, take_whole(context.carry_x, raw.dx));
      e.set_integer_field(field::DELTA_Y, take_whole(context.carry_y, raw.dy));
      out = e;
      break;
    }
    case RawKind::button_press:
    case RawKind::button_release:
      out = convert_button(raw);
      break;
    case RawKind::key_press:
    case RawKind::key_release:
      out = convert_key(raw, context);
      break;
  }
  if (!out) return out;
  out->location = context.location;
  if (std::ranges::find(context.own_devices, raw.source_id) != context.own_devices.end()) {
    out->set_integer_field(field::SOURCE_USER_DATA, OWN_EVENT_MARKER);
  }
  return out;
}

std::optional<unsigned> x_button_of(const PlatformEvent& event) {
  switch (event.type) {
    case et::LEFT_MOUSE_DOWN:
    case et::LEFT_MOUSE_UP:
      return 1;
    case et::RIGHT_MOUSE_DOWN:
    case et::RIGHT_MOUSE_UP:
      return 3;
    case et::OTHER_MOUSE_DOWN:
    case et::OTHER_MOUSE_UP:
      switch (event.integer_field(field::BUTTON_NUMBER)) {
        case 2:
          return 2;
        case 3:
          return 8;
        case 4:
          return 9;
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

bool is_xwayland(std::span<const std::string> device_names) {
  return std::any_of(device_names.begin(), device_names.end(),
                     [](const std::string& name) { return name.starts_with("xwayland-"); });
}

PrivacyProbe probe_of(const ServerFacts& facts) {
  if (is_xwayland(facts.device_names)) {
    return {false, false, false,
            fmt::format("X server {} is Xwayland: Wayland windows are out of reach", facts.name),
            DesktopLack::wayland};
  }
  const bool xi22 = facts.xi_major > 2 || (facts.xi_major == 2 && facts.xi_minor >= 2);
  PrivacyProbe probe{xi22, facts.xtest, facts.xtest, {}};
  if (!facts.xtest) {
    probe.reason = fmt::format("X server {} lacks XTEST", facts.name);
    probe.lack = DesktopLack::xtest;
  } else if (!xi22) {
    probe.reason = fmt::format("X server {} offers XInput {}.{}; 2.2 is needed", facts.name,
                               facts.xi_major, facts.xi_minor);
    probe.lack = DesktopLack::xinput2;
  }
  return probe;
}

}  // namespace platform::x11
