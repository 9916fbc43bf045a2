// This computer's card in the middle of the stage: its name and platform, a "+" on each edge to
// add a device, its status line, and in receiver mode the controller's name with the disconnect
// and "Take Control from Here" buttons.
import { MousePointer2, Plus, Radio, Unplug } from "lucide-react";
import type { Dictionary } from "../../i18n/en";
import { fillText } from "../../i18n/format";
import { SLOT_EDGE_ORDER, type EdgeDirection, type PlatformType } from "../../shared/types";
import { OsLogo } from "./OsLogo";
import { edgeTexts } from "./stage";

export interface HostCardProps {
  name: string;
  platform: PlatformType;
  /** The title of the card and its badge. */
  title: string;
  status: string;
  isControlled: boolean;
  controllerName: string;
  /** Take control is possible: the controller's edge is known and no switch runs. */
  canTakeControl: boolean;
  /** The edge whose "+" lights up under a dragged card, or null. */
  litEdge: EdgeDirection | null;
  t: Dictionary;
  onAdd: (edge: EdgeDirection) => void;
  onDisconnect: () => void;
  onTakeControl: () => void;
}

export function HostCard(props: HostCardProps) {
  const { name, platform, title, status, isControlled, controllerName, canTakeControl, litEdge, t } = props;
  return (
    <div className={isControlled ? "host-device-card host-device-card--controlled" : "host-device-card"} title={title}>
      {!isControlled &&
        SLOT_EDGE_ORDER.map((edge) => {
          const add = edgeTexts(edge, t).add;
          return (
            <button
              key={edge}
              type="button"
              className={`host-edge-add-btn host-edge-add-btn--${edge}${litEdge === edge ? " host-edge-add-btn--drag-over" : ""}`}
              title={add}
              aria-label={add}
              onClick={() => props.onAdd(edge)}
            >
              <Plus className="host-edge-add-btn__icon" size={14} aria-hidden="true" />
            </button>
          );
        })}
      <div className="host-device-card__header">
        <span className={isControlled ? "host-device-badge host-device-badge--controlled" : "host-device-badge"} title={title}>
          <span className="host-device-badge__os">
            <OsLogo platform={platform} />
          </span>
          {isControlled ? t.matrix.controlledBadge : t.matrix.hostMachine}
        </span>
        {isControlled && (
          <button
            type="button"
            className="matrix-slot-disconnect-icon-btn"
            title={t.matrix.disconnectTitle}
            aria-label={t.matrix.disconnectTitle}
            onClick={props.onDisconnect}
          >
            <Unplug size={13} aria-hidden="true" />
          </button>
        )}
      </div>
      <div className="host-device-card__body">
        <h2 className="host-device-card__title">{name || t.matrix.hostMachine}</h2>
        {isControlled && (
          <div className="host-controlled-indicator">
            <span className="host-controlled-indicator__from">
              <Radio className="host-controlled-icon--pulsing" size={13} aria-hidden="true" />
              {fillText(t.matrix.controlledFrom, { name: controllerName })}
            </span>
            <button
              type="button"
              className="button button--secondary host-take-control-btn"
              title={t.matrix.takeControlTitle}
              disabled={!canTakeControl}
              onClick={props.onTakeControl}
            >
              <MousePointer2 size={13} aria-hidden="true" />
              {t.matrix.takeControlBtn}
            </button>
          </div>
        )}
      </div>
      <div className="host-device-card__footer">
        <span className={isControlled ? "status-dot status-dot--purple" : "status-dot status-dot--active"} />
        <span className="host-device-status">{status}</span>
      </div>
    </div>
  );
}
