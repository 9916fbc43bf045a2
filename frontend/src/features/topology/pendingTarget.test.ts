import { describe, expect, it } from "vitest";
import type { PairingSessionView, PairingStatus } from "../../shared/types";
import { evaluatePendingTarget, staleSessionIds } from "./pendingTarget";

const target = { discoveryId: "d", name: "Lab", platform: "windows" as const, direction: "top" as const, createdAt: 1_000 };
const status = (sessions: Partial<PairingSessionView>[], trusted: string[] = []): PairingStatus => ({
  listenerReady: true,
  listenerError: null,
  sessions: sessions.map((s) => ({ sessionId: "p1", direction: "outgoing", state: "connecting", discoveryId: "d", ...s })),
  trustedDevices: trusted.map((deviceId) => ({ deviceId, displayName: "x" })),
});

describe("evaluatePendingTarget", () => {
  it.each<[string, PairingStatus | null, number, string]>([
    ["no session within 5 s waits", status([]), 1_000 + 4_999, "wait"],
    ["no session at 5 s, below 45 s, waits", status([]), 1_000 + 30_000, "wait"],
    ["no session after 45 s is dropped", status([]), 1_000 + 45_001, "expired"],
    ["no pairing status after 45 s is dropped", null, 1_000 + 45_001, "expired"],
    ["a running session after 45 s is dropped", status([{ state: "awaiting_confirmation" }]), 1_000 + 46_000, "expired"],
    ["a running session waits", status([{ state: "awaiting_confirmation" }]), 1_000 + 10_000, "wait"],
    ["a rejected session fails at once", status([{ state: "rejected" }]), 1_000 + 1, "failed"],
    ["an expired session fails", status([{ state: "expired" }]), 1_000 + 60_000, "failed"],
    ["another device's session is not this one", status([{ discoveryId: "other", state: "paired" }]), 1_001, "wait"],
  ])("%s", (_name, pairing, now, kind) => {
    expect(evaluatePendingTarget(target, pairing, now).kind).toBe(kind);
  });

  it.each<[string, Partial<PairingSessionView>, string[], object]>([
    ["paired state", { state: "paired", remoteDeviceId: "mq-r" }, [], { id: "p1", deviceId: "mq-r" }],
    ["trusted remote id while still confirming", { state: "local_confirmed", remoteDeviceId: "mq-r" }, ["mq-r"], { id: "p1", deviceId: "mq-r" }],
    ["paired without any id", { state: "paired", sessionId: "" }, [], { id: "d" }],
  ])("succeeds on %s with the target's edge and name", (_name, s, trusted, expected) => {
    const outcome = evaluatePendingTarget(target, status([s], trusted), 2_000);
    expect(outcome).toEqual({
      kind: "success",
      slot: { name: "Lab", platform: "windows", discoveryId: "d", isConnected: false, direction: "top", ...expected },
    });
  });
});

describe("a pick after a failed pairing", () => {
  it("ignores the sessions that had ended before it and waits for its own", () => {
    const before = status([
      { sessionId: "old", state: "rejected", errorCode: "peer_rejected" },
      { sessionId: "other", state: "rejected", discoveryId: "x" },
    ]);
    const retry = { ...target, staleSessionIds: staleSessionIds(before, "d") };
    expect(retry.staleSessionIds).toEqual(["old"]);
    expect(evaluatePendingTarget(retry, before, 1_001).kind).toBe("wait");
    const answered = status([{ sessionId: "new", state: "paired", remoteDeviceId: "mq-n" }, { sessionId: "old", state: "rejected" }]);
    expect(evaluatePendingTarget(retry, answered, 1_002)).toMatchObject({ kind: "success", slot: { id: "new" } });
  });
});
