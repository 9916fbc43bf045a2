import { describe, expect, it } from "vitest";
import type { EdgeDirection } from "../../shared/types";
import { checkHoveredDirection, findFullDirectionUnderPointer, movedBeyondThreshold, stageScale, type EdgeBoxes } from "./geometry";

describe("stageScale", () => {
  it.each<[number, number, number, number]>([
    [812, 520, 1.3, 1],
    [900, 600, 1, 1.12],
    [1200, 800, 1, 1.48],
    [500, 300, 1.2, 1],
    [0, 0, 1.25, 1.25],
    [900, 0, 1.25, 1.25],
  ])("%i x %i (was %f) gives %f", (w, h, prev, scale) => {
    expect(stageScale(w, h, prev)).toBe(scale);
  });
});

describe("drag hit tests", () => {
  // Top above the host, left beside it; the two boxes are 20 px apart, so their 14 px margins overlap.
  const boxes: EdgeBoxes = {
    top: { left: 100, top: 0, right: 400, bottom: 100 },
    left: { left: 0, top: 120, right: 90, bottom: 300 },
    right: { left: 600, top: 120, right: 700, bottom: 300 },
    bottom: { left: 100, top: 400, right: 400, bottom: 500 },
  };
  const counts = (over: Partial<Record<EdgeDirection, number>> = {}) => ({ top: 0, bottom: 0, left: 0, right: 0, ...over });

  it.each<[string, number, number, EdgeDirection, Partial<Record<EdgeDirection, number>>, EdgeDirection | null]>([
    ["inside the right box", 650, 200, "left", {}, "right"],
    ["10 px outside an edge with room", 710, 200, "left", {}, "right"],
    ["20 px outside, away from every edge", 720, 200, "left", {}, null],
    ["the overlap goes to top before left", 95, 110, "bottom", {}, "top"],
    ["the overlap goes to left when top is the source", 95, 110, "top", {}, "left"],
    ["a full edge never takes the card", 650, 200, "left", { right: 4 }, null],
    ["the source edge never takes the card", 650, 200, "right", {}, null],
  ])("hovered: %s", (_name, x, y, source, c, expected) => {
    expect(checkHoveredDirection(x, y, source, boxes, counts(c))).toBe(expected);
  });

  it.each<[string, number, number, Partial<Record<EdgeDirection, number>>, EdgeDirection | null]>([
    ["inside a full edge's exact box", 650, 200, { right: 4 }, "right"],
    ["on the border of a full edge's box", 600, 120, { right: 4 }, "right"],
    ["10 px outside a full edge's box", 710, 200, { right: 4 }, null],
    ["inside an edge with room", 650, 200, { right: 3 }, null],
  ])("full: %s", (_name, x, y, c, expected) => {
    expect(findFullDirectionUnderPointer(x, y, "left", boxes, counts(c))).toBe(expected);
  });

  it.each<[number, number, boolean]>([
    [3, 0, false],
    [0, 4, true],
    [2, 2, false],
    [3, 1, true],
  ])("a move of (%i, %i) starts a drag: %s", (dx, dy, starts) => {
    expect(movedBeyondThreshold(10, 10, 10 + dx, 10 + dy)).toBe(starts);
  });
});
