import { describe, expect, it, vi } from "vitest";
import { ToastManager, type ToastItem } from "./toastManager";

function manager() {
  const m = new ToastManager();
  const lists: ToastItem[][] = [];
  m.subscribe((list) => lists.push(list));
  return { m, lists, current: () => lists[lists.length - 1] ?? [] };
}

describe("toast manager", () => {
  it("keeps one toast for the same text and type and refreshes it", () => {
    vi.useFakeTimers();
    try {
      const { m, current } = manager();
      vi.setSystemTime(1000);
      const first = m.error("A");
      vi.setSystemTime(2500);
      const again = m.error("A", 5000);
      expect(again).toBe(first);
      expect(current()).toHaveLength(1);
      expect(current()[0]).toMatchObject({ id: first, duration: 5000, createdAt: 2500 });
    } finally {
      vi.useRealTimers();
    }
  });

  it("replaces a toast of another type without calling its onClose", () => {
    const { m, current } = manager();
    const onClose = vi.fn();
    const first = m.error("A", 3000, onClose);
    const second = m.warning("A");
    expect(second).not.toBe(first);
    expect(current().map((t) => t.type)).toEqual(["warning"]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("calls onClose on dismiss, even when it throws", () => {
    const { m, current } = manager();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const id = m.info("i", 3000, () => {
      throw new Error("handler");
    });
    m.dismiss(id);
    expect(current()).toEqual([]);
    expect(error).toHaveBeenCalledWith("Toast onClose error:", expect.any(Error));
    error.mockRestore();
  });

  it.each<[string, (m: ToastManager) => string, Partial<ToastItem>]>([
    ["a bare text", (m) => m.show("plain"), { type: "warning", duration: 3000, closable: true }],
    ["success defaults", (m) => m.success("s"), { type: "success", duration: 3000, closable: true }],
    ["closable flag", (m) => m.error("e", 1000, false), { type: "error", duration: 1000, closable: false }],
    ["callback as third argument", (m) => m.warning("w", 1000, () => undefined), { closable: true }],
    ["loading defaults", (m) => m.loading("l"), { type: "loading", duration: 0, closable: false }],
    ["loading closable", (m) => m.loading("l", 0, true), { closable: true }],
  ])("%s", (_name, show, expected) => {
    const { m, current } = manager();
    const id = show(m);
    expect(id).toMatch(/^toast_\d+_[0-9a-z]{5}$/);
    expect(current()[0]).toMatchObject(expected);
  });

  it("gives a new subscriber the current list at once and stops after unsubscribe", () => {
    const m = new ToastManager();
    m.info("x");
    const seen: number[] = [];
    const stop = m.subscribe((list) => seen.push(list.length));
    stop();
    m.info("y");
    expect(seen).toEqual([1]);
  });
});
