// The settings panel: device name, interface language, the two switches, the macOS privacy
// permissions, the update section and the log folder.
import { Check, ChevronDown, CircleAlert, Info, Laptop, Pencil, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { getClipboardSync, getDisallowFlash, setClipboardSync, setDisallowFlash } from "../../bridge/commands";
import { mapRustError, toMessage } from "../../i18n/errors";
import { useDesktopI18n, type Language } from "../../i18n/I18nProvider";
import { logger } from "../../log/logger";
import {
  PermissionKind,
  PermissionRole,
  type DeviceIdentityStatus,
  type PermissionStatus,
  type RuntimeStatus,
  type ToastType,
} from "../../shared/types";
import { ModalCloseButton } from "../../ui/ModalCloseButton";
import { Tooltip } from "../../ui/Tooltip";
import { PermissionItem, StatusPill } from "./PermissionItem";
import { UpdateSection } from "./UpdateSection";
import { cutToUnits } from "./updateRules";
import "./settings.css";

export type ShowToast = (message: string, type?: ToastType, duration?: number, closable?: boolean) => void;

/** Most UTF-16 code units of a device name typed here. */
export const DEVICE_NAME_MAX_UNITS = 16;
const SAVED_MARK_MS = 2500;
const FOCUS_DELAY_MS = 50;
const SWITCH_ERROR_TOAST_MS = 5000;

type SwitchName = "clipboard" | "flash";

export interface SettingsPageProps {
  busy: boolean;
  error: string | null;
  identity: DeviceIdentityStatus | null;
  permissionStatus: PermissionStatus | null;
  runtime: RuntimeStatus;
  onBack: () => void;
  onOpenPermissionSettings: (kind: PermissionKind) => Promise<void>;
  onRename: (displayName: string) => Promise<void>;
  onRequestPermissions: (role: PermissionRole) => Promise<void>;
  onShowToast: ShowToast;
}

interface ToggleRowProps {
  label: string;
  tip: string;
  checked: boolean;
  onChange: (value: boolean) => void;
}

function ToggleRow({ label, tip, checked, onChange }: ToggleRowProps) {
  return (
    <div className="settings-section__row settings-row-item settings-row-item--bordered">
      <div className="settings-item-label-wrap">
        <span className="settings-item-label">{label}</span>
        <Tooltip content={tip} position="top-start" multiline>
          <span className="settings-item-help-icon" role="img" aria-label={tip} tabIndex={0}>
            <Info size={13} aria-hidden="true" />
          </span>
        </Tooltip>
      </div>
      <div className="settings-item-control">
        <label className="toggle-switch">
          <input type="checkbox" role="switch" aria-label={label} checked={checked} onChange={(e) => onChange(e.target.checked)} />
          <span className="toggle-slider" aria-hidden="true" />
        </label>
      </div>
    </div>
  );
}

function LanguageSelect() {
  const { t, language, setLanguage } = useDesktopI18n();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const name = (lang: Language) => (lang === "zh" ? t.settings.languageZh : t.settings.languageEn);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  return (
    <div className="custom-lang-select" ref={box}>
      <button
        type="button"
        className={open ? "custom-lang-trigger custom-lang-trigger--active" : "custom-lang-trigger"}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((shown) => !shown)}
      >
        {name(language)}
        <ChevronDown size={14} className="custom-lang-trigger__arrow" aria-hidden="true" />
      </button>
      {open && (
        <div className="custom-lang-menu" role="listbox" aria-label={t.settings.language}>
          {(["zh", "en"] as const).map((lang) => (
            <button
              key={lang}
              type="button"
              role="option"
              aria-selected={lang === language}
              className={lang === language ? "custom-lang-option custom-lang-option--selected" : "custom-lang-option"}
              onClick={() => {
                setLanguage(lang);
                setOpen(false);
              }}
            >
              {name(lang)}
              {lang === language && <Check size={13} className="custom-lang-option__check" aria-hidden="true" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function SettingsPage({
  busy,
  error,
  identity,
  permissionStatus,
  runtime,
  onBack,
  onOpenPermissionSettings,
  onRename,
  onRequestPermissions,
  onShowToast,
}: SettingsPageProps) {
  const { t } = useDesktopI18n();
  const currentName = identity?.displayName || runtime.deviceName;
  const [displayName, setDisplayName] = useState(currentName);
  const [isEditingName, setIsEditingName] = useState(false);
  const [editNameValue, setEditNameValue] = useState(currentName);
  const [saved, setSaved] = useState(false);
  const [clipboardSync, setClipboardSyncState] = useState(false);
  const [disallowFlash, setDisallowFlashState] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const touched = useRef({ clipboard: false, flash: false });
  // Counts the changes of each switch, so that a late answer never overrides a newer change.
  const changes = useRef({ clipboard: 0, flash: 0 });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => setDisplayName(currentName), [currentName]);

  const later = useCallback((ms: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, ms);
    timers.current.add(timer);
  }, []);

  useEffect(() => {
    const pending = timers.current;
    let live = true;
    // Read once per opening; a switch the user already moved keeps the user's position.
    void getClipboardSync().then((on) => {
      if (live && !touched.current.clipboard) setClipboardSyncState(on === true);
    });
    void getDisallowFlash().then((on) => {
      if (live && !touched.current.flash) setDisallowFlashState(on === true);
    });
    return () => {
      live = false;
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  // Escape anywhere closes the page; the name input handles its own Escape first.
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onBack]);

  const startEdit = () => {
    setEditNameValue(displayName);
    setIsEditingName(true);
    later(FOCUS_DELAY_MS, () => {
      input.current?.focus();
      input.current?.select();
    });
  };

  const cancelEdit = () => {
    setIsEditingName(false);
    setEditNameValue(displayName);
  };

  const onInputKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    cancelEdit();
  };

  const submitName = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = editNameValue.trim();
    if (!trimmed || busy) return;
    if (trimmed === displayName && trimmed === currentName) {
      setIsEditingName(false);
      return;
    }
    setSaved(false);
    try {
      await onRename(trimmed);
    } catch {
      return; // The form stays open; the error row shows why.
    }
    setDisplayName(trimmed);
    setIsEditingName(false);
    setSaved(true);
    later(SAVED_MARK_MS, () => setSaved(false));
  };

  // A switch shows the new position at once. When the core refuses to store it, the page says so
  // and the switch shows what the core reads back: the value in force, not the one asked for.
  const changeSwitch = (
    name: SwitchName,
    on: boolean,
    show: (on: boolean) => void,
    write: (on: boolean) => Promise<void>,
    read: () => Promise<boolean>,
  ) => {
    touched.current[name] = true;
    const change = ++changes.current[name];
    show(on);
    void write(on).catch(async (reason: unknown) => {
      const text = toMessage(reason);
      logger.warn({ module: "Settings", method: "changeSwitch", message: `Failed to store the ${name} switch`, data: text });
      if (!mounted.current) return;
      onShowToast(mapRustError(text, t) ?? text, "error", SWITCH_ERROR_TOAST_MS);
      const inForce = await read();
      if (mounted.current && change === changes.current[name]) show(inForce === true);
    });
  };
  const changeClipboardSync = (on: boolean) =>
    changeSwitch("clipboard", on, setClipboardSyncState, setClipboardSync, getClipboardSync);
  const changeDisallowFlash = (on: boolean) =>
    changeSwitch("flash", on, setDisallowFlashState, setDisallowFlash, getDisallowFlash);

  const authorize = (role: PermissionRole, kind: PermissionKind) => {
    void onRequestPermissions(role).catch(() => undefined);
    void onOpenPermissionSettings(kind).catch(() => undefined);
  };

  let permissions;
  if (!permissionStatus || !permissionStatus.supported) {
    permissions = (
      <div className="settings-section__row settings-row-item settings-row-item--bordered">
        <span className="settings-item-label">{t.settings.winReadyTitle}</span>
        <div className="settings-item-control">
          <StatusPill tone="success" text={t.settings.permGranted} />
        </div>
      </div>
    );
  } else if (permissionStatus.captureReady && permissionStatus.injectionReady) {
    permissions = (
      <div className="settings-section__row settings-row-item settings-row-item--bordered">
        <span className="settings-item-label">{t.settings.permissionsTitle}</span>
        <div className="settings-item-control">
          <StatusPill tone="success" text={t.settings.permGranted} />
        </div>
      </div>
    );
  } else {
    permissions = (
      <>
        <PermissionItem
          label={t.settings.inputMonitoringLabel}
          state={permissionStatus.inputMonitoring.state}
          busy={busy}
          onAuthorize={() => authorize(PermissionRole.ControlRemote, PermissionKind.InputMonitoring)}
        />
        <PermissionItem
          label={t.settings.accessibilityLabel}
          state={permissionStatus.accessibility.state}
          busy={busy}
          onAuthorize={() => authorize(PermissionRole.AcceptControl, PermissionKind.Accessibility)}
        />
      </>
    );
  }

  return (
    <section className="settings-page">
      <ModalCloseButton title={t.settings.closeEsc} onClose={onBack} size="lg" />
      <header className="settings-page__header">
        <h2 className="settings-page__title">{t.settings.title}</h2>
      </header>
      <div className="settings-content">
        <div className="settings-section">
          <h3 className="settings-section__title">{t.settings.generalSync}</h3>
          <div className="settings-section__card">
            <div className="settings-section__row settings-row-item settings-row-item--bordered">
              <span className="settings-item-label">{t.settings.deviceNameLabel}</span>
              <div className="settings-item-control">
                {isEditingName ? (
                  <form className="settings-device-inline-form" onSubmit={(e) => void submitName(e)}>
                    <span className="settings-device-inline-input-wrap">
                      <input
                        ref={input}
                        className="settings-device-inline-input"
                        value={editNameValue}
                        maxLength={DEVICE_NAME_MAX_UNITS}
                        placeholder={t.settings.deviceNamePlaceholder}
                        aria-label={t.settings.deviceNameLabel}
                        onChange={(e) => setEditNameValue(cutToUnits(e.target.value, DEVICE_NAME_MAX_UNITS))}
                        onKeyDown={onInputKeyDown}
                      />
                      {editNameValue !== "" && (
                        <button
                          type="button"
                          className="settings-device-inline-clear"
                          title={t.settings.clearDeviceName}
                          aria-label="Clear device name"
                          onClick={() => {
                            setEditNameValue("");
                            input.current?.focus();
                          }}
                        >
                          <X size={12} aria-hidden="true" />
                        </button>
                      )}
                    </span>
                    <button
                      type="submit"
                      className="settings-icon-btn settings-icon-btn--save"
                      title={t.common.save}
                      aria-label="Save device name"
                      disabled={busy || editNameValue.trim() === ""}
                    >
                      <Check size={14} aria-hidden="true" />
                    </button>
                    <button
                      type="button"
                      className="settings-icon-btn settings-icon-btn--cancel"
                      title={t.common.cancel}
                      aria-label="Cancel editing"
                      onClick={cancelEdit}
                    >
                      <X size={14} aria-hidden="true" />
                    </button>
                  </form>
                ) : (
                  <div className="settings-device-display">
                    <Laptop size={14} className="settings-device-icon" aria-hidden="true" />
                    <span className="settings-device-val">{displayName}</span>
                    <button
                      type="button"
                      className="settings-device-edit-btn"
                      title={t.common.edit}
                      aria-label="Edit device name"
                      onClick={startEdit}
                    >
                      <Pencil size={13} aria-hidden="true" />
                    </button>
                    {saved && (
                      <span className="settings-device-saved-badge" title={t.common.copied}>
                        <Check size={13} aria-hidden="true" />
                      </span>
                    )}
                  </div>
                )}
              </div>
            </div>
            <div className="settings-section__row settings-section__row--dropdown settings-row-item settings-row-item--bordered">
              <span className="settings-item-label">{t.settings.language}</span>
              <div className="settings-item-control">
                <LanguageSelect />
              </div>
            </div>
            <ToggleRow
              label={t.settings.clipboardSync}
              tip={t.settings.clipboardSyncRuleTip}
              checked={clipboardSync}
              onChange={changeClipboardSync}
            />
            <ToggleRow
              label={t.settings.disallowFlash}
              tip={t.settings.disallowFlashRuleTip}
              checked={disallowFlash}
              onChange={changeDisallowFlash}
            />
          </div>
        </div>
        <div className="settings-section">
          <h3 className="settings-section__title">{t.settings.systemAbout}</h3>
          <div className="settings-section__card">
            {permissions}
            <UpdateSection runtime={runtime} onShowToast={onShowToast} />
          </div>
        </div>
        {error && (
          <div className="settings-error-toast" role="alert">
            <CircleAlert size={14} aria-hidden="true" />
            <span>{mapRustError(error, t) ?? error}</span>
          </div>
        )}
      </div>
    </section>
  );
}
