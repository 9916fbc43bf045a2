// Stage scale and the hit tests of dragging, on boxes measured by the caller.
import { DEFAULT_DEVICES_PER_SIDE, SLOT_EDGE_ORDER, type EdgeDirection } from "../../shared/types";

export const BASE_STAGE_WIDTH = 712;
export const BASE_STAGE_HEIGHT = 424;
export const RESERVED_X = 100;
export const RESERVED_Y = 96;
export const MAX_STAGE_SCALE = 1.48;
/** A drag starts beyond this distance from the press point. */
export const DRAG_THRESHOLD_PX = 3;
/** An edge container catches the pointer this far around its box. */
export const EDGE_CATCH_PX = 14;

/** The zoom of the stage for a workspace area; a zero-sized area keeps the previous scale. */
export function stageScale(width: number, height: number, previous: number): number {
  if (width <= 0 || height <= 0) return previous;
  const usableW = Math.max(0, width - RESERVED_X);
  const usableH = Math.max(0, height - RESERVED_Y);
  const fit = Math.min(usableW / BASE_STAGE_WIDTH, usableH / BASE_STAGE_HEIGHT);
  return Math.round(Math.min(MAX_STAGE_SCALE, Math.max(1, fit)) * 100) / 100;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export type EdgeBoxes = Partial<Record<EdgeDirection, Box | null>>;
/** Slots of each edge, not counting the dragged device. */
export type EdgeCounts = Record<EdgeDirection, number>;

const inside = (box: Box, x: number, y: number, pad: number) =>
  x >= box.left - pad && x <= box.right + pad && y >= box.top - pad && y <= box.bottom + pad;

export function movedBeyondThreshold(fromX: number, fromY: number, x: number, y: number): boolean {
  return Math.hypot(x - fromX, y - fromY) > DRAG_THRESHOLD_PX;
}

/** The first edge, top, bottom, left, right, with room whose enlarged box holds the point. */
export function checkHoveredDirection(
  x: number,
  y: number,
  source: EdgeDirection,
  boxes: EdgeBoxes,
  counts: EdgeCounts,
): EdgeDirection | null {
  for (const edge of SLOT_EDGE_ORDER) {
    if (edge === source || counts[edge] >= DEFAULT_DEVICES_PER_SIDE) continue;
    const box = boxes[edge];
    if (box && inside(box, x, y, EDGE_CATCH_PX)) return edge;
  }
  return null;
}

/** The full edge whose exact box holds the point, when the first box that holds it is full. */
export function findFullDirectionUnderPointer(
  x: number,
  y: number,
  source: EdgeDirection,
  boxes: EdgeBoxes,
  counts: EdgeCounts,
): EdgeDirection | null {
  for (const edge of SLOT_EDGE_ORDER) {
    if (edge === source) continue;
    const box = boxes[edge];
    if (box && inside(box, x, y, 0)) return counts[edge] >= DEFAULT_DEVICES_PER_SIDE ? edge : null;
  }
  return null;
}
