import { afterEach, describe, expect, it } from "vitest";
import { DEV_MOCK_COUNT_STORAGE_KEY, DEV_MOCK_ENABLED_STORAGE_KEY, generateMockDevices, getDevMockCount, isDevMockEnabled, MOCK_DEVICE_NAMES } from "./mockDevices";

afterEach(() => window.localStorage.clear());

describe("mock devices", () => {
  it.each<[string | null, number]>([
    [null, 20],
    ["50", 20],
    ["99", 99],
    ["999", 999],
    ["abc", 20],
  ])("a stored count of %s gives %i", (stored, count) => {
    if (stored !== null) window.localStorage.setItem(DEV_MOCK_COUNT_STORAGE_KEY, stored);
    expect(getDevMockCount()).toBe(count);
  });

  it.each<[string | null, boolean]>([
    ["true", true],
    ["1", false],
    [null, false],
  ])("the switch %s is on: %s", (stored, on) => {
    if (stored !== null) window.localStorage.setItem(DEV_MOCK_ENABLED_STORAGE_KEY, stored);
    expect(isDevMockEnabled()).toBe(on);
  });

  it("device 17 of 20 takes the first base name with a suffix, its address and code", () => {
    const devices = generateMockDevices(20, 10_000);
    expect(devices).toHaveLength(20);
    expect(devices[16]).toMatchObject({
      id: "mock-dev-0017",
      name: "MacBook-Pro-M3-17",
      address: "192.168.1.18",
      addresses: ["192.168.1.18"],
      platform: "windows",
      paired: false,
      deviceId: "mock-uuid-0017",
      deviceCode: "800000017",
      allowFlash: true,
      lastSeenMillis: 10_000 - 1_700,
    });
    expect(devices[1]).toMatchObject({ platform: "macos", name: "Dell-XPS-15-2" });
  });

  it("sixteen devices carry no suffix and distinct names; 250 moves to the next subnet", () => {
    const names = generateMockDevices(16).map((d) => d.name);
    expect(new Set(names).size).toBe(16);
    expect(names).toEqual(MOCK_DEVICE_NAMES);
    expect(generateMockDevices(250)[249]!.address).toBe("192.168.2.1");
  });
});
