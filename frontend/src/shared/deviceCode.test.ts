import { describe, expect, it } from "vitest";
import { formatDeviceCode, formatDeviceCodeDashed, isValidDeviceCode, normalizeDeviceCode } from "./deviceCode";

describe("device codes", () => {
  it.each([
    ["123-456 789", "123456789"],
    ["abc", ""],
    ["١٢٣456", "456"],
  ])("normalizeDeviceCode(%s) = %s", (input, expected) => {
    expect(normalizeDeviceCode(input)).toBe(expected);
  });

  it.each<[string, boolean]>([
    ["123456789", true],
    ["12345678", false],
    ["1234567890", false],
    ["12345678a", false],
    ["123 456 789", false],
    ["", false],
  ])("isValidDeviceCode(%s) = %s", (input, expected) => {
    expect(isValidDeviceCode(input)).toBe(expected);
  });

  it.each([
    ["123456789", "123-456-789"],
    ["1234567", "123-456-7"],
    ["12 3", "123"],
    ["abc", ""],
    ["1234567890", "123-456-789-0"],
  ])("formatDeviceCodeDashed(%s) = %s", (input, expected) => {
    expect(formatDeviceCodeDashed(input)).toBe(expected);
  });

  it.each<[string | null | undefined, string]>([
    ["123456789", "123 456 789"],
    ["123-456-789", "123 456 789"],
    ["12-34", "12-34"],
    ["", ""],
    [null, ""],
    [undefined, ""],
  ])("formatDeviceCode(%s) = %s", (input, expected) => {
    expect(formatDeviceCode(input)).toBe(expected);
  });
});
