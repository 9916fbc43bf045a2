// What becomes of a picked device that is being paired: placed once the pairing succeeds,
// reported when it fails, forgotten when no answer comes.
import { PairingSessionState, type PairingSessionView, type PairingStatus } from "../../shared/types";
import type { PendingPairingTarget } from "./liveView";
import type { TopologySlot } from "./topologySlots";

/** Time a pairing session gets to appear after the pick. */
export const PENDING_GRACE_MS = 5_000;
/** After this the target is dropped without a message. */
export const PENDING_LIMIT_MS = 45_000;

export type PendingOutcome =
  | { kind: "wait" }
  | { kind: "success"; slot: TopologySlot }
  | { kind: "failed"; session: PairingSessionView }
  | { kind: "expired" };

const FAILED: readonly string[] = [PairingSessionState.Rejected, PairingSessionState.Failed, PairingSessionState.Expired];

export function evaluatePendingTarget(
  target: PendingPairingTarget,
  pairing: PairingStatus | null,
  now: number,
): PendingOutcome {
  const stale = target.staleSessionIds ?? [];
  const session = pairing?.sessions.find((s) => s.discoveryId === target.discoveryId && !stale.includes(s.sessionId));
  const trusted = session?.remoteDeviceId
    ? pairing?.trustedDevices.find((td) => td.deviceId === session.remoteDeviceId)
    : undefined;
  if (session && (trusted || session.state === PairingSessionState.Paired)) {
    const slot: TopologySlot = {
      id: session.sessionId || trusted?.deviceId || target.discoveryId,
      name: target.name,
      platform: target.platform,
      discoveryId: target.discoveryId,
      isConnected: false,
      direction: target.direction,
    };
    const deviceId = trusted?.deviceId || session.remoteDeviceId;
    if (deviceId) slot.deviceId = deviceId;
    return { kind: "success", slot };
  }
  const age = now - target.createdAt;
  if (!session && age < PENDING_GRACE_MS) return { kind: "wait" };
  if (session && FAILED.includes(session.state)) return { kind: "failed", session };
  if (age > PENDING_LIMIT_MS) return { kind: "expired" };
  return { kind: "wait" };
}

/** The ended pairing sessions of a device, which a new pick must not take for its own answer. */
export function staleSessionIds(pairing: PairingStatus | null, discoveryId: string): string[] {
  return (pairing?.sessions ?? [])
    .filter((s) => s.discoveryId === discoveryId && FAILED.includes(s.state))
    .map((s) => s.sessionId);
}
