import { describe, expect, it } from "vitest";
import type {
  DeviceIdentityStatus,
  PairingStatus,
  PermissionStatus,
  RuntimeStatus,
  ScanReport,
  SharingStatus,
  TransportStatus,
} from "../../shared/types";
import { webPermissionStatus, webSharingStatus } from "../../bridge/commands";
import { closeNeedsConfirmation, currentPlatform, localDeviceName, permissionBlocked, rawError } from "./derived";

const runtime = (platform: string, deviceName = ""): RuntimeStatus => ({
  deviceName,
  platform,
  appVersion: "2.10.1",
  captureBackend: "",
  injectionBackend: "",
  capabilities: [],
  nativeRuntime: true,
});
const identity = (displayName: string): DeviceIdentityStatus => ({ displayName, deviceId: "mq-1", fingerprint: "" });

describe("current platform", () => {
  it.each<[RuntimeStatus | null, string, string]>([
    [runtime("macos"), "Linux x86_64", "macos"],
    [runtime("Linux"), "Macintosh", "linux"],
    [runtime("windows"), "Macintosh", "windows"],
    [runtime("browser"), "Macintosh", "windows"],
    [null, "Mozilla/5.0 (Macintosh; Intel Mac OS X)", "macos"],
    [null, "Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    [null, "Mozilla/5.0 (Windows NT 10.0)", "windows"],
  ])("runtime %j with agent %s gives %s", (status, agent, expected) => {
    expect(currentPlatform(status, agent)).toBe(expected);
  });
});

describe("local device name", () => {
  it.each<[DeviceIdentityStatus | null, RuntimeStatus | null, string | null, "macos" | "linux" | "windows", string]>([
    [identity("Studio"), runtime("macos", "host"), "cached", "macos", "Studio"],
    [identity(""), runtime("macos", "host"), "cached", "macos", "host"],
    [null, runtime("macos", ""), "cached", "macos", "cached"],
    [null, null, null, "macos", "Mac"],
    [null, null, "", "linux", "Linux"],
    [null, null, null, "windows", "Windows"],
  ])("%j / %j / %s on %s gives %s", (id, rt, cached, platform, expected) => {
    expect(localDeviceName(id, rt, cached, platform)).toBe(expected);
  });
});

describe("raw error and permission block", () => {
  const sharing = (lastError: string | null): SharingStatus => ({ ...webSharingStatus, lastError });
  const scan = (lastError: string | null): ScanReport => ({
    devices: [],
    scannedAtMillis: 0,
    discoveryReady: true,
    lastError,
    ignoredAnnouncements: 0,
  });

  it.each<[string | null, SharingStatus | null, ScanReport | null, string | null]>([
    ["action", sharing("sharing"), scan("scan"), "action"],
    [null, sharing("sharing"), scan("scan"), "sharing"],
    [null, sharing(null), scan("scan"), "scan"],
    ["", sharing(""), scan(""), null],
    [null, null, null, null],
  ])("error %s, sharing %j, scan %j gives %s", (error, sh, sc, expected) => {
    expect(rawError(error, sh, sc)).toBe(expected);
  });

  it.each<[PermissionStatus | null, boolean]>([
    [null, false],
    [webPermissionStatus, false],
    [{ ...webPermissionStatus, supported: true }, false],
    [{ ...webPermissionStatus, supported: true, captureReady: false }, true],
    [{ ...webPermissionStatus, supported: true, injectionReady: false }, true],
    [{ ...webPermissionStatus, captureReady: false }, false],
  ])("permission %j blocked: %s", (status, expected) => {
    expect(permissionBlocked(status)).toBe(expected);
  });
});

describe("close needs confirmation", () => {
  const pairing = (state: string): PairingStatus => ({
    listenerReady: true,
    listenerError: null,
    trustedDevices: [],
    sessions: [{ sessionId: "p1", direction: "incoming", state: state as never }],
  });
  const transport = (direction: string, state: string): TransportStatus => ({
    endpointReady: true,
    endpointError: null,
    udpPort: 24816,
    sessions: [{ sessionId: "t1", direction: direction as never, state: state as never }],
  });

  it.each<[string, PairingStatus | null, SharingStatus | null, TransportStatus | null, boolean]>([
    ["nothing", null, null, null, false],
    ["pairing connecting", pairing("connecting"), null, null, true],
    ["pairing awaiting", pairing("awaiting_confirmation"), null, null, true],
    ["pairing local confirmed", pairing("local_confirmed"), null, null, true],
    ["pairing paired", pairing("paired"), null, null, false],
    ["sharing active", null, { ...webSharingStatus, active: true }, null, true],
    ["edge armed", null, { ...webSharingStatus, edgeArmed: true }, null, true],
    ["outgoing authenticated", null, null, transport("outgoing", "authenticated"), true],
    ["incoming authenticated", null, null, transport("incoming", "authenticated"), true],
    ["incoming connecting", null, null, transport("incoming", "connecting"), false],
    ["closed", null, null, transport("outgoing", "closed"), false],
  ])("%s: %s", (_name, p, s, t, expected) => {
    expect(closeNeedsConfirmation(p, s, t)).toBe(expected);
  });
});
