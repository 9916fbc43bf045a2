import { describe, expect, it, vi } from "vitest";
import type { EdgeDirection, TransportSessionView } from "../../shared/types";
import { activeOutgoingSessions, autoPlace, currentSlots, type AutoPlaceContext } from "./liveView";
import { emptyTopologySlots, type TopologySlot, type TopologySlots } from "./topologySlots";

const session = (id: string, over: Partial<TransportSessionView> = {}): TransportSessionView => ({
  sessionId: id,
  direction: "outgoing",
  state: "authenticated",
  discoveryId: `disc-${id}`,
  remoteDeviceId: `mq-${id}`,
  remoteName: `Peer ${id}`,
  ...over,
});
const slot = (id: string, direction: EdgeDirection, over: Partial<TopologySlot> = {}): TopologySlot => ({
  id,
  name: id,
  platform: "unknown",
  isConnected: false,
  direction,
  ...over,
});
const map = (over: Partial<TopologySlots>): TopologySlots => ({ ...emptyTopologySlots(), ...over });

describe("activeOutgoingSessions", () => {
  it("keeps live sessions of both directions that were not dismissed, in order", () => {
    const sessions = [
      session("a", { state: "connecting" }),
      session("b", { state: "closed" }),
      session("c", { direction: "incoming", state: "authenticating" }),
      session("d"),
      session("e", { state: "failed" }),
    ];
    const kept = activeOutgoingSessions({ endpointReady: true, endpointError: null, udpPort: 1, sessions }, new Set(["d"]));
    expect(kept.map((s) => s.sessionId)).toEqual(["a", "c"]);
    expect(activeOutgoingSessions(null, new Set())).toEqual([]);
  });
});

describe("currentSlots", () => {
  it.each<[string, TransportSessionView | null, Partial<TopologySlot>]>([
    ["no session: not connected and no session id", null, { isConnected: false, platform: "unknown", deviceId: "mq-old" }],
    [
      "authenticated session found by discovery id lends its device id",
      session("s", { discoveryId: "disc-x", remoteDeviceId: "mq-new", remoteRuntime: { platform: "MacOS 14" } }),
      { isConnected: true, sessionId: "s", deviceId: "mq-new", platform: "macos" },
    ],
    [
      "a connecting session gives the session id but keeps the stored device id",
      session("s", { discoveryId: "disc-x", remoteDeviceId: "mq-new", state: "connecting", remoteRuntime: { platform: "windows" } }),
      { isConnected: false, sessionId: "s", deviceId: "mq-old", platform: "windows" },
    ],
    [
      "no runtime summary gives linux",
      session("s", { discoveryId: "disc-x", remoteDeviceId: null }),
      { isConnected: true, sessionId: "s", deviceId: "mq-old", platform: "linux" },
    ],
  ])("%s", (_name, s, expected) => {
    const stored = slot("x", "top", { discoveryId: "disc-x", deviceId: "mq-old", sessionId: "stale", isConnected: true });
    const [live] = currentSlots(map({ top: [stored] }), s ? [s] : []).top;
    expect(live).toMatchObject(expected);
    if (!s) expect(live).not.toHaveProperty("sessionId");
  });

  it("shows at most four slots per edge", () => {
    const top = ["a", "b", "c", "d", "e"].map((id) => slot(id, "top"));
    expect(currentSlots(map({ top }), []).top.map((s) => s.id)).toEqual(["a", "b", "c", "d"]);
  });

  it("ignores dismissed sessions through the active list", () => {
    const s = session("s", { discoveryId: "disc-x" });
    const live = currentSlots(map({ top: [slot("x", "top", { discoveryId: "disc-x" })] }), activeOutgoingSessions(
      { endpointReady: true, endpointError: null, udpPort: 1, sessions: [s] },
      new Set(["s"]),
    ));
    expect(live.top[0]!.isConnected).toBe(false);
  });
});

describe("autoPlace", () => {
  function context(over: Partial<AutoPlaceContext> = {}, preferred: Record<string, EdgeDirection> = {}) {
    const remember = vi.fn();
    const ctx: AutoPlaceContext = {
      pendingTarget: null,
      stored: emptyTopologySlots(),
      preferred: (id) => preferred[id] ?? null,
      remember,
      ...over,
    };
    return { ctx, remember };
  }
  const pending = (direction: EdgeDirection, discoveryId = "disc-s") => ({
    discoveryId,
    name: "n",
    platform: "unknown" as const,
    direction,
    createdAt: 0,
  });

  // Each rule in turn decides while every later rule would say something else.
  it.each<[string, Partial<AutoPlaceContext>, Record<string, EdgeDirection>, EdgeDirection | null]>([
    ["the pending target's edge first", { pendingTarget: pending("bottom") }, { "mq-s": "left" }, "bottom"],
    ["a pending target of another device does not decide", { pendingTarget: pending("bottom", "other") }, { "mq-s": "left" }, "left"],
    ["then the edge remembered for the device id", {}, { "mq-s": "left", "disc-s": "right" }, "left"],
    ["then the edge remembered for the discovery id", { stored: map({ top: [slot("s", "top", { discoveryId: "disc-s" })] }) }, { "disc-s": "right" }, "right"],
    ["then the first stored edge, left before top", { stored: map({ top: [slot("q", "top", { deviceId: "mq-s" })], left: [slot("s", "left", { discoveryId: "disc-s" })] }) }, {}, "left"],
    ["then the controller edge", {}, {}, "top"],
  ])("%s", (_name, over, preferred, edge) => {
    const { ctx, remember } = context(over, preferred);
    const next = autoPlace(emptyTopologySlots(), [session("s", { controllerEdge: "top" })], ctx);
    expect(next[edge!]).toEqual([
      {
        id: "s",
        sessionId: "s",
        name: "Peer s",
        platform: "linux",
        deviceId: "mq-s",
        discoveryId: "disc-s",
        isConnected: true,
        direction: edge,
      },
    ]);
    expect(remember).toHaveBeenCalledWith(edge, "Peer s", "mq-s", "disc-s");
  });

  it("places an incoming session without a name at its controller edge as Remote Device", () => {
    const { ctx } = context();
    const next = autoPlace(emptyTopologySlots(), [session("s", { direction: "incoming", remoteName: null, controllerEdge: "right" })], ctx);
    expect(next.right[0]).toMatchObject({ name: "Remote Device", direction: "right" });
  });

  it.each<[string, TransportSessionView]>([
    ["no edge can be found", session("s")],
    ["the chosen edge is full", session("s", { controllerEdge: "top" })],
    ["the session is not authenticated", session("s", { state: "authenticating", controllerEdge: "left" })],
  ])("places and remembers nothing when %s", (_name, s) => {
    const { ctx, remember } = context();
    const full = map({ top: ["a", "b", "c", "d"].map((id) => slot(id, "top")) });
    expect(autoPlace(full, [s], ctx)).toBe(full);
    expect(remember).not.toHaveBeenCalled();
  });

  it("only fixes the device id of a slot matched by discovery id", () => {
    const { ctx, remember } = context({}, { "mq-new": "bottom" });
    const stored = map({ left: [slot("k", "left", { discoveryId: "disc-s", deviceId: "mq-old" })], top: [slot("t", "top")] });
    const next = autoPlace(stored, [session("s", { remoteDeviceId: "mq-new" })], ctx);
    expect(next.left).toEqual([slot("k", "left", { discoveryId: "disc-s", deviceId: "mq-new" })]);
    expect(next.bottom).toEqual([]);
    expect(next.top).toEqual(stored.top);
    expect(remember).not.toHaveBeenCalled();
    // Already right: the same map comes back.
    expect(autoPlace(next, [session("s", { remoteDeviceId: "mq-new" })], ctx)).toBe(next);
  });

  it("places two sessions in one pass, each on its own edge", () => {
    const { ctx } = context({}, { "mq-a": "left", "mq-b": "left" });
    const next = autoPlace(emptyTopologySlots(), [session("a"), session("b")], ctx);
    expect(next.left.map((s) => s.id)).toEqual(["a", "b"]);
  });
});
