import { ArrowUpRight, ShieldAlert } from "lucide-react";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { PermissionKind, PermissionState, type PermissionStatus } from "../../shared/types";

export interface PermissionNoticeProps {
  status: PermissionStatus;
  busy: boolean;
  onOpenSettings: (kind: PermissionKind) => void;
}

/** The pane to open: accessibility once input monitoring is granted, input monitoring before. */
export function permissionNoticeTarget(status: PermissionStatus): PermissionKind {
  return status.inputMonitoring.state === PermissionState.Granted
    ? PermissionKind.Accessibility
    : PermissionKind.InputMonitoring;
}

/** Shown above the workspace while a permission that capture or injection needs is missing. */
export function PermissionNotice({ status, busy, onOpenSettings }: PermissionNoticeProps) {
  const { t } = useDesktopI18n();
  return (
    <section className="permission-notice" aria-labelledby="permission-title">
      <div className="permission-notice__main">
        <ShieldAlert className="permission-notice__icon" size={15} aria-hidden="true" />
        <p className="permission-notice__copy">
          <strong id="permission-title">{t.workspace.permissionBlockedTitle}</strong>
          <span className="permission-notice__sep" aria-hidden="true">
            ·
          </span>
          <span>{t.workspace.permissionBlockedDesc}</span>
        </p>
      </div>
      <div className="permission-notice__actions">
        <button
          type="button"
          className="permission-notice__btn permission-notice__btn--primary"
          disabled={busy}
          onClick={() => onOpenSettings(permissionNoticeTarget(status))}
        >
          {t.workspace.openSystemSettings}
          <ArrowUpRight size={13} aria-hidden="true" />
        </button>
      </div>
    </section>
  );
}
