import type { DiscoveredDevice, ScanReport } from "../../shared/types";

function sameDevice(a: DiscoveredDevice, b: DiscoveredDevice): boolean {
  return (
    a.id === b.id &&
    a.name === b.name &&
    a.address === b.address &&
    a.platform === b.platform &&
    a.pairingReady === b.pairingReady &&
    a.paired === b.paired &&
    a.addresses.join("|") === b.addresses.join("|")
  );
}

/**
 * True when next shows nothing new against current, so the current object can be kept.
 * Fields the page does not draw (device id and code, flash flag, timestamps, ports) are ignored.
 */
export function sameScanSnapshot(current: ScanReport | null, next: ScanReport): boolean {
  if (!current) return false;
  if (current.discoveryReady !== next.discoveryReady) return false;
  if (current.lastError !== next.lastError) return false;
  if (current.devices.length !== next.devices.length) return false;
  return current.devices.every((device, i) => {
    const other = next.devices[i];
    return other !== undefined && sameDevice(device, other);
  });
}
