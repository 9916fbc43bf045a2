#pragma once
// Command bodies that do more than forward to one service operation.

#include "commands/dispatcher.hpp"

namespace commands {

platform::BridgeResult body_runtime_status(Call& c);
platform::BridgeResult body_exit_app(Call& c);
platform::BridgeResult body_minimize_window(Call& c);
platform::BridgeResult body_mark_window_shown(Call& c);
platform::BridgeResult body_open_external_url(Call& c);
platform::BridgeResult body_get_desktop_language(Call& c);
platform::BridgeResult body_set_desktop_language(Call& c);
platform::BridgeResult body_get_disallow_flash(Call& c);
platform::BridgeResult body_set_disallow_flash(Call& c);
platform::BridgeResult body_ambrion_write(Call& c);
platform::BridgeResult body_ambrion_get_log_dir(Call& c);
platform::BridgeResult body_ambrion_open_log_dir(Call& c);
platform::BridgeResult body_ambrion_read_recent_logs(Call& c);

platform::BridgeResult body_device_identity(Call& c);
platform::BridgeResult body_rename_device(Call& c);
platform::BridgeResult body_scan_lan(Call& c);
platform::BridgeResult body_refresh_lan(Call& c);
platform::BridgeResult body_get_device_code(Call& c);
platform::BridgeResult body_pairing_status(Call& c);
platform::BridgeResult body_start_pairing(Call& c);
platform::BridgeResult body_confirm_pairing(Call& c);
platform::BridgeResult body_reject_pairing(Call& c);
platform::BridgeResult body_delete_trusted_device(Call& c);
platform::BridgeResult body_transport_status(Call& c);
platform::BridgeResult body_connect_transport(Call& c);
platform::BridgeResult body_disconnect_transport(Call& c);
platform::BridgeResult body_send_transport_pointer(Call& c);
platform::BridgeResult body_send_transport_input(Call& c);
platform::BridgeResult body_refresh_transfer_files(Call& c);
platform::BridgeResult body_get_cached_transfers(Call& c);
platform::BridgeResult body_upload_files_to_cache(Call& c);
platform::BridgeResult body_delete_cached_file(Call& c);
platform::BridgeResult body_clear_all_cached_transfers(Call& c);
platform::BridgeResult body_clear_older_transfers(Call& c);
platform::BridgeResult body_interop_validation_status(Call& c);
platform::BridgeResult body_start_interop_validation(Call& c);
platform::BridgeResult body_stop_interop_validation(Call& c);
platform::BridgeResult body_interop_validation_report(Call& c);
platform::BridgeResult body_run_recovery_probe(Call& c);

/// The command's error for a failed connect: "ERR_TRANSPORT_SERVICE_UNAVAILABLE" when the
/// transport's text names a socket or port problem, else "ERR_TRANSPORT_CONNECT_FAILED".
std::string connect_failure_text(std::string_view error);

/// The names of the permission role and kind arguments, in the enumerations' order.
inline constexpr std::string_view PERMISSION_ROLES[] = {"control_remote", "accept_control"};
inline constexpr std::string_view PERMISSION_KINDS[] = {"input_monitoring", "accessibility"};

platform::BridgeResult body_capture_status(Call& c);
platform::BridgeResult body_start_input_capture(Call& c);
platform::BridgeResult body_stop_input_capture(Call& c);
platform::BridgeResult body_set_input_loopback(Call& c);
platform::BridgeResult body_permission_status(Call& c);
platform::BridgeResult body_request_macos_permissions(Call& c);
platform::BridgeResult body_open_macos_permission_settings(Call& c);

platform::BridgeResult body_sharing_status(Call& c);
platform::BridgeResult body_clear_sharing_error(Call& c);
platform::BridgeResult body_configure_sharing_layout(Call& c);
platform::BridgeResult body_arm_remote_edge(Call& c);
platform::BridgeResult body_start_remote_control(Call& c);
platform::BridgeResult body_stop_remote_control(Call& c);
platform::BridgeResult body_display_topology(Call& c);

platform::BridgeResult body_inspect_transfer_paths(Call& c);
platform::BridgeResult body_show_file_in_folder(Call& c);
platform::BridgeResult body_pick_transfer_files(Call& c);
platform::BridgeResult body_save_transfer_file(Call& c);
platform::BridgeResult body_cancel_transfer_download(Call& c);
platform::BridgeResult body_pick_download_directory(Call& c);
platform::BridgeResult body_get_default_downloads_dir(Call& c);
platform::BridgeResult body_get_clipboard_sync(Call& c);
platform::BridgeResult body_set_clipboard_sync(Call& c);

/// The "[PERF] [3/3] ..." line for the given elapsed time and optional front-end figure.
std::string window_shown_line(std::uint64_t elapsed_ms, std::optional<double> frontend_ms);

}  // namespace commands
