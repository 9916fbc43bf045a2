// Start-up of the real program, stage by stage. STARTS (default 5) starts of the GTK shell under
// an Xvfb of its own, then STARTS headless starts whose start URL Debian's Chromium opens (the
// browser is started once beforehand, so its own start-up is not counted; each start gets a fresh
// browser context). Every start has an empty HOME and runs in a network namespace of its own, so
// that nothing is announced on this machine's network and the protocol's ports are free.
//
// For every stage it prints the median, minimum and maximum over the starts of the milliseconds
// since the bench spawned the process (what a user waits for: it includes the dynamic loader's
// mapping and relocating of the program and its libraries) and since the program's first
// instruction, its launch instant (the figure of the "[PERF]" line itself where it has one);
// then the loader's share and the targets, met or missed, from either start.
// Usage: node bench/startup.mjs <marlune binary>
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const binary = resolve(process.argv[2] ?? join(repoRoot, "build", "marlune"));
const starts = Number(process.env.STARTS ?? 5);
const only = process.env.STARTUP_SHELLS ?? "gtk,headless";
const require = createRequire(join(repoRoot, "frontend", "package.json"));

if (process.getuid?.() !== 0) {
  console.log("startup bench: needs root (a private network namespace per run)");
  process.exit(77);
}
if (!existsSync(binary)) {
  console.log(`startup bench: ${binary} is not built`);
  process.exit(1);
}

const namespace = `marlune-startup-${process.pid}`;
const scratch = mkdtempSync(join(tmpdir(), "marlune-startup-"));
const cleanups = [];
function cleanup() {
  while (cleanups.length) {
    try {
      cleanups.pop()();
    } catch {
      // Best effort: the rest still runs.
    }
  }
}
process.on("exit", cleanup);
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));

execFileSync("ip", ["netns", "add", namespace]);
cleanups.push(() => execFileSync("ip", ["netns", "delete", namespace]));
cleanups.push(() => rmSync(scratch, { recursive: true, force: true }));
execFileSync("ip", ["-n", namespace, "link", "set", "lo", "up"]);
const enter = ["nsenter", `--net=/run/netns/${namespace}`];

// ---- the stages ----

const LAUNCH_MS = /距主进程启动: (\d+)ms/;
const STAGES = [
  { name: "[1/3] main process started", line: /^\[PERF\] \[1\/3\] .*启动基准耗时: (\d+)ms/ },
  { name: "setup begins", line: /^\[PERF\] 主进程 Setup 开始初始化/, ms: LAUNCH_MS },
  { name: "[2/3] main window opened", line: /^\[PERF\] \[2\/3\]/, ms: LAUNCH_MS },
  { name: "setup done", line: /^\[PERF\] 主进程 Setup 初始化完成/, ms: LAUNCH_MS },
  { name: "page load started (log)", log: /event=page_load_started/ },
  { name: "page began (navigation start)", derived: true },
  { name: "page load finished (log)", log: /event=page_load_finished/ },
  { name: "[3/3] page shown", line: /^\[PERF\] \[3\/3\]/, ms: /总耗时: (\d+)ms/ },
  { name: "first frame after page began", derived: true },
];
const SHOWN = /^\[PERF\] \[3\/3\]/;
const FRONTEND_MS = /前端首帧渲染耗时: ([\d.]+)ms/;

function programEnv(home, extra) {
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !/^(XDG_|AMBRION|KESTU|DISPLAY$|WAYLAND_)/.test(k)),
  );
  return { ...env, HOME: home, LANG: "en_US.UTF-8", LC_ALL: "", ...extra };
}

/** One start: spawns the program, stamps every stdout line, stops it after `until` matched. */
function runProgram(args, env, { until, onLine, timeoutMs = 30000 }) {
  const spawned = performance.now();
  const spawnedWall = Date.now();
  const child = spawn(enter[0], [...enter.slice(1), binary, ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const done = new Promise((resolveDone, rejectDone) => {
    const timer = setTimeout(
      () => rejectDone(new Error(`no "${until}" within ${timeoutMs} ms:\n${lines.map((l) => l.text).join("\n")}\n${stderr}`)),
      timeoutMs,
    );
    child.once("exit", (code) => {
      clearTimeout(timer);
      rejectDone(new Error(`the program ended (${code}) early:\n${lines.map((l) => l.text).join("\n")}\n${stderr}`));
    });
    createInterface({ input: child.stdout }).on("line", (text) => {
      const line = { text, at: performance.now() - spawned };
      lines.push(line);
      onLine?.(line);
      if (until.test(text)) {
        clearTimeout(timer);
        resolveDone();
      }
    });
  });
  const stop = () =>
    new Promise((resolveStop) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolveStop();
      const force = setTimeout(() => child.kill("SIGKILL"), 10000);
      child.removeAllListeners("exit");
      child.once("exit", () => (clearTimeout(force), resolveStop()));
      child.kill("SIGTERM");
    });
  return { done, stop, lines, spawnedWall };
}

/** Wall-clock instants of app.log records, as milliseconds since the spawn. */
function logStamps(home, spawnedWall) {
  const path = join(home, ".local", "state", "Marlune", "app", "app.log");
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .map((text) => {
      const m = /^\[(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]/.exec(text);
      if (!m) return null;
      const [, y, mo, d, h, mi, s, ms] = m.map(Number);
      return { text, at: new Date(y, mo - 1, d, h, mi, s, ms).getTime() - spawnedWall };
    })
    .filter(Boolean);
}

/** The figures of one start: per stage {launch, spawn} in ms. */
function figures(lines, logs) {
  const out = {};
  // The launch instant as seen on the bench clock: when the program's first line says 0 ms.
  const first = lines.find((l) => STAGES[0].line.test(l.text));
  const launchAt = first ? first.at - Number(STAGES[0].line.exec(first.text)[1]) : 0;
  for (const stage of STAGES) {
    if (stage.line) {
      const line = lines.find((l) => stage.line.test(l.text));
      if (!line) continue;
      const m = (stage.ms ?? stage.line).exec(line.text);
      out[stage.name] = { launch: m ? Number(m[1]) : line.at - launchAt, spawn: line.at };
    } else if (stage.log) {
      const record = logs.find((l) => stage.log.test(l.text));
      if (record) out[stage.name] = { launch: record.at - launchAt, spawn: record.at };
    }
  }
  const shown = lines.find((l) => SHOWN.test(l.text));
  const frontend = shown && FRONTEND_MS.exec(shown.text);
  if (frontend && out["[3/3] page shown"]) {
    const ms = Number(frontend[1]);
    const page = out["[3/3] page shown"];
    out["page began (navigation start)"] = { launch: page.launch - ms, spawn: page.spawn - ms };
    out["first frame after page began"] = { launch: ms, spawn: ms };
  }
  return out;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// What a user waits for, counted from the spawn: the setup's start and the page's first frame.
const TARGETS = {
  "setup begins": { gtk: 100, headless: 100 },
  "[3/3] page shown": { gtk: 1500, headless: 1000 },
};

function report(title, shell, runs) {
  console.log(`${title}, ${runs.length} starts, ms: median [min-max] from the spawn | from the program's first instruction`);
  const fmt = (v) => v.toFixed(0);
  const cell = (values) => `${fmt(median(values)).padStart(6)} [${fmt(Math.min(...values))}-${fmt(Math.max(...values))}]`.padEnd(20);
  for (const stage of STAGES) {
    const got = runs.map((r) => r[stage.name]).filter(Boolean);
    if (got.length === 0) continue;
    const launch = got.map((g) => g.launch);
    // The first frame is a span of its own, the same from either start.
    const spawn = stage.name === "first frame after page began" ? launch : got.map((g) => g.spawn);
    console.log(`  ${stage.name.padEnd(32)} ${cell(spawn)} | ${cell(launch)}`);
  }
  // The loader's share: spawn to the first instruction, per start.
  const first = runs.map((r) => r["[1/3] main process started"]).filter(Boolean);
  if (first.length) console.log(`  ${"spawn to first instruction".padEnd(32)} ${cell(first.map((g) => g.spawn - g.launch))}`);
  for (const [stage, limits] of Object.entries(TARGETS)) {
    const got = runs.map((r) => r[stage]).filter(Boolean);
    if (got.length === 0) continue;
    const spawn = median(got.map((g) => g.spawn));
    const launch = median(got.map((g) => g.launch));
    const limit = limits[shell];
    console.log(`  target ${stage} within ${limit} ms: from the spawn ${fmt(spawn)} ${spawn <= limit ? "met" : "missed"}, ` +
      `from the first instruction ${fmt(launch)} ${launch <= limit ? "met" : "missed"}`);
  }
}

function load() {
  return execFileSync("uptime", { encoding: "utf8" }).trim();
}

// ---- GTK under Xvfb ----

async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  cleanups.push(() => xvfb.kill("SIGTERM"));
  const display = await new Promise((resolveDisplay, rejectDisplay) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolveDisplay(`:${text.trim()}`);
    });
    xvfb.once("exit", () => rejectDisplay(new Error("Xvfb did not start")));
  });
  return display;
}

async function gtkRuns(display) {
  const runs = [];
  for (let i = 0; i < starts; i++) {
    const home = mkdtempSync(join(scratch, "gtk-"));
    const run = runProgram([], programEnv(home, { DISPLAY: display }), { until: SHOWN });
    try {
      await run.done;
    } finally {
      await run.stop();
    }
    runs.push(figures(run.lines, logStamps(home, run.spawnedWall)));
    rmSync(home, { recursive: true, force: true });
  }
  return runs;
}

// ---- headless with Chromium ----

async function headlessRuns() {
  const { chromium } = require("playwright-core");
  const wrapper = join(scratch, "chromium-in-namespace");
  writeFileSync(wrapper, `#!/bin/sh\nexec ${enter.join(" ")} /usr/bin/chromium "$@"\n`);
  chmodSync(wrapper, 0o755);
  const browser = await chromium.launch({
    executablePath: wrapper,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  cleanups.push(() => void browser.close());
  const runs = [];
  try {
    for (let i = 0; i < starts; i++) {
      const home = mkdtempSync(join(scratch, "headless-"));
      const context = await browser.newContext({ viewport: { width: 1180, height: 700 } });
      const page = await context.newPage();
      let opened = null;
      const run = runProgram(["--headless"], programEnv(home, {}), {
        until: SHOWN,
        onLine: (line) => {
          if (!opened && line.text.startsWith("http://127.0.0.1:")) opened = page.goto(line.text.trim()).catch(() => undefined);
        },
      });
      try {
        await run.done;
      } finally {
        await run.stop();
        await opened;
        await context.close();
      }
      runs.push(figures(run.lines, logStamps(home, run.spawnedWall)));
      rmSync(home, { recursive: true, force: true });
    }
  } finally {
    await browser.close();
  }
  return runs;
}

// ---- main ----

console.log(`load before: ${load()}`);
if (only.includes("gtk")) report("gtk shell under Xvfb", "gtk", await gtkRuns(await startXvfb()));
if (only.includes("headless")) report("headless shell with Chromium", "headless", await headlessRuns());
console.log(`load after: ${load()}`);
process.exit(0);
