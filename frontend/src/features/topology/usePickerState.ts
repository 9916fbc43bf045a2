// The device picker's state in the workspace: its list, which edge it is open for (never while
// this machine is controlled), the scan it starts by itself once per opening, and the focus it
// gives back when it closes.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Dictionary } from "../../i18n/en";
import type { DiscoveredDevice, EdgeDirection, PairingStatus, TransportSessionView } from "../../shared/types";
import { candidateDevices } from "./candidates";
import { DEV_MOCK_CHANGE_EVENT, generateMockDevices, getDevMockCount, isDevMockEnabled } from "./mockDevices";
import type { TopologySlots } from "./topologySlots";

export interface PickerState {
  direction: EdgeDirection;
  label: string;
}

export interface PickerInputs {
  activeSessions: readonly TransportSessionView[];
  scannedDevices: readonly DiscoveredDevice[] | undefined;
  live: TopologySlots;
  pairingStatus: PairingStatus | null;
  t: Dictionary;
  isControlled: boolean;
  scanning: boolean;
  /** Starts a rescan; the root reports its failure. */
  scan: () => void;
}

export function usePickerState({ activeSessions, scannedDevices, live, pairingStatus, t, isControlled, scanning, scan }: PickerInputs) {
  const [mockVersion, setMockVersion] = useState(0);
  useEffect(() => {
    const bump = () => setMockVersion((n) => n + 1);
    window.addEventListener(DEV_MOCK_CHANGE_EVENT, bump);
    return () => window.removeEventListener(DEV_MOCK_CHANGE_EVENT, bump);
  }, []);
  const candidates = useMemo(() => {
    void mockVersion;
    return candidateDevices({
      sessions: activeSessions,
      scanned: scannedDevices ?? [],
      mocks: isDevMockEnabled() ? generateMockDevices(getDevMockCount()) : [],
      live,
      pairing: pairingStatus,
      t,
    });
  }, [activeSessions, scannedDevices, live, pairingStatus, t, mockVersion]);

  const [activePicker, setActivePicker] = useState<PickerState | null>(null);
  const autoScanned = useRef(false);
  const opener = useRef<HTMLElement | null>(null);

  const openPicker = useCallback(
    (direction: EdgeDirection, label: string) => {
      if (isControlled) return;
      opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      setActivePicker({ direction, label });
    },
    [isControlled],
  );
  const closePicker = useCallback(() => {
    setActivePicker(null);
    autoScanned.current = false;
    const from = opener.current;
    opener.current = null;
    if (from?.isConnected) from.focus({ preventScroll: true });
  }, []);

  const scanRef = useRef(scan);
  scanRef.current = scan;
  useEffect(() => {
    if (!activePicker || candidates.length > 0 || scanning || autoScanned.current) return;
    autoScanned.current = true;
    scanRef.current();
  }, [activePicker, candidates.length, scanning]);

  return { candidates, activePicker, openPicker, closePicker };
}
