// Runs the connection automation inside the root: evaluates each rule when the views it reads
// change, and owns the only timers of the rules (the auto-connect delay and the trusted
// reconnect's next run).
import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { confirmPairing, connectTransport, getPairingStatus, webPairingStatus } from "../../bridge/commands";
import { toMessage } from "../../i18n/errors";
import {
  PairingSessionState,
  type PairingStatus,
  type ScanReport,
  type TransportStatus,
} from "../../shared/types";
import { loadSavedTopologySlots } from "../topology/topologySlots";
import {
  autoConfirmCandidates,
  planAutoConnect,
  planTrustedReconnect,
  rememberAutoConnectSession,
  type ConnectionBook,
} from "./automation";

export interface AutomationInputs {
  book: MutableRefObject<ConnectionBook>;
  pairingStatus: PairingStatus | null;
  transportStatus: TransportStatus | null;
  scanReport: ScanReport | null;
  applyPairingStatus: (status: PairingStatus) => void;
  applyTransportStatus: (status: TransportStatus) => void;
  setError: (text: string) => void;
}

interface PendingAttempt {
  pairingSessionId: string;
  attempt: number;
  timer: ReturnType<typeof setTimeout>;
}

export function useConnectionAutomation(inputs: AutomationInputs): void {
  const { book, pairingStatus, transportStatus, scanReport } = inputs;
  const latest = useRef(inputs);
  latest.current = inputs;
  const mounted = useRef(true);
  const [autoConnectRetryTick, setAutoConnectRetryTick] = useState(0);
  const [trustedTick, setTrustedTick] = useState(0);
  const pending = useRef<PendingAttempt | null>(null);
  const inFlight = useRef<string | null>(null);
  const trustedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (pending.current) clearTimeout(pending.current.timer);
      pending.current = null;
      if (trustedTimer.current) clearTimeout(trustedTimer.current);
      trustedTimer.current = null;
    };
  }, []);

  // Auto-confirm: the user started these pairings, so this side's confirmation is implied.
  useEffect(() => {
    for (const sessionId of autoConfirmCandidates(pairingStatus, book.current)) {
      void (async () => {
        try {
          await confirmPairing(sessionId);
          const status = await getPairingStatus();
          if (mounted.current) latest.current.applyPairingStatus(status);
        } catch (reason) {
          book.current.autoConfirmedSessions.delete(sessionId);
          const status = await getPairingStatus();
          if (!mounted.current) return;
          if (status !== webPairingStatus) {
            latest.current.applyPairingStatus(status);
            const session = status.sessions.find((s) => s.sessionId === sessionId);
            if (!session || session.state !== PairingSessionState.AwaitingConfirmation) return;
          }
          latest.current.setError(toMessage(reason));
        }
      })();
    }
  }, [pairingStatus, book]);

  // Auto-connect after an outgoing pairing, on a fixed schedule of at most three attempts.
  useEffect(() => {
    const plan = planAutoConnect(pairingStatus, transportStatus, book.current);
    const current = pending.current;
    if (plan && inFlight.current === plan.pairingSessionId) return;
    if (current && plan && current.pairingSessionId === plan.pairingSessionId && current.attempt === plan.attempt) return;
    if (current) clearTimeout(current.timer);
    pending.current = null;
    if (!plan) return;
    const timer = setTimeout(() => {
      pending.current = null;
      inFlight.current = plan.pairingSessionId;
      book.current.autoConnectAttempts.set(plan.pairingSessionId, plan.attempt + 1);
      connectTransport(plan.discoveryId).then(
        (status) => {
          inFlight.current = null;
          if (!mounted.current) return;
          rememberAutoConnectSession(plan, status, book.current);
          latest.current.applyTransportStatus(status);
        },
        (reason: unknown) => {
          inFlight.current = null;
          if (!mounted.current) return;
          latest.current.setError(toMessage(reason));
          setAutoConnectRetryTick((tick) => tick + 1);
        },
      );
    }, plan.delayMs);
    pending.current = { pairingSessionId: plan.pairingSessionId, attempt: plan.attempt, timer };
  }, [pairingStatus, transportStatus, autoConnectRetryTick, book]);

  // Trusted reconnect of placed devices; failures are silent and only counted.
  useEffect(() => {
    if (trustedTimer.current) clearTimeout(trustedTimer.current);
    trustedTimer.current = null;
    const now = Date.now();
    const plan = planTrustedReconnect(
      { pairing: pairingStatus, scan: scanReport, transport: transportStatus },
      loadSavedTopologySlots(),
      book.current,
      now,
    );
    for (const discoveryId of plan.connect) {
      connectTransport(discoveryId).then(
        (status) => {
          if (mounted.current) latest.current.applyTransportStatus(status);
        },
        () => undefined,
      );
    }
    if (plan.retryAt !== null) {
      trustedTimer.current = setTimeout(() => {
        trustedTimer.current = null;
        if (mounted.current) setTrustedTick((tick) => tick + 1);
      }, Math.max(0, plan.retryAt - now));
    }
  }, [pairingStatus, scanReport, transportStatus, trustedTick, book]);
}
