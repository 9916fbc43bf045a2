import { MessageSquare, Settings } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type FocusEvent } from "react";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { isBetaEnvironment } from "../feedback/environment";

/** How long the dock stays after the pointer and focus have left it (ms). */
export const DOCK_HIDE_DELAY_MS = 300;

export interface BottomDockProps {
  onOpenSettings: () => void;
  onOpenFeedback: () => void;
}

/** Settings and Feedback, revealed while the pointer or the keyboard focus is near the bottom. */
export function BottomDock({ onOpenSettings, onOpenFeedback }: BottomDockProps) {
  const { t } = useDesktopI18n();
  const [revealed, setRevealed] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pointerInside = useRef(false);
  const focusInside = useRef(false);

  const cancelHide = () => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  };
  const reveal = () => {
    cancelHide();
    setRevealed(true);
  };
  const hideLater = useCallback(() => {
    if (pointerInside.current || focusInside.current) return;
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      setRevealed(false);
    }, DOCK_HIDE_DELAY_MS);
  }, []);

  useEffect(() => cancelHide, []);

  const onFocus = () => {
    focusInside.current = true;
    reveal();
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
    focusInside.current = false;
    hideLater();
  };

  const on = (base: string, active: string, inactive?: string) =>
    revealed ? `${base} ${active}` : inactive ? `${base} ${inactive}` : base;

  return (
    <div
      className={on("bottom-dock-wrapper", "bottom-dock-wrapper--active")}
      onMouseEnter={() => {
        pointerInside.current = true;
        reveal();
      }}
      onMouseLeave={() => {
        pointerInside.current = false;
        hideLater();
      }}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {isBetaEnvironment() && (
        <div className="home-beta-indicator" title="Beta 灰度渠道" aria-label="Beta">
          <span className="home-beta-indicator__badge">beta</span>
        </div>
      )}
      <div
        className={on("bottom-dock-trigger", "bottom-dock-trigger--hidden", "bottom-dock-trigger--visible")}
        aria-label={t.dock.triggerAria}
        title={t.dock.triggerTitle}
      >
        <div className="bottom-dock-glow-indicator">
          <div className="bottom-dock-glow-bar" />
        </div>
      </div>
      <div
        className={on("bottom-dock", "bottom-dock--expanded", "bottom-dock--collapsed")}
        role="toolbar"
        aria-label={t.dock.navAria}
      >
        <div className="dock-drawer-top-sheen" aria-hidden="true" />
        <button type="button" className="dock-item" aria-label={t.settings.title} onClick={onOpenSettings}>
          <span className="dock-item__icon-wrap">
            <Settings className="dock-item__icon" aria-hidden="true" />
          </span>
          <span className="dock-item__label">{t.settings.title}</span>
        </button>
        <div className="dock-divider" aria-hidden="true" />
        <button type="button" className="dock-item" aria-label={t.feedback.title} onClick={onOpenFeedback}>
          <span className="dock-item__icon-wrap">
            <MessageSquare className="dock-item__icon" aria-hidden="true" />
          </span>
          <span className="dock-item__label">{t.feedback.triggerBtn}</span>
        </button>
      </div>
    </div>
  );
}
