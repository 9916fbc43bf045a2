import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DesktopI18nProvider } from "../i18n/I18nProvider";
import { ConfirmDialog } from "./ConfirmDialog";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

let root: Root | null = null;
const outer = vi.fn();
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  window.removeEventListener("keydown", outer);
  outer.mockReset();
  document.body.innerHTML = "";
});

function render(isOpen: boolean, isLoading: boolean, onClose: () => void) {
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <DesktopI18nProvider>
        <ConfirmDialog isOpen={isOpen} isLoading={isLoading} title="Delete File" confirmText="Delete" cancelText="Cancel" onClose={onClose} />
      </DesktopI18nProvider>,
    ),
  );
}

const pressEscape = (target: EventTarget) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  });

describe("ConfirmDialog and Escape", () => {
  // A layer under the dialog listens on the window, as the file drawer and the settings page do.
  it.each<[string, boolean, boolean, number, number]>([
    ["open: closes the dialog only", true, false, 1, 0],
    ["open while loading: does nothing at all", true, true, 0, 0],
    ["closed: the key is left to the page", false, false, 0, 1],
  ])("%s", (_name, isOpen, isLoading, closes, outerSees) => {
    window.addEventListener("keydown", outer);
    const onClose = vi.fn();
    render(isOpen, isLoading, onClose);
    pressEscape(document.querySelector(".confirm-dialog-cancel-btn") ?? document.body);
    expect(onClose).toHaveBeenCalledTimes(closes);
    expect(outer).toHaveBeenCalledTimes(outerSees);
  });
});

describe("two stacked dialogs", () => {
  // The close confirmation opening over the drawer's "Delete this file?": the newer one is on top.
  function renderStack(lowerOpen: boolean, upperOpen: boolean, onLower: () => void, onUpper: () => void) {
    if (!root) {
      const host = document.createElement("div");
      document.body.append(host);
      root = createRoot(host);
    }
    act(() =>
      root!.render(
        <DesktopI18nProvider>
          <ConfirmDialog isOpen={lowerOpen} title="Delete File" cancelText="Cancel" onClose={onLower} />
          <ConfirmDialog isOpen={upperOpen} title="Exit Confirmation" cancelText="Continue Using" onClose={onUpper} />
        </DesktopI18nProvider>,
      ),
    );
  }

  it("one Escape closes only the topmost; the next one reaches the dialog under it", () => {
    window.addEventListener("keydown", outer);
    const lower = vi.fn();
    const upper = vi.fn();
    renderStack(true, false, lower, upper);
    renderStack(true, true, lower, upper);
    pressEscape(document.activeElement ?? document.body);
    expect(upper).toHaveBeenCalledTimes(1);
    expect(lower).not.toHaveBeenCalled();
    expect(outer).not.toHaveBeenCalled();
    renderStack(true, false, lower, upper);
    pressEscape(document.activeElement ?? document.body);
    expect(lower).toHaveBeenCalledTimes(1);
    expect(upper).toHaveBeenCalledTimes(1);
  });
});
