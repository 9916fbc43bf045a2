// Browser tests of the shared front-end pieces: toasts, the confirmation dialog, the language
// switch, the style sheet's tokens, layers and reduced motion, and gallery screenshots.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { ensureArtifactsDir, openPage, servePageToBrowser } from "./harness.mjs";

let server;
let browser;
servePageToBrowser((s, b) => {
  server = s;
  browser = b;
});

/** Opens the gallery, runs body, then checks that nothing left loopback and nothing threw. */
async function withGallery(options, body) {
  const view = await openPage(browser, options);
  try {
    await view.page.goto(`${server.url}/gallery.html`);
    await view.page.waitForFunction(() => window.__marluneGallery !== undefined);
    await body(view);
    assert.deepEqual(view.problems, []);
  } finally {
    await view.close();
  }
}

const liveToast = (page, type) => page.locator(`.kestu-toast-container .kestu-toast--${type}`);

describe("toasts", () => {
  it("each type shows and disappears after its duration", async () => {
    await withGallery({ clock: true }, async ({ page }) => {
      for (const type of ["success", "warning", "error", "loading", "info"]) {
        await page.evaluate((t) => window.__marluneGallery.toast[t](`notice ${t}`, 3000), type);
        const toast = liveToast(page, type);
        await toast.waitFor();
        assert.equal(await toast.locator(".kestu-toast__message").textContent(), `notice ${type}`);
        await page.clock.runFor(2900);
        assert.equal(await toast.count(), 1, `${type} still shown before its time`);
        assert.doesNotMatch((await toast.getAttribute("class")) ?? "", /kestu-toast--exit/);
        await page.clock.runFor(100);
        await page.waitForSelector(`.kestu-toast--${type}.kestu-toast--exit`);
        await page.clock.runFor(200);
        await toast.waitFor({ state: "detached" });
      }
    });
  });

  it("pauses while hovered and then shows only the time that was left", async () => {
    await withGallery({ clock: true }, async ({ page }) => {
      await page.evaluate(() => {
        window.__marluneGallery.toast.error("hover me", 3000, () => window.__marluneGallery.log.push("closed"));
      });
      const toast = liveToast(page, "error");
      await toast.waitFor();
      await page.clock.runFor(1000);
      await toast.hover();
      await page.clock.runFor(10000);
      assert.equal(await toast.count(), 1);
      await page.mouse.move(5, 700);
      await page.clock.runFor(1900);
      assert.equal(await page.locator(".kestu-toast--error.kestu-toast--exit").count(), 0);
      await page.clock.runFor(100);
      await page.waitForSelector(".kestu-toast--error.kestu-toast--exit");
      await page.clock.runFor(200);
      await toast.waitFor({ state: "detached" });
      assert.deepEqual(await page.evaluate(() => window.__marluneGallery.log), ["closed"]);
    });
  });

  it("the same notice again keeps one toast and restarts its countdown; another type replaces it", async () => {
    await withGallery({ clock: true }, async ({ page }) => {
      const first = await page.evaluate(() => window.__marluneGallery.toast.error("A"));
      await page.clock.runFor(2500);
      const again = await page.evaluate(() => window.__marluneGallery.toast.error("A"));
      assert.equal(again, first);
      await page.clock.runFor(2500);
      assert.equal(await page.locator(".kestu-toast-container .kestu-toast").count(), 1);
      await page.evaluate(() => {
        window.__marluneGallery.toast.warning("A");
      });
      await liveToast(page, "warning").waitFor();
      assert.equal(await liveToast(page, "error").count(), 0);
    });
  });

  it("a loading toast stays after the pointer passed over it; the close button dismisses it", async () => {
    await withGallery({ clock: true }, async ({ page }) => {
      await page.evaluate(() => window.__marluneGallery.toast.loading("working", 0, true));
      const toast = liveToast(page, "loading");
      await toast.hover();
      await page.mouse.move(5, 700);
      await page.clock.runFor(60000);
      assert.equal(await toast.count(), 1);
      const close = toast.locator(".kestu-toast__close");
      assert.equal(await close.getAttribute("aria-label"), "Close");
      await close.click();
      await page.clock.runFor(200);
      await toast.waitFor({ state: "detached" });
    });
  });

  it("renders a peer-supplied message as text", async () => {
    await withGallery({}, async ({ page }) => {
      await page.evaluate(() => window.__marluneGallery.toast.info('<img src="x" onerror="window.__pwned=1">'));
      const message = liveToast(page, "info").locator(".kestu-toast__message");
      assert.equal(await message.textContent(), '<img src="x" onerror="window.__pwned=1">');
      assert.equal(await message.locator("img").count(), 0);
    });
  });
});

describe("confirmation dialog", () => {
  const request = { title: "Delete File", message: "Delete this file?", confirmText: "Delete", cancelText: "Cancel", variant: "danger" };
  const open = (page, extra = {}) => page.evaluate((r) => window.__marluneGallery.openDialog(r), { ...request, ...extra });
  const log = (page) => page.evaluate(() => window.__marluneGallery.log.splice(0));

  // [name, extra request fields, action, expected callback or null when the dialog stays open]
  const CASES = [
    ["confirm", {}, (p) => p.click(".confirm-dialog-btn--danger"), "confirm"],
    ["cancel with its own handler", { withCancelHandler: true }, (p) => p.click(".confirm-dialog-cancel-btn"), "cancel"],
    ["cancel without a handler closes", {}, (p) => p.click(".confirm-dialog-cancel-btn"), "close"],
    ["close button", {}, (p) => p.click(".confirm-dialog-close-btn"), "close"],
    ["Escape", {}, (p) => p.keyboard.press("Escape"), "close"],
    ["backdrop", {}, (p) => p.mouse.click(8, 8), "close"],
    ["backdrop when disabled", { closeOnBackdropClick: false }, (p) => p.mouse.click(8, 8), null],
    [
      "press inside released on the backdrop",
      {},
      async (p) => {
        const box = await p.locator(".confirm-dialog-content").boundingBox();
        await p.mouse.move(box.x + 5, box.y + 5);
        await p.mouse.down();
        await p.mouse.move(8, 8, { steps: 4 });
        await p.mouse.up();
      },
      null,
    ],
  ];

  it("answers confirm, cancel, close, Escape and the backdrop", async () => {
    await withGallery({}, async ({ page }) => {
      for (const [name, extra, act, expected] of CASES) {
        await open(page, extra);
        await page.locator(".confirm-dialog-card").waitFor();
        await act(page);
        assert.deepEqual(await log(page), expected ? [expected] : [], name);
        if (expected) await page.locator(".confirm-dialog-overlay").waitFor({ state: "detached" });
        else {
          assert.equal(await page.locator(".confirm-dialog-overlay").count(), 1, name);
          await page.evaluate(() => window.__marluneGallery.openDialog(null));
        }
      }
    });
  });

  it("while loading nothing closes it and the confirm button shows a spinner", async () => {
    await withGallery({}, async ({ page }) => {
      await open(page, { isLoading: true, withCancelHandler: true });
      await page.keyboard.press("Escape");
      await page.mouse.click(8, 8);
      await page.locator(".confirm-dialog-close-btn").click({ force: true });
      await page.locator(".confirm-dialog-cancel-btn").click({ force: true });
      await page.locator(".confirm-dialog-btn--danger").click({ force: true });
      assert.deepEqual(await log(page), []);
      assert.equal(await page.locator(".confirm-dialog-btn--danger .confirm-dialog-btn-loading .animate-spin").count(), 1);
      for (const sel of [".confirm-dialog-close-btn", ".confirm-dialog-cancel-btn", ".confirm-dialog-btn--danger"]) {
        assert.equal(await page.locator(sel).isDisabled(), true, sel);
      }
    });
  });

  it("takes the variant's default title in the current language", async () => {
    await withGallery({}, async ({ page }) => {
      const cases = [
        ["danger", "Warning", "危险操作"],
        ["warning", "Confirmation", "操作提示"],
        ["success", "Success", "操作成功"],
        ["info", "Notice", "提示"],
      ];
      for (const [lang, column] of [["en", 1], ["zh", 2]]) {
        await page.evaluate((l) => window.__marluneGallery.setLanguage(l), lang);
        for (const row of cases) {
          await open(page, { variant: row[0], title: "" });
          assert.equal(await page.locator(".confirm-dialog-title").textContent(), row[column], `${lang} ${row[0]}`);
          assert.equal(await page.locator(`.confirm-dialog-badge--${row[0]}`).count(), 1);
        }
      }
    });
  });
});

describe("language", () => {
  it("switching re-renders the texts, stores the choice and tells the core", async () => {
    await withGallery({}, async ({ page, calls }) => {
      const tagline = page.getByTestId("tagline");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      const english = await tagline.textContent();
      await page.click('[data-lang="zh"]');
      await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
      assert.notEqual(await tagline.textContent(), english);
      assert.equal(await page.getByTestId("latest-version").textContent(), "当前已是最新版本 (v2.10.1)");
      assert.equal(await page.evaluate(() => localStorage.getItem("marlune_desktop_lang")), "zh");
      const pushes = (await calls()).filter((c) => c.command === "set_desktop_language").map((c) => c.args);
      assert.deepEqual(pushes.at(0), { lang: "en" });
      assert.deepEqual(pushes.at(-1), { lang: "zh" });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
      assert.deepEqual(
        (await calls()).filter((c) => c.command === "set_desktop_language").map((c) => c.args),
        [{ lang: "zh" }],
      );
    });
  });

  it("the page boots in English and pushes the language even when the core fails it", async () => {
    for (const script of [{ answers: {} }, { answers: { set_desktop_language: { error: "ERR_I18N_TRAY" } } }, null]) {
      const view = await openPage(browser, { script });
      try {
        await view.page.goto(`${server.url}/`);
        await view.page.locator(".app-shell").waitFor();
        assert.equal(await view.page.evaluate(() => document.documentElement.lang), "en");
        if (script) {
          await view.page.waitForFunction(() => window.__shellCalls.some((c) => c.command === "set_desktop_language"));
          const push = (await view.calls()).find((c) => c.command === "set_desktop_language");
          assert.deepEqual(push.args, { lang: "en" });
        }
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });
});

describe("style sheet", () => {
  const TOKENS = [
    ["--ink", "#f0f6fc"],
    ["--muted", "#8b949e"],
    ["--line", "rgba(255, 255, 255, .08)"],
    ["--panel", "#0d1117"],
    ["--soft", "#161b22"],
    ["--blue", "#2968e8"],
    ["--blue-deep", "#1e4fbd"],
    ["--blue-soft", "rgba(41, 104, 232, .15)"],
    ["--green", "#00f2c3"],
    ["--red", "#f85149"],
  ];

  // Bottom to top.
  const LAYERS = [
    ["device-code-card", 10],
    ["permission-notice", 20],
    ["transfer-fab-container", 20],
    ["host-edge-add-btn", 25],
    ["modal-close-btn modal-close-btn--top-right", 30],
    ["transfer-more-menu", 30],
    ["receiver-hotkey-capsule", 40],
    ["matrix-layout-error", 45],
    ["app-header", 50],
    ["pairing-request", 50],
    ["qtip-bubble", 60],
    ["bottom-dock-wrapper", 100],
    ["device-manual-popover", 100],
    ["home-beta-indicator", 101],
    ["bottom-dock-trigger", 101],
    ["bottom-dock", 105],
    ["custom-lang-menu", 120],
    ["file-transfer-trigger", 850],
    ["settings-modal-overlay", 1000],
    ["device-picker-overlay", 1000],
    ["transfer-drawer-overlay", 1000],
    ["confirm-dialog-overlay", 2500],
    ["matrix-drag-floating-proxy", 99999],
    ["kestu-toast-container", 100000],
  ];

  const probe = (page, classes, style = "") =>
    page.evaluate(
      ([c, s]) => {
        const el = document.createElement("div");
        el.className = c;
        el.setAttribute("style", s);
        document.body.append(el);
        const cs = getComputedStyle(el);
        const out = {
          zIndex: cs.zIndex,
          color: cs.color,
          padding: cs.padding,
          animationDuration: cs.animationDuration,
          animationIterationCount: cs.animationIterationCount,
        };
        el.remove();
        return out;
      },
      [classes, style],
    );

  it("declares the theme tokens, colours and font stack on the root", async () => {
    await withGallery({}, async ({ page }) => {
      for (const [token, value] of TOKENS) {
        const viaToken = await probe(page, "", `color: var(${token})`);
        const literal = await probe(page, "", `color: ${value}`);
        assert.equal(viaToken.color, literal.color, token);
      }
      const root = await page.evaluate(() => {
        const cs = getComputedStyle(document.documentElement);
        return { color: cs.color, background: cs.backgroundColor, font: getComputedStyle(document.body).fontFamily };
      });
      assert.equal(root.color, "rgb(230, 237, 243)");
      assert.equal(root.background, "rgb(8, 10, 15)");
      assert.match(root.font, /^"Segoe UI Variable", "Segoe UI", "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif$/);
    });
  });

  it("stacks the layers in their order", async () => {
    await withGallery({}, async ({ page }) => {
      for (const [classes, z] of LAYERS) {
        assert.equal((await probe(page, classes)).zIndex, String(z), classes);
      }
    });
  });

  it("gives keyboard focus an accent outline and disabled buttons the not-allowed look", async () => {
    await withGallery({}, async ({ page }) => {
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => {
        const cs = getComputedStyle(document.activeElement);
        return { tag: document.activeElement.tagName, outline: cs.outline, offset: cs.outlineOffset };
      });
      assert.equal(focused.tag, "BUTTON");
      assert.equal(focused.outline, "rgba(0, 242, 195, 0.5) solid 2px");
      assert.equal(focused.offset, "2px");
      const disabled = await page.evaluate(() => {
        const cs = getComputedStyle(document.querySelector("button:disabled"));
        return { opacity: cs.opacity, cursor: cs.cursor };
      });
      assert.deepEqual(disabled, { opacity: "0.56", cursor: "not-allowed" });
    });
  });

  it("runs animations normally, and in 1 ms when reduced motion is asked for", async () => {
    for (const [reducedMotion, duration, spin] of [
      ["no-preference", "0.32s", "infinite"],
      ["reduce", "0.001s", "1"],
    ]) {
      await withGallery({ reducedMotion }, async ({ page }) => {
        await page.evaluate(() => window.__marluneGallery.toast.success("motion"));
        const toast = await page.evaluate(() => {
          const cs = getComputedStyle(document.querySelector(".kestu-toast-container .kestu-toast"));
          return cs.animationDuration;
        });
        assert.equal(toast, duration, reducedMotion);
        assert.equal((await probe(page, "animate-spin")).animationIterationCount, spin, reducedMotion);
      });
    }
  });

  it("tightens the workspace in short windows", async () => {
    for (const [height, padding] of [
      [760, "0px"],
      [600, "10px 24px 38px"],
    ]) {
      await withGallery({ viewport: { width: 1000, height } }, async ({ page }) => {
        assert.equal((await probe(page, "matrix-canvas-wrapper")).padding, padding, String(height));
      });
    }
  });
});

describe("gallery screenshots", () => {
  it("renders in both languages", async () => {
    const dir = ensureArtifactsDir();
    await withGallery({ reducedMotion: "reduce" }, async ({ page }) => {
      for (const lang of ["en", "zh"]) {
        await page.evaluate((l) => window.__marluneGallery.setLanguage(l), lang);
        await page.waitForFunction((l) => document.documentElement.lang === (l === "zh" ? "zh-CN" : "en"), lang);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(dir, `gallery-${lang}.png`), fullPage: true });
        await page.evaluate(
          (l) =>
            window.__marluneGallery.openDialog({
              variant: "warning",
              message: l === "zh" ? "当前正在操作，关闭后将断开连接" : "Currently in operation. Closing will disconnect the active session",
              confirmText: l === "zh" ? "强制退出" : "Force Quit",
              cancelText: l === "zh" ? "继续使用" : "Continue Using",
            }),
          lang,
        );
        await page.screenshot({ path: join(dir, `dialog-${lang}.png`) });
        await page.evaluate(() => window.__marluneGallery.openDialog(null));
      }
    });
  });
});
