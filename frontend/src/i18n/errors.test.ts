import { describe, expect, it } from "vitest";
import { en } from "./en";
import { connectionErrorSeverity, isPermanentFailure, mapRustError, toMessage } from "./errors";
import { zh } from "./zh";

// [error text, expected errorCodes key, or null when the text itself comes back]
const CASES: Array<[string, keyof typeof en.errorCodes | null]> = [
  ["ERR_TRANSPORT_UNTRUSTED_DEVICE", "untrustedDevice"],
  ["ERR_IDENTITY_UNAVAILABLE", "identityUnavailable"],
  ["ERR_TRANSPORT_SELF_CONNECTION", "selfConnection"],
  ["ERR_TRANSPORT_LEASE_CONFLICT", "leaseConflict"],
  ["ERR_TRANSPORT_LEASE_EXPIRED", "leaseConflict"],
  ["ERR_TRANSPORT_QUEUE_FULL", "queueFull"],
  ["ERR_SHARING_QUEUE_FULL", "queueFull"],
  ["ERR_TRANSPORT_RELEASE_FAILED", "releaseFailed"],
  ["ERR_TRANSPORT_HEARTBEAT_TIMEOUT: no reply for 3000 ms", "transportTimeout"],
  ["ERR_TRANSPORT_RENEWAL_TIMEOUT", "transportTimeout"],
  ["ERR_CLIPBOARD_IMAGE_TIMEOUT", "transportTimeout"],
  ["ERR_PAIRING_AUTH_TIMEOUT", "transportTimeout"],
  ["ERR_TRANSPORT_TRUST_REVOKED", "transportDisconnected"],
  ["ERR_TRANSPORT_SESSION_LOCKED", "transportDisconnected"],
  ["ERR_TRANSPORT_NO_ACTIVE_SESSION", "transportDisconnected"],
  ["ERR_SHARING_CANCELLED", "sharingCancelled"],
  ["ERR_HANDOFF_CANCELLED", "sharingCancelled"],
  ["ERR_SHARING_STOPPED", "sharingStopped"],
  ["ERR_SHARING_NO_TARGET", "sharingNoTarget"],
  ["ERR_SHARING_NOT_AUTHED", "sharingNotAuthed"],
  ["ERR_TRANSPORT_NO_AUTHED_SESSION", "sharingNotAuthed"],
  ["ERR_SHARING_NO_PLACEMENT", "sharingNoPlacement"],
  ["ERR_SHARING_UNSUPPORTED_VERSION", "sharingUnsupportedVersion"],
  ["ERR_TRANSPORT_UNSUPPORTED_HANDOFF", "sharingUnsupportedVersion"],
  ["ERR_SHARING_TOPOLOGY_CHANGED", "topologyChanged"],
  ["ERR_CAPTURE_STOPPED", "captureStopped"],
  ["ERR_CAPTURE_TAP_DISABLED", "captureTapDisabled"],
  ["ERR_CAPTURE_QUEUE_DESYNC", "captureTapDisabled"],
  ["ERR_USER_EMERGENCY_STOP", "userEmergencyStop"],
  ["ERR_USER_CANCELLED", "userCancelled"],
  ["ERR_PERMISSION_INPUT_MONITORING", "permissionRequired"],
  ["ERR_PERMISSION_OPEN_SETTINGS: No such file or directory (os error 2)", "permissionRequired"],
  ["ERR_DISCOVERY_DEVICE_OFFLINE", "discoveryOffline"],
  ["err_discovery_device_offline", "discoveryOffline"],
  ["ERR_DISCOVERY_CACHE_LOCKED", "discoveryOffline"],
  ["ERR_DISCOVERY_NOT_STARTED", "discoveryFailed"],
  ["ERR_TRANSFER_STREAM_CLOSED", "transferFailed"],
  ["ERR_FILE_NOT_SHARED", "transferFailed"],
  ["ERR_FILE_NOT_FOUND", "fileNotFound"],
  ["ERR_CLIPBOARD_WRITE_FAILED", "clipboardFailed"],
  ["ERR_VALIDATION_FAILED", "validationFailed"],
  ["ERR_PAIRING_REJECTED", "pairingFailed"],
  ["ERR_TRUSTED_STORE_IO", "trustedStore"],
  ["ERR_TRANSPORT_NON_LAN_ADDRESS", "transportDisconnected"],
  ["ERR_CONTROL_FRAME_TOO_LARGE", "transportDisconnected"],
  ["ERR_AUTH_UNTRUSTED_PEER", "untrustedDevice"],
  ["ERR_AUTH_KEY_REVOKED", "transportDisconnected"],
  ["ERR_HANDOFF_REJECTED", "generic"],
  ["ERR_LAYOUT_REVISION_OUTDATED", "generic"],
  ["ERR_I18N_TRAY", "generic"],
  ["配对失败，对方已拒绝", null],
  ["Only HTTP/HTTPS URLs are supported", null],
  ["device identity state is poisoned", null],
];

describe("mapRustError", () => {
  it.each(CASES)("%s", (error, key) => {
    expect(mapRustError(error, en)).toBe(key === null ? error : en.errorCodes[key]);
    expect(mapRustError(error, zh)).toBe(key === null ? error : zh.errorCodes[key]);
  });

  it("gives nothing for an empty or absent error", () => {
    expect(mapRustError("", en)).toBeUndefined();
    expect(mapRustError(null, en)).toBeUndefined();
    expect(mapRustError(undefined, en)).toBeUndefined();
  });

  it("returns a finished text unchanged, not upper-cased", () => {
    expect(mapRustError("Device name must contain 1 to 64 visible characters", en)).toBe(
      "Device name must contain 1 to 64 visible characters",
    );
  });
});

describe("isPermanentFailure", () => {
  it.each<[string | null | undefined, boolean]>([
    ["ERR_TRANSPORT_UNTRUSTED_DEVICE", true],
    ["ERR_IDENTITY_UNAVAILABLE", true],
    ["ERR_TRANSPORT_SELF_CONNECTION", true],
    ["peer is Untrusted", true],
    ["Trust REVOKED by peer", true],
    ["ERR_TRANSPORT_USER_DISCONNECT", true],
    ["closed: user_disconnect", true],
    ["ERR_USER_EMERGENCY_STOP", true],
    ["ERR_TRANSPORT_CONTROL_FRAME: bad length", true],
    ["ERR_TRANSPORT_RELEASE_FAILED", true],
    ["ERR_TRANSPORT_AUTH_FAILED: signature mismatch", false],
    ["ERR_TRANSPORT_HEARTBEAT_TIMEOUT", false],
    ["", false],
    [null, false],
    [undefined, false],
  ])("%s -> %s", (error, expected) => {
    expect(isPermanentFailure(error)).toBe(expected);
  });
});

describe("connectionErrorSeverity", () => {
  it.each<[string, "warning" | "error"]>([
    ["连接已断开", "warning"],
    ["控制已恢复到本机", "warning"],
    ["输入已恢复", "warning"],
    ["ERR_SHARING_CANCELLED", "warning"],
    ["ERR_CAPTURE_STOPPED", "warning"],
    ["ERR_USER_EMERGENCY_STOP", "warning"],
    ["对端已退出", "warning"],
    ["err_sharing_cancelled", "error"],
    ["ERR_TRANSPORT_CONNECT_FAILED", "error"],
  ])("%s -> %s", (error, expected) => {
    expect(connectionErrorSeverity(error)).toBe(expected);
  });
});

describe("toMessage", () => {
  it.each<[unknown, string]>([
    [new Error("boom"), "boom"],
    ["ERR_TRANSPORT_UNTRUSTED_DEVICE", "ERR_TRANSPORT_UNTRUSTED_DEVICE"],
    [42, "42"],
    [null, "null"],
  ])("%s", (reason, expected) => {
    expect(toMessage(reason)).toBe(expected);
  });
});
