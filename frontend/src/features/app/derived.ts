// Values the root derives from its views on every render.
import {
  ACTIVE_PAIRING_STATES,
  PlatformType,
  TransportSessionState,
  type DeviceIdentityStatus,
  type PairingStatus,
  type PermissionStatus,
  type RuntimeStatus,
  type ScanReport,
  type SharingStatus,
  type TransportStatus,
} from "../../shared/types";

/** The platform from the runtime's platform text once known, else from the browser's user agent. */
export function currentPlatform(runtime: RuntimeStatus | null, userAgent: string): PlatformType {
  const text = (runtime ? runtime.platform : userAgent).toLowerCase();
  if (text.includes("mac")) return PlatformType.MacOS;
  if (text.includes("linux")) return PlatformType.Linux;
  return PlatformType.Windows;
}

const PLATFORM_WORD: Record<PlatformType, string> = { macos: "Mac", linux: "Linux", windows: "Windows" };

/** The first name that is known: identity, runtime, cache, then the platform's word. */
export function localDeviceName(
  identity: DeviceIdentityStatus | null,
  runtime: RuntimeStatus | null,
  cachedName: string | null,
  platform: PlatformType,
): string {
  return identity?.displayName || runtime?.deviceName || cachedName || PLATFORM_WORD[platform];
}

/** A capture or injection permission is missing on a platform that asks for them. */
export function permissionBlocked(status: PermissionStatus | null): boolean {
  return status !== null && status.supported && (!status.captureReady || !status.injectionReady);
}

/** The error the page shows: the last action's, else sharing's, else discovery's. */
export function rawError(
  error: string | null,
  sharing: SharingStatus | null,
  scan: ScanReport | null,
): string | null {
  return error || sharing?.lastError || scan?.lastError || null;
}

/**
 * Closing the window needs a confirmation: a pairing runs, this device controls another, or
 * another controls this one.
 */
export function closeNeedsConfirmation(
  pairing: PairingStatus | null,
  sharing: SharingStatus | null,
  transport: TransportStatus | null,
): boolean {
  if (pairing?.sessions.some((s) => ACTIVE_PAIRING_STATES.includes(s.state))) return true;
  if (sharing?.active || sharing?.edgeArmed) return true;
  // An authenticated session in either direction: outgoing, this device controls; incoming, it is
  // controlled.
  return (transport?.sessions ?? []).some((s) => s.state === TransportSessionState.Authenticated);
}

/**
 * True when two views as read from the core hold the same values with their keys in the same
 * order; the core writes every view's keys in a fixed order.
 */
export function sameView(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
