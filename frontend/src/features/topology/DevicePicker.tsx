// The modal dialog that puts a computer on one edge: the devices already there, the found
// devices with search and rescan, and the manual add by device code.
import { AlertCircle, Hash, Laptop, RefreshCw, Search, Trash2, X, Zap } from "lucide-react";
import { useEffect, useId, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import type { Dictionary } from "../../i18n/en";
import { fillText } from "../../i18n/format";
import { formatDeviceCodeDashed, normalizeDeviceCode } from "../../shared/deviceCode";
import { DEFAULT_DEVICES_PER_SIDE, type EdgeDirection } from "../../shared/types";
import { ModalCloseButton } from "../../ui/ModalCloseButton";
import { Toast } from "../../ui/toastManager";
import { useModalDismiss } from "../../ui/useModalDismiss";
import { filterCandidates, type PickerCandidate } from "./candidates";
import { OsLogo } from "./OsLogo";
import { isSameDevice, type TopologySlot } from "./topologySlots";
import "./picker.css";

export interface DevicePickerProps {
  direction: EdgeDirection;
  label: string;
  t: Dictionary;
  slots: readonly TopologySlot[];
  candidates: readonly PickerCandidate[];
  /** The code of a placed slot's device, as found in the list or the scan report. */
  codeOf: (slot: TopologySlot) => string | undefined;
  scanning: boolean;
  onScan: () => void;
  onClose: () => void;
  onPick: (candidate: PickerCandidate) => void;
  onRemove: (slotId: string) => void;
  /** Submits a typed code; the error text to show, or null when the picker closed or stays. */
  onManualAdd: (text: string) => string | null;
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])';

async function copyCode(code: string, t: Dictionary) {
  try {
    await navigator.clipboard.writeText(code);
  } catch {
    return;
  }
  Toast.success(t.header.deviceCodeCopied, 2000);
}

export function DevicePicker(props: DevicePickerProps) {
  const { direction, label, t, slots, candidates, codeOf, scanning, onScan, onClose, onPick, onRemove, onManualAdd } = props;
  const [search, setSearch] = useState("");
  const [manualOpen, setManualOpen] = useState(false);
  const [manualText, setManualText] = useState("");
  const [manualError, setManualError] = useState<string | null>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const manualBtnRef = useRef<HTMLButtonElement>(null);
  const popoverRef = useRef<HTMLDivElement>(null);
  const manualInputRef = useRef<HTMLInputElement>(null);
  const titleId = useId();
  const popoverTitleId = useId();
  const dismiss = useModalDismiss(onClose);
  const full = slots.length >= DEFAULT_DEVICES_PER_SIDE;
  const shown = filterCandidates(candidates, search);

  useEffect(() => {
    searchRef.current?.focus({ preventScroll: true });
  }, []);

  useEffect(() => {
    if (!manualOpen) return;
    const timer = window.setTimeout(() => manualInputRef.current?.focus({ preventScroll: true }), 50);
    const onPress = (event: globalThis.MouseEvent) => {
      const target = event.target as Node;
      if (popoverRef.current?.contains(target) || manualBtnRef.current?.contains(target)) return;
      setManualOpen(false);
      setManualError(null);
    };
    document.addEventListener("mousedown", onPress);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("mousedown", onPress);
    };
  }, [manualOpen]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      if (manualOpen) {
        setManualOpen(false);
        setManualError(null);
        manualBtnRef.current?.focus();
      } else {
        onClose();
      }
      return;
    }
    if (event.key !== "Tab" || !dialogRef.current) return;
    const items = Array.from(dialogRef.current.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !dialogRef.current.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !dialogRef.current.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  };

  const submitManual = () => {
    const error = onManualAdd(manualText);
    setManualError(error);
  };

  const toggleManual = () => {
    setManualOpen((open) => !open);
    setManualError(null);
  };

  const stop = (event: MouseEvent) => event.stopPropagation();

  return (
    <div className="device-picker-overlay" {...dismiss}>
      <div
        ref={dialogRef}
        className="device-picker-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onKeyDown={onKeyDown}
      >
        <div className="device-picker-modal__header">
          <h2 id={titleId} className="device-picker-modal__title">
            {t.matrix.pickerTitle}
          </h2>
          <p className="device-picker-modal__subtitle">
            {t.matrix.pickerSubtitle}
            <strong>{label}</strong>
            {t.matrix.pickerSubtitleSuffix}
          </p>
          <ModalCloseButton onClose={onClose} title={t.account.closeTitle} size="lg" />
        </div>
        <div className="device-picker-columns">
          <section className="device-picker-column device-picker-column--left">
            <div className="device-picker-column__header">
              <Laptop size={15} aria-hidden="true" />
              <h3 className="device-picker-column__title">{t.matrix.currentPlacedTitle}</h3>
              <span className={full ? "device-picker-column__badge device-picker-column__badge--full" : "device-picker-column__badge"}>
                {slots.length} / {DEFAULT_DEVICES_PER_SIDE}
              </span>
            </div>
            <div className="device-picker-column__list">
              {slots.length === 0 ? (
                <div className="placed-slot-empty">
                  <span className="placed-slot-empty__icon-wrap">
                    <Laptop className="placed-slot-empty__icon" size={22} aria-hidden="true" />
                  </span>
                  <p className="placed-slot-empty__text">{t.matrix.currentPlacedDesc}</p>
                </div>
              ) : (
                slots.map((slot) => {
                  const code = codeOf(slot);
                  const status = slot.isConnected ? t.matrix.statusReadySlot : t.matrix.pendingConnection;
                  return (
                    <div key={slot.id} className="placed-slot-item">
                      <span className="placed-slot-item__icon-wrap">
                        <OsLogo platform={slot.platform} />
                      </span>
                      <div className="placed-slot-item__main">
                        <div className="placed-slot-item__row-top">
                          <span
                            className={slot.isConnected ? "status-dot status-dot--active" : "status-dot"}
                            title={status}
                          />
                          <span className="placed-slot-item__name">{slot.name}</span>
                        </div>
                        <div className="placed-slot-item__row-bottom">
                          {code ? (
                            <span className="placed-slot-item__code" title={t.matrix.clickToCopyCode}>
                              {formatDeviceCodeDashed(code)}
                            </span>
                          ) : (
                            <span className="placed-slot-item__status-text">{status}</span>
                          )}
                        </div>
                      </div>
                      <button
                        type="button"
                        className="placed-slot-item__remove-icon-btn"
                        title={t.matrix.removeDeviceFromSlot}
                        aria-label={t.matrix.removeDeviceFromSlot}
                        onClick={() => onRemove(slot.id)}
                      >
                        <Trash2 size={14} aria-hidden="true" />
                      </button>
                    </div>
                  );
                })
              )}
            </div>
          </section>
          <section className="device-picker-column device-picker-column--right">
            <div className="device-picker-toolbar">
              <div className="device-search-bar">
                <Search className="device-search-bar__icon" size={14} aria-hidden="true" />
                <input
                  ref={searchRef}
                  className="device-search-bar__input"
                  type="text"
                  value={search}
                  placeholder={t.matrix.searchPlaceholder}
                  aria-label={t.matrix.searchPlaceholder}
                  onChange={(event) => setSearch(event.target.value)}
                />
                {search && (
                  <button
                    type="button"
                    className="device-search-bar__clear"
                    title="Clear"
                    aria-label="Clear"
                    onClick={() => {
                      setSearch("");
                      searchRef.current?.focus();
                    }}
                  >
                    <X size={12} aria-hidden="true" />
                  </button>
                )}
              </div>
              <button
                type="button"
                className="device-rescan-icon-btn"
                disabled={scanning}
                title={scanning ? t.matrix.scanning : t.matrix.rescanLan}
                aria-label={scanning ? t.matrix.scanning : t.matrix.rescanLan}
                onClick={onScan}
              >
                <RefreshCw className={scanning ? "refresh-icon--spinning" : undefined} size={14} aria-hidden="true" />
              </button>
              <div className="device-manual-add-container">
                <button
                  ref={manualBtnRef}
                  type="button"
                  className={manualOpen ? "device-manual-add-btn device-manual-add-btn--active" : "device-manual-add-btn"}
                  aria-expanded={manualOpen}
                  aria-haspopup="dialog"
                  onClick={toggleManual}
                >
                  <Hash className="device-manual-add-btn__icon" size={13} aria-hidden="true" />
                  {t.matrix.manualAddTitle}
                </button>
                {manualOpen && (
                  <div ref={popoverRef} className="device-manual-popover" role="dialog" aria-labelledby={popoverTitleId}>
                    <div className="device-manual-popover__header">
                      <span className="device-manual-popover__title-wrap">
                        <Hash size={13} aria-hidden="true" />
                        <span id={popoverTitleId}>{t.matrix.manualAddTitle}</span>
                      </span>
                      <button
                        type="button"
                        className="device-manual-popover__close"
                        title={t.account.closeTitle}
                        aria-label={t.account.closeTitle}
                        onClick={() => {
                          setManualOpen(false);
                          setManualError(null);
                          manualBtnRef.current?.focus();
                        }}
                      >
                        <X size={13} aria-hidden="true" />
                      </button>
                    </div>
                    <p className="device-manual-popover__hint">{t.matrix.manualAddHint}</p>
                    <form
                      className="device-manual-popover__form"
                      onSubmit={(event) => {
                        event.preventDefault();
                        if (manualText.trim() && !full) submitManual();
                      }}
                    >
                      <div className="device-manual-popover__input-wrap">
                        <input
                          ref={manualInputRef}
                          className={
                            manualError
                              ? "device-manual-popover__input device-manual-popover__input--error"
                              : "device-manual-popover__input"
                          }
                          type="text"
                          inputMode="numeric"
                          maxLength={11}
                          autoComplete="off"
                          spellCheck={false}
                          value={manualText}
                          placeholder={t.matrix.manualAddPlaceholder}
                          aria-label={t.matrix.manualAddPlaceholder}
                          aria-invalid={manualError ? true : undefined}
                          onChange={(event) => {
                            setManualText(formatDeviceCodeDashed(event.target.value));
                            setManualError(null);
                          }}
                        />
                        {manualText && (
                          <button
                            type="button"
                            className="device-manual-popover__clear"
                            title={t.account.closeTitle}
                            aria-label={t.account.closeTitle}
                            onClick={() => {
                              setManualText("");
                              setManualError(null);
                              manualInputRef.current?.focus();
                            }}
                          >
                            <X size={12} aria-hidden="true" />
                          </button>
                        )}
                      </div>
                      {manualError && (
                        <p className="device-manual-popover__error" role="alert">
                          <AlertCircle size={13} aria-hidden="true" />
                          {manualError}
                        </p>
                      )}
                      <div className="device-manual-popover__actions">
                        <button
                          type="submit"
                          className="device-manual-popover__submit-btn"
                          title={t.matrix.flashConnectTooltip}
                          disabled={!manualText.trim() || full}
                        >
                          <Zap size={13} aria-hidden="true" />
                          {t.matrix.manualAddBtn}
                        </button>
                      </div>
                    </form>
                  </div>
                )}
              </div>
            </div>
            {full && (
              <div className="slot-limit-alert" role="status">
                <AlertCircle size={14} aria-hidden="true" />
                {fillText(t.matrix.layoutSideLimitError, { max: DEFAULT_DEVICES_PER_SIDE })}
              </div>
            )}
            <div className="device-picker-modal__list">
              {shown.length === 0 ? (
                candidates.length > 0 && search.trim() ? (
                  <div className="device-picker-empty">
                    <strong>{t.matrix.noMatchingDevices}</strong>
                  </div>
                ) : (
                  <div className="device-picker-empty">
                    <div className="device-picker-empty__visual">
                      {scanning ? (
                        <div className="device-picker-radar" aria-hidden="true">
                          <span />
                          <span />
                          <span />
                        </div>
                      ) : (
                        <div className="device-picker-empty-radar" aria-hidden="true">
                          <span className="device-picker-empty-radar__orbit" />
                          <span className="device-picker-empty-radar__dot" />
                          <span className="device-picker-empty-radar__core">
                            <Laptop className="device-picker-empty-radar__icon" size={20} />
                          </span>
                        </div>
                      )}
                    </div>
                    <strong>{scanning ? t.matrix.searchingLan : t.matrix.noDevicesFound}</strong>
                    <p>{t.matrix.noDevicesDesc}</p>
                  </div>
                )
              ) : (
                shown.map((c) => {
                  const here = c.currentPlacement?.direction === direction;
                  const dot = c.isConnected ? "status-dot--active" : c.session ? "status-dot--pending" : "status-dot--lan";
                  let action;
                  if (here) {
                    action = (
                      <button type="button" className="device-picker-item__action-btn device-picker-item__action-btn--disabled" disabled>
                        {t.matrix.alreadyAtPosition}
                      </button>
                    );
                  } else if (full) {
                    action = (
                      <button
                        type="button"
                        className="device-picker-item__action-btn device-picker-item__action-btn--disabled"
                        disabled
                        title={t.matrix.slotLimitReachedNotice}
                      >
                        {t.matrix.sideFullButton}
                      </button>
                    );
                  } else if (c.currentPlacement) {
                    action = (
                      <button type="button" className="device-picker-item__action-btn" onClick={() => onPick(c)}>
                        {t.matrix.moveToHere}
                      </button>
                    );
                  } else {
                    action = (
                      <button
                        type="button"
                        className="device-picker-item__action-btn device-picker-item__action-btn--primary"
                        title={t.matrix.flashConnectTooltip}
                        onClick={() => onPick(c)}
                      >
                        <Zap size={12} aria-hidden="true" />
                        {t.matrix.flashConnect}
                      </button>
                    );
                  }
                  const code = c.deviceCode;
                  return (
                    <div
                      key={c.id}
                      className={here ? "device-picker-item device-picker-item--current" : "device-picker-item"}
                      data-candidate={c.id}
                    >
                      <span className="device-picker-item__icon-wrap">
                        <OsLogo platform={c.platform} />
                      </span>
                      <div className="device-picker-item__main">
                        <div className="device-picker-item__row-top">
                          <span className={`status-dot ${dot}`} title={c.statusLabel} />
                          <span className="device-picker-item__name">{c.name}</span>
                        </div>
                        <div className="device-picker-item__row-bottom">
                          {code && (
                            <span
                              className="device-picker-item__code"
                              role="button"
                              tabIndex={0}
                              title={t.matrix.clickToCopyCode}
                              onClick={(event) => {
                                stop(event);
                                void copyCode(normalizeDeviceCode(code), t);
                              }}
                              onKeyDown={(event) => {
                                if (event.key !== "Enter" && event.key !== " ") return;
                                event.preventDefault();
                                event.stopPropagation();
                                void copyCode(normalizeDeviceCode(code), t);
                              }}
                            >
                              {formatDeviceCodeDashed(code)}
                            </span>
                          )}
                          {c.currentPlacement && (
                            <span className="device-tag device-tag--placement">
                              {fillText(t.matrix.currentlyAt, { label: c.currentPlacement.label })}
                            </span>
                          )}
                        </div>
                      </div>
                      <div className="device-picker-item__right">
                        <div className="device-picker-item__actions">{action}</div>
                      </div>
                    </div>
                  );
                })
              )}
            </div>
          </section>
        </div>
      </div>
    </div>
  );
}

/** The code of a slot's device from the list, else from the scan report. */
export function slotCode(
  slot: TopologySlot,
  candidates: readonly PickerCandidate[],
  scanned: ReadonlyArray<{ id: string; deviceId?: string | null; deviceCode?: string | null }>,
): string | undefined {
  const fromList = candidates.find((c) => isSameDevice(c, slot) && c.deviceCode)?.deviceCode;
  if (fromList) return fromList;
  const device = scanned.find((d) => isSameDevice({ id: d.id, discoveryId: d.id, deviceId: d.deviceId }, slot) && d.deviceCode);
  return device?.deviceCode ?? undefined;
}
