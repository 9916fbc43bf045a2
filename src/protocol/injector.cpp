#include "protocol/injector.hpp"

#include <atomic>

#include <fmt/format.h>

namespace protocol {
namespace {

thread_local RuntimePlatform controller_platform = RuntimePlatform::Unset;
std::atomic<bool> capture_ready_flag{false};
std::atomic<bool> injection_ready_flag{false};

}  // namespace

std::string InputError::display() const {
  switch (kind) {
    case Kind::Unsupported:
      return "input payload is not supported by this backend";
    case Kind::PermissionDenied:
      return "platform input permission is not granted";
    case Kind::Partial:
      return fmt::format("operating system accepted {} of {} input events", accepted, total);
    case Kind::EventCreation:
      return fmt::format("native input event creation failed: {}", what);
  }
  return {};
}

RuntimePlatform current_controller_platform() { return controller_platform; }

ControllerPlatformScope::ControllerPlatformScope(RuntimePlatform platform)
    : previous_(controller_platform) {
  controller_platform = platform;
}

ControllerPlatformScope::~ControllerPlatformScope() { controller_platform = previous_; }

bool capture_ready() { return capture_ready_flag.load(); }
void set_capture_ready(bool ready) { capture_ready_flag.store(ready); }
bool injection_ready() { return injection_ready_flag.load(); }
void set_injection_ready(bool ready) { injection_ready_flag.store(ready); }

}  // namespace protocol
