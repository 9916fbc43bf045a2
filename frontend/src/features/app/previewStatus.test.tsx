// A pairing status read that fails resolves to the preview status, which holds no trusted device.
// Applied over the core's status it would empty the workspace's layout (and so end a running
// control): each path that reads the status after the core answered must keep what it had.
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { webSharingStatus } from "../../bridge/commands";
import { removeShell } from "../../bridge/testShell";
import type { EdgeLayout, PairingSessionView, PairingStatus } from "../../shared/types";
import type { ScreenTopologyMatrixProps } from "../topology/ScreenTopologyMatrix";
import { TOPOLOGY_SLOTS_STORAGE_KEY } from "../topology/topologySlots";
import { emptyPairing, mountApp, type Answer, type MountedApp } from "./testing";

// The real workspace (its layout submission is what a lost trusted list would change), with the
// props it was last given.
const workspace = vi.hoisted(() => ({ props: null as ScreenTopologyMatrixProps | null }));
vi.mock("../topology/ScreenTopologyMatrix", async (importOriginal) => {
  const real = await importOriginal<typeof import("../topology/ScreenTopologyMatrix")>();
  return {
    ScreenTopologyMatrix: (props: ScreenTopologyMatrixProps) => {
      workspace.props = props;
      return <real.ScreenTopologyMatrix {...props} />;
    },
  };
});

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});
beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-01T08:00:00Z") });
  window.localStorage.setItem(
    TOPOLOGY_SLOTS_STORAGE_KEY,
    JSON.stringify({ right: [{ id: "slot-b", name: "Peer B", platform: "windows", isConnected: false, direction: "right", deviceId: "mq-b" }] }),
  );
});
let app: MountedApp | undefined;
afterEach(() => {
  app?.unmount();
  app = undefined;
  vi.useRealTimers();
  removeShell();
  window.localStorage.clear();
  document.body.innerHTML = "";
});

const trusted = [{ deviceId: "mq-b", displayName: "Peer B" }];
const withSession = (session: Partial<PairingSessionView>): PairingStatus => ({
  ...emptyPairing,
  trustedDevices: trusted,
  sessions: [{ sessionId: "p1", direction: "incoming", state: "awaiting_confirmation", remoteName: "Peer C", ...session }],
});

/** Mounts the root; every layout the workspace submits is kept in `layouts`. */
async function mount(answers: Record<string, Answer>) {
  const layouts: EdgeLayout[] = [];
  app = await mountApp({
    sharing_status: () => ({ ...webSharingStatus }),
    configure_sharing_layout: (args) => {
      const layout = args?.layout as EdgeLayout;
      layouts.push(layout);
      return { ...webSharingStatus, layoutRevision: layout.revision, configuredDeviceIds: layout.placements.map((p) => p.deviceId) };
    },
    ...answers,
  });
  await app.advance(0);
  return { app, layouts };
}

const placedB = [{ direction: "right", deviceId: "mq-b", order: 0 }];

describe("a failed pairing status read", () => {
  // An incoming pairing is confirmed by the banner's Accept, an outgoing one by the automation.
  it.each<[string, PairingStatus, boolean]>([
    ["after the banner's accept", withSession({}), true],
    ["after the automatic confirmation of an outgoing pairing", withSession({ direction: "outgoing", discoveryId: "d-c" }), false],
  ])("%s keeps the trusted devices and the layout", async (_name, status, accept) => {
    let confirmed = false;
    const { app, layouts } = await mount({
      pairing_status: () => {
        if (confirmed) throw "ERR_PAIRING_LOCKED";
        return status;
      },
      confirm_pairing: () => {
        confirmed = true;
      },
    });
    if (accept) await act(async () => document.querySelector<HTMLButtonElement>(".pairing-btn--accept")!.click());
    await app.advance(0);
    expect(confirmed).toBe(true);
    expect(workspace.props?.pairingStatus?.trustedDevices).toEqual(trusted);
    expect(layouts.map((l) => l.placements)).toEqual([placedB]);
  });

  it("at start-up, answered after the core's event, keeps the event's status and the layout", async () => {
    let fail: (reason: string) => void = () => undefined;
    const { app, layouts } = await mount({
      pairing_status: () => new Promise((_resolve, reject) => (fail = reject)),
    });
    await app.emit("pairing-status-changed", { ...emptyPairing, trustedDevices: trusted });
    await app.advance(0);
    expect(layouts.map((l) => l.placements)).toEqual([placedB]);
    await act(async () => fail("ERR_PAIRING_LOCKED"));
    await app.advance(0);
    expect(workspace.props?.pairingStatus?.trustedDevices).toEqual(trusted);
    expect(layouts.map((l) => l.placements)).toEqual([placedB]);
  });
});
