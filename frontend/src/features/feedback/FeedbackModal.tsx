// The feedback form: a category, a description and an optional address, sent with the recent
// logs to the maker's feedback service. It stays mounted while the page runs, so what was typed
// survives a Cancel.
import { Bug, CircleCheck, Info, Lightbulb, LoaderCircle, MessageSquare, ShieldCheck, CircleQuestionMark } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { fillText } from "../../i18n/format";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { packageLogsToGzipBlob } from "../../log/logger";
import {
  FEEDBACK_CONTENT_MAX_LENGTH,
  FEEDBACK_CONTENT_MIN_LENGTH,
  FeedbackCategory,
  type PlatformType,
} from "../../shared/types";
import { ModalCloseButton } from "../../ui/ModalCloseButton";
import { useModalDismiss } from "../../ui/useModalDismiss";
import { cutToUnits } from "../settings/updateRules";
import { getOrCreateGuestId, submitFeedback, type FeedbackPayload } from "./feedbackService";
import { DesktopApiError } from "./httpClient";
import "./feedback.css";

/** Most characters of the contact address. */
export const FEEDBACK_CONTACT_MAX_LENGTH = 36;
/** How long the success card stays before the form resets and closes (ms). */
export const SUCCESS_CLOSE_MS = 3500;

export interface FeedbackModalProps {
  isOpen: boolean;
  onClose: () => void;
  platform: PlatformType;
  clientVersion: string;
  deviceName: string;
  deviceFingerprint: string;
}

const CATEGORIES = [
  { value: FeedbackCategory.Bug, key: "catBug", Icon: Bug },
  { value: FeedbackCategory.Feature, key: "catFeature", Icon: Lightbulb },
  { value: FeedbackCategory.Question, key: "catQuestion", Icon: CircleQuestionMark },
  { value: FeedbackCategory.Other, key: "catOther", Icon: MessageSquare },
] as const;

async function packLogs(): Promise<Blob | undefined> {
  try {
    return await packageLogsToGzipBlob();
  } catch {
    return undefined;
  }
}

export function FeedbackModal({ isOpen, onClose, platform, clientVersion, deviceName, deviceFingerprint }: FeedbackModalProps) {
  const { t } = useDesktopI18n();
  const [category, setCategory] = useState<FeedbackCategory>(FeedbackCategory.Bug);
  const [content, setContent] = useState("");
  const [contact, setContact] = useState("");
  const [errorText, setErrorText] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [success, setSuccess] = useState<{ logsSent: boolean } | null>(null);
  const successTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  const cancelTimer = () => {
    if (successTimer.current !== null) clearTimeout(successTimer.current);
    successTimer.current = null;
  };
  useEffect(() => cancelTimer, []);

  const resetAndClose = () => {
    cancelTimer();
    setSuccess(null);
    setContent("");
    setContact("");
    closeRef.current();
  };
  const resetRef = useRef(resetAndClose);
  resetRef.current = resetAndClose;

  const dismiss = useModalDismiss(onClose);

  const trimmedLength = content.trim().length;
  const contentValid = trimmedLength >= FEEDBACK_CONTENT_MIN_LENGTH && trimmedLength <= FEEDBACK_CONTENT_MAX_LENGTH;

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (sending) return;
    setErrorText(null);
    if (!contentValid) {
      setErrorText(t.feedback.minCharsTip);
      return;
    }
    setSending(true);
    try {
      const userId = getOrCreateGuestId();
      const log = await packLogs();
      const cutContact = cutToUnits(contact.trim(), FEEDBACK_CONTACT_MAX_LENGTH);
      const payload: FeedbackPayload = {
        category,
        content: content.trim(),
        clientPlatform: platform,
        clientVersion,
        userId,
      };
      if (cutContact) payload.contact = cutContact;
      if (deviceName) payload.deviceName = deviceName;
      if (deviceFingerprint) payload.deviceFingerprint = deviceFingerprint;
      await submitFeedback(payload, log);
      setSuccess({ logsSent: log !== undefined });
      cancelTimer();
      successTimer.current = setTimeout(() => {
        successTimer.current = null;
        resetRef.current();
      }, SUCCESS_CLOSE_MS);
    } catch (error) {
      const code = error instanceof DesktopApiError ? error.code : undefined;
      if (code === "NETWORK_ERROR") setErrorText(t.feedback.networkError);
      else if (code === "REQUEST_TIMEOUT") setErrorText(t.feedback.timeoutError);
      else {
        const message = error instanceof Error ? error.message : "";
        setErrorText(fillText(t.feedback.errorMsg, { msg: message || "Unknown error" }));
      }
    } finally {
      setSending(false);
    }
  };

  if (!isOpen) return null;

  return (
    <div className="feedback-modal-overlay" role="dialog" aria-modal="true" aria-label={t.feedback.title} {...dismiss}>
      {success ? (
        <div className="feedback-modal-container feedback-modal-container--success">
          <ModalCloseButton title={t.common.close} onClose={resetAndClose} className="feedback-modal__close-btn" />
          <div className="feedback-success-card">
            <div className="feedback-success-icon-wrap">
              <span className="feedback-success-icon-glow" aria-hidden="true" />
              <span className="feedback-success-icon-inner">
                <CircleCheck size={34} aria-hidden="true" />
              </span>
            </div>
            <h2 className="feedback-success-title">{t.feedback.successTitle}</h2>
            {success.logsSent && (
              <>
                <p className="feedback-success-desc">{t.feedback.successDesc}</p>
                <span className="feedback-success-meta-pill">
                  <ShieldCheck size={13} className="feedback-success-meta-icon" aria-hidden="true" />
                  {t.feedback.logsAttached}
                </span>
              </>
            )}
            <button type="button" className="button button--primary feedback-success-close-btn" onClick={resetAndClose}>
              {t.feedback.gotIt}
            </button>
          </div>
        </div>
      ) : (
        <form className="feedback-modal-container" onSubmit={(e) => void submit(e)} noValidate>
          <ModalCloseButton title={t.common.close} onClose={resetAndClose} className="feedback-modal__close-btn" />
          <header className="feedback-modal__header">
            <h2 className="feedback-modal__title">{t.feedback.title}</h2>
          </header>
          <div className="feedback-modal__body">
            <div className="feedback-form-group">
              <span className="feedback-form-label">{t.feedback.category}</span>
              <div className="feedback-category-grid" role="radiogroup" aria-label={t.feedback.category}>
                {CATEGORIES.map(({ value, key, Icon }) => (
                  <button
                    key={value}
                    type="button"
                    role="radio"
                    aria-checked={category === value}
                    className={category === value ? "feedback-category-btn feedback-category-btn--active" : "feedback-category-btn"}
                    onClick={() => setCategory(value)}
                  >
                    <Icon size={16} aria-hidden="true" />
                    <span>{t.feedback[key]}</span>
                  </button>
                ))}
              </div>
            </div>
            <div className="feedback-form-group">
              <label className="feedback-form-label" htmlFor="feedback-content">
                {t.feedback.contentLabel}
                <span className="feedback-required">*</span>
              </label>
              <textarea
                id="feedback-content"
                className="feedback-textarea"
                rows={4}
                maxLength={FEEDBACK_CONTENT_MAX_LENGTH}
                placeholder={t.feedback.contentPlaceholder}
                value={content}
                onChange={(e) => setContent(e.target.value)}
              />
              <div>
                <span>{t.feedback.minCharsTip}</span>
                <span className={contentValid ? "feedback-char-count feedback-char-count--valid" : "feedback-char-count"}>
                  {trimmedLength} / {FEEDBACK_CONTENT_MAX_LENGTH}
                </span>
              </div>
            </div>
            <div className="feedback-form-group">
              <label className="feedback-form-label" htmlFor="feedback-contact">
                {t.feedback.contactLabel}
              </label>
              <input
                id="feedback-contact"
                className="feedback-input"
                type="text"
                maxLength={FEEDBACK_CONTACT_MAX_LENGTH}
                placeholder={t.feedback.contactPlaceholder}
                value={contact}
                onChange={(e) => setContact(e.target.value)}
              />
            </div>
            <p className="feedback-info-notice">
              <Info size={13} aria-hidden="true" />
              <span>{t.feedback.deviceInfoNotice}</span>
            </p>
            {errorText && (
              <div className="feedback-error-banner" role="alert">
                {errorText}
              </div>
            )}
          </div>
          <footer className="feedback-modal__footer">
            <button type="button" className="button button--secondary" onClick={onClose}>
              {t.common.cancel}
            </button>
            <button type="submit" className="button button--primary" disabled={sending || !contentValid}>
              {sending && <LoaderCircle size={14} className="animate-spin" aria-hidden="true" />}
              {sending ? t.feedback.submitting : t.feedback.submit}
            </button>
          </footer>
        </form>
      )}
    </div>
  );
}
