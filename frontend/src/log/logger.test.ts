import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeShell } from "../bridge/testShell";
import { createRendererLogger, packageLogsToGzipBlob, safeJsonClone, serializeError } from "./logger";
import type { LogPayload } from "./payload";

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function capture() {
  const sent: LogPayload[] = [];
  const log = createRendererLogger({ module: "unit", send: (p) => sent.push(p) });
  return { sent, log };
}

describe("safeJsonClone", () => {
  it("marks a cycle and a second reference to the same child", () => {
    const self: Record<string, unknown> = { name: "a" };
    self.me = self;
    expect(safeJsonClone(self)).toEqual({ name: "a", me: "[Circular]" });
    const child = { x: 1 };
    expect(safeJsonClone({ first: child, second: child })).toEqual({ first: { x: 1 }, second: "[Circular]" });
  });

  it.each<[unknown, unknown]>([
    [null, undefined],
    [undefined, undefined],
    [5, 5],
    ["text", "text"],
    [{ f: () => 1, keep: true }, { keep: true }],
    [() => 1, undefined],
  ])("clone(%s)", (value, expected) => {
    expect(safeJsonClone(value)).toEqual(expected);
  });

  it("describes a value that cannot be cloned", () => {
    expect(safeJsonClone({ big: 1n })).toMatch(/^\[Unclonable Object: .+\]$/);
  });
});

describe("serializeError", () => {
  it.each<[unknown, unknown]>([
    [undefined, undefined],
    [{ message: null }, { message: "" }],
    [{ message: 7 }, { message: "7" }],
    ["ERR_X", { message: "ERR_X" }],
  ])("%s", (value, expected) => {
    expect(serializeError(value)).toEqual(expected);
  });

  it("keeps name, message and stack of an error object", () => {
    const error = new TypeError("bad");
    expect(serializeError(error)).toEqual({ name: "TypeError", message: "bad", stack: error.stack });
  });
});

describe("renderer logger", () => {
  it("sends every level, with the error in its own field and no data", () => {
    const { sent, log } = capture();
    log.debug("d");
    log.fatal("broken", new Error("boom"));
    expect(sent.map((p) => p.level)).toEqual(["debug", "fatal"]);
    expect(sent[1]?.error).toMatchObject({ name: "Error", message: "boom" });
    expect(sent[1]).not.toHaveProperty("data");
    expect(sent[0]).not.toHaveProperty("method");
    expect(sent[0]?.module).toBe("unit");
  });

  it("lets an options record override module, method and data", () => {
    const { sent, log } = capture();
    log.warn({ module: "Transfer", method: "pick", message: "m", data: { a: 1 } }, { ignored: true });
    log.info({ message: 42 }, { b: 2 });
    expect(sent[0]).toMatchObject({ module: "Transfer", method: "pick", message: "m", data: { a: 1 } });
    expect(sent[1]).toMatchObject({ module: "unit", message: "42", data: { b: 2 } });
  });

  it("binds module and method in a scope", () => {
    const { sent, log } = capture();
    log.scope("app.pairing", "startPairing").error("x");
    expect(sent[0]).toMatchObject({ module: "app.pairing", method: "startPairing", level: "error" });
  });

  it("never throws when sending fails, and mirrors to the console channel of the level", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const log = createRendererLogger({
      consoleMirror: true,
      send: () => {
        throw new Error("no bridge");
      },
    });
    expect(() => log.fatal("f", { k: 1 })).not.toThrow();
    expect(error).toHaveBeenCalledWith("[ambrion/renderer] Failed to send log payload:", expect.any(Error));
    expect(error).toHaveBeenCalledWith("[renderer]", "f", { k: 1 });
  });
});

describe("packageLogsToGzipBlob", () => {
  it("gives nothing for empty logs", async () => {
    installFakeShell(() => "");
    expect(await packageLogsToGzipBlob()).toBeUndefined();
  });

  it("gives nothing when the logs cannot be read", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    installFakeShell((command) => {
      if (command === "ambrion_read_recent_logs") throw "ERR_IO";
      return null;
    });
    expect(await packageLogsToGzipBlob()).toBeUndefined();
  });

  it("compresses the logs into a standard gzip file", async () => {
    installFakeShell(() => "=== Application Main Process Logs (app.log) ===\nline\n");
    const blob = await packageLogsToGzipBlob();
    const bytes = new Uint8Array(await blob!.arrayBuffer());
    expect([bytes[0], bytes[1]]).toEqual([0x1f, 0x8b]);
    expect(blob!.type).toBe("");
    const text = await new Response(new Response(bytes).body!.pipeThrough(new DecompressionStream("gzip"))).text();
    expect(text).toBe("=== Application Main Process Logs (app.log) ===\nline\n");
  });

  it("falls back to plain text without a compression stream", async () => {
    installFakeShell(() => "logs");
    vi.stubGlobal("CompressionStream", undefined);
    const blob = await packageLogsToGzipBlob();
    expect(blob?.type).toBe("text/plain");
    expect(await blob?.text()).toBe("logs");
  });
});
