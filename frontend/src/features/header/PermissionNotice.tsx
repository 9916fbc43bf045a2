import { ArrowUpRight, RotateCw, ShieldAlert } from "lucide-react";
import type { Dictionary } from "../../i18n/en";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { PermissionKind, PermissionState, type PermissionStatus } from "../../shared/types";

export interface PermissionNoticeProps {
  status: PermissionStatus;
  busy: boolean;
  onOpenSettings: (kind: PermissionKind) => void;
  /** Asks the core for the permission status again. */
  onCheckAgain: () => void;
}

/** The pane to open: accessibility once input monitoring is granted, input monitoring before. */
export function permissionNoticeTarget(status: PermissionStatus): PermissionKind {
  return status.inputMonitoring.state === PermissionState.Granted
    ? PermissionKind.Accessibility
    : PermissionKind.InputMonitoring;
}

const DESKTOP_LACK_TEXT: Record<string, keyof Dictionary["workspace"]> = {
  ERR_DESKTOP_NO_X_SERVER: "desktopNoXServer",
  ERR_DESKTOP_WAYLAND: "desktopWayland",
  ERR_DESKTOP_XINPUT2_MISSING: "desktopXInputMissing",
  ERR_DESKTOP_XTEST_MISSING: "desktopXTestMissing",
  ERR_DESKTOP_X_EXTENSION_MISSING: "desktopXExtensionMissing",
  ERR_DESKTOP_X_CONNECTION_LOST: "desktopXConnectionLost",
};

/**
 * What the desktop lacks, on a desktop where no permission is the user's to grant (an X11 one):
 * the code that leads the detail of a kind that is not granted. Null where the user grants
 * them in the system settings.
 */
export function desktopLackCode(status: PermissionStatus): string | null {
  for (const entry of [status.inputMonitoring, status.postEvent, status.accessibility]) {
    if (entry.state === PermissionState.Granted) continue;
    const code = /^ERR_DESKTOP_[A-Z0-9_]+/.exec(entry.detail ?? "")?.[0];
    if (code) return code;
  }
  return null;
}

/** Shown above the workspace while a permission that capture or injection needs is missing. */
export function PermissionNotice({ status, busy, onOpenSettings, onCheckAgain }: PermissionNoticeProps) {
  const { t } = useDesktopI18n();
  // Where the desktop itself lacks something, there are no system settings to open: the notice
  // says what is missing and checks again once the user has changed the session.
  const lack = desktopLackCode(status);
  const description = lack ? t.workspace[DESKTOP_LACK_TEXT[lack] ?? "desktopUnavailable"] : t.workspace.permissionBlockedDesc;
  return (
    <section className="permission-notice" aria-labelledby="permission-title">
      <div className="permission-notice__main">
        <ShieldAlert className="permission-notice__icon" size={15} aria-hidden="true" />
        <p className="permission-notice__copy">
          <strong id="permission-title">{t.workspace.permissionBlockedTitle}</strong>
          <span className="permission-notice__sep" aria-hidden="true">
            ·
          </span>
          <span>{description}</span>
        </p>
      </div>
      <div className="permission-notice__actions">
        <button
          type="button"
          className="permission-notice__btn permission-notice__btn--primary"
          disabled={busy}
          onClick={lack ? onCheckAgain : () => onOpenSettings(permissionNoticeTarget(status))}
        >
          {lack ? t.workspace.checkDesktopAgain : t.workspace.openSystemSettings}
          {lack ? <RotateCw size={13} aria-hidden="true" /> : <ArrowUpRight size={13} aria-hidden="true" />}
        </button>
      </div>
    </section>
  );
}
