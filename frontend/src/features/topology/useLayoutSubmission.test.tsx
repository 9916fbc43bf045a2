import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { webPairingStatus } from "../../bridge/commands";
import type { EdgeLayout, PairingStatus, PermissionStatus, SharingStatus } from "../../shared/types";
import { emptyTopologySlots, type TopologySlots } from "./topologySlots";
import { useLayoutSubmission, type LayoutSubmissionInputs } from "./useLayoutSubmission";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

const sharing = (layoutRevision: number) => ({ layoutRevision }) as SharingStatus;
const pairing = (...ids: string[]) =>
  ({ listenerReady: true, listenerError: null, sessions: [], trustedDevices: ids.map((deviceId) => ({ deviceId, displayName: "" })) }) as PairingStatus;
const permissions = (captureReady: boolean, injectionReady: boolean) => ({ captureReady, injectionReady }) as PermissionStatus;
const live: TopologySlots = {
  ...emptyTopologySlots(),
  left: [{ id: "a", name: "a", platform: "linux", isConnected: true, direction: "left", deviceId: "mq-a" }],
};

/** A core that answers when the test says so. */
function deferredCore() {
  const calls: Array<{ layout: EdgeLayout; resolve: (rev?: number) => void; reject: (e: string) => void }> = [];
  const onConfigureLayout = (layout: EdgeLayout) =>
    new Promise<SharingStatus>((resolve, reject) => {
      calls.push({ layout, resolve: (rev) => resolve(sharing(rev ?? layout.revision)), reject });
    });
  return { calls, onConfigureLayout };
}

let root: Root | null = null;
let error: string | null = null;
function Probe(props: LayoutSubmissionInputs) {
  error = useLayoutSubmission(props).layoutError;
  return null;
}
async function render(props: LayoutSubmissionInputs) {
  root ??= createRoot(document.createElement("div"));
  await act(async () => root!.render(<Probe {...props} />));
}

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  error = null;
});

describe("useLayoutSubmission", () => {
  it("waits for the sharing and the pairing status, then follows the core's revision", async () => {
    const core = deferredCore();
    const base = { live, permissionStatus: null, isControlled: false, onConfigureLayout: core.onConfigureLayout };
    await render({ ...base, sharingStatus: null, pairingStatus: pairing("mq-a") });
    await render({ ...base, sharingStatus: sharing(7), pairingStatus: null });
    expect(core.calls).toHaveLength(0);
    await render({ ...base, sharingStatus: sharing(7), pairingStatus: pairing("mq-a") });
    expect(core.calls.map((c) => c.layout)).toEqual([{ revision: 8, placements: [{ direction: "left", deviceId: "mq-a", order: 0 }] }]);
    await act(async () => core.calls[0]!.resolve(8));
    // The core loses its layout: the same placements go out again above every earlier revision.
    await render({ ...base, sharingStatus: sharing(0), pairingStatus: pairing("mq-a") });
    expect(core.calls.map((c) => c.layout.revision)).toEqual([8, 9]);
    // While controlled the layout is empty.
    await act(async () => core.calls[1]!.resolve(9));
    await render({ ...base, isControlled: true, sharingStatus: sharing(9), pairingStatus: pairing("mq-a") });
    expect(core.calls[2]!.layout).toEqual({ revision: 10, placements: [] });
  });

  it("the preview pairing status (a read that failed before the core told anything) sends nothing", async () => {
    const core = deferredCore();
    const base = { live, permissionStatus: null, isControlled: false, onConfigureLayout: core.onConfigureLayout };
    // Its empty trusted list would send an empty layout and end a running control.
    await render({ ...base, sharingStatus: sharing(3), pairingStatus: webPairingStatus });
    expect(core.calls).toHaveLength(0);
    await render({ ...base, sharingStatus: sharing(3), pairingStatus: pairing("mq-a") });
    expect(core.calls.map((c) => c.layout)).toEqual([{ revision: 4, placements: [{ direction: "left", deviceId: "mq-a", order: 0 }] }]);
  });

  it("a permission refusal waits for both permissions, then resubmits and clears the banner", async () => {
    const core = deferredCore();
    const base = { live, sharingStatus: sharing(0), pairingStatus: pairing("mq-a"), isControlled: false, onConfigureLayout: core.onConfigureLayout };
    await render({ ...base, permissionStatus: permissions(false, true) });
    await act(async () => core.calls[0]!.reject("ERR_PERMISSION_INPUT_MONITORING"));
    expect(error).toBeNull();
    await render({ ...base, permissionStatus: permissions(false, false) });
    await render({ ...base, permissionStatus: permissions(true, false) });
    expect(core.calls).toHaveLength(1);
    await render({ ...base, permissionStatus: permissions(true, true) });
    expect(core.calls.map((c) => c.layout.revision)).toEqual([1, 2]);
    await act(async () => core.calls[1]!.reject("display topology changed"));
    expect(error).toBe("display topology changed");
    // Permissions settle again (a new view with the same values): no repeat.
    await render({ ...base, permissionStatus: permissions(true, true) });
    expect(core.calls).toHaveLength(2);
  });
});
