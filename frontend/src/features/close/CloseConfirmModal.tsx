import { useDesktopI18n } from "../../i18n/I18nProvider";
import { ConfirmDialog } from "../../ui/ConfirmDialog";

export interface CloseConfirmModalProps {
  isOpen: boolean;
  isQuitting?: boolean;
  onClose: () => void;
  onContinue: () => void;
  onForceQuit: () => void;
}

/** Asks whether to keep running in the background or quit while something is going on. */
export function CloseConfirmModal({ isOpen, isQuitting = false, onClose, onContinue, onForceQuit }: CloseConfirmModalProps) {
  const { t } = useDesktopI18n();
  return (
    <ConfirmDialog
      isOpen={isOpen}
      variant="warning"
      confirmVariant="danger"
      title={t.closeConfirm.title}
      message={t.closeConfirm.message}
      confirmText={t.closeConfirm.forceQuit}
      cancelText={t.closeConfirm.continueUsing}
      onConfirm={onForceQuit}
      onCancel={onContinue}
      onClose={onClose}
      isLoading={isQuitting}
    />
  );
}
