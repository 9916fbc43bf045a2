// Dragging a card between edges: a press on a card starts a gesture that becomes a drag beyond
// the threshold, follows the pointer over the edges with room, and drops onto the one under it.
import { useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { SLOT_EDGE_ORDER, type EdgeDirection } from "../../shared/types";
import {
  checkHoveredDirection,
  findFullDirectionUnderPointer,
  movedBeyondThreshold,
  type EdgeBoxes,
  type EdgeCounts,
} from "./geometry";
import { isSameDevice, type TopologySlot, type TopologySlots } from "./topologySlots";

/** What a card hands to the drag gesture. */
export interface DragSource {
  type: "device" | "controller";
  id: string;
  name: string;
  platform: string;
  isConnected: boolean;
  sourceDir: EdgeDirection;
  device?: TopologySlot;
}

interface DragStart {
  source: DragSource;
  startX: number;
  startY: number;
  offsetX: number;
  offsetY: number;
  width: number;
  height: number;
}

export interface ActiveDrag extends DragStart {
  isDragging: true;
  x: number;
  y: number;
  hoveredDir: EdgeDirection | null;
}

export interface CardDragInputs {
  live: TopologySlots;
  /** A drop onto another edge with room. */
  onMove: (source: DragSource, target: EdgeDirection) => void;
  /** A drop onto a full edge. */
  onFullEdge: () => void;
}

export function useCardDrag({ live, onMove, onFullEdge }: CardDragInputs) {
  const sideRefs = useRef<Partial<Record<EdgeDirection, HTMLDivElement | null>>>({});
  const dragStart = useRef<DragStart | null>(null);
  const [activeDrag, setActiveDrag] = useState<ActiveDrag | null>(null);
  // The gesture outlives the render that started it: it reads the latest slots and actions.
  const liveRef = useRef(live);
  liveRef.current = live;
  const actions = useRef({ onMove, onFullEdge });
  actions.current = { onMove, onFullEdge };

  const measure = (): EdgeBoxes => {
    const boxes: EdgeBoxes = {};
    for (const edge of SLOT_EDGE_ORDER) {
      const el = sideRefs.current[edge];
      boxes[edge] = el ? el.getBoundingClientRect() : null;
    }
    return boxes;
  };
  const countsWithout = (source: DragSource): EdgeCounts => {
    const counts = { top: 0, bottom: 0, left: 0, right: 0 } as EdgeCounts;
    for (const edge of SLOT_EDGE_ORDER) {
      counts[edge] = liveRef.current[edge].filter((s) => !(source.device && isSameDevice(s, source.device))).length;
    }
    return counts;
  };

  const startDrag = (event: ReactPointerEvent<HTMLElement>, source: DragSource) => {
    if (event.button !== 0) return;
    const rect = event.currentTarget.getBoundingClientRect();
    dragStart.current = {
      source,
      startX: event.clientX,
      startY: event.clientY,
      offsetX: event.clientX - rect.left,
      offsetY: event.clientY - rect.top,
      width: rect.width,
      height: rect.height,
    };
    const body = document.body.style;
    const previousSelect = body.userSelect;
    const previousCursor = body.cursor;
    body.userSelect = "none";
    body.cursor = "grabbing";

    const onPointerMove = (e: PointerEvent) => {
      const start = dragStart.current;
      if (!start || !movedBeyondThreshold(start.startX, start.startY, e.clientX, e.clientY)) return;
      const hoveredDir = checkHoveredDirection(e.clientX, e.clientY, start.source.sourceDir, measure(), countsWithout(start.source));
      setActiveDrag({ ...start, isDragging: true, x: e.clientX, y: e.clientY, hoveredDir });
    };
    const onPointerUp = (e: PointerEvent) => {
      window.removeEventListener("pointermove", onPointerMove);
      window.removeEventListener("pointerup", onPointerUp);
      window.removeEventListener("pointercancel", onPointerUp);
      body.userSelect = previousSelect;
      body.cursor = previousCursor;
      const start = dragStart.current;
      dragStart.current = null;
      if (start && movedBeyondThreshold(start.startX, start.startY, e.clientX, e.clientY)) {
        const boxes = measure();
        const counts = countsWithout(start.source);
        const target = checkHoveredDirection(e.clientX, e.clientY, start.source.sourceDir, boxes, counts);
        if (target && target !== start.source.sourceDir) {
          actions.current.onMove(start.source, target);
        } else if (findFullDirectionUnderPointer(e.clientX, e.clientY, start.source.sourceDir, boxes, counts)) {
          actions.current.onFullEdge();
        }
      }
      setActiveDrag(null);
    };
    window.addEventListener("pointermove", onPointerMove);
    window.addEventListener("pointerup", onPointerUp);
    window.addEventListener("pointercancel", onPointerUp);
  };

  /** The ref callback of an edge's container, whose box the gesture measures. */
  const sideRef = (edge: EdgeDirection) => (el: HTMLDivElement | null) => {
    sideRefs.current[edge] = el;
  };

  return { activeDrag, startDrag, sideRef };
}
