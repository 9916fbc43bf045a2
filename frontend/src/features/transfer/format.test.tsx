import { renderToStaticMarkup } from "react-dom/server";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fileIconGroup, formatBytes, formatTransferTime, getFileIcon } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [1024 ** 3, "1.0 GB"],
    [1e12, "931.3 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024.0 TB"],
  ])("%d -> %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatTransferTime", () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Asia/Shanghai";
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  it.each<[number | undefined, string]>([
    [undefined, ""],
    [0, ""],
    [-1, ""],
    [Date.UTC(2026, 2, 5, 1, 7), "3/5 09:07"],
    [Date.UTC(2026, 11, 24, 15, 30), "12/24 23:30"],
    [Date.UTC(2026, 11, 31, 16, 0), "1/1 00:00"],
  ])("%s -> %j", (millis, text) => {
    expect(formatTransferTime(millis)).toBe(text);
  });
});

describe("getFileIcon", () => {
  it.each([
    ["report.PDF", "doc"],
    ["backup.tar.gz", "archive"],
    ["zip", "archive"],
    ["Makefile", "default"],
    ["main.cpp", "code"],
    ["photo.JPEG", "image"],
    ["clip.webm", "video"],
    ["song.flac", "audio"],
    ["notes.", "default"],
  ])("%s is %s", (name, group) => {
    expect(fileIconGroup(name)).toBe(group);
    const markup = renderToStaticMarkup(getFileIcon(name));
    expect(markup).toContain(`transfer-file-icon transfer-file-icon--${group}`);
    expect(markup).toContain('width="18"');
  });
});
