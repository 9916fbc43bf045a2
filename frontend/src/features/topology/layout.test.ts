import { describe, expect, it, vi } from "vitest";
import { en } from "../../i18n/en";
import type { EdgeLayout, SharingStatus } from "../../shared/types";
import { isPermissionGateError, layoutKey, layoutPlacements, LayoutSubmitter, parseLayoutError } from "./layout";
import { emptyTopologySlots, type TopologySlot } from "./topologySlots";

const slot = (deviceId: string | undefined, direction: TopologySlot["direction"]): TopologySlot => ({
  id: deviceId ?? "x",
  name: "n",
  platform: "linux",
  isConnected: true,
  direction,
  ...(deviceId ? { deviceId } : {}),
});

describe("layoutPlacements", () => {
  it("skips untrusted slots, numbers each edge without gaps, edges left, right, top, bottom", () => {
    const live = {
      ...emptyTopologySlots(),
      top: [slot("mq-t", "top")],
      left: [slot("mq-u", "left"), slot(undefined, "left"), slot("mq-a", "left"), slot("mq-b", "left")],
      right: [slot("mq-r", "right")],
    };
    const placements = layoutPlacements(live, new Set(["mq-t", "mq-a", "mq-b", "mq-r"]));
    expect(placements).toEqual([
      { direction: "left", deviceId: "mq-a", order: 0 },
      { direction: "left", deviceId: "mq-b", order: 1 },
      { direction: "right", deviceId: "mq-r", order: 0 },
      { direction: "top", deviceId: "mq-t", order: 0 },
    ]);
    expect(layoutKey(placements, true)).toBe("[]");
    expect(JSON.parse(layoutKey(placements, false))).toEqual(placements);
  });
});

describe("parseLayoutError", () => {
  it.each<[string, string | null, object | null]>([
    ["nothing", null, null],
    ["blank", "   ", null],
    ["side capacity", "x ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED y", { code: "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED", type: "side_limit", message: "This edge has reached its capacity (max 4 devices). Please move devices to another side" }],
    ["untrusted", "ERR_LAYOUT_UNTRUSTED_DEVICE: mq-a", { code: "ERR_LAYOUT_UNTRUSTED_DEVICE", type: "info", message: en.matrix.layoutUntrustedError }],
    ["outdated", "ERR_LAYOUT_REVISION_OUTDATED", { code: "ERR_LAYOUT_REVISION_OUTDATED", type: "retryable", message: en.matrix.layoutRevisionOutdated }],
    ["anything else, trimmed", "  display topology changed \n", { code: "ERR_LAYOUT_GENERAL", type: "retryable", message: "display topology changed" }],
  ])("%s", (_name, raw, expected) => {
    expect(parseLayoutError(raw, en)).toEqual(expected);
  });

  it.each([
    ["ERR_PERMISSION_INPUT_MONITORING", true],
    ["Accessibility Permission missing", true],
    ["ERR_LAYOUT_GENERAL", false],
  ])("isPermissionGateError(%s) is %s", (text, gate) => {
    expect(isPermissionGateError(text)).toBe(gate);
  });
});

/** A fake core whose answers the test releases one by one. */
function deferredCore() {
  const calls: Array<{ layout: EdgeLayout; resolve: (s: Partial<SharingStatus>) => void; reject: (e: unknown) => void }> = [];
  const submit = (layout: EdgeLayout) =>
    new Promise<SharingStatus>((resolve, reject) => {
      calls.push({ layout, resolve: (s) => resolve({ layoutRevision: layout.revision, ...s } as SharingStatus), reject });
    });
  return { calls, submit };
}
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const key = (deviceId: string) => JSON.stringify([{ direction: "left", deviceId, order: 0 }]);

describe("LayoutSubmitter", () => {
  function rig() {
    const core = deferredCore();
    const setError = vi.fn();
    return { core, setError, submitter: new LayoutSubmitter(core.submit, setError) };
  }

  it("submits nothing until it is ready, then one above the core's revision", async () => {
    const { core, submitter } = rig();
    submitter.trigger(key("a"), false);
    await flush();
    expect(core.calls).toHaveLength(0);
    submitter.revision = 3;
    submitter.followBackend(7);
    submitter.trigger(key("a"), true);
    await flush();
    expect(core.calls.map((c) => c.layout)).toEqual([{ revision: 8, placements: [{ direction: "left", deviceId: "a", order: 0 }] }]);
  });

  it("runs only the last of three changes made while a job runs", async () => {
    const { core, submitter, setError } = rig();
    submitter.trigger(key("a"), true);
    await flush();
    for (const id of ["b", "c", "d"]) submitter.trigger(key(id), true);
    await flush();
    expect(core.calls).toHaveLength(1);
    core.calls[0]!.resolve({ layoutRevision: 5 });
    await flush();
    expect(core.calls.map((c) => [c.layout.revision, c.layout.placements[0]!.deviceId])).toEqual([
      [1, "a"],
      [6, "d"],
    ]);
    // The first job was cancelled by the later ones: its success clears no error.
    expect(setError).not.toHaveBeenCalled();
    core.calls[1]!.resolve({});
    await flush();
    expect(setError).toHaveBeenCalledWith(null);
  });

  it("a cancelled job's failure leaves the error and the submitted key alone", async () => {
    const { core, submitter, setError } = rig();
    submitter.trigger(key("a"), true);
    await flush();
    submitter.trigger(key("b"), true);
    core.calls[0]!.reject("ERR_LAYOUT_GENERAL boom");
    await flush();
    expect(setError).not.toHaveBeenCalled();
    core.calls[1]!.reject("second failed");
    await flush();
    expect(setError).toHaveBeenCalledWith("second failed");
    expect(submitter.submittedKey).toBeNull();
  });

  it("a permission refusal shows nothing and is sent again only when both permissions are ready", async () => {
    const { core, submitter, setError } = rig();
    expect(submitter.followPermissions(false, true)).toBe(false);
    submitter.trigger(key("a"), true);
    await flush();
    core.calls[0]!.reject(new Error("ERR_PERMISSION_INPUT_MONITORING"));
    await flush();
    expect(setError).not.toHaveBeenCalled();
    expect(submitter.followPermissions(false, true)).toBe(false);
    expect(submitter.followPermissions(true, false)).toBe(false);
    expect(core.calls).toHaveLength(1);
    expect(submitter.followPermissions(true, true)).toBe(true);
    expect(submitter.followPermissions(true, true)).toBe(false);
    submitter.trigger(key("a"), true);
    await flush();
    expect(core.calls.map((c) => c.layout.revision)).toEqual([1, 2]);
  });

  it("a core that fell from 5 to 0 gets the layout again above every earlier revision", async () => {
    const { core, submitter } = rig();
    submitter.followBackend(null);
    submitter.trigger(key("a"), true);
    await flush();
    core.calls[0]!.resolve({ layoutRevision: 5 });
    await flush();
    expect(submitter.followBackend(5)).toBe(false);
    submitter.trigger(key("a"), true);
    expect(submitter.followBackend(0)).toBe(true);
    submitter.trigger(key("a"), true);
    await flush();
    expect(core.calls.map((c) => c.layout.revision)).toEqual([1, 6]);
  });

  it("never sends unchanged placements again, even when the core's revision rises", async () => {
    const { core, submitter } = rig();
    submitter.trigger(key("a"), true);
    await flush();
    core.calls[0]!.resolve({});
    await flush();
    submitter.followBackend(9);
    submitter.trigger(key("a"), true);
    await flush();
    expect(core.calls).toHaveLength(1);
  });

  it("after an error the same layout goes out again with the next revision", async () => {
    const { core, submitter, setError } = rig();
    submitter.trigger(key("a"), true);
    await flush();
    core.calls[0]!.reject("display topology changed");
    await flush();
    expect(setError).toHaveBeenLastCalledWith("display topology changed");
    submitter.trigger(key("a"), true);
    await flush();
    expect(core.calls.map((c) => c.layout)).toEqual([
      { revision: 1, placements: [{ direction: "left", deviceId: "a", order: 0 }] },
      { revision: 2, placements: [{ direction: "left", deviceId: "a", order: 0 }] },
    ]);
  });
});
