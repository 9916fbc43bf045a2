// The drawer's tab at the right edge of the window: a click toggles the drawer, a drag moves the
// tab along the edge and remembers where it was left.
import { FolderSync } from "lucide-react";
import { useEffect, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { clampTop, getStoredTop, STORAGE_KEY } from "./triggerPosition";
import "./file-transfer-trigger.css";

/** Movement (px) beyond which a press becomes a drag. */
const DRAG_THRESHOLD = 3;

export interface FileTransferTriggerProps {
  cachedCount: number;
  isOpen: boolean;
  onClick: () => void;
}

export function FileTransferTrigger({ cachedCount, isOpen, onClick }: FileTransferTriggerProps) {
  const { t } = useDesktopI18n();
  const [top, setTop] = useState(getStoredTop);
  const [isDragging, setIsDragging] = useState(false);
  const dragStart = useRef<{ y: number; top: number } | null>(null);
  const moved = useRef(false);
  const swallowClick = useRef(false);
  const topRef = useRef(top);
  topRef.current = top;

  useEffect(() => {
    setTop((current) => clampTop(current));
    const onResize = () => setTop((current) => clampTop(current));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const onPointerDown = (event: PointerEvent<HTMLButtonElement>) => {
    if (event.button !== 0) return;
    dragStart.current = { y: event.clientY, top: topRef.current };
    moved.current = false;
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // Without capture the drag still follows moves over the tab.
    }
  };

  const onPointerMove = (event: PointerEvent<HTMLButtonElement>) => {
    const start = dragStart.current;
    if (!start) return;
    const dy = event.clientY - start.y;
    if (!moved.current) {
      if (Math.abs(dy) <= DRAG_THRESHOLD) return;
      moved.current = true;
      setIsDragging(true);
    }
    const next = clampTop(start.top + dy);
    topRef.current = next;
    setTop(next);
  };

  const onPointerEnd = (event: PointerEvent<HTMLButtonElement>) => {
    if (!dragStart.current) return;
    try {
      event.currentTarget.releasePointerCapture(event.pointerId);
    } catch {
      // The capture may already be gone.
    }
    if (moved.current) {
      swallowClick.current = true;
      setIsDragging(false);
      try {
        window.localStorage.setItem(STORAGE_KEY, String(topRef.current));
      } catch {
        // The position then lasts until the page is reloaded.
      }
    }
    dragStart.current = null;
    moved.current = false;
  };

  const onButtonClick = (event: MouseEvent<HTMLButtonElement>) => {
    if (swallowClick.current) {
      swallowClick.current = false;
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    onClick();
  };

  const classes = ["file-transfer-trigger"];
  if (isOpen) classes.push("file-transfer-trigger--active");
  if (isDragging) classes.push("file-transfer-trigger--dragging");
  return (
    <button
      type="button"
      className={classes.join(" ")}
      style={{ top: `${top}px` }}
      title={t.transfer.triggerTooltip}
      aria-label={t.transfer.triggerTooltip}
      aria-expanded={isOpen}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onClick={onButtonClick}
    >
      <span className="file-transfer-trigger__icon-wrap">
        <FolderSync size={20} aria-hidden="true" />
        {cachedCount > 0 && (
          <span className="file-transfer-trigger__badge">{cachedCount > 99 ? "99+" : cachedCount}</span>
        )}
      </span>
    </button>
  );
}
