import { Check, CircleAlert, Info, LoaderCircle, TriangleAlert, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useDesktopI18n } from "../i18n/I18nProvider";
import "./confirm-dialog.css";
import { useModalDismiss } from "./useModalDismiss";

export type ConfirmVariant = "warning" | "danger" | "success" | "info";

export interface ConfirmDialogProps {
  isOpen: boolean;
  title?: ReactNode;
  variant?: ConfirmVariant;
  confirmVariant?: ConfirmVariant;
  icon?: ReactNode;
  content?: ReactNode;
  message?: ReactNode;
  description?: ReactNode;
  confirmText?: ReactNode;
  cancelText?: ReactNode;
  onConfirm?: () => void;
  onCancel?: () => void;
  onClose?: () => void;
  isLoading?: boolean;
  showCloseButton?: boolean;
  closeOnBackdropClick?: boolean;
  className?: string;
}

function DefaultIcon({ variant }: { variant: ConfirmVariant }) {
  switch (variant) {
    case "success":
      return <Check size={18} aria-hidden="true" />;
    case "danger":
      return <CircleAlert size={18} aria-hidden="true" />;
    case "info":
      return <Info size={18} aria-hidden="true" />;
    default:
      return <TriangleAlert size={18} aria-hidden="true" />;
  }
}

// The dialogs open now, oldest first. Dialogs are drawn into the body in the order they open, so
// the newest is on top: only it takes keys. Every open dialog listens on the window, and
// stopping the key in one listener does not keep it from the others there.
const openDialogs: object[] = [];
const isTopmost = (dialog: object) => openDialogs[openDialogs.length - 1] === dialog;

function isBlank(node: ReactNode): boolean {
  return node === undefined || node === null || node === "" || node === false;
}

/** A generic confirmation dialog drawn above the whole page. */
export function ConfirmDialog({
  isOpen,
  title,
  variant = "warning",
  confirmVariant,
  icon,
  content,
  message,
  description,
  confirmText,
  cancelText,
  onConfirm,
  onCancel,
  onClose,
  isLoading = false,
  showCloseButton = true,
  closeOnBackdropClick = true,
  className,
}: ConfirmDialogProps) {
  const { t } = useDesktopI18n();
  const card = useRef<HTMLDivElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const [self] = useState(() => ({}));

  useEffect(() => {
    if (!isOpen) return;
    openDialogs.push(self);
    return () => {
      openDialogs.splice(openDialogs.indexOf(self), 1);
    };
  }, [isOpen, self]);

  // Focus moves into the dialog when it opens (to the harmless choice) and goes back to where it
  // was when it closes.
  useEffect(() => {
    if (!isOpen) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = cancelButton.current ?? card.current?.querySelector<HTMLElement>("button");
    first?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, [isOpen]);

  // Tab and Shift+Tab cycle through the dialog's own buttons wherever focus is (a button that
  // becomes disabled drops it); with every button disabled the card itself keeps it.
  useEffect(() => {
    if (!isOpen) return;
    const onTab = (event: KeyboardEvent) => {
      const box = card.current;
      if (event.key !== "Tab" || !box || !isTopmost(self)) return;
      const buttons = [...box.querySelectorAll<HTMLElement>("button:not(:disabled)")];
      const first = buttons[0];
      const last = buttons[buttons.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && box.contains(active) && active !== box;
      if (!first || !last) {
        event.preventDefault();
        box.focus();
      } else if (event.shiftKey && (active === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", onTab, true);
    return () => window.removeEventListener("keydown", onTab, true);
  }, [isOpen, self]);

  // The dialog is the innermost layer: it takes Escape before anything under it (the file drawer,
  // the settings page) sees the key, also while loading, when the key does nothing at all.
  useEffect(() => {
    if (!isOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || !isTopmost(self)) return;
      event.stopPropagation();
      if (!isLoading) onClose?.();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [isOpen, isLoading, onClose, self]);

  // A press that starts on the card and ends on the backdrop (selecting text) does not close.
  const dismissFromBackdrop = useCallback(() => {
    if (closeOnBackdropClick && !isLoading) onClose?.();
  }, [closeOnBackdropClick, isLoading, onClose]);
  const backdrop = useModalDismiss(dismissFromBackdrop);

  if (!isOpen) return null;

  const defaultTitle =
    variant === "danger"
      ? t.common.dangerTitle
      : variant === "warning"
        ? t.common.warningTitle
        : variant === "success"
          ? t.common.successTitle
          : t.common.noticeTitle;
  const main = isBlank(content) ? message : content;
  const hasMain = !isBlank(main);
  const hasDesc = !isBlank(description);
  const hasActions = !isBlank(confirmText) || !isBlank(cancelText);

  const stop = (event: MouseEvent) => event.stopPropagation();
  const cardClasses = ["confirm-dialog-card", `confirm-dialog-card--${variant}`];
  if (className) cardClasses.push(className);

  return createPortal(
    <div className="confirm-dialog-overlay" role="dialog" aria-modal="true" {...backdrop}>
      <div className={cardClasses.join(" ")} ref={card} tabIndex={-1} onClick={stop}>
        <div className="confirm-dialog-header">
          <div className="confirm-dialog-header-left">
            <div
              className={`confirm-dialog-icon confirm-dialog-icon--${variant} confirm-dialog-badge confirm-dialog-badge--${variant}`}
            >
              {icon ?? <DefaultIcon variant={variant} />}
            </div>
            <h2 className="confirm-dialog-title">{isBlank(title) ? defaultTitle : title}</h2>
          </div>
          {showCloseButton && (
            <button
              type="button"
              className="confirm-dialog-close-btn"
              title="Close"
              aria-label="Close"
              disabled={isLoading}
              onClick={() => onClose?.()}
            >
              <X size={15} aria-hidden="true" />
            </button>
          )}
        </div>
        {(hasMain || hasDesc) && (
          <div className="confirm-dialog-body">
            {hasMain && <div className="confirm-dialog-content">{main}</div>}
            {hasDesc && <div className="confirm-dialog-desc">{description}</div>}
          </div>
        )}
        {hasActions && (
          <div className="confirm-dialog-actions">
            <button
              type="button"
              ref={cancelButton}
              className="confirm-dialog-btn confirm-dialog-btn--cancel confirm-dialog-cancel-btn"
              disabled={isLoading}
              onClick={() => (onCancel ? onCancel() : onClose?.())}
            >
              {cancelText}
            </button>
            <button
              type="button"
              className={`confirm-dialog-btn confirm-dialog-btn--${confirmVariant ?? variant}`}
              disabled={isLoading}
              onClick={() => onConfirm?.()}
            >
              {isLoading ? (
                <span className="confirm-dialog-btn-loading">
                  <LoaderCircle className="animate-spin" size={13} aria-hidden="true" />
                  {confirmText}
                </span>
              ) : (
                confirmText
              )}
            </button>
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}
