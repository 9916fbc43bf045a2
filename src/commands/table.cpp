// The table of every command the page may call: name, mode, parameters in decoding order and
// body. Bodies live in the <area>_commands.cpp files.

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "diagnostics/renderer_log.hpp"
#include "discovery/discovery.hpp"
#include "identity/identity.hpp"
#include "input/capture_service.hpp"
#include "pairing/service.hpp"
#include "permissions/permissions.hpp"
#include "protocol/input_json.hpp"
#include "sharing/layout.hpp"
#include "sharing/sharing.hpp"
#include "topology/topology.hpp"
#include "transfer/cache.hpp"
#include "transfer/transfer.hpp"
#include "transport/transport.hpp"
#include "validation/validation.hpp"

namespace commands {
namespace {

using discovery::DiscoveryService;
using identity::DeviceIdentityService;
using input::CaptureService;
using pairing::PairingService;
using permissions::PermissionService;
using sharing::SharingService;
using topology::TopologyService;
using transfer::TransferCacheService;
using transfer::TransferEndpointService;
using transport::TransportService;
using validation::ValidationService;

std::expected<void, std::string> ambrion_payload_check(const util::Json& v) {
  auto p = diagnostics::decode_ambrion_payload(v);
  if (!p) return std::unexpected(p.error());
  return {};
}

std::expected<void, std::string> input_event_check(const util::Json& v) {
  auto e = protocol::read_input_event(v);
  if (!e) return std::unexpected(e.error());
  return {};
}

std::expected<void, std::string> edge_layout_check(const util::Json& v) {
  auto layout = sharing::read_edge_layout(v);
  if (!layout) return std::unexpected(layout.error());
  return {};
}

std::expected<void, std::string> edge_direction_check(const util::Json& v) {
  auto direction = sharing::read_edge_direction(v);
  if (!direction) return std::unexpected(direction.error());
  return {};
}

// Bodies that wait on the network, a pause or a disk flush run as tasks (see Command::waits).
constexpr bool WAITS = true;

std::vector<Command> build_table() {
  return {
      // Application, window, language and logs.
      {"runtime_status", Mode::sync, {}, body_runtime_status},
      {"exit_app", Mode::sync, {app()}, body_exit_app},
      {"minimize_window", Mode::sync, {window()}, body_minimize_window},
      {"mark_window_shown",
       Mode::sync,
       {optional_number("frontendElapsedMs")},
       body_mark_window_shown},
      {"open_external_url", Mode::sync, {text("url")}, body_open_external_url},
      {"get_desktop_language", Mode::sync, {}, body_get_desktop_language},
      {"set_desktop_language", Mode::sync, {app(), text("lang")}, body_set_desktop_language},
      {"get_disallow_flash", Mode::sync, {}, body_get_disallow_flash},
      {"set_disallow_flash",
       Mode::sync,
       {flag("enabled"), service<DiscoveryService>("discovery")},
       body_set_disallow_flash,
       WAITS},
      {"ambrion_write", Mode::sync, {record("payload", ambrion_payload_check)}, body_ambrion_write},
      {"ambrion_get_log_dir", Mode::sync, {}, body_ambrion_get_log_dir},
      {"ambrion_open_log_dir", Mode::sync, {}, body_ambrion_open_log_dir},
      {"ambrion_read_recent_logs", Mode::sync, {}, body_ambrion_read_recent_logs},
      // Identity, discovery and pairing.
      {"device_identity",
       Mode::sync,
       {service<DeviceIdentityService>("identity")},
       body_device_identity},
      {"rename_device",
       Mode::sync,
       {text("displayName"), service<DeviceIdentityService>("identity"),
        service<DiscoveryService>("discovery")},
       body_rename_device,
       WAITS},
      {"scan_lan", Mode::sync, {service<DiscoveryService>("discovery")}, body_scan_lan},
      {"refresh_lan",
       Mode::sync,
       {service<DiscoveryService>("discovery")},
       body_refresh_lan,
       WAITS},
      {"get_device_code", Mode::sync, {service<PairingService>("pairing")}, body_get_device_code},
      {"pairing_status", Mode::sync, {service<PairingService>("pairing")}, body_pairing_status},
      {"start_pairing",
       Mode::sync,
       {text("discoveryId"), optional_text("pairingCode"), service<DiscoveryService>("discovery"),
        service<PairingService>("pairing")},
       body_start_pairing,
       WAITS},
      {"confirm_pairing",
       Mode::sync,
       {text("sessionId"), service<PairingService>("pairing")},
       body_confirm_pairing,
       WAITS},
      {"reject_pairing",
       Mode::sync,
       {text("sessionId"), service<PairingService>("pairing")},
       body_reject_pairing},
      {"delete_trusted_device",
       Mode::sync,
       {text("deviceId"), service<PairingService>("pairing"),
        service<TransportService>("transport")},
       body_delete_trusted_device,
       WAITS},
      // Input capture and permissions.
      {"capture_status", Mode::sync, {service<CaptureService>("capture")}, body_capture_status},
      {"start_input_capture",
       Mode::sync,
       {service<CaptureService>("capture"), service<PermissionService>("permissions")},
       body_start_input_capture,
       WAITS},  // up to 5 s for the tap to report ready
      {"stop_input_capture",
       Mode::sync,
       {service<CaptureService>("capture")},
       body_stop_input_capture,
       WAITS},  // joins the capture threads
      {"set_input_loopback",
       Mode::sync,
       {flag("enabled"), service<CaptureService>("capture")},
       body_set_input_loopback},
      {"permission_status",
       Mode::sync,
       {service<PermissionService>("permissions")},
       body_permission_status},
      {"request_macos_permissions",
       Mode::sync,
       {enumeration("role", PERMISSION_ROLES, "PermissionRole"),
        service<PermissionService>("permissions")},
       body_request_macos_permissions},
      {"open_macos_permission_settings",
       Mode::sync,
       {enumeration("kind", PERMISSION_KINDS, "PermissionKind"),
        service<PermissionService>("permissions")},
       body_open_macos_permission_settings},
      // Peer transport and validation.
      {"transport_status",
       Mode::sync,
       {service<TransportService>("transport")},
       body_transport_status},
      {"connect_transport",
       Mode::sync,
       {text("discoveryId"), service<DiscoveryService>("discovery"),
        service<TransportService>("transport")},
       body_connect_transport},
      {"disconnect_transport",
       Mode::async,
       {text("sessionId"), service<TransportService>("transport")},
       body_disconnect_transport},
      {"send_transport_pointer",
       Mode::sync,
       {text("sessionId"), i32("dx"), i32("dy"), u64("timestampMicros"),
        service<TransportService>("transport")},
       body_send_transport_pointer},
      {"send_transport_input",
       Mode::async,
       {text("sessionId"), record("event", input_event_check),
        service<TransportService>("transport")},
       body_send_transport_input},
      {"run_recovery_probe",
       Mode::async,
       {text("sessionId"), service<ValidationService>("validation")},
       body_run_recovery_probe},
      {"interop_validation_status",
       Mode::sync,
       {service<ValidationService>("validation")},
       body_interop_validation_status},
      {"start_interop_validation",
       Mode::sync,
       {text("sessionId"), service<ValidationService>("validation")},
       body_start_interop_validation},
      {"stop_interop_validation",
       Mode::sync,
       {service<ValidationService>("validation")},
       body_stop_interop_validation},
      {"interop_validation_report",
       Mode::sync,
       {service<ValidationService>("validation")},
       body_interop_validation_report},
      // Displays and edge sharing.
      {"display_topology",
       Mode::sync,
       {service<TopologyService>("topology")},
       body_display_topology},
      {"sharing_status", Mode::sync, {service<SharingService>("sharing")}, body_sharing_status},
      {"clear_sharing_error",
       Mode::sync,
       {service<SharingService>("sharing")},
       body_clear_sharing_error},
      {"configure_sharing_layout",
       Mode::async,
       {record("layout", edge_layout_check), service<CaptureService>("capture"),
        service<SharingService>("sharing"), service<TopologyService>("topology"),
        service<PairingService>("pairing"), service<PermissionService>("permissions")},
       body_configure_sharing_layout},
      {"arm_remote_edge",
       Mode::async,
       {text("sessionId"), text("monitorId"), record("direction", edge_direction_check),
        service<CaptureService>("capture"), service<SharingService>("sharing"),
        service<TopologyService>("topology"), service<PermissionService>("permissions")},
       body_arm_remote_edge},
      {"start_remote_control",
       Mode::async,
       {text("sessionId"), service<CaptureService>("capture"), service<SharingService>("sharing"),
        service<PermissionService>("permissions")},
       body_start_remote_control},
      {"stop_remote_control",
       Mode::async,
       {service<CaptureService>("capture"), service<SharingService>("sharing")},
       body_stop_remote_control},
      // File transfer and clipboard.
      {"get_cached_transfers",
       Mode::sync,
       {service<TransferCacheService>("cache"), service<TransportService>("transport")},
       body_get_cached_transfers},
      {"upload_files_to_cache",
       Mode::sync,
       {text_list("paths"), service<TransferCacheService>("cache"),
        service<DeviceIdentityService>("identity"), service<TransportService>("transport")},
       body_upload_files_to_cache,
       WAITS},
      {"delete_cached_file",
       Mode::sync,
       {text("fileId"), service<TransferCacheService>("cache"),
        service<TransportService>("transport")},
       body_delete_cached_file,
       WAITS},
      {"clear_all_cached_transfers",
       Mode::sync,
       {service<TransferCacheService>("cache"), service<TransportService>("transport")},
       body_clear_all_cached_transfers,
       WAITS},
      {"clear_older_transfers",
       Mode::sync,
       {u32("days"), service<TransferCacheService>("cache"),
        service<TransportService>("transport")},
       body_clear_older_transfers,
       WAITS},
      {"inspect_transfer_paths", Mode::sync, {text_list("paths")}, body_inspect_transfer_paths},
      {"show_file_in_folder", Mode::sync, {text("path")}, body_show_file_in_folder},
      {"pick_transfer_files", Mode::sync, {}, body_pick_transfer_files},
      {"pick_download_directory", Mode::sync, {}, body_pick_download_directory},
      {"get_default_downloads_dir", Mode::sync, {}, body_get_default_downloads_dir},
      {"refresh_transfer_files",
       Mode::sync,
       {service<TransportService>("transport")},
       body_refresh_transfer_files},
      {"save_transfer_file",
       Mode::async,
       {text("fileId"), optional_text("targetDir"), flag("askLocation"),
        service<TransferCacheService>("cache"), service<TransportService>("transport"),
        service<TransferEndpointService>("transferEndpoint"), app()},
       body_save_transfer_file},
      {"cancel_transfer_download",
       Mode::async,
       {service<TransferEndpointService>("transferEndpoint"), text("fileId")},
       body_cancel_transfer_download},
      {"get_clipboard_sync", Mode::sync, {}, body_get_clipboard_sync},
      {"set_clipboard_sync", Mode::sync, {flag("enabled")}, body_set_clipboard_sync, WAITS},
  };
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace commands
