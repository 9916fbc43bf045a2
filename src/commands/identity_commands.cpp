// Bodies of the identity commands.

#include "commands/bodies.hpp"
#include "discovery/discovery.hpp"
#include "identity/identity.hpp"

namespace commands {

platform::BridgeResult body_device_identity(Call& c) {
  auto status = c.service<identity::DeviceIdentityService>()->status();
  if (!status) return std::unexpected(status.error().display());
  return status->to_json();
}

platform::BridgeResult body_rename_device(Call& c) {
  auto status =
      c.service<identity::DeviceIdentityService>()->rename(c.args.text("displayName").value());
  if (!status) return std::unexpected(status.error().display());
  // The advertisement follows the new name; its failure does not undo the rename.
  (void)c.service<discovery::DiscoveryService>()->update_device_name(status->display_name);
  return status->to_json();
}

platform::BridgeResult body_scan_lan(Call& c) {
  return c.service<discovery::DiscoveryService>()->scan_report().to_json();
}

platform::BridgeResult body_refresh_lan(Call& c) {
  auto r = c.service<discovery::DiscoveryService>()->refresh(std::chrono::milliseconds(800));
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace commands
