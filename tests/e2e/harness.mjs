// Shared rig of the browser tests: builds the page when needed, serves it from 127.0.0.1,
// drives Debian's Chromium and puts a scripted desktop shell into the page.
import { execFileSync, spawn } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, readdirSync, renameSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../..");
export const frontendDir = join(repoRoot, "frontend");
const outDir = join(frontendDir, "dist-gallery");

const require = createRequire(join(frontendDir, "package.json"));
const { chromium } = require("playwright-core");

export const artifactsDir = process.env.MARLUNE_TEST_ARTIFACTS || join(repoRoot, "test-artifacts");

function newestMtime(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  let newest = st.mtimeMs;
  for (const entry of readdirSync(path)) newest = Math.max(newest, newestMtime(join(path, entry)));
  return newest;
}

/** Builds the page and the gallery into frontend/dist-gallery unless that build is current. */
export function ensureBuilt() {
  const inputs = ["src", "index.html", "gallery.html", "vite.config.ts", "package-lock.json"]
    .map((p) => join(frontendDir, p))
    .filter((p) => existsSync(p));
  const built = join(outDir, "gallery.html");
  if (existsSync(built) && statSync(built).mtimeMs >= Math.max(...inputs.map(newestMtime))) return;
  // Build beside the target and swap, so that parallel test files never see half a build.
  const tmp = `${outDir}.tmp-${process.pid}`;
  execFileSync("npx", ["vite", "build", "--logLevel", "warn", "--outDir", tmp], {
    cwd: frontendDir,
    env: { ...process.env, MARLUNE_GALLERY: "1" },
    stdio: ["ignore", "inherit", "inherit"],
  });
  rmSync(outDir, { recursive: true, force: true });
  try {
    renameSync(tmp, outDir);
  } catch (error) {
    if (!existsSync(built)) throw error;
    rmSync(tmp, { recursive: true, force: true });
  }
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** Serves frontend/dist-gallery on 127.0.0.1 at a free port. */
export async function startServer() {
  const root = outDir + sep;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    const file = normalize(join(outDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

/** Debian's Chromium, or a wrapper that starts it (for example inside a network namespace). */
export async function launchBrowser(executablePath = "/usr/bin/chromium") {
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// Runs in the page before its scripts: a shell that answers from the test's script, records
// every call and lets the test emit events. An answer is { result }, { error }, { sequence:
// [answers] } (one per call, the last one repeating) or { deferred: true } (the call waits until
// the test releases it, or for ever).
function fakeShell(script) {
  const calls = [];
  const listeners = new Map();
  const answers = { ...script.answers };
  const used = new Map();
  const waiting = new Map();
  let nextId = 1;
  window.__shellCalls = calls;
  window.__shellEmit = (event, payload) => {
    for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
  };
  window.__shellSetAnswer = (command, answer) => {
    answers[command] = answer;
    used.delete(command);
  };
  window.__shellRelease = (command, answer) => {
    const queue = waiting.get(command) ?? [];
    const next = queue.shift();
    if (!next) return false;
    next(answer);
    return true;
  };
  const settle = (answer) => {
    if (answer && "error" in answer) return Promise.reject(answer.error);
    return Promise.resolve(answer ? answer.result : null);
  };
  window.__MARLUNE__ = {
    invoke(command, args) {
      calls.push(args === undefined ? { command } : { command, args });
      let answer = Object.prototype.hasOwnProperty.call(answers, command) ? answers[command] : script.fallback;
      if (answer && Array.isArray(answer.sequence)) {
        const n = used.get(command) ?? 0;
        used.set(command, n + 1);
        answer = answer.sequence[Math.min(n, answer.sequence.length - 1)];
      }
      if (answer && answer.deferred) {
        return new Promise((resolve) => {
          const queue = waiting.get(command) ?? [];
          queue.push(resolve);
          waiting.set(command, queue);
        }).then(settle);
      }
      return settle(answer);
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(id) {
      listeners.delete(id);
    },
    appVersion() {
      return Promise.resolve(script.appVersion ?? "2.10.1");
    },
  };
}

/**
 * For a test file that needs the page served and a browser: builds the page when needed,
 * starts both before the file's tests and closes both after them. `take(server, browser)`
 * receives them once started.
 */
export function servePageToBrowser(take) {
  let server;
  let browser;
  before(async () => {
    ensureBuilt();
    server = await startServer();
    browser = await launchBrowser();
    take(server, browser);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
}

/** Where the clock of a page opened with `clock: true` stands when its first script runs. */
export const CLOCK_PAUSED = new Date("2026-03-01T08:00:05Z");

/**
 * A fresh page. script: { answers: { command: answer }, fallback, appVersion } (answers as above)
 * or null for a page without any shell (a plain browser). Every request that leaves 127.0.0.1
 * is refused and reported by checkPage. With clock, the page's clock stands still at
 * CLOCK_PAUSED and moves only by the test's page.clock.runFor and fastForward.
 */
export async function openPage(browser, { script = { answers: {} }, reducedMotion = "no-preference", viewport, clock = false } = {}) {
  const context = await browser.newContext({
    timezoneId: "UTC",
    locale: "en-US",
    viewport: viewport ?? { width: 1100, height: 760 },
    reducedMotion,
  });
  if (clock) {
    // Paused before the page exists: every document of the page starts on the paused clock,
    // however long it takes to load. A pause set once the page is up would have to name an
    // instant before a load of unknown length, and a slow load puts that instant in the past.
    await context.clock.install({ time: CLOCK_PAUSED });
    await context.clock.pauseAt(CLOCK_PAUSED);
  }
  const page = await context.newPage();
  const problems = [];
  await page.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1") return route.continue();
    problems.push(`request outside loopback: ${url.href}`);
    return route.abort();
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  if (script) await page.addInitScript(fakeShell, { fallback: { result: null }, ...script });
  return {
    page,
    problems,
    calls: () => page.evaluate(() => window.__shellCalls ?? []),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__shellEmit(e, p), [event, payload]),
    setAnswer: (command, answer) => page.evaluate(([c, a]) => window.__shellSetAnswer(c, a), [command, answer]),
    release: (command, answer) => page.evaluate(([c, a]) => window.__shellRelease(c, a), [command, answer]),
    context,
    close: () => context.close(),
  };
}

/**
 * Resolves once the page has rendered the updates sent to it so far and run their effects, also
 * on a paused clock. React renders an update from outside a browser event in a task of its own
 * scheduler (a message event, which the paused clock does not hold back), so two events sent
 * back to back can reach one render together; a message sent after them is handled only once
 * that task has run, and one more once the effects it scheduled have.
 */
export const untilRendered = (page) =>
  page.evaluate(async () => {
    for (let hop = 0; hop < 2; hop++) {
      await new Promise((r) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          channel.port1.close();
          r();
        };
        channel.port2.postMessage(null);
      });
    }
  });

/** The sharing status of a core at rest; `over` replaces single fields. */
export function idleSharingStatus(over = {}) {
  return {
    edgeMonitors: [],
    edgeSegments: [],
    phase: "local",
    layoutRevision: 0,
    configuredDeviceIds: [],
    active: false,
    sessionId: null,
    remoteDeviceId: null,
    remoteName: null,
    reliableEventsSent: 0,
    pointerEventsSent: 0,
    routeEpoch: 0,
    edgeArmed: false,
    edgeDirection: null,
    localMonitorId: null,
    lastError: null,
    ...over,
  };
}

export function ensureArtifactsDir() {
  mkdirSync(artifactsDir, { recursive: true });
  return artifactsDir;
}

/**
 * Starts a shell process (build/marlune_e2e_host or a copy of it): url resolves with the start
 * URL it prints, nextLine with each later line of its standard output.
 */
export function startHost(hostPath, args = []) {
  const child = spawn(hostPath, args, { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    const next = waiting.shift();
    if (next) next(line.trim());
    else lines.push(line.trim());
  });
  const nextLine = () =>
    new Promise((resolve, reject) => {
      if (lines.length > 0) return resolve(lines.shift());
      waiting.push(resolve);
      child.once("exit", (code) => reject(new Error(`shell exited with ${code}`)));
    });
  return {
    url: nextLine(),
    nextLine,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve(child.exitCode);
        child.once("exit", (code) => resolve(code));
        child.kill("SIGTERM");
      }),
  };
}
