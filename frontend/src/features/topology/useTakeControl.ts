// The host card's buttons in receiver mode: disconnect the controlling peer, or take control
// from here: place the peer on the edge it sits at, drop its session and connect to it.
import { useRef, useState, type Dispatch, type SetStateAction } from "react";
import type { Dictionary } from "../../i18n/en";
import type { DiscoveredDevice, EdgeDirection, TransportSessionView } from "../../shared/types";
import { receiverDisconnectRecord, takeControlConnectId, takeControlSlot, type DisconnectDeviceRecord } from "./receiver";
import { callSafely } from "./rootCalls";
import { placeSlot, type TopologySlots } from "./topologySlots";

export interface TakeControlInputs {
  incomingSession: TransportSessionView | null;
  receiverControllerDir: EdgeDirection | null;
  scanned: readonly DiscoveredDevice[];
  t: Dictionary;
  setCustomSlots: Dispatch<SetStateAction<TopologySlots>>;
  setLayoutError: (error: string | null) => void;
  onConnect: (discoveryId: string) => Promise<void>;
  onDisconnectSession: (sessionId: string) => Promise<void>;
  onDisconnectDevice: (record: DisconnectDeviceRecord) => Promise<void>;
}

export function useTakeControl(inputs: TakeControlInputs) {
  const { incomingSession, receiverControllerDir, scanned, t, setCustomSlots, setLayoutError } = inputs;
  const { onConnect, onDisconnectSession, onDisconnectDevice } = inputs;
  const takingControl = useRef(false);
  const [takeControlBusy, setTakeControlBusy] = useState(false);

  const takeControl = async (edge: EdgeDirection | null = receiverControllerDir) => {
    const session = incomingSession;
    if (!session || takingControl.current) return;
    if (!edge) {
      setLayoutError(t.matrix.noControlDirectionReceived);
      return;
    }
    takingControl.current = true;
    setTakeControlBusy(true);
    try {
      const slot = takeControlSlot(session, edge, t.matrix.remoteHostDefault, Date.now());
      setCustomSlots((prev) => placeSlot(prev, slot));
      const connectId = takeControlConnectId(session, scanned);
      // The connect must follow the disconnect: while the incoming session is still up, the
      // core would hand back that session instead of opening one of our own.
      try {
        await onDisconnectSession(session.sessionId);
      } catch {
        // An ended session is no obstacle here.
      }
      if (connectId) {
        try {
          await onConnect(connectId);
        } catch {
          // Reported by the root.
        }
      }
    } finally {
      takingControl.current = false;
      setTakeControlBusy(false);
    }
  };

  const disconnectReceiver = () => {
    const session = incomingSession;
    if (!session) return;
    const record = receiverDisconnectRecord(session);
    callSafely(() => onDisconnectDevice(record));
    callSafely(() => onDisconnectSession(session.sessionId));
  };

  return { takeControl, takeControlBusy, disconnectReceiver };
}
