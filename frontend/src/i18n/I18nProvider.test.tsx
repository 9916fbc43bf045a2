import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { installFakeShell, removeShell } from "../bridge/testShell";
import { DesktopI18nProvider, LANGUAGE_STORAGE_KEY, useDesktopI18n, type I18nValue } from "./I18nProvider";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

afterEach(() => {
  removeShell();
  window.localStorage.clear();
  document.body.innerHTML = "";
});

function mount(): { value: () => I18nValue; unmount: () => void } {
  let latest: I18nValue | undefined;
  function Probe() {
    latest = useDesktopI18n();
    return <span>{latest.t.common.close}</span>;
  }
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() => root.render(<DesktopI18nProvider><Probe /></DesktopI18nProvider>));
  return { value: () => latest!, unmount: () => act(() => root.unmount()) };
}

describe("language provider", () => {
  it.each<[string | null, string]>([
    [null, "en"],
    ["zh", "zh"],
    ["en", "en"],
    ["fr", "en"],
    ["ZH", "en"],
  ])("stored %s starts in %s and tells the core", async (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    const shell = installFakeShell(() => null);
    const view = mount();
    expect(view.value().language).toBe(expected);
    expect(document.documentElement.lang).toBe(expected === "zh" ? "zh-CN" : "en");
    expect(shell.calls).toContainEqual({ command: "set_desktop_language", args: { lang: expected } });
    view.unmount();
  });

  it("switching stores the choice, swaps the dictionary and pushes it", () => {
    const shell = installFakeShell(() => null);
    const view = mount();
    act(() => view.value().setLanguage("zh"));
    expect(view.value().t.common.close).toBe("关闭");
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("zh");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(shell.calls.at(-1)).toEqual({ command: "set_desktop_language", args: { lang: "zh" } });
    view.unmount();
  });

  it("fails outside a provider", () => {
    function Lonely() {
      useDesktopI18n();
      return null;
    }
    const root = createRoot(document.createElement("div"));
    const errors: unknown[] = [];
    const onError = (e: ErrorEvent) => {
      errors.push(e.error);
      e.preventDefault();
    };
    window.addEventListener("error", onError);
    try {
      expect(() => act(() => root.render(<Lonely />))).toThrow("useDesktopI18n must be used within a DesktopI18nProvider");
    } finally {
      window.removeEventListener("error", onError);
    }
  });
});
