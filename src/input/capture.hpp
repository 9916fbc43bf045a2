#pragma once
// How captured input leaves capture, and the capture's status view.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "protocol/input_event.hpp"
#include "util/json.hpp"

namespace input {

/// The way out of capture; implemented by sharing, called from both capture threads.
class CaptureForwarder {
 public:
  virtual ~CaptureForwarder() = default;
  /// Remote control: every queued payload except a state sync that carries lock flags.
  virtual std::expected<void, std::string> forward(const protocol::InputPayload& payload) = 0;
  /// Remote control: the lock flags of a queued state sync.
  virtual std::expected<void, std::string> forward_lock_state(protocol::LockState locks) = 0;
  /// Remote control: every pointer motion, on the tap thread inside the event callback.
  virtual std::expected<void, std::string> forward_pointer(std::int32_t dx, std::int32_t dy) = 0;
  /// Not in remote control: every queued motion; x, y in physical pixels.
  virtual std::expected<void, std::string> observe_pointer(std::int32_t x, std::int32_t y,
                                                           std::int32_t dx, std::int32_t dy) = 0;
  /// Capture left remote control on its own; the result is ignored.
  virtual std::expected<void, std::string> abort(const std::string& reason) = 0;
};

/// The view of `capture_status` and the other capture commands.
struct CaptureStatus {
  bool running = false;
  bool raw_input_active = false;
  bool loopback_active = false;
  bool remote_control_active = false;
  bool suppression_active = false;
  std::uint64_t captured_events = 0;
  std::uint64_t injected_events = 0;
  std::uint64_t forwarded_events = 0;
  std::uint64_t raw_input_batches = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t emergency_releases = 0;
  std::optional<std::uint64_t> started_at_millis;
  std::optional<std::string> last_error;

  /// camelCase keys in the view's order, "supported" true and "emergencyHotkey" "Esc × 3".
  util::OrderedJson to_json() const;
};

}  // namespace input
