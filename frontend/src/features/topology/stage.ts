// The stage's words and counts: how many cards an edge shows (a drop zone joins them while a
// card is dragged), the host card's status line, the hint capsule and the per-edge texts.
import type { Dictionary } from "../../i18n/en";
import { DEFAULT_DEVICES_PER_SIDE, type EdgeDirection, type PlatformType, type SharingStatus } from "../../shared/types";
import type { TopologySlots } from "./topologySlots";

export interface EdgeViewInputs {
  live: TopologySlots;
  /** The controller card's edge while this machine is controlled, else null. */
  controllerEdge: EdgeDirection | null;
  /** The edge the dragged card comes from, or null while nothing is dragged. */
  dragSource: EdgeDirection | null;
}

export interface EdgeView {
  /** The controller card is shown instead of the edge's slots. */
  controller: boolean;
  /** The dragged card may be dropped here. */
  dropAvailable: boolean;
  /** A card is dragged and cannot be dropped here. */
  locked: boolean;
  /** The card count the edge is laid out for (1 to 4). */
  count: number;
}

export function edgeView(edge: EdgeDirection, { live, controllerEdge, dragSource }: EdgeViewInputs): EdgeView {
  const controller = controllerEdge === edge;
  const shown = controller ? 1 : live[edge].length;
  const dropAvailable = dragSource !== null && edge !== dragSource && shown < DEFAULT_DEVICES_PER_SIDE;
  const locked = dragSource !== null && edge !== dragSource && !dropAvailable;
  let count: number;
  if (controller) count = 1;
  else if (shown === 0) count = 1;
  else count = Math.min(DEFAULT_DEVICES_PER_SIDE, shown + (dropAvailable ? 1 : 0));
  return { controller, dropAvailable, locked, count };
}

/** The words of a sharing transition in progress, or null while none runs. */
export function sharingTransitionLabel(sharing: SharingStatus | null, t: Dictionary): string | null {
  switch (sharing?.phase) {
    case "entering":
      return t.matrix.statusEntering;
    case "returning":
      return t.matrix.statusReturning;
    case "blocked":
      return t.matrix.statusBlocked;
    default:
      return null;
  }
}

/** The host card's status line. */
export function hostStatusText(sharing: SharingStatus | null, isControlled: boolean, t: Dictionary): string {
  return (
    sharingTransitionLabel(sharing, t) ??
    (isControlled ? t.matrix.statusControlled : sharing?.edgeArmed ? t.matrix.statusArmed : t.matrix.statusReady)
  );
}

export function hostPlatformWord(platform: PlatformType): string {
  return platform === "macos" ? "macOS" : platform === "linux" ? "Linux" : "Windows";
}

export interface Capsule {
  className: string;
  text: string;
}

/** The hint capsule over the stage; none while the layout banner shows or nothing goes on. */
export function statusCapsule(
  sharing: SharingStatus | null,
  isControlled: boolean,
  bannerShown: boolean,
  t: Dictionary,
): Capsule | null {
  const isControlling = !!sharing?.active;
  const transition = sharingTransitionLabel(sharing, t);
  if (bannerShown || !(isControlled || isControlling || !!transition)) return null;
  const className = isControlling
    ? "receiver-hotkey-capsule receiver-hotkey-capsule--controlling"
    : isControlled
      ? "receiver-hotkey-capsule receiver-hotkey-capsule--controlled"
      : "receiver-hotkey-capsule";
  return { className, text: transition ?? (isControlling ? t.matrix.controllingHotkey : t.matrix.escExitHint) };
}

export interface EdgeTexts {
  /** The empty card's label ("Top PC"). */
  full: string;
  /** The add button's title. */
  add: string;
  /** The short edge name of the push-to-cross texts. */
  short: string;
}

export function edgeTexts(edge: EdgeDirection, t: Dictionary): EdgeTexts {
  switch (edge) {
    case "top":
      return { full: t.matrix.topPc, add: t.matrix.addTopTitle, short: t.matrix.dirTopShort };
    case "bottom":
      return { full: t.matrix.bottomPc, add: t.matrix.addBottomTitle, short: t.matrix.dirBottomShort };
    case "left":
      return { full: t.matrix.leftPc, add: t.matrix.addLeftTitle, short: t.matrix.dirLeftShort };
    default:
      return { full: t.matrix.rightPc, add: t.matrix.addRightTitle, short: t.matrix.dirRightShort };
  }
}
