// The page on the real program: build/marlune --headless runs in a network namespace of its own
// with its own HOME, and Chromium is started inside that namespace. What the page asks is read
// from its requests to the shell's bridge.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { ensureArtifactsDir, launchBrowser, repoRoot } from "./harness.mjs";

const binary = join(repoRoot, "build", "marlune");
const skip =
  process.getuid?.() !== 0
    ? "needs root for a private network namespace"
    : !existsSync(binary)
      ? "build/marlune is not built"
      : false;
if (skip) console.log(`real program page test: skipped (${skip})`);

/** Starts the program; resolves with its start URL, and keeps every later stdout line. */
function startProgram(home) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(XDG_|AMBRION|KESTU)/.test(k)));
  // No X server: the program's desktop lacks one, and the page says so.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, { HOME: home, LANG: "en_US.UTF-8", LC_ALL: "" });
  const child = spawn("unshare", ["--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', binary, "--headless"], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = [];
  const watchers = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    for (const w of [...watchers]) if (w.test(line)) w.resolve(line);
  });
  const waitLine = (test, ms = 20000) =>
    new Promise((resolve, reject) => {
      const found = lines.find(test);
      if (found) return resolve(found);
      const timer = setTimeout(() => reject(new Error(`no such line in ${ms} ms:\n${lines.join("\n")}`)), ms);
      watchers.push({ test, resolve: (l) => (clearTimeout(timer), resolve(l)) });
    });
  return {
    child,
    lines,
    waitLine,
    url: waitLine((l) => l.startsWith("http://127.0.0.1:")),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve(child.exitCode);
        child.once("exit", (code) => resolve(code));
        child.kill("SIGTERM");
      }),
  };
}

describe("the page on the real program", { skip }, () => {
  let home;
  let program;
  let browser;
  let startUrl;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "marlune-page-"));
    program = startProgram(home);
    startUrl = (await program.url).trim();
    const wrapper = join(home, "chromium-in-namespace");
    writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=/proc/${program.child.pid}/ns/net /usr/bin/chromium "$@"\n`);
    chmodSync(wrapper, 0o755);
    browser = await launchBrowser(wrapper);
  });

  after(async () => {
    await browser?.close();
    if (program) assert.equal(await program.stop(), 0);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("boots without a policy violation, shows the program's code and caches its identity", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 700 } });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(message.text());
    });
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (event) => {
        console.error(`Refused to apply: ${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    const asked = [];
    const answers = new Map();
    page.on("request", (request) => {
      if (new URL(request.url()).pathname !== "/.marlune/invoke") return;
      asked.push(JSON.parse(request.postData() ?? "{}").cmd);
    });
    page.on("response", async (response) => {
      if (new URL(response.url()).pathname !== "/.marlune/invoke") return;
      const command = JSON.parse(response.request().postData() ?? "{}").cmd;
      try {
        answers.set(command, await response.json());
      } catch {
        // A body that is not JSON is checked by the assertions below.
      }
    });
    try {
      await page.goto(startUrl);
      await page.locator(".app-shell").waitFor();
      await page.waitForFunction(() => localStorage.getItem("marlune_cached_device_code") !== null);
      await program.waitLine((l) => l.startsWith("[PERF] [3/3] 主窗口正常显示 (Main Window Displayed)"));
      for (const command of ["runtime_status", "device_identity", "pairing_status", "transport_status", "scan_lan", "get_device_code", "mark_window_shown"]) {
        assert.ok(asked.includes(command), `the page did not ask ${command}`);
      }
      const code = answers.get("get_device_code")?.ok;
      assert.match(code, /^\d{9}$/);
      const groups = await page.locator(".device-code-card__group").allTextContents();
      assert.equal(groups.join(""), code);
      const identity = answers.get("device_identity")?.ok;
      const cache = await page.evaluate(() => ({
        name: localStorage.getItem("marlune_cached_device_name"),
        id: localStorage.getItem("marlune_cached_device_id"),
        fingerprint: localStorage.getItem("marlune_cached_fingerprint"),
        code: localStorage.getItem("marlune_cached_device_code"),
      }));
      assert.deepEqual(cache, { name: identity.displayName, id: identity.deviceId, fingerprint: identity.fingerprint, code });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(ensureArtifactsDir(), "page-real-program-home.png") });

      // The next load shows those values in the skeleton, before the bundle runs.
      await page.route(/\/assets\/index-.*\.js/, (route) => route.abort());
      await page.goto(startUrl);
      await page.locator("#sk-code-card").waitFor();
      assert.equal(await page.locator("#sk-dev-name").textContent(), identity.displayName);
      assert.equal((await page.locator(".sk-code-group").allTextContents()).join(""), code);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it("says in both languages that there is no X server, and its button asks the core again", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 700 } });
    const page = await context.newPage();
    const asked = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/.marlune/invoke") asked.push(JSON.parse(request.postData() ?? "{}").cmd);
    });
    const notice = page.locator(".permission-notice");
    try {
      for (const [lang, text, button] of [
        ["en", "This needs an X11 session: no X server could be reached, so input cannot be captured or injected.", "Check again"],
        ["zh", "需要 X11 会话：无法连接到 X 服务器，不能捕获或注入键鼠输入。", "重新检查"],
      ]) {
        await page.goto(startUrl);
        await page.evaluate((l) => localStorage.setItem("marlune_desktop_lang", l), lang);
        await page.reload();
        await notice.waitFor();
        assert.equal(await notice.locator(".permission-notice__copy > span").last().textContent(), text, lang);
        assert.equal((await notice.locator(".permission-notice__btn").textContent())?.trim(), button, lang);
      }
      const checked = page.waitForResponse(
        (r) => new URL(r.url()).pathname === "/.marlune/invoke" && JSON.parse(r.request().postData() ?? "{}").cmd === "permission_status",
      );
      await notice.locator(".permission-notice__btn").click();
      await checked;
      await notice.waitFor();
      assert.ok(!asked.some((c) => c.includes("macos_permission")), `the button asked ${asked.join(", ")}`);
      await page.screenshot({ path: join(ensureArtifactsDir(), "page-real-program-no-x-server.png") });
    } finally {
      await context.close();
    }
  });
});
