// The page in Chromium against A's headless shell while B, a real program paired with A,
// offers A every file of its drawer (10,000 by default, one device's limit): every 100 ms a
// script is evaluated in the page and timed; over the 60 s after B's session is up this prints
// the slowest and the 99th percentile of those round trips, A's CPU seconds (every thread,
// from /proc), Chromium's, and how many of the page's bridge requests (POSTs to
// "/.marlune/invoke") were started and not finished at the end (and how many of those had
// waited over a second). DRAWER=open opens the drawer before B connects. Run by bench/drawer_window.sh
// (root, MARLUNE_BINARY).
//   node bench/drawer_page.mjs [files] [seconds]
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { labSkipReason, launchBrowserIn, startLab } from "../tests/e2e/lab.mjs";

const FILES = Number(process.argv[2] ?? 10_000);
const WINDOW_MS = 1000 * Number(process.argv[3] ?? process.env.CPU_SECONDS ?? 60);
const TICK = 100; // clock ticks a second (USER_HZ)

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => `load ${loadavg().map((v) => v.toFixed(1)).join(" ")}`;

/** CPU seconds of a process, ended threads included (utime + stime). */
function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(")").at(-1).trim().split(/\s+/);
    return (Number(fields[11]) + Number(fields[12])) / TICK;
  } catch {
    return 0;
  }
}

/** CPU seconds of every process in the namespace but A: the browser's. */
function othersSeconds(namespace, aPid) {
  const pids = execFileSync("ip", ["netns", "pids", namespace], { encoding: "utf8" }).split(/\s+/).filter(Boolean).map(Number);
  return pids.filter((pid) => pid !== aPid).reduce((sum, pid) => sum + cpuSeconds(pid), 0);
}

if (labSkipReason) {
  console.log(`drawer page bench: skipped (${labSkipReason})`);
  process.exit(77);
}

const lab = startLab({ bFiles: FILES });
const folder = mkdtempSync(join(tmpdir(), "marlune-drawer-bench-"));
let browser;
try {
  const info = await lab.ready;
  browser = await launchBrowserIn(info.namespace, folder);
  const page = await (await browser.newContext({ viewport: { width: 1180, height: 700 } })).newPage();
  let started = 0;
  let finished = 0;
  const open = new Map(); // request -> when it began
  const isBridge = (request) => new URL(request.url()).pathname === "/.marlune/invoke";
  page.on("request", (request) => {
    if (!isBridge(request)) return;
    started++;
    open.set(request, performance.now());
  });
  for (const ended of ["requestfinished", "requestfailed"])
    page.on(ended, (request) => {
      if (!isBridge(request)) return;
      finished++;
      open.delete(request);
    });
  // Requests waiting at the end, and those of them waiting longer than a second (queued, not
  // the once-a-second reload under way).
  const waitingNow = () => {
    const now = performance.now();
    return `${open.size} (${[...open.values()].filter((at) => now - at > 1000).length} of them for over 1 s)`;
  };
  await page.goto(info.url);
  await page.locator(".matrix-grid-stage").waitFor({ timeout: 60_000 });
  if (process.env.DRAWER === "open") await page.locator(".file-transfer-trigger").click();
  await sleep(3000); // the page's own start-up requests are not the offers'

  await lab.act("start", "b");
  await lab.act("connect");
  const began = performance.now();
  const a0 = cpuSeconds(info.aPid);
  const c0 = othersSeconds(info.namespace, info.aPid);
  const waitingBefore = started - finished;
  const trips = [];
  let inFlight = null; // when the round trip under way began
  let stopped = false;
  const probing = (async () => {
    while (!stopped) {
      inFlight = performance.now();
      await page.evaluate(() => 1);
      trips.push(performance.now() - inFlight);
      inFlight = null;
      await sleep(100);
    }
  })().catch(() => undefined);
  await sleep(WINDOW_MS);
  stopped = true;
  const took = (performance.now() - began) / 1000;
  const aSeconds = cpuSeconds(info.aPid) - a0;
  const cSeconds = othersSeconds(info.namespace, info.aPid) - c0;
  const waiting = waitingNow();
  // A round trip still waiting at the end counts with the time it has waited so far.
  const unanswered = inFlight !== null;
  if (unanswered) trips.push(performance.now() - inFlight);
  const sorted = [...trips].sort((x, y) => x - y);
  const p99 = sorted[Math.max(0, Math.ceil(0.99 * sorted.length) - 1)];
  console.log(
    `B offers ${FILES} files, the page in Chromium against A's headless shell${process.env.DRAWER === "open" ? " (drawer open)" : ""}: ` +
      `over ${took.toFixed(0)} s: page round trips max ${sorted.at(-1).toFixed(0)} ms, p99 ${p99.toFixed(0)} ms, ` +
      `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms (${trips.length} of them${unanswered ? ", the last still unanswered" : ""}); ` +
      `A ${aSeconds.toFixed(1)} s CPU; Chromium ${cSeconds.toFixed(1)} s; ` +
      `bridge requests ${started} started, ${waiting} still waiting at the end (${waitingBefore} at the connect) (${load()})`,
  );
  await Promise.race([probing, sleep(30_000)]);
  const held = await lab.invoke("a", "get_cached_transfers");
  console.log(`  A's core lists ${held.length} files at the end; ${waitingNow()} page requests still waiting then`);
} finally {
  await browser?.close();
  await lab.stop();
  rmSync(folder, { recursive: true, force: true });
}
