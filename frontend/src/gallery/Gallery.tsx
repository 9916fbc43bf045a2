import { useEffect, useState } from "react";
import { fillText } from "../i18n/format";
import { useDesktopI18n, type Language } from "../i18n/I18nProvider";
import { ConfirmDialog, type ConfirmDialogProps } from "../ui/ConfirmDialog";
import { ModalCloseButton } from "../ui/ModalCloseButton";
import { ToastCard, ToastContainer } from "../ui/Toast";
import { Toast, type ToastItem } from "../ui/toastManager";
import { ToastType } from "../shared/types";
import "./gallery.css";

type DialogRequest = Omit<ConfirmDialogProps, "isOpen" | "onConfirm" | "onCancel" | "onClose"> & {
  withCancelHandler?: boolean;
};

/** Hooks the browser tests drive the gallery with. */
export interface GalleryHooks {
  toast: typeof Toast;
  openDialog: (request: DialogRequest) => void;
  setLanguage: (lang: Language) => void;
  log: string[];
}

declare global {
  interface Window {
    __marluneGallery?: GalleryHooks;
  }
}

const SAMPLE_TOASTS: ToastItem[] = Object.values(ToastType).map((type, i) => ({
  id: `sample_${type}`,
  type,
  message: "",
  duration: 0,
  closable: type !== ToastType.Loading,
  createdAt: i,
}));

export function Gallery() {
  const { t, language, setLanguage } = useDesktopI18n();
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [log] = useState<string[]>(() => []);

  useEffect(() => {
    window.__marluneGallery = { toast: Toast, openDialog: setDialog, setLanguage, log };
  }, [setLanguage, log]);

  const sampleText: Record<ToastType, string> = {
    success: t.header.deviceCodeCopied,
    warning: t.errorCodes.sharingCancelled,
    error: t.errorCodes.transportTimeout,
    loading: t.settings.installingUpdate,
    info: fillText(t.settings.newVersionFound, { version: "2.10.1" }),
  };

  return (
    <div className="gallery">
      <header className="gallery__bar">
        <h1 className="gallery__title">Marlune</h1>
        <div className="gallery__langs" role="group" aria-label={t.settings.language}>
          {(["en", "zh"] as const).map((lang) => (
            <button
              key={lang}
              type="button"
              className={`button ${lang === language ? "button--primary" : "button--secondary"}`}
              data-lang={lang}
              onClick={() => setLanguage(lang)}
            >
              {lang === "en" ? t.settings.languageEn : t.settings.languageZh}
            </button>
          ))}
        </div>
      </header>

      <section className="gallery__section" data-testid="texts">
        <h2 className="gallery__heading">{t.settings.title}</h2>
        <p className="gallery__text" data-testid="tagline">
          {t.header.taglineLine1} {t.header.taglineLine2}
        </p>
        <p className="gallery__text" data-testid="latest-version">
          {fillText(t.settings.latestVersion, { version: "2.10.1" })}
        </p>
        <p className="gallery__text" data-testid="drag-hint">
          {fillText(fillText(t.matrix.slotDragHint, { name: "Studio" }), { status: t.matrix.statusReadySlot })}
        </p>
      </section>

      <section className="gallery__section">
        <h2 className="gallery__heading">{t.common.noticeTitle}</h2>
        <div className="gallery__toasts">
          {SAMPLE_TOASTS.map((item) => (
            <ToastCard key={item.id} toast={{ ...item, message: sampleText[item.type] }} onDismiss={() => undefined} />
          ))}
        </div>
      </section>

      <section className="gallery__section">
        <h2 className="gallery__heading">{t.common.edit}</h2>
        <div className="gallery__row">
          <button type="button" className="button button--primary">
            {t.settings.upgradeNow}
          </button>
          <button type="button" className="button button--secondary">
            {t.settings.checkUpdate}
          </button>
          <button type="button" className="button button--secondary" disabled>
            {t.common.save}
          </button>
          <ModalCloseButton topRight={false} size="sm" title={t.common.close} />
          <ModalCloseButton topRight={false} size="md" title={t.common.close} />
          <ModalCloseButton topRight={false} size="lg" title={t.common.close} />
        </div>
        <div className="gallery__row">
          <span className="settings-status-pill settings-status-pill--success">
            <span className="settings-status-pill__dot" />
            {t.settings.permGranted}
          </span>
          <span className="settings-status-pill settings-status-pill--pending">
            <span className="settings-status-pill__dot" />
            {t.settings.permWaiting}
          </span>
          <span className="settings-status-pill settings-status-pill--denied">
            <span className="settings-status-pill__dot" />
            {t.settings.permDenied}
          </span>
          <span className="settings-tag">v2.10.1</span>
          <label className="toggle-switch">
            <input type="checkbox" defaultChecked aria-label={t.settings.clipboardSync} />
            <span className="toggle-slider" />
          </label>
          <label className="toggle-switch">
            <input type="checkbox" aria-label={t.settings.disallowFlash} />
            <span className="toggle-slider" />
          </label>
        </div>
      </section>

      <ConfirmDialog
        isOpen={dialog !== null}
        {...(dialog ?? {})}
        onConfirm={() => {
          log.push("confirm");
          setDialog(null);
        }}
        {...(dialog?.withCancelHandler
          ? {
              onCancel: () => {
                log.push("cancel");
                setDialog(null);
              },
            }
          : {})}
        onClose={() => {
          log.push("close");
          setDialog(null);
        }}
      />
      <ToastContainer />
    </div>
  );
}
