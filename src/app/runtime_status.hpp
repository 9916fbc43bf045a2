#pragma once
// A self-description of the running core, shown by the page as a checklist.

#include <string>
#include <vector>

#include "util/json.hpp"

namespace app {

enum class CapabilityState { available, unavailable };

/// One checklist row; serialised as {"id","label","state","detail"}.
struct RuntimeCapability {
  std::string id;
  std::string label;
  CapabilityState state = CapabilityState::available;
  std::string detail;
};

/// What the desktop input backend in use says about itself: the start-up fills it from the
/// backend it chose (the permission row from that backend's probe), the views only show it.
struct DesktopInputReport {
  std::string capture_backend;          // "X11 XInput2 · XTest", or "unavailable: <reason>"
  std::string injection_backend;        // likewise
  RuntimeCapability platform_input;     // the row "platform-input"
  RuntimeCapability input_permissions;  // the row "input-permissions"
};

/// No input backend runs: each value says "unavailable: " and the reason.
DesktopInputReport unavailable_desktop_input(const std::string& reason);

/// Serialised with the keys deviceName, platform, appVersion, captureBackend,
/// injectionBackend, capabilities, nativeRuntime, isDebug in this order.
struct RuntimeStatus {
  std::string device_name;
  std::string platform;
  std::string app_version;
  std::string capture_backend;
  std::string injection_backend;
  std::vector<RuntimeCapability> capabilities;
  bool native_runtime = true;
  bool is_debug = false;

  util::OrderedJson to_json() const;
};

/// COMPUTERNAME (even empty), else HOSTNAME, else the host name, else "This device".
std::string device_name_from_environment();

/// Builds a new status on every call from what the input backend reports; never fails.
RuntimeStatus runtime_status(const DesktopInputReport& input);

}  // namespace app
