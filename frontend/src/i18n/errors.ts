// Error texts from the core are either codes ("ERR_" + area + cause, optionally ": " and a
// detail) or finished user texts. Codes are never shown raw: they are recognised by substring and
// replaced by a dictionary text; finished texts pass through.
import type { Dictionary } from "./en";

type ErrorKey = keyof Dictionary["errorCodes"];

// Order matters: the first rule whose substring occurs wins (e.g. any "TIMEOUT" code maps to the
// time-out text before the area rules further down are reached).
const RULES: ReadonlyArray<readonly [readonly string[], ErrorKey]> = [
  [["ERR_TRANSPORT_UNTRUSTED_DEVICE"], "untrustedDevice"],
  [["ERR_IDENTITY_UNAVAILABLE"], "identityUnavailable"],
  [["ERR_TRANSPORT_SELF_CONNECTION"], "selfConnection"],
  [["ERR_TRANSPORT_LEASE_CONFLICT", "ERR_TRANSPORT_LEASE_EXPIRED"], "leaseConflict"],
  [["ERR_TRANSPORT_QUEUE_FULL", "ERR_SHARING_QUEUE_FULL"], "queueFull"],
  [["ERR_TRANSPORT_RELEASE_FAILED"], "releaseFailed"],
  [["ERR_TRANSPORT_HEARTBEAT_TIMEOUT", "ERR_TRANSPORT_RENEWAL_TIMEOUT", "TIMEOUT"], "transportTimeout"],
  [["ERR_TRANSPORT_TRUST_REVOKED", "ERR_TRANSPORT_SESSION_LOCKED", "ERR_TRANSPORT_NO_ACTIVE_SESSION"], "transportDisconnected"],
  [["ERR_SHARING_CANCELLED", "ERR_HANDOFF_CANCELLED"], "sharingCancelled"],
  [["ERR_SHARING_STOPPED"], "sharingStopped"],
  [["ERR_SHARING_NO_TARGET"], "sharingNoTarget"],
  [["ERR_SHARING_NOT_AUTHED", "ERR_TRANSPORT_NO_AUTHED_SESSION"], "sharingNotAuthed"],
  [["ERR_SHARING_NO_PLACEMENT"], "sharingNoPlacement"],
  [["ERR_SHARING_UNSUPPORTED_VERSION", "ERR_TRANSPORT_UNSUPPORTED_HANDOFF"], "sharingUnsupportedVersion"],
  [["ERR_SHARING_TOPOLOGY_CHANGED"], "topologyChanged"],
  [["ERR_CAPTURE_STOPPED"], "captureStopped"],
  [["ERR_CAPTURE_TAP_DISABLED", "ERR_CAPTURE_QUEUE_DESYNC"], "captureTapDisabled"],
  [["ERR_USER_EMERGENCY_STOP"], "userEmergencyStop"],
  [["ERR_USER_CANCELLED"], "userCancelled"],
  [["ERR_PERMISSION"], "permissionRequired"],
  [["ERR_DISCOVERY_DEVICE_OFFLINE", "ERR_DISCOVERY_CACHE_LOCKED"], "discoveryOffline"],
  [["ERR_DISCOVERY"], "discoveryFailed"],
  [["ERR_TRANSFER", "ERR_FILE_NOT_SHARED"], "transferFailed"],
  [["ERR_FILE_NOT_FOUND"], "fileNotFound"],
  [["ERR_CLIPBOARD"], "clipboardFailed"],
  [["ERR_VALIDATION"], "validationFailed"],
  [["ERR_PAIRING"], "pairingFailed"],
  [["ERR_TRUSTED_STORE"], "trustedStore"],
  [["ERR_TRANSPORT", "ERR_CONTROL"], "transportDisconnected"],
  [["UNTRUSTED"], "untrustedDevice"],
  [["REVOKED"], "transportDisconnected"],
];

/** The text of a failure: an error object's message, otherwise the value as text. */
export function toMessage(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** The user text for an error text in the given dictionary; undefined for an empty error. */
export function mapRustError(error: string | null | undefined, t: Dictionary): string | undefined {
  if (!error) return undefined;
  const upper = error.toUpperCase();
  for (const [needles, key] of RULES) {
    if (needles.some((needle) => upper.includes(needle))) return t.errorCodes[key];
  }
  if (!upper.includes("ERR_")) return error;
  return t.errorCodes.generic;
}

const PERMANENT = [
  "err_transport_untrusted_device",
  "err_identity_unavailable",
  "err_transport_self_connection",
  "untrusted",
  "revoked",
  "err_transport_user_disconnect",
  "user_disconnect",
  "err_user_emergency_stop",
  "err_transport_control_frame",
  "err_transport_release_failed",
];

/** True when a transport failure means that retrying the connection is pointless. */
export function isPermanentFailure(error: string | null | undefined): boolean {
  if (!error) return false;
  const lower = error.toLowerCase();
  return PERMANENT.some((needle) => lower.includes(needle));
}

const WARNING_MARKERS = [
  "已断开",
  "控制已恢复",
  "已恢复",
  "ERR_SHARING_CANCELLED",
  "ERR_CAPTURE_STOPPED",
  "ERR_USER_EMERGENCY_STOP",
  "已退出",
];

/** Connection errors that describe an expected end are warnings; everything else is an error. */
export function connectionErrorSeverity(error: string): "warning" | "error" {
  return WARNING_MARKERS.some((marker) => error.includes(marker)) ? "warning" : "error";
}
