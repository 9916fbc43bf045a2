// What happens when the user closes the window: exit at once when nothing is going on, ask first
// otherwise; a forced quit winds pairings and sessions down within a short bound, then exits.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import {
  disconnectTransport,
  exitApp,
  getTransportStatus,
  minimizeWindow,
  rejectPairing,
  stopRemoteControl,
  webTransportStatus,
} from "../../bridge/commands";
import { subscribeWhileActive, WINDOW_CLOSE_REQUESTED_EVENT } from "../../bridge/events";
import { logger } from "../../log/logger";
import {
  ACTIVE_PAIRING_STATES,
  TransportSessionState,
  type PairingStatus,
  type SharingStatus,
  type TransportStatus,
} from "../../shared/types";
import { allSlots, loadSavedTopologySlots } from "../topology/topologySlots";
import { closeNeedsConfirmation } from "../app/derived";
import { MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS, markUserDisconnected, type ConnectionBook } from "../connection/automation";

/** The most a forced quit waits for pairings and sessions to wind down (ms). */
export const FORCE_QUIT_BOUND_MS = 1000;

export interface CloseFlowInputs {
  book: MutableRefObject<ConnectionBook>;
  pairingStatus: PairingStatus | null;
  sharingStatus: SharingStatus | null;
  transportStatus: TransportStatus | null;
  applySharingStatus: (status: SharingStatus) => void;
  applyTransportStatus: (status: TransportStatus) => void;
}

export interface CloseFlow {
  showCloseConfirmModal: boolean;
  isQuitting: boolean;
  onClose: () => void;
  onContinue: () => void;
  onForceQuit: () => void;
}

export function useCloseFlow(inputs: CloseFlowInputs): CloseFlow {
  const [showCloseConfirmModal, setShowCloseConfirmModal] = useState(false);
  const [isQuitting, setIsQuitting] = useState(false);
  const latest = useRef(inputs);
  latest.current = inputs;
  // The close request handler reads the busy test of the latest render.
  const busy = useRef(false);
  busy.current = closeNeedsConfirmation(inputs.pairingStatus, inputs.sharingStatus, inputs.transportStatus);
  const quitting = useRef(false);
  const terminating = useRef(false);

  // Marks every peer of the sessions and every placed device as disconnected by the user, and
  // ends the trusted reconnect of all, so that the next start leaves them alone. Stored before
  // any call that may hang: the quit's bound can end the program before the calls answer.
  const markPeersAsQuit = useCallback((status: TransportStatus | null) => {
    const keys: Array<string | null | undefined> = [];
    for (const session of status?.sessions ?? []) keys.push(session.remoteDeviceId, session.discoveryId, session.remoteName);
    for (const slot of allSlots(loadSavedTopologySlots())) keys.push(slot.deviceId, slot.discoveryId, slot.name);
    const book = latest.current.book.current;
    markUserDisconnected(book, keys);
    for (const record of book.trustedConnectionAttempts.values()) record.count = MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS;
  }, []);

  useEffect(
    () =>
      subscribeWhileActive(WINDOW_CLOSE_REQUESTED_EVENT, () => {
        if (quitting.current) return;
        if (busy.current) setShowCloseConfirmModal(true);
        else void exitApp();
      }),
    [],
  );

  const terminateAllActiveSessions = useCallback(async (): Promise<void> => {
    if (terminating.current) return;
    terminating.current = true;
    try {
      try {
        latest.current.applySharingStatus(await stopRemoteControl());
      } catch (error) {
        logger.warn({
          module: "SessionGuard",
          method: "terminateAllActiveSessions",
          message: "Failed to stop remote control",
          data: error,
        });
      }
      try {
        const fetched = await getTransportStatus();
        const status = fetched === webTransportStatus ? latest.current.transportStatus : fetched;
        markPeersAsQuit(status);
        for (const session of status?.sessions ?? []) {
          if (session.state === TransportSessionState.Closed) continue;
          try {
            await disconnectTransport(session.sessionId);
          } catch {
            // The quit goes on regardless.
          }
        }
        const after = await getTransportStatus();
        if (after !== webTransportStatus) latest.current.applyTransportStatus(after);
      } catch (error) {
        logger.warn({
          module: "SessionGuard",
          method: "terminateAllActiveSessions",
          message: "Failed to disconnect transport sessions",
          data: error,
        });
      }
    } finally {
      terminating.current = false;
    }
  }, [markPeersAsQuit]);

  const onForceQuit = useCallback(() => {
    if (quitting.current) return;
    quitting.current = true;
    setIsQuitting(true);
    markPeersAsQuit(latest.current.transportStatus);
    void (async () => {
      const windDown = (async () => {
        const sessions = latest.current.pairingStatus?.sessions ?? [];
        for (const session of sessions) {
          if (!ACTIVE_PAIRING_STATES.includes(session.state)) continue;
          try {
            await rejectPairing(session.sessionId);
          } catch {
            // Ignored: the quit goes on.
          }
        }
        await terminateAllActiveSessions();
      })();
      let timer: ReturnType<typeof setTimeout> | undefined;
      const bound = new Promise<void>((resolve) => {
        timer = setTimeout(resolve, FORCE_QUIT_BOUND_MS);
      });
      try {
        await Promise.race([windDown, bound]);
      } catch (error) {
        logger.warn({
          module: "AppLifecycle",
          method: "handleCloseConfirmModalForceQuit",
          message: "Error during session termination before quit",
          data: error,
        });
      } finally {
        clearTimeout(timer);
      }
      await exitApp();
    })();
  }, [markPeersAsQuit, terminateAllActiveSessions]);

  const onClose = useCallback(() => {
    if (!quitting.current) setShowCloseConfirmModal(false);
  }, []);
  const onContinue = useCallback(() => {
    if (quitting.current) return;
    setShowCloseConfirmModal(false);
    void minimizeWindow();
  }, []);

  return { showCloseConfirmModal, isQuitting, onClose, onContinue, onForceQuit };
}
