import { CircleAlert, CircleCheck, Info, LoaderCircle, OctagonAlert, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useDesktopI18n } from "../i18n/I18nProvider";
import type { ToastType } from "../shared/types";
import { Toast, type ToastItem } from "./toastManager";
import "./toast.css";

const EXIT_MS = 200;

function ToastIcon({ type }: { type: ToastType }) {
  const base = `kestu-toast__icon kestu-toast__icon--${type}`;
  switch (type) {
    case "success":
      return <CircleCheck className={base} aria-hidden="true" />;
    case "warning":
      return <CircleAlert className={base} aria-hidden="true" />;
    case "error":
      return <OctagonAlert className={base} aria-hidden="true" />;
    case "loading":
      return <LoaderCircle className={`${base} animate-spin`} aria-hidden="true" />;
    case "info":
      return <Info className={base} aria-hidden="true" />;
  }
}

export function ToastCard({ toast, onDismiss }: { toast: ToastItem; onDismiss: (id: string) => void }) {
  const { t } = useDesktopI18n();
  const [leaving, setLeaving] = useState(false);
  const leavingRef = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const exitTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const startedAt = useRef(0);
  const remaining = useRef(toast.duration);

  const stopTimer = () => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = undefined;
  };

  const close = useCallback(() => {
    if (leavingRef.current) return;
    leavingRef.current = true;
    stopTimer();
    setLeaving(true);
    exitTimer.current = setTimeout(() => onDismiss(toast.id), EXIT_MS);
  }, [onDismiss, toast.id]);

  const startTimer = useCallback(
    (ms: number) => {
      stopTimer();
      startedAt.current = Date.now();
      timer.current = setTimeout(close, ms);
    },
    [close],
  );

  // Appearing, or a refresh of the same toast (a new item object), restarts the countdown.
  useEffect(() => {
    remaining.current = toast.duration;
    if (toast.duration > 0 && !leavingRef.current) startTimer(toast.duration);
    return stopTimer;
  }, [toast, startTimer]);

  useEffect(
    () => () => {
      if (exitTimer.current !== undefined) clearTimeout(exitTimer.current);
    },
    [],
  );

  const onMouseEnter = () => {
    if (timer.current === undefined) return;
    remaining.current = Math.max(0, remaining.current - (Date.now() - startedAt.current));
    stopTimer();
  };

  const onMouseLeave = () => {
    if (leavingRef.current || toast.duration === 0) return;
    if (remaining.current > 0) startTimer(remaining.current);
    else close();
  };

  const classes = ["kestu-toast", `kestu-toast--${toast.type}`];
  if (leaving) classes.push("kestu-toast--exit");

  return (
    <div
      className={classes.join(" ")}
      role="alert"
      aria-live="assertive"
      onMouseEnter={onMouseEnter}
      onMouseLeave={onMouseLeave}
    >
      <div className="kestu-toast__glow" aria-hidden="true" />
      <div className="kestu-toast__icon-wrapper">
        <ToastIcon type={toast.type} />
      </div>
      <span className="kestu-toast__message">{toast.message}</span>
      {toast.closable && (
        <button
          type="button"
          className="kestu-toast__close"
          title={t.common.close}
          aria-label={t.common.close}
          disabled={leaving}
          onClick={close}
        >
          <X className="kestu-toast__close-icon" aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

export function ToastContainer() {
  const [toasts, setToasts] = useState<ToastItem[]>([]);
  useEffect(() => Toast.subscribe(setToasts), []);
  const dismiss = useCallback((id: string) => Toast.dismiss(id), []);
  if (toasts.length === 0) return null;
  return (
    <div className="kestu-toast-container" aria-live="polite">
      {toasts.map((toast) => (
        <ToastCard key={toast.id} toast={toast} onDismiss={dismiss} />
      ))}
    </div>
  );
}
