// Generated devices for the picker, switched on by hand in local storage during development.
import { APP_VERSION, type DiscoveredDevice } from "../../shared/types";

export const DEV_MOCK_ENABLED_STORAGE_KEY = "marlune_dev_mock_enabled";
export const DEV_MOCK_COUNT_STORAGE_KEY = "marlune_dev_mock_count";
/** Window event after which the workspace rebuilds its picker list. */
export const DEV_MOCK_CHANGE_EVENT = "marlune-dev-mock-change";
export const MOCK_DEVICE_ID_PREFIX = "mock-dev-";

export const MOCK_DEVICE_NAMES: readonly string[] = [
  "MacBook-Pro-M3",
  "Dell-XPS-15",
  "ThinkPad-X1-Carbon",
  "iMac-24",
  "Surface-Laptop-5",
  "Mac-mini-M2",
  "HP-Spectre-x360",
  "Lenovo-Legion-7",
  "MacBook-Air-M2",
  "ASUS-ZenBook-14",
  "Mac-Studio",
  "Razer-Blade-16",
  "Acer-Swift-Go",
  "Framework-13",
  "MSI-Prestige-14",
  "LG-Gram-17",
];

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function isDevMockEnabled(): boolean {
  return read(DEV_MOCK_ENABLED_STORAGE_KEY) === "true";
}

/** 99 or 999 as stored; anything else gives 20. */
export function getDevMockCount(): number {
  const n = Number(read(DEV_MOCK_COUNT_STORAGE_KEY));
  return n === 99 || n === 999 ? n : 20;
}

export function isMockId(id: string | null | undefined): boolean {
  return !!id && id.startsWith(MOCK_DEVICE_ID_PREFIX);
}

export function generateMockDevices(count = 20, now = Date.now()): DiscoveredDevice[] {
  const devices: DiscoveredDevice[] = [];
  for (let i = 1; i <= count; i++) {
    const n = String(i).padStart(4, "0");
    const base = MOCK_DEVICE_NAMES[(i - 1) % MOCK_DEVICE_NAMES.length]!;
    const address = `192.168.${Math.floor(i / 250) + 1}.${(i % 250) + 1}`;
    devices.push({
      id: `${MOCK_DEVICE_ID_PREFIX}${n}`,
      name: count > MOCK_DEVICE_NAMES.length ? `${base}-${i}` : base,
      address,
      addresses: [address],
      port: 24800,
      protocolVersion: APP_VERSION,
      platform: i % 2 === 0 ? "macos" : "windows",
      pairingReady: true,
      paired: false,
      lastSeenMillis: now - 100 * i,
      deviceId: `mock-uuid-${n}`,
      deviceCode: String(800000000 + i),
      allowFlash: true,
    } as DiscoveredDevice);
  }
  return devices;
}
