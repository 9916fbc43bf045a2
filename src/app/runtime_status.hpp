#pragma once
// A fixed self-description of the running core, shown by the page as a checklist.

#include <string>
#include <vector>

#include "util/json.hpp"

namespace app {

enum class CapabilityState { available };

/// One checklist row; serialised as {"id","label","state","detail"}.
struct RuntimeCapability {
  std::string id;
  std::string label;
  CapabilityState state = CapabilityState::available;
  std::string detail;
};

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

/// Builds a new status on every call; never fails.
RuntimeStatus runtime_status();

}  // namespace app
