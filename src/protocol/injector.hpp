#pragma once
// What the injection code shares with the transport that feeds it: the injector interface and
// its error, the platform of the peer whose input the current thread is injecting, and the
// process-wide readiness flags.

#include <cstdint>
#include <expected>
#include <string>

#include "protocol/input_event.hpp"
#include "protocol/runtime_kind.hpp"

namespace protocol {

/// The error of every injector operation.
struct InputError {
  enum class Kind : std::uint8_t { Unsupported, PermissionDenied, Partial, EventCreation };
  Kind kind = Kind::Unsupported;
  std::uint32_t accepted = 0;  // Partial only
  std::uint32_t total = 0;     // Partial only
  std::string what;            // EventCreation only: the step that failed

  static InputError unsupported() { return {Kind::Unsupported, 0, 0, {}}; }
  static InputError permission_denied() { return {Kind::PermissionDenied, 0, 0, {}}; }
  static InputError partial(std::uint32_t accepted, std::uint32_t total) {
    return {Kind::Partial, accepted, total, {}};
  }
  static InputError event_creation(std::string what) {
    return {Kind::EventCreation, 0, 0, std::move(what)};
  }

  /// "input payload is not supported by this backend", "platform input permission is not
  /// granted", "operating system accepted {} of {} input events" or "native input event
  /// creation failed: {}".
  std::string display() const;

  bool operator==(const InputError&) const = default;
};

/// Posts input payloads as local input events. `inject` may run on several threads at once.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  /// Posts one payload as the calling thread's controller platform asks.
  virtual std::expected<void, InputError> inject(const InputPayload& payload) = 0;
  /// Forgets pending Caps Lock and Space decisions and held modifiers; the modifier word keeps
  /// only the Caps Lock latch.
  virtual std::expected<void, InputError> reset_keyboard_state() = 0;
  /// Makes the next injected motion start from the real cursor instead of the cached position.
  virtual void bump_pointer_generation() = 0;
};

/// The controller platform of the calling thread: the platform of the peer whose input runs in
/// the current lease step, `Unset` outside one.
RuntimePlatform current_controller_platform();

/// Publishes a controller platform for the calling thread while it lives and puts the previous
/// value back when it ends, whichever way the step ends.
class ControllerPlatformScope {
 public:
  explicit ControllerPlatformScope(RuntimePlatform platform);
  ~ControllerPlatformScope();
  ControllerPlatformScope(const ControllerPlatformScope&) = delete;
  ControllerPlatformScope& operator=(const ControllerPlatformScope&) = delete;

 private:
  RuntimePlatform previous_;
};

/// Whether this machine may observe local input; false until the permissions were checked.
bool capture_ready();
void set_capture_ready(bool ready);
/// Whether this machine may inject input; false until the permissions were checked.
bool injection_ready();
void set_injection_ready(bool ready);

}  // namespace protocol
