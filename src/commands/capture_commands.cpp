// Bodies of the input capture and permission commands.

#include "commands/bodies.hpp"
#include "input/capture_service.hpp"
#include "permissions/permissions.hpp"

namespace commands {
namespace {

using input::CaptureService;
using permissions::PermissionService;

platform::BridgeResult view(const std::expected<input::CaptureStatus, std::string>& status) {
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

}  // namespace

platform::BridgeResult body_capture_status(Call& c) {
  return view(c.service<CaptureService>()->status());
}

platform::BridgeResult body_start_input_capture(Call& c) {
  if (!c.service<PermissionService>()->refresh().capture_ready) {
    return std::unexpected(std::string("ERR_PERMISSION_INPUT_MONITORING"));
  }
  return view(c.service<CaptureService>()->start());
}

platform::BridgeResult body_stop_input_capture(Call& c) {
  return view(c.service<CaptureService>()->stop());
}

platform::BridgeResult body_set_input_loopback(Call& c) {
  return view(c.service<CaptureService>()->set_loopback(c.args.flag("enabled").value()));
}

platform::BridgeResult body_permission_status(Call& c) {
  return c.service<PermissionService>()->refresh().to_json();
}

platform::BridgeResult body_request_macos_permissions(Call& c) {
  const auto role = static_cast<permissions::PermissionRole>(
      c.args.enumeration("role", PERMISSION_ROLES, "PermissionRole").value());
  auto status = c.service<PermissionService>()->request(role);
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

platform::BridgeResult body_open_macos_permission_settings(Call& c) {
  const auto kind = static_cast<permissions::PermissionKind>(
      c.args.enumeration("kind", PERMISSION_KINDS, "PermissionKind").value());
  if (auto r = c.service<PermissionService>()->open_permission_settings(kind); !r) {
    return std::unexpected(r.error());
  }
  return util::OrderedJson(nullptr);
}

}  // namespace commands
