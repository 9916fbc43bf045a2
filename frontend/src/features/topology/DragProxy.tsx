// The card that follows the pointer while a card is dragged.
import type { Dictionary } from "../../i18n/en";
import { OsLogo } from "./OsLogo";
import { StreamingStatus } from "./SlotCard";
import type { ActiveDrag } from "./useCardDrag";

export function DragProxy({ drag, t }: { drag: ActiveDrag; t: Dictionary }) {
  const { source } = drag;
  return (
    <div
      className="matrix-drag-floating-proxy"
      style={{ left: drag.x - drag.offsetX, top: drag.y - drag.offsetY, width: drag.width, height: drag.height }}
    >
      <div className="matrix-slot-card matrix-slot-card--placed matrix-slot-card--floating">
        <div className="matrix-slot-card__identity">
          <span className="matrix-slot-card__os-icon">
            <OsLogo platform={source.platform} />
          </span>
          <span className="matrix-slot-card__name">{source.name}</span>
        </div>
        {source.type === "controller" ? (
          <StreamingStatus t={t} />
        ) : (
          <span className="matrix-slot-status">
            <span className={source.isConnected ? "status-dot status-dot--active" : "status-dot status-dot--pending"} />
            {source.isConnected ? t.matrix.statusReadySlot : t.matrix.pendingConnection}
          </span>
        )}
      </div>
    </div>
  );
}
