import { afterEach, describe, expect, it, vi } from "vitest";
import type { TransferFileInfo } from "../../shared/types";
import { coalescingReloader, mergeListing } from "./reloads";
import { fileRecord } from "./testing";

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

// Steps: a letter is a request by that caller; "end" and "fail" finish the running load.
// Each caller's outcome names how its promise settled and how many loads had ended by then.
describe("coalescingReloader", () => {
  it.each<[string, string[], number, Record<string, string>]>([
    ["a request while idle starts a load at once", ["A", "end"], 1, { A: "ok@1" }],
    ["a request while one runs waits for one more load", ["A", "B", "end", "end"], 2, { A: "ok@1", B: "ok@2" }],
    ["many requests while one runs share one more load", ["A", "B", "C", "D", "end", "end"], 2, { A: "ok@1", B: "ok@2", C: "ok@2", D: "ok@2" }],
    ["a request during the follow-up needs a load of its own", ["A", "B", "end", "C", "end", "end"], 3, { A: "ok@1", B: "ok@2", C: "ok@3" }],
    ["after the last load ends the next request starts at once", ["A", "end", "B", "end"], 2, { A: "ok@1", B: "ok@2" }],
    ["a failed load fails its callers; the follow-up still runs", ["A", "B", "fail", "end"], 2, { A: "fail@1", B: "ok@2" }],
    ["a failed follow-up leaves the reloader usable", ["A", "B", "end", "fail", "C", "end"], 3, { A: "ok@1", B: "fail@2", C: "ok@3" }],
  ])("%s", async (_name, steps, loads, outcomes) => {
    const finish: Array<{ ok: () => void; fail: (e: unknown) => void }> = [];
    let inFlight = 0;
    let mostInFlight = 0;
    let ended = 0;
    const reload = coalescingReloader(
      () =>
        new Promise<void>((ok, fail) => {
          inFlight += 1;
          mostInFlight = Math.max(mostInFlight, inFlight);
          finish.push({ ok, fail });
        }),
    );
    const seen: Record<string, string> = {};
    for (const step of steps) {
      if (step === "end" || step === "fail") {
        const load = finish[ended];
        if (!load) throw new Error(`no load is running at ${step}`);
        ended += 1;
        inFlight -= 1;
        if (step === "end") load.ok();
        else load.fail(new Error("listing failed"));
      } else {
        reload().then(
          () => (seen[step] = `ok@${ended}`),
          () => (seen[step] = `fail@${ended}`),
        );
      }
      await flush();
    }
    expect(finish).toHaveLength(loads);
    expect(mostInFlight).toBe(1);
    expect(seen).toEqual(outcomes);
  });

  it("a load that throws at once fails its caller and does not wedge the next request", async () => {
    let calls = 0;
    const reload = coalescingReloader(() => {
      calls += 1;
      if (calls === 1) throw new Error("boom");
      return Promise.resolve();
    });
    await expect(reload()).rejects.toThrow("boom");
    await expect(reload()).resolves.toBeUndefined();
    expect(calls).toBe(2);
  });
});

describe("coalescingReloader with a spacing", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // A load that ends at once; the times at which loads started, in fake milliseconds.
  const spaced = () => {
    vi.useFakeTimers();
    const starts: number[] = [];
    const reload = coalescingReloader(async () => {
      starts.push(performance.now());
    }, 200);
    return { reload, starts, origin: performance.now() };
  };

  it("a flood of requests starts a load at most once per spacing, the last after the last request", async () => {
    const { reload, starts, origin } = spaced();
    const settled: number[] = [];
    for (let ms = 0; ms < 1000; ms += 5) {
      const asked = performance.now();
      void reload().then(() => settled.push(asked));
      await vi.advanceTimersByTimeAsync(5);
    }
    await vi.advanceTimersByTimeAsync(400);
    const at = starts.map((t) => t - origin);
    expect(at[0]).toBe(0);
    for (let i = 1; i < at.length; i += 1) expect(at[i]! - at[i - 1]!).toBeGreaterThanOrEqual(200);
    expect(at.length).toBeLessThanOrEqual(6);
    expect(at[at.length - 1]).toBeGreaterThanOrEqual(995);
    expect(settled).toHaveLength(200);
  });

  // A load of 100 ms is followed 400 ms after it began; one of 1 s, 2 s after (not 4 s).
  it.each<[number, number]>([
    [100, 400],
    [1000, 2000],
  ])("a load of %i ms is followed no sooner than %i ms after it began", async (length, gap) => {
    vi.useFakeTimers();
    const starts: number[] = [];
    const origin = performance.now();
    const reload = coalescingReloader(async () => {
      starts.push(performance.now() - origin);
      await new Promise((done) => setTimeout(done, length));
    }, 200);
    for (let ms = 0; ms < 10 * gap; ms += 50) {
      void reload();
      await vi.advanceTimersByTimeAsync(50);
    }
    await vi.advanceTimersByTimeAsync(3 * gap);
    const gaps = starts.slice(1).map((t, i) => t - starts[i]!);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(gap);
    expect(Math.max(...gaps)).toBeLessThanOrEqual(gap + 50);
    expect(starts.at(-1)).toBeGreaterThanOrEqual(10 * gap - 50);
  });

  it.each<[string, number, number[]]>([
    ["a request once the spacing is over starts a load at once", 250, [0, 250]],
    ["a request within the spacing waits for its end", 50, [0, 200]],
  ])("%s", async (_name, later, expected) => {
    const { reload, starts, origin } = spaced();
    await reload();
    await vi.advanceTimersByTimeAsync(later);
    const second = reload();
    await vi.advanceTimersByTimeAsync(300);
    await second;
    expect(starts.map((t) => t - origin)).toEqual(expected);
  });
});

const record = fileRecord;

describe("mergeListing", () => {
  const shown = [record("a"), record("b"), record("c")];

  it("an answer of equal records in the same order keeps the shown list itself", () => {
    expect(mergeListing(shown, shown.map((r) => ({ ...r })))).toBe(shown);
  });

  // Each answer is built from fresh objects; `kept` names the records that must stay the
  // shown objects, every other one must be the answer's.
  it.each<[string, TransferFileInfo[], string[]]>([
    ["reordered", [record("c"), record("a"), record("b")], ["c", "a", "b"]],
    ["one renamed", [record("a"), record("b", { fileName: "new.bin" }), record("c")], ["a", "c"]],
    ["one added, one removed", [record("n"), record("a"), record("c")], ["a", "c"]],
    ["a field only the answer has", [record("a"), record("b"), { ...record("c"), extra: 1 } as TransferFileInfo], ["a", "b"]],
    ["empty", [], []],
  ])("%s: the answer's order, unchanged records reused", (_name, answer, kept) => {
    const merged = mergeListing(shown, answer);
    expect(merged).not.toBe(shown);
    expect(merged).toEqual(answer);
    for (const [i, r] of merged.entries()) {
      const old = shown.find((s) => s.fileId === r.fileId);
      expect(r === old).toBe(kept.includes(r.fileId));
      if (!kept.includes(r.fileId)) expect(r).toBe(answer[i]);
    }
  });
});
