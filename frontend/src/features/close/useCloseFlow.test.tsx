import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { removeShell } from "../../bridge/testShell";
import type { PairingStatus, TransportStatus } from "../../shared/types";
import { emptyPairing, emptyTransport, mountApp, type Answer, type MountedApp } from "../app/testing";

vi.mock("../topology/ScreenTopologyMatrix", () => ({ ScreenTopologyMatrix: () => null }));

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});
beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-01T08:00:00Z") });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});
let app: MountedApp | undefined;
afterEach(() => {
  app?.unmount();
  app = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeShell();
  window.localStorage.clear();
  document.body.innerHTML = "";
});

const DISCONNECTED_KEY = "marlune_user_disconnected_devices";
const hang = () => new Promise<never>(() => undefined);

const peers: TransportStatus = {
  ...emptyTransport,
  sessions: [
    { sessionId: "a", direction: "outgoing", state: "authenticated", remoteDeviceId: "mq-left", discoveryId: "d-left", remoteName: "Left Peer" },
    { sessionId: "b", direction: "incoming", state: "authenticated", remoteDeviceId: "mq-right", discoveryId: "d-right", remoteName: "Right Peer" },
  ],
};
const pairingInProgress: PairingStatus = {
  ...emptyPairing,
  sessions: [{ sessionId: "p1", direction: "outgoing", state: "connecting" } as PairingStatus["sessions"][number]],
};
// A device placed on an edge whose session is gone; a quit still keeps it from reconnecting.
const slots = {
  top: [],
  bottom: [{ id: "s3", name: "Bottom Peer", platform: "linux", deviceId: "mq-bottom", discoveryId: "d-bottom", isConnected: false, direction: "bottom" }],
  left: [],
  right: [],
};

const stored = () => JSON.parse(window.localStorage.getItem(DISCONNECTED_KEY) ?? "[]") as string[];

describe("force quit", () => {
  // Where the core stops answering: the marks must be stored before the 1 s bound ends the program.
  it.each<[string, Record<string, Answer>]>([
    ["a pairing rejection hangs", { reject_pairing: hang }],
    ["stopping remote control hangs", { stop_remote_control: hang }],
    ["a disconnect hangs", { disconnect_transport: hang }],
    ["the core answers", { stop_remote_control: () => null, disconnect_transport: () => emptyTransport, reject_pairing: () => null }],
  ])("%s: every peer is marked as disconnected by the user before the exit", async (_name, answers) => {
    window.localStorage.setItem("marlune_topology_slots_v2", JSON.stringify(slots));
    app = await mountApp({ transport_status: () => peers, pairing_status: () => pairingInProgress, ...answers });
    await app.emit("window-close-requested", null);
    await act(async () => document.querySelector<HTMLButtonElement>(".confirm-dialog-btn--danger")?.click());
    await app.advance(0);
    expect(stored()).toEqual(
      expect.arrayContaining(["mq-left", "d-left", "left peer", "mq-right", "d-right", "right peer", "mq-bottom", "d-bottom", "bottom peer"]),
    );
    await app.advance(1000);
    expect(app.count("exit_app")).toBe(1);
  });
});
