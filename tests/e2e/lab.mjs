// Two real programs of the lab (tests/lab) for the browser tests: the lab host process, and a
// Chromium started inside one program's network namespace, where that program's page lives.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { launchBrowser, repoRoot } from "./harness.mjs";

/** Why the lab cannot run here, or false. The lab runs MARLUNE_BINARY when set. */
export const labSkipReason =
  process.getuid?.() !== 0
    ? "needs root for the lab's network namespaces"
    : !existsSync(process.env.MARLUNE_BINARY || join(repoRoot, "build", "marlune"))
      ? "build/marlune is not built"
      : false;

/** The lab host: its first line describes the lab, then one answer per request. Options:
 * { bDisallowsFlash } starts B with flash connect disallowed; { bFiles: n } pairs B with A and
 * leaves B stopped with n files in its drawer, offered to A on every connect once B runs. */
export function startLab({ bDisallowsFlash = false, bFiles = 0 } = {}) {
  const args = [
    join(repoRoot, "tests", "e2e", "lab_host.py"),
    ...(bDisallowsFlash ? ["--b-disallows-flash"] : []),
    ...(bFiles ? ["--b-files", String(bFiles)] : []),
  ];
  const child = spawn("python3", args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (line) => {
    // A failing lab prints its programs' reports on the same output: those are passed on.
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      process.stderr.write(`${line}\n`);
      return;
    }
    const next = waiting.shift();
    if (next) next(value);
    else queue.push(value);
  });
  const nextLine = (ms = 60_000) =>
    new Promise((resolve, reject) => {
      if (queue.length) return resolve(queue.shift());
      const timer = setTimeout(() => reject(new Error("the lab host did not answer")), ms);
      waiting.push((value) => {
        clearTimeout(timer);
        resolve(value);
      });
    });
  const ask = async (request, ms) => {
    child.stdin.write(`${JSON.stringify(request)}\n`);
    const answer = await nextLine(ms);
    if ("error" in answer) throw new Error(answer.error);
    return answer.ok;
  };
  return {
    child,
    ready: nextLine(),
    invoke: (on, command, args) => ask({ on, command, args }),
    /** "connect" (B dials A; both authenticated sessions), or "start"/"stop" with on. */
    act: (action, on) => ask({ lab: action, on }),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", resolve);
        child.stdin.end();
      }),
  };
}

/** Chromium inside the network namespace, through a wrapper script written into folder. */
export function launchBrowserIn(namespace, folder) {
  const wrapper = join(folder, `chromium-in-${namespace}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${namespace} /usr/bin/chromium "$@"\n`);
  chmodSync(wrapper, 0o755);
  return launchBrowser(wrapper);
}

/** Every POST of the page to "/.marlune/invoke" in order: { cmd, args, at, answer }; the
 * answer ({ ok } or { err }) arrives once the program has answered. */
export function recordInvocations(page) {
  const asked = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname !== "/.marlune/invoke") return;
    const entry = { ...JSON.parse(request.postData() ?? "{}"), at: Date.now(), answer: undefined };
    asked.push(entry);
    request
      .response()
      .then((response) => response?.json())
      .then((answer) => {
        entry.answer = answer ?? null;
        entry.answeredAt = Date.now();
      })
      .catch(() => {
        entry.answer = null;
      });
  });
  return asked;
}
