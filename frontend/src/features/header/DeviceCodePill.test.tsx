import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DesktopI18nProvider } from "../../i18n/I18nProvider";
import { Toast } from "../../ui/toastManager";
import { DeviceCodePill } from "./DeviceCodePill";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});
afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("device-code pill", () => {
  it.each<[string, string[], string | null]>([
    ["123456789", ["123", "456", "789"], "123456789"],
    ["", [], null],
    ["123456789012", ["123", "456", "789"], "123456789012"],
    ["12-34", ["123", "4"], "1234"],
  ])("%j shows %j and copies %j", async (code, groups, copied) => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const success = vi.spyOn(Toast, "success");
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    act(() =>
      root.render(
        <DesktopI18nProvider>
          <DeviceCodePill code={code} />
        </DesktopI18nProvider>,
      ),
    );
    const card = host.querySelector<HTMLElement>(".device-code-card");
    expect([...host.querySelectorAll(".device-code-card__group")].map((g) => g.textContent)).toEqual(groups);
    if (copied === null) {
      expect(card).toBeNull();
    } else {
      await act(async () => {
        card?.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      });
      expect(writeText).toHaveBeenCalledWith(copied);
      expect(success).toHaveBeenCalledWith("Device code copied", 2000);
    }
    act(() => root.unmount());
  });
});
