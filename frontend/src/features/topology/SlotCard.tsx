// The card of one placed device: name and logo, its state, Direct Control or Connect, the
// reorder arrows and the remove button. Two rows, or four when stacked on a shared top or
// bottom edge.
import { Activity, ChevronDown, ChevronLeft, ChevronRight, ChevronUp, MousePointer2, Unplug } from "lucide-react";
import type { MouseEvent as ReactMouseEvent, PointerEvent as ReactPointerEvent } from "react";
import type { Dictionary } from "../../i18n/en";
import { fillText } from "../../i18n/format";
import { DEFAULT_DEVICES_PER_SIDE, type EdgeDirection } from "../../shared/types";
import { OsLogo } from "./OsLogo";
import type { SlotCardState } from "./slotActions";
import type { TopologySlot } from "./topologySlots";

export interface SlotCardProps {
  slot: TopologySlot;
  edge: EdgeDirection;
  /** The card count the edge is laid out for. */
  shown: number;
  index: number;
  /** Slots on the edge. */
  total: number;
  state: SlotCardState;
  /** The short edge name of the push-to-cross texts. */
  shortDir: string;
  /** A sharing transition runs: Direct Control waits. */
  transitionBusy: boolean;
  /** The card is being dragged: it stays as a placeholder. */
  placeholder: boolean;
  /** Connect is offered (a pending slot that can be found). */
  canConnect: boolean;
  t: Dictionary;
  onPointerDown: (event: ReactPointerEvent<HTMLElement>) => void;
  onStartControl: (sessionId: string) => void;
  onConnect: () => void;
  onRemove: (event: ReactMouseEvent) => void;
  onReorder: (offset: -1 | 1) => void;
}

interface ReorderProps {
  edge: EdgeDirection;
  index: number;
  total: number;
  t: Dictionary;
  onReorder: (offset: -1 | 1) => void;
}

function ReorderArrows({ edge, index, total, t, onReorder }: ReorderProps) {
  if (total <= 1) return null;
  const vertical = edge === "left" || edge === "right";
  const [firstTitle, secondTitle] = vertical
    ? [t.matrix.moveUpSlot, t.matrix.moveDownSlot]
    : [t.matrix.moveLeftSlot, t.matrix.moveRightSlot];
  const FirstIcon = vertical ? ChevronUp : ChevronLeft;
  const SecondIcon = vertical ? ChevronDown : ChevronRight;
  return (
    <div
      className={vertical ? "matrix-slot-reorder matrix-slot-reorder--vertical" : "matrix-slot-reorder"}
      title={t.matrix.swapSlotPosition}
      role="group"
      aria-label={t.matrix.swapSlotPosition}
      onPointerDown={(e) => e.stopPropagation()}
    >
      <button
        type="button"
        className="matrix-slot-reorder-btn"
        title={firstTitle}
        aria-label={firstTitle}
        disabled={index === 0}
        onClick={() => onReorder(-1)}
      >
        <FirstIcon size={12} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="matrix-slot-reorder-btn"
        title={secondTitle}
        aria-label={secondTitle}
        disabled={index === total - 1}
        onClick={() => onReorder(1)}
      >
        <SecondIcon size={12} aria-hidden="true" />
      </button>
    </div>
  );
}

/** The pulse and "Streaming Control" of a device this machine drives, or of the controller. */
export function StreamingStatus({ t }: { t: Dictionary }) {
  return (
    <span className="matrix-slot-status matrix-slot-status--controlling">
      <Activity className="matrix-slot-status__pulse-icon" size={12} aria-hidden="true" />
      {t.matrix.controllerStreaming}
    </span>
  );
}

export function SlotCard(props: SlotCardProps) {
  const { slot: s, edge, shown: n, index, total, state, shortDir, transitionBusy, placeholder, canConnect, t } = props;
  const { activelyControlled, armed, linked } = state;
  const count = Math.min(DEFAULT_DEVICES_PER_SIDE, Math.max(1, n));
  const classes = ["matrix-slot-card", "matrix-slot-card--placed", `matrix-slot-card--${edge}`, `matrix-slot-card--count-${count}`];
  const horizontal = edge === "top" || edge === "bottom";
  if (n > 1) classes.push("matrix-slot-card--compact");
  if (horizontal && n > 1) classes.push("matrix-slot-card--vertical-stack");
  if (placeholder) classes.push("matrix-slot-card--dragging-placeholder");
  if (linked) classes.push("matrix-slot-card--active-controlling");
  const statusWord = s.isConnected ? t.matrix.statusReadySlot : t.matrix.pendingConnection;
  const fourRows = horizontal && n > 1;
  const stop = (e: ReactPointerEvent) => e.stopPropagation();

  let status;
  if (activelyControlled) {
    status = <StreamingStatus t={t} />;
  } else if (s.isConnected && s.sessionId) {
    const tip = fillText(t.matrix.pushToCrossTooltip, { dir: shortDir });
    status = (
      <span className="matrix-slot-status matrix-slot-status--connected" title={tip}>
        <span className="status-dot status-dot--active" />
        {armed ? fillText(t.matrix.pushToCross, { dir: shortDir }) : t.matrix.statusPaired}
      </span>
    );
  } else {
    status = (
      <span className="matrix-slot-status matrix-slot-status--pending">
        <span className="status-dot status-dot--pending" />
        {t.matrix.pendingConnection}
      </span>
    );
  }

  let action = null;
  if (!activelyControlled && s.isConnected && s.sessionId) {
    const sessionId = s.sessionId;
    action = (
      <button
        type="button"
        className="matrix-slot-action-btn matrix-slot-action-btn--start"
        title={t.matrix.directControlTitle}
        disabled={transitionBusy}
        onPointerDown={stop}
        onClick={(e) => {
          e.stopPropagation();
          props.onStartControl(sessionId);
        }}
      >
        {!fourRows && <MousePointer2 size={12} aria-hidden="true" />}
        {t.matrix.directControl}
      </button>
    );
  } else if (!activelyControlled && canConnect) {
    action = (
      <button
        type="button"
        className="matrix-slot-action-btn"
        title={t.matrix.flashConnectTooltip}
        onPointerDown={stop}
        onClick={(e) => {
          e.stopPropagation();
          props.onConnect();
        }}
      >
        {t.matrix.flashConnect}
      </button>
    );
  }

  const remove = (
    <button
      type="button"
      className="matrix-slot-disconnect-icon-btn"
      title={t.matrix.disconnectSlotTitle}
      aria-label={t.matrix.disconnectSlotTitle}
      onPointerDown={stop}
      onClick={props.onRemove}
    >
      <Unplug size={12} aria-hidden="true" />
    </button>
  );
  const reorder = total > 1 ? <ReorderArrows edge={edge} index={index} total={total} t={t} onReorder={props.onReorder} /> : null;
  const identity = (
    <div className="matrix-slot-card__identity">
      <span className="matrix-slot-card__os-icon">
        <OsLogo platform={s.platform} />
      </span>
      <span className="matrix-slot-card__name">{s.name}</span>
    </div>
  );

  return (
    <div
      className={classes.join(" ")}
      data-slot-id={s.id}
      title={fillText(t.matrix.slotDragHint, { name: s.name, status: statusWord })}
      onPointerDown={props.onPointerDown}
    >
      {fourRows ? (
        <div className="matrix-slot-card__inner matrix-slot-vertical-body">
          <div className="matrix-slot-row-name">{identity}</div>
          <div className="matrix-slot-row-actions">
            {reorder ?? <span className="matrix-slot-actions-placeholder" />}
            {remove}
          </div>
          <div className="matrix-slot-row-status">{status}</div>
          {action && <div className="matrix-slot-row-btn">{action}</div>}
        </div>
      ) : (
        <div className="matrix-slot-card__inner">
          <div className="matrix-slot-card__top">
            {identity}
            <div className="matrix-slot-card__actions">
              {reorder}
              {remove}
            </div>
          </div>
          <div className="matrix-slot-card__bottom">
            <div className="matrix-slot-ctrl-row">
              {status}
              {action}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
