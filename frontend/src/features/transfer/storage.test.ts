import { afterEach, describe, expect, it, vi } from "vitest";
import {
  clampTop,
  DEFAULT_TOP,
  getStoredTop,
  STORAGE_KEY,
} from "./triggerPosition";
import {
  DOWNLOAD_DIR_KEY,
  DOWNLOADED_FILES_KEY,
  isValidDirectoryPath,
  loadCustomDir,
  loadDownloadedMap,
} from "./transferStorage";

afterEach(() => {
  window.localStorage.clear();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("isValidDirectoryPath", () => {
  it.each<[unknown, boolean]>([
    ["/home/ana/Downloads", true],
    ["  /tmp  ", true],
    ["C:\\Users\\ana", true],
    ["d:/data", true],
    ["\\\\server\\share", true],
    ["/", false],
    ["", false],
    ["   ", false],
    ["Downloads", false],
    ["C:", false],
    ["relative/path", false],
    ["/home/ana [WARN] cannot", false],
    ["[WARNING] /home/ana", false],
    ["/home/ana\n/other", false],
    ["/home/\rana", false],
    [null, false],
    [42, false],
  ])("%j -> %s", (path, expected) => {
    expect(isValidDirectoryPath(path)).toBe(expected);
  });
});

describe("stored drawer settings", () => {
  it.each([
    ["/home/ana/Out", "/home/ana/Out", true],
    ["/home/ana [WARN] x", "", false],
    ["/home/ana\nx", "", false],
  ])("folder %j loads as %j", (stored, loaded, kept) => {
    window.localStorage.setItem(DOWNLOAD_DIR_KEY, stored);
    expect(loadCustomDir()).toBe(loaded);
    expect(window.localStorage.getItem(DOWNLOAD_DIR_KEY)).toBe(kept ? stored : null);
  });

  it.each([
    [null, {}],
    ["{nope", {}],
    ["[1,2]", {}],
    ['"text"', {}],
    ["null", {}],
    ['{"a":"/x","b":3}', { a: "/x" }],
  ])("downloaded map %j loads as %j", (stored, loaded) => {
    if (stored !== null) window.localStorage.setItem(DOWNLOADED_FILES_KEY, stored);
    expect(loadDownloadedMap()).toEqual(loaded);
  });
});

describe("getStoredTop", () => {
  it.each<[string | null, number]>([
    [null, DEFAULT_TOP],
    ["abc", DEFAULT_TOP],
    ["Infinity", DEFAULT_TOP],
    ["200.5", 200.5],
    ["240px", 240],
    ["312.5", 312.5],
  ])("%j -> %d", (stored, top) => {
    if (stored !== null) window.localStorage.setItem(STORAGE_KEY, stored);
    expect(getStoredTop()).toBe(top);
  });

  it("a failing storage gives the default", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(getStoredTop()).toBe(DEFAULT_TOP);
  });
});

describe("clampTop", () => {
  function header(bottom: number) {
    const el = document.createElement("header");
    el.className = "app-header";
    el.getBoundingClientRect = () => ({ bottom }) as DOMRect;
    document.body.append(el);
  }

  it.each<[number | null, number, number, number]>([
    // header bottom (null: no header), window height, wanted, result
    [70, 760, 10, 78],
    [70, 760, 400, 400],
    [70, 760, 2000, 704],
    [70.5, 760, 0, 79],
    [70.4, 760, 0, 78],
    [null, 760, 0, 78],
    [200, 240, 500, 208],
    [200, 240, 0, 208],
  ])("header %s, height %d: %d -> %d", (bottom, height, wanted, expected) => {
    if (bottom !== null) header(bottom);
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(height);
    expect(clampTop(wanted)).toBe(expected);
  });
});
