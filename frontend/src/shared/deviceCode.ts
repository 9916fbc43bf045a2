// Device codes are 9 decimal digits, shown as three groups of three.
import { DEVICE_CODE_GROUP_SIZE } from "./types";

const CODE_LENGTH = 9;

/** The input with every character that is not an ASCII digit removed. */
export function normalizeDeviceCode(input: string): string {
  return input.replace(/[^0-9]/g, "");
}

/** True exactly when the text is 9 ASCII digits and nothing else. */
export function isValidDeviceCode(normalized: string): boolean {
  return /^[0-9]{9}$/.test(normalized);
}

/** Digits in groups of three from the left joined by "-"; the last group may be short. */
export function formatDeviceCodeDashed(input: string): string {
  const digits = normalizeDeviceCode(input);
  const groups: string[] = [];
  for (let i = 0; i < digits.length; i += DEVICE_CODE_GROUP_SIZE) {
    groups.push(digits.slice(i, i + DEVICE_CODE_GROUP_SIZE));
  }
  return groups.join("-");
}

/** "123 456 789" for a code of 9 digits; any other input is returned as given. */
export function formatDeviceCode(code: string | null | undefined): string {
  if (!code) return "";
  const digits = normalizeDeviceCode(code);
  if (digits.length !== CODE_LENGTH) return code;
  return `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6, 9)}`;
}
