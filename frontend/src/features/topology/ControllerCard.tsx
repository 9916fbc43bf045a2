// The card of the peer that controls this machine, shown at its edge in receiver mode; dragging
// it moves the edge.
import type { PointerEvent as ReactPointerEvent } from "react";
import type { Dictionary } from "../../i18n/en";
import type { EdgeDirection } from "../../shared/types";
import { OsLogo } from "./OsLogo";
import { StreamingStatus } from "./SlotCard";

export interface ControllerCardProps {
  edge: EdgeDirection;
  name: string;
  platform: string;
  placeholder: boolean;
  t: Dictionary;
  onPointerDown: (event: ReactPointerEvent<HTMLElement>) => void;
}

export function ControllerCard({ edge, name, platform, placeholder, t, onPointerDown }: ControllerCardProps) {
  const classes = [
    "matrix-slot-card",
    "matrix-slot-card--placed",
    `matrix-slot-card--${edge}`,
    "matrix-slot-card--controller",
    "matrix-slot-card--active-controlling",
    "matrix-slot-card--count-1",
  ];
  if (placeholder) classes.push("matrix-slot-card--dragging-placeholder");
  return (
    <div className={classes.join(" ")} title={t.matrix.controllerCardTooltip} onPointerDown={onPointerDown}>
      <div className="matrix-slot-card__inner">
        <div className="matrix-slot-card__top">
          <div className="matrix-slot-card__identity">
            <span className="matrix-slot-card__os-icon">
              <OsLogo platform={platform} />
            </span>
            <span className="matrix-slot-card__name">{name}</span>
          </div>
        </div>
        <div className="matrix-slot-card__bottom">
          <StreamingStatus t={t} />
        </div>
      </div>
    </div>
  );
}
