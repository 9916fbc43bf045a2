import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { webPermissionStatus } from "../../bridge/commands";
import { DesktopI18nProvider, LANGUAGE_STORAGE_KEY, type Language } from "../../i18n/I18nProvider";
import { PermissionKind, PermissionState, type PermissionStatus } from "../../shared/types";
import { PermissionNotice } from "./PermissionNotice";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  window.localStorage.clear();
});

function render(language: Language, status: PermissionStatus, onOpenSettings = vi.fn(), onCheckAgain = vi.fn()) {
  window.localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <DesktopI18nProvider>
        <PermissionNotice status={status} busy={false} onOpenSettings={onOpenSettings} onCheckAgain={onCheckAgain} />
      </DesktopI18nProvider>,
    ),
  );
  const button = document.querySelector<HTMLButtonElement>(".permission-notice__btn")!;
  return {
    description: document.querySelector(".permission-notice__copy > span:last-child")?.textContent,
    button: button.textContent,
    click: () => act(() => button.click()),
  };
}

/** A status as the core gives it where the desktop lacks something: listening is granted or not. */
function lacking(detail: string, listenGranted = false): PermissionStatus {
  const missing = { state: PermissionState.NotRequested, detail };
  return {
    ...webPermissionStatus,
    supported: true,
    inputMonitoring: listenGranted ? { state: PermissionState.Granted, detail: "系统授权已就绪" } : missing,
    postEvent: missing,
    accessibility: missing,
    captureReady: false,
    injectionReady: false,
  };
}

describe("the permission notice where the desktop lacks what input needs", () => {
  // [code, English, Chinese]: the reason the desktop reports, in the page's words.
  const reasons: Array<[string, string, string]> = [
    [
      "ERR_DESKTOP_NO_X_SERVER",
      "This needs an X11 session: no X server could be reached, so input cannot be captured or injected.",
      "需要 X11 会话：无法连接到 X 服务器，不能捕获或注入键鼠输入。",
    ],
    [
      "ERR_DESKTOP_WAYLAND",
      "This needs an X11 session: under Wayland, input cannot be captured or injected.",
      "需要 X11 会话：在 Wayland 下不能捕获或注入键鼠输入。",
    ],
    [
      "ERR_DESKTOP_XINPUT2_MISSING",
      "The X server lacks XInput 2.2, which capturing mouse and keyboard input needs.",
      "X 服务器缺少 XInput 2.2，捕获键鼠输入需要它。",
    ],
    [
      "ERR_DESKTOP_XTEST_MISSING",
      "The X server lacks XTEST, which sending and replaying mouse and keyboard input needs.",
      "X 服务器缺少 XTEST，发送和回放键鼠输入需要它。",
    ],
    [
      "ERR_DESKTOP_X_EXTENSION_MISSING",
      "The X server lacks RANDR 1.5, XFIXES or XKB, which sharing mouse and keyboard needs.",
      "X 服务器缺少 RANDR 1.5、XFIXES 或 XKB，共享键鼠需要它们。",
    ],
    [
      "ERR_DESKTOP_X_CONNECTION_LOST",
      "The connection to the X server was lost. Start the app again in an X11 session.",
      "与 X 服务器的连接已断开，请在 X11 会话中重新启动应用。",
    ],
    // A code of a newer core that this page has no words for: never shown as it stands.
    ["ERR_DESKTOP_SOMETHING_NEW", "Mouse and keyboard input cannot be captured or injected on this desktop.", "此桌面不能捕获或注入键鼠输入。"],
  ];
  it.each(reasons.flatMap(([code, english, chinese]) => [
    [code, "en" as Language, english, "Check again"],
    [code, "zh" as Language, chinese, "重新检查"],
  ]))("%s in %s", (code, language, text, button) => {
    const onOpenSettings = vi.fn();
    const onCheckAgain = vi.fn();
    const notice = render(language, lacking(`${code}: the desktop's own words`), onOpenSettings, onCheckAgain);
    expect(notice.description).toBe(text);
    expect(notice.button).toBe(button);
    notice.click();
    expect(onCheckAgain).toHaveBeenCalledTimes(1);
    expect(onOpenSettings).not.toHaveBeenCalled();
  });

  it("reads the reason from a kind that is not granted", () => {
    const notice = render("en", lacking("ERR_DESKTOP_XTEST_MISSING: X server :0 lacks XTEST", true));
    expect(notice.description).toBe("The X server lacks XTEST, which sending and replaying mouse and keyboard input needs.");
  });

  it("keeps the system settings where the user grants the permissions", () => {
    const onOpenSettings = vi.fn();
    const notice = render("en", lacking("尚未授权；可打开系统设置手动允许"), onOpenSettings);
    expect(notice.description).toBe("macOS requires system authorization for Marlune to send or receive mouse and keyboard operations.");
    expect(notice.button).toBe("Open System Settings to authorize");
    notice.click();
    expect(onOpenSettings).toHaveBeenCalledWith(PermissionKind.InputMonitoring);
  });
});
