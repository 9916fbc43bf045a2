import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, removeShell } from "./testShell";
import { check, UPDATER_PROGRESS_EVENT, type DownloadEvent } from "./updater";

afterEach(removeShell);

const UPDATE = { version: "2.11.0", currentVersion: "2.10.1", date: null, notes: "n" };

function controlledShell() {
  let answer: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | undefined;
  const shell = installFakeShell((command) => {
    if (command === "plugin:updater|check") return UPDATE;
    if (command === "plugin:updater|download_and_install") {
      return new Promise((resolve, reject) => {
        answer = { resolve, reject };
      });
    }
    return null;
  });
  return { shell, answer: () => answer! };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("updater adapter", () => {
  it("answers null when nothing is newer and rejects with the updater's text", async () => {
    installFakeShell(() => null);
    expect(await check()).toBeNull();
    installFakeShell(() => {
      throw "Could not find a release for your platform";
    });
    await expect(check()).rejects.toBe("Could not find a release for your platform");
  });

  it.each([
    ["the finish event before the answer", true],
    ["the answer before the finish event", false],
  ])("settles once it has both: %s", async (_name, finishFirst) => {
    const { shell, answer } = controlledShell();
    const update = (await check())!;
    expect(update.version).toBe("2.11.0");
    const events: DownloadEvent[] = [];
    let settled = false;
    const done = update.downloadAndInstall((e) => events.push(e)).then(() => (settled = true));
    await tick();
    // Listening starts before the call goes out.
    const listened = [...shell.listeners.values()].filter((l) => l.event === UPDATER_PROGRESS_EVENT);
    expect(listened).toHaveLength(1);
    expect(shell.calls.at(-1)).toEqual({ command: "plugin:updater|download_and_install", args: { version: "2.11.0" } });
    shell.emit(UPDATER_PROGRESS_EVENT, { event: "Started", contentLength: 10 });
    shell.emit(UPDATER_PROGRESS_EVENT, { event: "Progress", chunkLength: 10 });
    if (finishFirst) shell.emit(UPDATER_PROGRESS_EVENT, { event: "Finished" });
    else answer().resolve(null);
    await tick();
    expect(settled).toBe(false);
    if (finishFirst) answer().resolve(null);
    else shell.emit(UPDATER_PROGRESS_EVENT, { event: "Finished" });
    await done;
    expect(events.map((e) => e.event)).toEqual(["Started", "Progress", "Finished"]);
    await tick();
    expect([...shell.listeners.values()].filter((l) => l.event === UPDATER_PROGRESS_EVENT)).toHaveLength(0);
  });

  it("a failure rejects at once and stops listening", async () => {
    const { shell, answer } = controlledShell();
    const update = (await check())!;
    const done = update.downloadAndInstall();
    await tick();
    answer().reject("connection refused");
    await expect(done).rejects.toBe("connection refused");
    await tick();
    expect(shell.listeners.size).toBe(0);
  });
});
