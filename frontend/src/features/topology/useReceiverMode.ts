// Receiver mode: the incoming session, the edge its controller card is shown at (set from the
// session, or by dragging the card) and whether this machine is controlled.
import { useEffect, useMemo, useState } from "react";
import type { EdgeDirection, TransportStatus } from "../../shared/types";
import { findIncomingSession, isControlledBy } from "./receiver";

export function useReceiverMode(transportStatus: TransportStatus | null) {
  const incomingSession = useMemo(() => findIncomingSession(transportStatus), [transportStatus]);
  const [receiverControllerDir, setReceiverControllerDir] = useState<EdgeDirection | null>(null);
  const incomingId = incomingSession?.sessionId;
  const incomingEdge = incomingSession?.controllerEdge ?? null;
  // A new session or a new controller edge from the core overrides a dragged edge.
  useEffect(() => {
    setReceiverControllerDir(incomingEdge);
  }, [incomingId, incomingEdge]);
  const isControlled = isControlledBy(incomingSession, receiverControllerDir);
  return { incomingSession, receiverControllerDir, setReceiverControllerDir, isControlled };
}
