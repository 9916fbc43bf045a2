// Stand-in for the feedback form: it takes the form's inputs and shows an empty card that can be
// closed, until the form itself is built.
import { useDesktopI18n } from "../../i18n/I18nProvider";
import type { PlatformType } from "../../shared/types";
import { ModalCloseButton } from "../../ui/ModalCloseButton";
import { useModalDismiss } from "../../ui/useModalDismiss";

export interface FeedbackModalProps {
  isOpen: boolean;
  onClose: () => void;
  platform: PlatformType;
  clientVersion: string;
  deviceName: string;
  deviceFingerprint: string;
}

export function FeedbackModal({ isOpen, onClose }: FeedbackModalProps) {
  const { t } = useDesktopI18n();
  const dismiss = useModalDismiss(onClose);
  if (!isOpen) return null;
  return (
    <div className="feedback-modal-overlay" role="dialog" aria-modal="true" aria-label={t.feedback.title} {...dismiss}>
      <div className="feedback-modal-container">
        <ModalCloseButton title={t.common.close} onClose={onClose} />
        <h2 className="feedback-modal__title">{t.feedback.title}</h2>
      </div>
    </div>
  );
}
