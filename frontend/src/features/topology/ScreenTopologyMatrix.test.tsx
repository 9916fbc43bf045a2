import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { webSharingStatus } from "../../bridge/commands";
import { DesktopI18nProvider } from "../../i18n/I18nProvider";
import type { EdgeLayout, PairingStatus, SharingStatus } from "../../shared/types";
import { ScreenTopologyMatrix, type ScreenTopologyMatrixProps } from "./ScreenTopologyMatrix";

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

const pairing: PairingStatus = { listenerReady: true, listenerError: null, sessions: [], trustedDevices: [] };
const resolved = () => Promise.resolve();

function baseProps(over: Partial<ScreenTopologyMatrixProps> = {}): ScreenTopologyMatrixProps {
  return {
    localDeviceName: "Studio",
    localDeviceCode: "123456789",
    platform: "linux",
    scanReport: null,
    scanning: false,
    pairingStatus: pairing,
    permissionStatus: null,
    transportStatus: null,
    sharingStatus: webSharingStatus,
    onScan: resolved,
    onPair: resolved,
    onConnect: resolved,
    onConfigureLayout: (layout: EdgeLayout) => Promise.resolve({ ...webSharingStatus, layoutRevision: layout.revision }),
    onStartControl: resolved,
    onStopControl: resolved,
    onDelete: resolved,
    onDisconnectSession: resolved,
    onDisconnectDevice: resolved,
    ...over,
  };
}

async function render(props: ScreenTopologyMatrixProps): Promise<void> {
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <DesktopI18nProvider>
        <ScreenTopologyMatrix {...props} />
      </DesktopI18nProvider>,
    );
  });
}

const banner = () => document.querySelector(".matrix-layout-error");

describe("layout error banner", () => {
  // Texts the page has no words of its own for are shown as the core wrote them, with Retry.
  it.each<[string, string, string, boolean]>([
    ["an unknown layout code", "ERR_LAYOUT_ORDER_DISCONTINUOUS", "ERR_LAYOUT_ORDER_DISCONTINUOUS", true],
    ["an unknown code with a detail", " ERR_LAYOUT_INVALID_REVISION: 0 ", "ERR_LAYOUT_INVALID_REVISION: 0", true],
    ["a code another area owns", "ERR_SHARING_TOPOLOGY_CHANGED", "ERR_SHARING_TOPOLOGY_CHANGED", true],
    ["a finished text", "display topology changed", "display topology changed", true],
    ["an outdated revision", "ERR_LAYOUT_REVISION_OUTDATED", "Layout revision is outdated. Please retry synchronization", true],
    ["an untrusted device", "ERR_LAYOUT_UNTRUSTED_DEVICE: mq-x", "Layout can only contain paired trusted devices", false],
  ])("%s", async (_name, refusal, shown, retry) => {
    let calls = 0;
    const onConfigureLayout = vi.fn((layout: EdgeLayout): Promise<SharingStatus> => {
      calls += 1;
      return calls === 1 ? Promise.reject(refusal) : Promise.resolve({ ...webSharingStatus, layoutRevision: layout.revision });
    });
    await render(baseProps({ onConfigureLayout }));
    expect(banner()?.getAttribute("role")).toBe("alert");
    expect(banner()?.querySelector(".matrix-layout-error__text")?.textContent).toBe(shown);
    const retryButton = banner()?.querySelector<HTMLButtonElement>(".matrix-layout-error__btn") ?? null;
    expect(retryButton !== null).toBe(retry);
    if (!retryButton) return;
    await act(async () => retryButton.click());
    expect(onConfigureLayout.mock.calls.map(([layout]) => layout.revision)).toEqual([1, 2]);
    expect(banner()).toBeNull();
  });
});
