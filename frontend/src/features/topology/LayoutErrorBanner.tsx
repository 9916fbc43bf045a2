// The one banner of layout errors at the top of the workspace: the message, Retry for the errors
// a new submission may cure, and a close button.
import { AlertCircle, RefreshCw, X } from "lucide-react";
import type { Dictionary } from "../../i18n/en";
import type { LayoutErrorInfo } from "./layout";

export interface LayoutErrorBannerProps {
  info: LayoutErrorInfo;
  t: Dictionary;
  onRetry: () => void;
  onClose: () => void;
}

export function LayoutErrorBanner({ info, t, onRetry, onClose }: LayoutErrorBannerProps) {
  return (
    <div className="matrix-layout-error" role="alert">
      <AlertCircle className="matrix-layout-error__icon" size={15} aria-hidden="true" />
      <span className="matrix-layout-error__text">{info.message}</span>
      {info.type === "retryable" && (
        <button type="button" className="matrix-layout-error__btn" onClick={onRetry}>
          <RefreshCw size={12} aria-hidden="true" />
          {t.matrix.layoutRetryBtn}
        </button>
      )}
      <button
        type="button"
        className="matrix-layout-error__close-btn"
        title={t.matrix.gotItBtn}
        aria-label={t.matrix.gotItBtn}
        onClick={onClose}
      >
        <X size={13} aria-hidden="true" />
      </button>
    </div>
  );
}
