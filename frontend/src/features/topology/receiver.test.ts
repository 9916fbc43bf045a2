import { describe, expect, it } from "vitest";
import type { DiscoveredDevice, TransportSessionView, TransportStatus } from "../../shared/types";
import { findIncomingSession, isControlledBy, receiverDisconnectRecord, takeControlConnectId, takeControlSlot } from "./receiver";

const session = (id: string, over: Partial<TransportSessionView> = {}): TransportSessionView => ({
  sessionId: id,
  direction: "incoming",
  state: "authenticated",
  ...over,
});
const status = (...sessions: TransportSessionView[]): TransportStatus => ({ endpointReady: true, endpointError: null, udpPort: 24816, sessions });

describe("findIncomingSession", () => {
  it.each<[string, TransportSessionView[], string | null]>([
    ["none", [], null],
    ["a live session with a controller edge wins, whatever its direction", [session("in"), session("out", { direction: "outgoing", controllerEdge: "left" })], "out"],
    ["else the first live incoming one", [session("c", { state: "closed", controllerEdge: "top" }), session("a", { state: "authenticating" }), session("b")], "a"],
    ["a connecting incoming session is not one", [session("a", { state: "connecting" })], null],
  ])("%s", (_name, sessions, expected) => {
    expect(findIncomingSession(status(...sessions))?.sessionId ?? null).toBe(expected);
  });

  it("controlled only when the session is authenticated and an edge is known", () => {
    expect(isControlledBy(session("a"), "left")).toBe(true);
    expect(isControlledBy(session("a"), null)).toBe(false);
    expect(isControlledBy(session("a", { state: "authenticating" }), "left")).toBe(false);
    expect(isControlledBy(null, "left")).toBe(false);
  });
});

describe("take control and disconnect", () => {
  const peer = session("s1", { remoteDeviceId: "mq-p", discoveryId: "d-p", remoteName: "Peer", remoteRuntime: { platform: "Windows 11" } });

  it("the disconnect record carries the peer's keys with the session as the id", () => {
    expect(receiverDisconnectRecord(peer)).toEqual({ id: "s1", sessionId: "s1", deviceId: "mq-p", discoveryId: "d-p", name: "Peer" });
    expect(receiverDisconnectRecord(session("s2"))).toEqual({ id: "s2", sessionId: "s2" });
  });

  it.each<[string, TransportSessionView, unknown]>([
    ["a known peer", peer, { id: "mq-p", name: "Peer", platform: "windows", deviceId: "mq-p", discoveryId: "d-p" }],
    ["a peer known only on the network", session("s", { discoveryId: "d-q" }), { id: "d-q", name: "Remote Controller", platform: "linux", discoveryId: "d-q" }],
    ["a peer without any id", session("s"), { id: "dev_1000", name: "Remote Controller", platform: "linux" }],
  ])("the slot of %s", (_name, s, expected) => {
    expect(takeControlSlot(s, "top", "Remote Controller", 1000)).toEqual({ isConnected: false, direction: "top", ...(expected as object) });
  });

  it.each<[string, TransportSessionView, DiscoveredDevice[], string | undefined]>([
    ["the scanned device with the peer's device id", peer, [{ id: "d-new", deviceId: "mq-p" } as DiscoveredDevice], "d-new"],
    ["else the session's discovery id", peer, [{ id: "d-other", deviceId: "mq-o" } as DiscoveredDevice], "d-p"],
    ["none without either", session("s"), [], undefined],
  ])("connects to %s", (_name, s, scanned, expected) => {
    expect(takeControlConnectId(s, scanned)).toBe(expected);
  });
});
