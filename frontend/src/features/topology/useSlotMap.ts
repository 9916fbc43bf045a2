// The workspace's slot map: loaded once, written after every change, joined with the live
// sessions, and extended by the automatic placement of authenticated sessions not placed yet.
import { useCallback, useEffect, useMemo, useState } from "react";
import { TransportSessionState, type TransportStatus } from "../../shared/types";
import { activeOutgoingSessions, autoPlace, currentSlots, type PendingPairingTarget } from "./liveView";
import {
  getDevicePreferredDirection,
  loadSavedTopologySlots,
  rememberEdge,
  saveTopologySlots,
  type TopologySlots,
} from "./topologySlots";

export function useSlotMap(transportStatus: TransportStatus | null) {
  const [customSlots, setCustomSlots] = useState<TopologySlots>(loadSavedTopologySlots);
  const [dismissedSessionIds, setDismissedSessionIds] = useState<ReadonlySet<string>>(() => new Set());
  const [pendingPairingTarget, setPendingPairingTarget] = useState<PendingPairingTarget | null>(null);

  useEffect(() => saveTopologySlots(customSlots), [customSlots]);

  const activeSessions = useMemo(
    () => activeOutgoingSessions(transportStatus, dismissedSessionIds),
    [transportStatus, dismissedSessionIds],
  );
  const live = useMemo(() => currentSlots(customSlots, activeSessions), [customSlots, activeSessions]);

  /** The user removed the session's device: its card must not come back while it closes. */
  const dismiss = useCallback((sessionId: string | undefined) => {
    if (!sessionId) return;
    setDismissedSessionIds((prev) => (prev.has(sessionId) ? prev : new Set([...prev, sessionId])));
  }, []);

  useEffect(() => {
    if (!activeSessions.some((s) => s.state === TransportSessionState.Authenticated)) return;
    setCustomSlots((prev) =>
      autoPlace(prev, activeSessions, {
        pendingTarget: pendingPairingTarget,
        stored: loadSavedTopologySlots(),
        preferred: getDevicePreferredDirection,
        remember: rememberEdge,
      }),
    );
  }, [activeSessions, pendingPairingTarget, dismissedSessionIds]);

  return { customSlots, setCustomSlots, live, activeSessions, dismiss, pendingPairingTarget, setPendingPairingTarget };
}
