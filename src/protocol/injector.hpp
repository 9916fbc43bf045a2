#pragma once
// What the injection code shares with the transport that feeds it: the platform of the peer
// whose input the current thread is injecting, and the process-wide readiness flags.

#include "protocol/runtime_kind.hpp"

namespace protocol {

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
