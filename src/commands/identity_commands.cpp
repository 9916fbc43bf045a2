// Bodies of the identity commands.

#include "commands/bodies.hpp"
#include "identity/identity.hpp"

namespace commands {

platform::BridgeResult body_device_identity(Call& c) {
  auto status = c.service<identity::DeviceIdentityService>()->status();
  if (!status) return std::unexpected(status.error().display());
  return status->to_json();
}

}  // namespace commands
