// One permission row of the settings page: its label, a state pill and, unless granted, the
// button that asks for the permission.
import { ArrowUpRight } from "lucide-react";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import type { Dictionary } from "../../i18n/en";
import { PermissionState } from "../../shared/types";

/** The pill text of a state other than granted. */
export function permissionLabel(state: string, t: Dictionary): string {
  switch (state) {
    case PermissionState.NotRequested:
      return t.settings.permNotRequested;
    case PermissionState.WaitingForUser:
      return t.settings.permWaiting;
    case PermissionState.RestartRequired:
      return t.settings.permRestart;
    case PermissionState.NotApplicable:
      return t.settings.permNotApplicable;
    default:
      return t.settings.permDenied;
  }
}

export function StatusPill({ tone, text }: { tone: "success" | "pending" | "denied"; text: string }) {
  return (
    <span className={`settings-status-pill settings-status-pill--${tone}`}>
      <span className="settings-status-pill__dot" aria-hidden="true" />
      {text}
    </span>
  );
}

export interface PermissionItemProps {
  label: string;
  state: string;
  busy: boolean;
  onAuthorize: () => void;
}

export function PermissionItem({ label, state, busy, onAuthorize }: PermissionItemProps) {
  const { t } = useDesktopI18n();
  const granted = state === PermissionState.Granted;
  const tone = granted ? "success" : state === PermissionState.Denied ? "denied" : "pending";
  return (
    <div className="settings-section__row settings-row-item settings-row-item--bordered">
      <span className="settings-item-label">{label}</span>
      <div className="settings-item-control settings-permission-state-wrap">
        <StatusPill tone={tone} text={granted ? t.settings.permGranted : permissionLabel(state, t)} />
        {!granted && (
          <button
            type="button"
            className="settings-action-btn settings-action-btn--secondary"
            disabled={busy}
            onClick={onAuthorize}
          >
            {t.settings.goToAuthorize}
            <ArrowUpRight size={13} className="settings-btn-icon" aria-hidden="true" />
          </button>
        )}
      </div>
    </div>
  );
}
