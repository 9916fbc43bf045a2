// This device's name, id, fingerprint and code from the previous run, so that the first frame
// (and the skeleton page before it) already shows them. Storage failures are ignored.
import type { DeviceIdentityStatus } from "../../shared/types";

export const CACHED_DEVICE_NAME_KEY = "marlune_cached_device_name";
export const CACHED_DEVICE_ID_KEY = "marlune_cached_device_id";
export const CACHED_FINGERPRINT_KEY = "marlune_cached_fingerprint";
export const CACHED_DEVICE_CODE_KEY = "marlune_cached_device_code";

export function readCached(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeCached(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Only the next start's first frame loses it.
  }
}

/** The identity to start with: a stand-in built from the cached name, or null without one. */
export function cachedIdentity(): DeviceIdentityStatus | null {
  const name = readCached(CACHED_DEVICE_NAME_KEY);
  if (!name) return null;
  return {
    displayName: name,
    deviceId: readCached(CACHED_DEVICE_ID_KEY) || "local",
    fingerprint: readCached(CACHED_FINGERPRINT_KEY) || "",
  };
}

export function cacheIdentity(identity: DeviceIdentityStatus): void {
  writeCached(CACHED_DEVICE_NAME_KEY, identity.displayName);
  writeCached(CACHED_DEVICE_ID_KEY, identity.deviceId);
  writeCached(CACHED_FINGERPRINT_KEY, identity.fingerprint);
}
