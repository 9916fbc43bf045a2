// Keeps the core's edge layout equal to the trusted slots: one submission at a time, again
// after the core lost its layout or when permissions become ready, empty while controlled.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { webPairingStatus } from "../../bridge/commands";
import type { EdgeLayout, PairingStatus, PermissionStatus, SharingStatus } from "../../shared/types";
import { layoutKey, layoutPlacements, LayoutSubmitter } from "./layout";
import type { TopologySlots } from "./topologySlots";

export interface LayoutSubmissionInputs {
  live: TopologySlots;
  pairingStatus: PairingStatus | null;
  sharingStatus: SharingStatus | null;
  permissionStatus: PermissionStatus | null;
  isControlled: boolean;
  onConfigureLayout: (layout: EdgeLayout) => Promise<SharingStatus>;
}

export function useLayoutSubmission({
  live,
  pairingStatus,
  sharingStatus,
  permissionStatus,
  isControlled,
  onConfigureLayout,
}: LayoutSubmissionInputs) {
  const [layoutError, setLayoutError] = useState<string | null>(null);
  const [layoutRetry, setLayoutRetry] = useState(0);
  const submit = useRef(onConfigureLayout);
  submit.current = onConfigureLayout;
  const submitterRef = useRef<LayoutSubmitter | null>(null);
  submitterRef.current ??= new LayoutSubmitter((layout) => submit.current(layout), setLayoutError);
  const submitter = submitterRef.current;

  const trustedList = pairingStatus?.trustedDevices;
  const trustedDeviceIds = useMemo(() => new Set((trustedList ?? []).map((d) => d.deviceId)), [trustedList]);
  const placements = useMemo(() => layoutPlacements(live, trustedDeviceIds), [live, trustedDeviceIds]);
  const key = layoutKey(placements, isControlled);

  const backendRevision = sharingStatus ? sharingStatus.layoutRevision : null;
  useEffect(() => {
    if (submitter.followBackend(backendRevision)) setLayoutRetry((n) => n + 1);
  });

  const captureReady = permissionStatus?.captureReady;
  const injectionReady = permissionStatus?.injectionReady;
  useEffect(() => {
    if (captureReady === undefined || injectionReady === undefined) return;
    if (submitter.followPermissions(captureReady, injectionReady)) {
      setLayoutError(null);
      setLayoutRetry((n) => n + 1);
    }
  }, [submitter, captureReady, injectionReady]);

  // An empty layout sent before the trusted list is known would release a running control. The
  // preview status (a pairing read that failed before the core told anything) knows no list.
  const ready = sharingStatus !== null && pairingStatus !== null && pairingStatus !== webPairingStatus;
  useEffect(() => {
    void submitter.trigger(key, ready);
  }, [submitter, key, ready, layoutRetry]);

  const retryLayout = useCallback(() => setLayoutRetry((n) => n + 1), []);
  return { layoutError, setLayoutError, retryLayout, trustedDeviceIds };
}
