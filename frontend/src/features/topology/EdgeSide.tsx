// One edge of the stage: its cards (or the controller's), the drop zone while a card is dragged
// over it, or the empty card that opens the picker.
import { Plus } from "lucide-react";
import type { ReactNode } from "react";
import type { Dictionary } from "../../i18n/en";
import type { EdgeDirection } from "../../shared/types";
import type { EdgeTexts, EdgeView } from "./stage";

export interface EdgeSideProps {
  edge: EdgeDirection;
  view: EdgeView;
  /** The dragged card is over this edge. */
  hovered: boolean;
  isControlled: boolean;
  texts: EdgeTexts;
  t: Dictionary;
  /** The controller's card, shown instead of the slots. */
  controller: ReactNode;
  /** The slot cards, in order; none for an empty edge. */
  cards: ReactNode[];
  sideRef: (el: HTMLDivElement | null) => void;
  onAdd: () => void;
}

function DropZone({ fullSize, hovered, t }: { fullSize: boolean; hovered: boolean; t: Dictionary }) {
  const classes = ["matrix-dropzone-block", fullSize ? "matrix-dropzone-block--full" : "matrix-dropzone-block--slot"];
  if (hovered) classes.push("matrix-dropzone-block--drag-over");
  return (
    <div className={classes.join(" ")} aria-hidden="true">
      <Plus className="matrix-dropzone-icon" size={16} />
      <span className="matrix-dropzone-text">{t.matrix.dropHere}</span>
    </div>
  );
}

export function EdgeSide({ edge, view, hovered, isControlled, texts, t, controller, cards, sideRef, onAdd }: EdgeSideProps) {
  const classes = ["matrix-side-container", `matrix-side-container--${edge}`, `matrix-side-container--count-${view.count}`];
  if (view.dropAvailable && hovered) classes.push("matrix-side-container--drag-over");
  if (view.locked) classes.push("matrix-side-container--full-lock");
  let content;
  if (view.controller) {
    content = controller;
  } else if (cards.length === 0) {
    content = view.dropAvailable ? (
      <DropZone fullSize hovered={hovered} t={t} />
    ) : isControlled ? (
      <div className="matrix-slot-card matrix-slot-card--empty matrix-slot-card--empty-controlled" aria-hidden="true" />
    ) : (
      <button type="button" className={`matrix-slot-card matrix-slot-card--empty matrix-slot-card--${edge}`} title={texts.add} onClick={onAdd}>
        <Plus className="matrix-slot-plus-icon" size={18} aria-hidden="true" />
        <span className="matrix-slot-plus-text">{texts.full}</span>
      </button>
    );
  } else {
    content = (
      <>
        {cards}
        {view.dropAvailable && <DropZone key="dropzone" fullSize={false} hovered={hovered} t={t} />}
      </>
    );
  }
  return (
    <div className={classes.join(" ")} data-edge={edge} data-lock-label={t.matrix.sideLockLabel} ref={sideRef}>
      {content}
    </div>
  );
}
