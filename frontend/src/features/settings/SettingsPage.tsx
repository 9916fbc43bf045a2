// Stand-in for the settings page: it takes the page's inputs and shows the runtime it was given,
// until the settings page itself is built.
import { useDesktopI18n } from "../../i18n/I18nProvider";
import type { ToastType } from "../../shared/types";
import type {
  DeviceIdentityStatus,
  PermissionKind,
  PermissionRole,
  PermissionStatus,
  RuntimeStatus,
} from "../../shared/types";
import { ModalCloseButton } from "../../ui/ModalCloseButton";

export type ShowToast = (message: string, type?: ToastType, duration?: number, closable?: boolean) => void;

export interface SettingsPageProps {
  busy: boolean;
  error: string | null;
  identity: DeviceIdentityStatus | null;
  permissionStatus: PermissionStatus | null;
  runtime: RuntimeStatus;
  onBack: () => void;
  onOpenPermissionSettings: (kind: PermissionKind) => Promise<void>;
  onRename: (displayName: string) => Promise<void>;
  onRequestPermissions: (role: PermissionRole) => Promise<void>;
  onShowToast: ShowToast;
}

export function SettingsPage({ runtime, onBack }: SettingsPageProps) {
  const { t } = useDesktopI18n();
  return (
    <section className="settings-page">
      <header className="settings-page__header">
        <h2 className="settings-page__title">{t.settings.title}</h2>
        <ModalCloseButton title={t.settings.closeEsc} onClose={onBack} />
      </header>
      <div className="settings-content">
        <p className="settings-device-val">{runtime.deviceName}</p>
      </div>
    </section>
  );
}
