// Stand-in for the file drawer: it takes the drawer's inputs and shows an empty panel that can be
// closed, until the drawer itself is built.
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { ModalCloseButton } from "../../ui/ModalCloseButton";
import type { ShowToast } from "../settings/SettingsPage";

export interface FileTransferDrawerProps {
  isOpen: boolean;
  localDeviceId: string;
  onClose: () => void;
  onCachedCountChange: (count: number) => void;
  onShowToast: ShowToast;
}

export function FileTransferDrawer({ isOpen, onClose }: FileTransferDrawerProps) {
  const { t } = useDesktopI18n();
  if (!isOpen) return null;
  return (
    <div className="transfer-drawer-overlay">
      <aside className="transfer-drawer" aria-label={t.transfer.drawerTitle}>
        <h2 className="transfer-drawer__title">{t.transfer.drawerTitle}</h2>
        <ModalCloseButton title={t.common.close} onClose={onClose} />
      </aside>
    </div>
  );
}
