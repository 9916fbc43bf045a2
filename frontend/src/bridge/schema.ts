// Every command the page calls and every event it subscribes to, declared once. Components use
// the functions of commands.ts and events.ts, never these names directly.
import type {
  DeviceIdentityStatus,
  EdgeLayout,
  PairingStatus,
  PermissionKind,
  PermissionRole,
  PermissionStatus,
  RuntimeStatus,
  ScanReport,
  SharingStatus,
  TransferFileInfo,
  TransferProgress,
  TransportStatus,
} from "../shared/types";
import type { LogPayload } from "../log/payload";

type None = undefined;

/** Command name -> [argument object, result]. */
export interface Commands {
  runtime_status: [None, RuntimeStatus];
  scan_lan: [None, ScanReport];
  refresh_lan: [None, unknown];
  permission_status: [None, PermissionStatus];
  request_macos_permissions: [{ role: PermissionRole }, PermissionStatus];
  open_macos_permission_settings: [{ kind: PermissionKind }, unknown];
  device_identity: [None, DeviceIdentityStatus];
  rename_device: [{ displayName: string }, DeviceIdentityStatus];
  pairing_status: [None, PairingStatus];
  get_device_code: [None, string];
  start_pairing: [{ discoveryId: string; pairingCode: string | null }, PairingStatus];
  confirm_pairing: [{ sessionId: string }, unknown];
  reject_pairing: [{ sessionId: string }, unknown];
  delete_trusted_device: [{ deviceId: string }, PairingStatus];
  transport_status: [None, TransportStatus];
  connect_transport: [{ discoveryId: string }, TransportStatus];
  disconnect_transport: [{ sessionId: string }, TransportStatus];
  sharing_status: [None, SharingStatus];
  clear_sharing_error: [None, SharingStatus];
  start_remote_control: [{ sessionId: string }, SharingStatus];
  stop_remote_control: [None, SharingStatus];
  configure_sharing_layout: [{ layout: EdgeLayout }, SharingStatus];
  get_clipboard_sync: [None, boolean];
  set_clipboard_sync: [{ enabled: boolean }, unknown];
  get_disallow_flash: [None, boolean];
  set_disallow_flash: [{ enabled: boolean }, unknown];
  open_external_url: [{ url: string }, unknown];
  set_desktop_language: [{ lang: "en" | "zh" }, unknown];
  minimize_window: [None, unknown];
  exit_app: [None, unknown];
  mark_window_shown: [{ frontendElapsedMs: number }, unknown];
  get_cached_transfers: [None, TransferFileInfo[]];
  upload_files_to_cache: [{ paths: string[] }, TransferFileInfo[]];
  delete_cached_file: [{ fileId: string }, unknown];
  clear_all_cached_transfers: [None, unknown];
  clear_older_transfers: [{ days: number }, number];
  show_file_in_folder: [{ path: string }, unknown];
  pick_transfer_files: [None, string[]];
  get_default_downloads_dir: [None, string];
  pick_download_directory: [None, string | null];
  save_transfer_file: [{ fileId: string; targetDir: string | null; askLocation: boolean }, string];
  cancel_transfer_download: [{ fileId: string }, boolean];
  refresh_transfer_files: [None, unknown];
  ambrion_write: [{ payload: LogPayload }, unknown];
  ambrion_open_log_dir: [None, unknown];
  ambrion_read_recent_logs: [None, string];
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K][0];
export type CommandResult<K extends CommandName> = Commands[K][1];

/** Every command name, in declaration order (checked against the core's dispatcher). */
export const COMMAND_NAMES = [
  "runtime_status",
  "scan_lan",
  "refresh_lan",
  "permission_status",
  "request_macos_permissions",
  "open_macos_permission_settings",
  "device_identity",
  "rename_device",
  "pairing_status",
  "get_device_code",
  "start_pairing",
  "confirm_pairing",
  "reject_pairing",
  "delete_trusted_device",
  "transport_status",
  "connect_transport",
  "disconnect_transport",
  "sharing_status",
  "clear_sharing_error",
  "start_remote_control",
  "stop_remote_control",
  "configure_sharing_layout",
  "get_clipboard_sync",
  "set_clipboard_sync",
  "get_disallow_flash",
  "set_disallow_flash",
  "open_external_url",
  "set_desktop_language",
  "minimize_window",
  "exit_app",
  "mark_window_shown",
  "get_cached_transfers",
  "upload_files_to_cache",
  "delete_cached_file",
  "clear_all_cached_transfers",
  "clear_older_transfers",
  "show_file_in_folder",
  "pick_transfer_files",
  "get_default_downloads_dir",
  "pick_download_directory",
  "save_transfer_file",
  "cancel_transfer_download",
  "refresh_transfer_files",
  "ambrion_write",
  "ambrion_open_log_dir",
  "ambrion_read_recent_logs",
] as const satisfies readonly CommandName[];

/** Where the pointer is over the window, in device pixels. */
export interface DropPosition {
  x: number;
  y: number;
}

/** Event name -> payload. */
export interface Events {
  "pairing-status-changed": PairingStatus;
  "scan-report-changed": ScanReport;
  "transport-status-changed": TransportStatus;
  "sharing-status-changed": SharingStatus;
  "permission-status-changed": PermissionStatus;
  "window-close-requested": null;
  "transfer-progress": TransferProgress;
  "transfer-peer-file-received": TransferFileInfo;
  "transfer-peer-file-deleted": string;
  "transfer-peer-file-refreshed": null;
  "marlune://drag-enter": { paths: string[]; position: DropPosition };
  "marlune://drag-over": { position: DropPosition };
  "marlune://drag-leave": null;
  "marlune://drag-drop": { paths: string[]; position: DropPosition };
}

export type EventName = keyof Events;

export const EVENT_NAMES = [
  "pairing-status-changed",
  "scan-report-changed",
  "transport-status-changed",
  "sharing-status-changed",
  "permission-status-changed",
  "window-close-requested",
  "transfer-progress",
  "transfer-peer-file-received",
  "transfer-peer-file-deleted",
  "transfer-peer-file-refreshed",
  "marlune://drag-enter",
  "marlune://drag-over",
  "marlune://drag-leave",
  "marlune://drag-drop",
] as const satisfies readonly EventName[];

export const PAIRING_STATUS_EVENT = "pairing-status-changed" satisfies EventName;
export const TRANSPORT_STATUS_EVENT = "transport-status-changed" satisfies EventName;
export const SHARING_STATUS_EVENT = "sharing-status-changed" satisfies EventName;
export const PERMISSION_STATUS_EVENT = "permission-status-changed" satisfies EventName;
export const WINDOW_CLOSE_REQUESTED_EVENT = "window-close-requested" satisfies EventName;

// Compile-time guard: the name lists above cover every declared command and event.
type MissingCommand = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
type MissingEvent = Exclude<EventName, (typeof EVENT_NAMES)[number]>;
export const SCHEMA_COMPLETE: [MissingCommand, MissingEvent] extends [never, never] ? true : never = true;
