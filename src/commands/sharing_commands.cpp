// Bodies of the edge-sharing commands. The asynchronous ones run the sharing operation as a
// task of the runtime and wait for it on the command's own thread.

#include "commands/bodies.hpp"
#include "input/capture_service.hpp"
#include "permissions/permissions.hpp"
#include "platform/runtime/runtime.hpp"
#include "sharing/sharing.hpp"

namespace commands {
namespace {

using sharing::SharingService;
using StatusResult = std::expected<sharing::SharingStatus, std::string>;

platform::BridgeResult view(const StatusResult& status) {
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

// Runs a sharing operation on the task runtime and blocks this (pool) thread until it ends.
platform::BridgeResult run_task(Call& c, asio::awaitable<StatusResult> task) {
  auto tasks = c.service<runtime::Runtime>();
  if (!tasks) return std::unexpected(std::string("ERR_COMMAND_UNAVAILABLE"));
  return view(tasks->spawn_joinable(std::move(task)).wait());
}

}  // namespace

platform::BridgeResult body_sharing_status(Call& c) {
  return c.service<SharingService>()->status().to_json();
}

platform::BridgeResult body_clear_sharing_error(Call& c) {
  return c.service<SharingService>()->clear_error().to_json();
}

platform::BridgeResult body_start_remote_control(Call& c) {
  auto sharing = c.service<SharingService>();
  auto capture = c.service<input::CaptureService>();
  auto permissions = c.service<permissions::PermissionService>();
  return run_task(
      c, sharing->start_remote_control(c.args.text("sessionId").value(), *capture, *permissions));
}

platform::BridgeResult body_stop_remote_control(Call& c) {
  auto sharing = c.service<SharingService>();
  auto capture = c.service<input::CaptureService>();
  return run_task(c, sharing->stop_remote_control(*capture));
}

}  // namespace commands
