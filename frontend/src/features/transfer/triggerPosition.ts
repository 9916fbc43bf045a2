// Where the drawer's tab sits along the right edge: the stored top and its limits.

export const STORAGE_KEY = "marlune_flash_transfer_trigger_top";
export const DEFAULT_TOP = 185;
export const TRIGGER_HEIGHT = 44;
export const BOTTOM_MARGIN = 12;
export const TOP_MARGIN = 8;
const FALLBACK_HEADER_BOTTOM = 70;

/** The stored top (a leading decimal number counts), else the default. */
export function getStoredTop(): number {
  try {
    const stored = window.localStorage.getItem(STORAGE_KEY);
    if (stored === null) return DEFAULT_TOP;
    const value = Number.parseFloat(stored);
    return Number.isFinite(value) ? value : DEFAULT_TOP;
  } catch {
    return DEFAULT_TOP;
  }
}

/** The wanted top kept below the page header and above the window's bottom edge. */
export function clampTop(wanted: number): number {
  const header = document.querySelector(".app-header");
  const headerBottom = header ? header.getBoundingClientRect().bottom : FALLBACK_HEADER_BOTTOM;
  const minTop = Math.round(headerBottom) + TOP_MARGIN;
  const maxTop = Math.max(minTop, window.innerHeight - TRIGGER_HEIGHT - BOTTOM_MARGIN);
  return Math.min(maxTop, Math.max(minTop, wanted));
}
