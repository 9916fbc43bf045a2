import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { ModalCloseButton } from "./ModalCloseButton";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

afterEach(() => {
  document.body.innerHTML = "";
});

function render(element: React.ReactElement): HTMLButtonElement {
  const host = document.createElement("div");
  document.body.append(host);
  act(() => createRoot(host).render(element));
  return host.querySelector("button")!;
}

describe("ModalCloseButton", () => {
  it("calls onClick first, then onClose", () => {
    const order: string[] = [];
    const button = render(<ModalCloseButton onClick={() => order.push("click")} onClose={() => order.push("close")} />);
    act(() => button.click());
    expect(order).toEqual(["click", "close"]);
  });

  it("does not close when onClick prevented the default action", () => {
    const onClose = vi.fn();
    const button = render(<ModalCloseButton onClick={(e) => e.preventDefault()} onClose={onClose} />);
    act(() => button.click());
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each<[string, React.ReactElement, string, string]>([
    ["defaults", <ModalCloseButton />, "modal-close-btn modal-close-btn--md modal-close-btn--top-right", "Close"],
    [
      "small, in place, extra class and title",
      <ModalCloseButton size="sm" topRight={false} className="feedback-modal__close-btn" title="关闭" />,
      "modal-close-btn modal-close-btn--sm feedback-modal__close-btn",
      "关闭",
    ],
  ])("%s", (_name, element, classes, title) => {
    const button = render(element);
    expect(button.className).toBe(classes);
    expect(button.title).toBe(title);
    expect(button.getAttribute("aria-label")).toBe(title);
    expect(button.type).toBe("button");
  });
});
