#include "input/capture_runtime.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "input/physical_key.hpp"

namespace input {

namespace et = platform::event_type;
namespace fld = platform::field;
using protocol::InputPayload;
using protocol::KeyboardKey;
using protocol::PointerButton;

namespace {

constexpr std::uint16_t MAC_ESCAPE = 53;
constexpr std::uint16_t MAC_CAPS_LOCK = 57;
constexpr auto ESCAPE_WINDOW = std::chrono::milliseconds(1200);
constexpr std::uint8_t ESCAPE_PRESSES = 3;

bool is_motion(std::uint32_t type) {
  return type == et::MOUSE_MOVED || type == et::LEFT_MOUSE_DRAGGED ||
         type == et::RIGHT_MOUSE_DRAGGED || type == et::OTHER_MOUSE_DRAGGED;
}

bool is_keyboard(std::uint32_t type) {
  return type == et::KEY_DOWN || type == et::KEY_UP || type == et::FLAGS_CHANGED ||
         type == et::SYSTEM_DEFINED;
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Wheel units of one axis: the fixed-point delta, or the line delta when that is zero.
std::int16_t wheel_units(double fixed, std::int64_t lines) {
  const double delta = std::abs(fixed) <= std::numeric_limits<double>::epsilon()
                           ? static_cast<double>(lines)
                           : fixed;
  const double units = std::round(delta * 120.0);
  if (std::isnan(units)) return 0;
  return static_cast<std::int16_t>(std::clamp(units, -32768.0, 32767.0));
}

// The key of a key event. A backend that names the key itself (X11 knows every evdev key)
// may name one the peer has no code to post, such as PrintScreen or F21; that key stays here,
// as it would on a Mac, whose key codes never name it. The peer sees us as a macOS controller.
std::optional<KeyboardKey> event_key(const platform::PlatformEvent& event) {
  if (!event.hid) {
    return from_macos_key_code(static_cast<std::uint16_t>(event.integer_field(fld::KEY_CODE)));
  }
  auto key = KeyboardKey::hid(event.hid->page, event.hid->usage);
  if (!can_post_key(key, protocol::RuntimePlatform::Macos)) return std::nullopt;
  return key;
}

std::optional<std::uint16_t> media_usage(std::int64_t key_type) {
  switch (key_type) {
    case 0:
      return 0xE9;
    case 1:
      return 0xEA;
    case 7:
      return 0xE2;
    case 16:
      return 0xCD;
    case 17:
      return 0xB5;
    case 18:
      return 0xB6;
    case 20:
      return 0xB7;
    default:
      return std::nullopt;
  }
}

InputPayload caps_sync(bool caps) {
  return {InputPayload::StateSync{{}, {}, protocol::LockState{caps, false, false}}};
}

}  // namespace

std::vector<InputPayload> convert_event(const platform::PlatformEvent& e,
                                        platform::Desktop& desktop, std::optional<bool>& caps) {
  using Button = InputPayload::PointerButton;
  switch (e.type) {
    case et::LEFT_MOUSE_DOWN:
    case et::LEFT_MOUSE_UP:
      return {{Button{PointerButton::Left, e.type == et::LEFT_MOUSE_DOWN}}};
    case et::RIGHT_MOUSE_DOWN:
    case et::RIGHT_MOUSE_UP:
      return {{Button{PointerButton::Right, e.type == et::RIGHT_MOUSE_DOWN}}};
    case et::OTHER_MOUSE_DOWN:
    case et::OTHER_MOUSE_UP: {
      const auto number = e.integer_field(fld::BUTTON_NUMBER);
      if (number < 2 || number > 4) return {};
      return {{Button{static_cast<PointerButton>(number), e.type == et::OTHER_MOUSE_DOWN}}};
    }
    case et::MOUSE_MOVED:
    case et::LEFT_MOUSE_DRAGGED:
    case et::RIGHT_MOUSE_DRAGGED:
    case et::OTHER_MOUSE_DRAGGED:
      return {{InputPayload::PointerMove{clamp_i32(e.integer_field(fld::DELTA_X)),
                                         clamp_i32(e.integer_field(fld::DELTA_Y))}}};
    case et::KEY_DOWN:
    case et::KEY_UP: {
      auto key = event_key(e);
      if (!key) return {};
      return {{InputPayload::Key{*key, e.type == et::KEY_DOWN}}};
    }
    case et::FLAGS_CHANGED: {
      const auto code = static_cast<std::uint16_t>(e.integer_field(fld::KEY_CODE));
      if (code == MAC_CAPS_LOCK) {
        const bool on = (e.flags & platform::event_flag::CAPS_LOCK) != 0;
        const bool changed = !caps || *caps != on;
        caps = on;
        if (!changed) return {};
        const auto caps_key = KeyboardKey::hid(7, 0x39);
        return {{InputPayload::Key{caps_key, true}},
                {InputPayload::Key{caps_key, false}},
                caps_sync(on)};
      }
      auto key = event_key(e);
      if (!key) return {};
      return {{InputPayload::Key{*key, desktop.key_down(code)}}};
    }
    case et::SYSTEM_DEFINED: {
      if (e.subtype != 8) return {};
      const std::int64_t state = (e.data1 >> 8) & 0xFF;
      if (state != 0x0A && state != 0x0B && state != 0x0C) return {};
      const auto usage = media_usage((e.data1 >> 16) & 0xFFFF);
      if (!usage) return {};
      return {{InputPayload::Key{KeyboardKey::hid(12, *usage), state != 0x0B}}};
    }
    case et::SCROLL_WHEEL: {
      const auto vertical = wheel_units(e.double_field(fld::WHEEL_FIXED_DELTA_AXIS1),
                                        e.integer_field(fld::WHEEL_DELTA_AXIS1));
      const auto horizontal = wheel_units(e.double_field(fld::WHEEL_FIXED_DELTA_AXIS2),
                                          e.integer_field(fld::WHEEL_DELTA_AXIS2));
      if (vertical == 0 && horizontal == 0) return {};
      return {{InputPayload::Wheel{horizontal, vertical}}};
    }
    default:
      return {};
  }
}

CaptureRuntime::CaptureRuntime(std::shared_ptr<platform::Desktop> desktop,
                               std::shared_ptr<MacOsInjector> injector, util::Clock& clock)
    : desktop_(std::move(desktop)), injector_(std::move(injector)), clock_(clock) {}

platform::TapVerdict CaptureRuntime::event_tap_callback(const platform::PlatformEvent& event) {
  using platform::TapVerdict;
  if (event.type == et::TAP_DISABLED_BY_TIMEOUT || event.type == et::TAP_DISABLED_BY_USER_INPUT) {
    diagnostics::log_info(
        "capture",
        fmt::format("event=macos_event_tap_disabled reason=CGEventType({})", event.type));
    abort_remote_control("ERR_CAPTURE_TAP_DISABLED");
    tap_ready.store(false);
    tap_disabled.store(true);
    return TapVerdict::pass;
  }
  raw_input_batches.fetch_add(1);
  // Our own injected events are never converted and never swallowed.
  if ((injector_ && injector_->injecting()) ||
      event.integer_field(fld::SOURCE_USER_DATA) == LOOPBACK_MARKER) {
    return TapVerdict::pass;
  }
  if (is_motion(event.type)) {
    std::lock_guard lock(point_mutex_);
    if (!anchor_) last_tap_location_ = event.location;
  }
  Deferred aborts;
  if (is_keyboard(event.type)) {
    // Held across conversion and dispatch, so a mode's initial state sync is queued before
    // any key converted under that mode.
    std::lock_guard lock(caps_mutex_);
    const auto payloads = convert_event(event, *desktop_, caps_state_);
    const bool caps_path =
        event.type == et::FLAGS_CHANGED && event.integer_field(fld::KEY_CODE) == MAC_CAPS_LOCK;
    for (const auto& p : payloads) {
      const auto* key = std::get_if<InputPayload::Key>(&p.value);
      if (key && !caps_path &&
          to_macos_key_code(key->key, protocol::RuntimePlatform::Macos) == MAC_ESCAPE &&
          track_emergency_escape(key->pressed)) {
        if (end_remote_control()) aborts.push_back("ERR_USER_EMERGENCY_STOP");
        emergency_releases.fetch_add(1);
      }
      dispatch(p, aborts);
    }
  } else {
    std::optional<bool> unused;
    for (const auto& p : convert_event(event, *desktop_, unused)) dispatch(p, aborts);
  }
  run_deferred(aborts);
  return suppression.load() ? TapVerdict::swallow : TapVerdict::pass;
}

void CaptureRuntime::dispatch(const InputPayload& payload, Deferred& aborts) {
  const auto* move = std::get_if<InputPayload::PointerMove>(&payload.value);
  if (remote_control.load() && move) {
    std::shared_lock lock(forwarder_mutex_);
    if (forwarder_) {
      auto r = forwarder_->forward_pointer(move->dx, move->dy);
      if (r) return;
      lock.unlock();
      leave_modes();
      diagnostics::log_info("capture", "macos forward_pointer failed: " + r.error());
      return;
    }
  }
  std::shared_lock lock(queue_mutex_);
  if (!queue_) return;
  if (queue_->try_push(payload)) return;
  lock.unlock();
  dropped_events.fetch_add(1);
  if (!move && !std::holds_alternative<InputPayload::Wheel>(payload.value)) {
    if (end_remote_control()) aborts.push_back("ERR_CAPTURE_QUEUE_DESYNC");
  }
}

bool CaptureRuntime::track_emergency_escape(bool pressed) {
  std::lock_guard lock(escape_mutex_);
  EscapeTracker& t = escape_;
  if (!pressed) {
    t.held = false;
    return false;
  }
  if (t.held) return false;  // auto-repeat
  t.held = true;
  const auto now = clock_.now();
  if (!t.last_press) {
    t.count = 1;
    t.last_press = now;
    return false;
  }
  const auto elapsed = now > *t.last_press ? now - *t.last_press : std::chrono::nanoseconds(0);
  if (elapsed > ESCAPE_WINDOW) {
    t.count = 1;
    t.last_press = now;
    return false;
  }
  t.count = t.count == 255 ? 255 : static_cast<std::uint8_t>(t.count + 1);
  t.last_press = now;
  if (t.count < ESCAPE_PRESSES) return false;
  t.count = 0;
  t.last_press.reset();
  return true;
}

void CaptureRuntime::recompute_suppression() {
  std::lock_guard lock(diversion_mutex_);
  const bool on = loopback.load() || remote_control.load();
  suppression.store(on);
  if (on != diverted_) {
    diverted_ = on;
    desktop_->set_input_diverted(on);
  }
}

void CaptureRuntime::clear_anchor_and_associate() {
  {
    std::lock_guard lock(point_mutex_);
    anchor_.reset();
  }
  desktop_->associate_mouse_and_cursor(true);
}

void CaptureRuntime::leave_modes() {
  clear_anchor_and_associate();
  loopback.store(false);
  remote_control.store(false);
  recompute_suppression();
}

bool CaptureRuntime::end_remote_control() {
  clear_anchor_and_associate();
  const bool was = remote_control.exchange(false);
  loopback.store(false);
  recompute_suppression();
  return was;
}

void CaptureRuntime::tell_forwarder_abort(const std::string& reason) {
  std::shared_ptr<CaptureForwarder> forwarder;
  {
    std::shared_lock lock(forwarder_mutex_);
    forwarder = forwarder_;
  }
  if (forwarder) (void)forwarder->abort(reason);
}

void CaptureRuntime::run_deferred(Deferred& aborts) {
  for (const auto& reason : aborts) tell_forwarder_abort(reason);
  aborts.clear();
}

void CaptureRuntime::abort_remote_control(const std::string& reason) {
  if (end_remote_control()) tell_forwarder_abort(reason);
}

void CaptureRuntime::enter_capture_mode_locked(bool remote, Deferred& aborts) {
  const bool caps = (desktop_->event_flags() & platform::event_flag::CAPS_LOCK) != 0;
  caps_state_ = caps;
  (remote ? remote_control : loopback).store(true);
  recompute_suppression();
  dispatch(caps_sync(caps), aborts);
}

bool CaptureRuntime::macos_set_remote_control(bool enabled) {
  diagnostics::log_info("capture",
                        fmt::format("event=macos_set_remote_control enabled={}", enabled));
  if (!enabled) {
    clear_anchor_and_associate();
    remote_control.store(false);
    recompute_suppression();
    return true;
  }
  loopback.store(false);
  std::optional<platform::Point> at = pointer_position();
  if (at) {
    {
      std::lock_guard lock(point_mutex_);
      anchor_ = at;
    }
    desktop_->warp_cursor(*at);
  }
  desktop_->associate_mouse_and_cursor(false);
  Deferred aborts;
  bool entered = false;
  {
    std::lock_guard lock(caps_mutex_);
    // The tap thread clears tap_ready under this lock when it ends: remote control is either
    // entered before that (and reset by the tap's end) or refused here.
    if (tap_ready.load()) {
      enter_capture_mode_locked(true, aborts);
      entered = true;
    }
  }
  run_deferred(aborts);
  if (!entered) {
    diagnostics::log_info("capture", "event=macos_set_remote_control refused=tap_not_ready");
    clear_anchor_and_associate();
    recompute_suppression();
  }
  return entered;
}

void CaptureRuntime::enter_loopback() {
  clear_anchor_and_associate();
  remote_control.store(false);
  Deferred aborts;
  {
    std::lock_guard lock(caps_mutex_);
    enter_capture_mode_locked(false, aborts);
  }
  run_deferred(aborts);
}

void CaptureRuntime::leave_loopback() {
  loopback.store(false);
  recompute_suppression();
}

void CaptureRuntime::set_forwarder(std::shared_ptr<CaptureForwarder> forwarder) {
  std::unique_lock lock(forwarder_mutex_);
  forwarder_ = std::move(forwarder);
}

void CaptureRuntime::set_queue(std::shared_ptr<PayloadQueue> queue) {
  std::shared_ptr<PayloadQueue> old;
  {
    std::unique_lock lock(queue_mutex_);
    old = std::exchange(queue_, std::move(queue));
  }
  if (old) old->close();
}

void CaptureRuntime::reset_for_start() {
  clear_anchor_and_associate();
  loopback.store(false);
  remote_control.store(false);
  recompute_suppression();
  tap_ready.store(false);
  tap_disabled.store(false);
  raw_input_batches.store(0);
  dropped_events.store(0);
  emergency_releases.store(0);
  {
    std::lock_guard lock(point_mutex_);
    last_tap_location_.reset();
  }
  std::lock_guard lock(escape_mutex_);
  escape_ = {};
}

void CaptureRuntime::set_tap_ready(bool ready) {
  std::lock_guard lock(caps_mutex_);
  tap_ready.store(ready);
}

std::optional<platform::Point> CaptureRuntime::pointer_position() {
  {
    std::lock_guard lock(point_mutex_);
    if (last_tap_location_) return last_tap_location_;
  }
  return desktop_->cursor_location();
}

}  // namespace input
