import { describe, expect, it } from "vitest";
import type { DiscoveredDevice, ScanReport } from "../../shared/types";
import { sameScanSnapshot } from "./scanSnapshot";

const device: DiscoveredDevice = {
  id: "disc-a",
  name: "Studio",
  address: "169.254.77.2:24816",
  addresses: ["169.254.77.2", "fe80::1"],
  platform: "macos",
  pairingReady: true,
  paired: false,
  deviceId: "mq-aa",
  deviceCode: "123456789",
  allowFlash: true,
};
const report = (devices: DiscoveredDevice[], extra: Partial<ScanReport> = {}): ScanReport => ({
  devices,
  scannedAtMillis: 1,
  discoveryReady: true,
  lastError: null,
  ignoredAnnouncements: 0,
  ...extra,
});

describe("sameScanSnapshot", () => {
  const base = report([device]);
  it.each<[string, ScanReport | null, ScanReport, boolean]>([
    ["no current report", null, base, false],
    ["identical", base, report([{ ...device }]), true],
    ["only undrawn fields differ", base, report([{ ...device, deviceId: "mq-bb", deviceCode: "", allowFlash: false }], { scannedAtMillis: 9, ignoredAnnouncements: 3 }), true],
    ["discoveryReady", base, report([device], { discoveryReady: false }), false],
    ["lastError", base, report([device], { lastError: "ERR_DISCOVERY_BROWSE" }), false],
    ["device count", base, report([device, { ...device, id: "disc-b" }]), false],
    ["id", base, report([{ ...device, id: "disc-c" }]), false],
    ["name", base, report([{ ...device, name: "Other" }]), false],
    ["address", base, report([{ ...device, address: null }]), false],
    ["platform", base, report([{ ...device, platform: "windows" }]), false],
    ["pairingReady", base, report([{ ...device, pairingReady: false }]), false],
    ["paired", base, report([{ ...device, paired: true }]), false],
    ["addresses", base, report([{ ...device, addresses: ["169.254.77.2"] }]), false],
    ["addresses order", base, report([{ ...device, addresses: ["fe80::1", "169.254.77.2"] }]), false],
  ])("%s", (_name, current, next, expected) => {
    expect(sameScanSnapshot(current, next)).toBe(expected);
  });
});
