// Bodies of the edge-sharing commands. The asynchronous ones run the sharing operation as a
// task of the runtime and wait for it on the command's own thread.

#include <fmt/format.h>

#include <algorithm>

#include "commands/bodies.hpp"
#include "diagnostics/diagnostics.hpp"
#include "input/capture_service.hpp"
#include "pairing/service.hpp"
#include "permissions/permissions.hpp"
#include "platform/runtime/runtime.hpp"
#include "settings/i18n.hpp"
#include "sharing/sharing.hpp"
#include "topology/topology.hpp"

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

// Starts capture unless it already runs; the error is the capture service's own text.
std::expected<void, std::string> ensure_capture_running(input::CaptureService& capture) {
  if (auto status = capture.status(); status && status->running) return {};
  auto started = capture.start();
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace

platform::BridgeResult body_sharing_status(Call& c) {
  return c.service<SharingService>()->status_answer().to_json();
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

platform::BridgeResult body_configure_sharing_layout(Call& c) {
  auto layout = c.args.record<sharing::EdgeLayout>("layout", sharing::read_edge_layout);
  if (!layout) return std::unexpected(layout.error());
  if (auto valid =
          layout->validate_with_limits(sharing::MAX_LAYOUT_DEVICES, sharing::MAX_DEVICES_PER_SIDE);
      !valid) {
    return std::unexpected(valid.error());
  }
  const auto trusted = c.service<pairing::PairingService>()->shared()->status().trusted_devices;
  if (!layout->placements.empty()) {
    // Byte for byte: an id in other letter case names another device.
    for (const sharing::EdgePlacement& p : layout->placements) {
      const bool known = std::any_of(trusted.begin(), trusted.end(),
                                     [&](const auto& t) { return t.device_id == p.device_id; });
      if (!known) return std::unexpected(std::string("ERR_LAYOUT_UNTRUSTED_DEVICE"));
    }
    if (auto ready = c.service<permissions::PermissionService>()->ensure_capture_ready(); !ready) {
      return std::unexpected(sharing::capture_permission_required(ready.error()));
    }
    if (auto running = ensure_capture_running(*c.service<input::CaptureService>()); !running) {
      return std::unexpected(sharing::capture_start_failed(running.error()));
    }
  }
  auto displays = c.service<topology::TopologyService>()->status();
  if (!displays) return std::unexpected(displays.error());
  return run_task(
      c, c.service<SharingService>()->configure_layout(std::move(*layout), std::move(*displays)));
}

platform::BridgeResult body_arm_remote_edge(Call& c) {
  const std::string session_id = c.args.text("sessionId").value();
  const std::string monitor_id = c.args.text("monitorId").value();
  auto side = c.args.record<sharing::EdgeDirection>("direction", sharing::read_edge_direction);
  if (!side) return std::unexpected(side.error());
  diagnostics::log_info("sharing.command",
                        fmt::format("arm edge requested session={} monitor={} direction={}",
                                    session_id, monitor_id, protocol::edge_debug_name(*side)));
  if (!c.service<permissions::PermissionService>()->refresh().capture_ready) {
    return std::unexpected(std::string("ERR_PERMISSION_INPUT_MONITORING"));
  }
  if (auto running = ensure_capture_running(*c.service<input::CaptureService>()); !running) {
    return std::unexpected(running.error());
  }
  auto displays = c.service<topology::TopologyService>()->status();
  if (!displays) return std::unexpected(displays.error());
  // The monitor id only proves the page's view is current: a placement belongs to a side of the
  // whole display union.
  const bool present = std::any_of(displays->begin(), displays->end(),
                                   [&](const auto& m) { return m.id == monitor_id; });
  if (!present) {
    return std::unexpected(std::string(i18n::native_text(i18n::NativeText::DisplayGone)));
  }
  return run_task(c,
                  c.service<SharingService>()->arm_edge(session_id, *side, std::move(*displays)));
}

}  // namespace commands
