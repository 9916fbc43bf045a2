// The version row of the settings page: the running version, the update check, and the
// download and install of a newer release with its progress.
import { FolderOpen, LoaderCircle, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { Update } from "../../bridge/updater";
import { toMessage } from "../../i18n/errors";
import { fillText } from "../../i18n/format";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { logger, openLogDirectory } from "../../log/logger";
import type { RuntimeStatus } from "../../shared/types";
import { getDefaultDesktopConfig } from "../feedback/environment";
import {
  applyDownloadEvent,
  meansNoUpdate,
  MIN_CHECK_MS,
  NO_PROGRESS,
  progressFigures,
  progressWidth,
  type DownloadProgress,
} from "./updateRules";
import type { ShowToast } from "./SettingsPage";

/** Where the program writes its logs (the Logs button's hover text). */
export const LOG_FOLDER_HINT = "~/.local/state/Marlune";

export interface UpdateSectionProps {
  runtime: RuntimeStatus;
  onShowToast: ShowToast;
}

export function UpdateSection({ runtime, onShowToast }: UpdateSectionProps) {
  const { t } = useDesktopI18n();
  const [checking, setChecking] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [newVersion, setNewVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState<Update | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    const pending = timers.current;
    return () => {
      live.current = false;
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const later = (ms: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, ms);
    timers.current.add(timer);
  };

  const noUpdate = () => {
    setNewVersion(null);
    setUpdate(null);
    onShowToast(fillText(t.settings.latestVersion, { version: runtime.appVersion }), "success", 3000);
  };

  const handleCheck = async () => {
    if (checking) return;
    setChecking(true);
    const begun = Date.now();
    try {
      const { check } = await import("../../bridge/updater");
      const found = await check();
      logger.info({ module: "Updater", method: "check", message: "Updater check completed", data: found });
      if (!live.current) return;
      if (found?.version) {
        setNewVersion(found.version);
        setUpdate(found);
        onShowToast(fillText(t.settings.newVersionFound, { version: found.version }), "info", 4000);
      } else {
        noUpdate();
      }
    } catch (error) {
      logger.warn({ module: "Updater", method: "check", message: "Update check returned error or status", data: error });
      if (!live.current) return;
      const message = toMessage(error);
      if (meansNoUpdate(message)) noUpdate();
      else onShowToast(fillText(t.settings.updateCheckError, { msg: message || "Network Timeout" }), "error", 5000);
    } finally {
      const left = MIN_CHECK_MS - (Date.now() - begun);
      if (left > 0) later(left, () => setChecking(false));
      else if (live.current) setChecking(false);
    }
  };

  const handleInstall = async () => {
    if (!update || downloading) return;
    setDownloading(true);
    let current = NO_PROGRESS;
    setProgress(current);
    try {
      await update.downloadAndInstall((event) => {
        current = applyDownloadEvent(current, event);
        if (live.current) setProgress(current);
      });
      if (runtime.platform === "macos") {
        onShowToast(t.settings.updateReadyRestarting, "info", 3000);
        const { relaunch } = await import("../../bridge/process");
        await relaunch();
      } else {
        onShowToast(t.settings.installerStarted, "info", 3000);
      }
    } catch (error) {
      logger.error({ module: "Updater", method: "downloadAndInstall", message: "Update install failed", data: error });
      if (!live.current) return;
      // Our updater never hands the process to an installer: every failure is a failure, and
      // the update stays known for another try.
      onShowToast(fillText(t.settings.installFailed, { msg: toMessage(error) || "Unknown error" }), "error", 5000);
      setDownloading(false);
      setProgress(null);
    }
  };

  const beta = getDefaultDesktopConfig().env === "beta";
  const shown = progress ?? NO_PROGRESS;

  return (
    <>
      <div className="settings-section__row settings-row-item">
        <div className="settings-item-label-wrap settings-version-header">
          <span className="settings-item-label">{t.settings.versionLabel}</span>
          <span className="settings-tag-wrap">
            <span className="settings-tag">
              v{runtime.appVersion}
              {newVersion && (
                <span
                  className="settings-tag__dot"
                  title={fillText(t.settings.newVersionFound, { version: newVersion })}
                  aria-label={fillText(t.settings.newVersionFound, { version: newVersion })}
                />
              )}
            </span>
            {beta && <span className="settings-tag" data-tone="beta">BETA</span>}
          </span>
        </div>
        <div className="settings-item-control settings-update-buttons">
          {newVersion ? (
            <button
              type="button"
              className="settings-action-btn settings-action-btn--primary"
              disabled={downloading}
              onClick={() => void handleInstall()}
            >
              <RefreshCw
                size={13}
                className={downloading ? "settings-btn-icon settings-btn-icon--spin" : "settings-btn-icon"}
                aria-hidden="true"
              />
              {downloading ? `${shown.percentage}%` : t.settings.upgradeNow}
            </button>
          ) : (
            <button
              type="button"
              className="settings-action-btn settings-action-btn--secondary"
              disabled={checking}
              onClick={() => void handleCheck()}
            >
              <RefreshCw
                size={13}
                className={checking ? "settings-btn-icon settings-btn-icon--spin" : "settings-btn-icon"}
                aria-hidden="true"
              />
              {checking ? t.settings.checkingUpdate : t.settings.checkUpdate}
            </button>
          )}
          <button
            type="button"
            className="settings-action-btn settings-action-btn--secondary"
            title={LOG_FOLDER_HINT}
            onClick={() => void openLogDirectory()}
          >
            <FolderOpen size={13} className="settings-btn-icon" aria-hidden="true" />
            {t.settings.openLogDir}
          </button>
        </div>
      </div>
      {downloading && (
        <div className="settings-update-progress-row">
          <div className="settings-update-progress-meta">
            <span className="settings-update-progress-meta__left">
              <LoaderCircle size={13} className="settings-btn-icon settings-btn-icon--spin" aria-hidden="true" />
              {shown.percentage >= 100 ? t.settings.updateReadyRestarting : t.settings.installingUpdate}
            </span>
            <span className="settings-update-progress-meta__right">{progressFigures(shown)}</span>
          </div>
          <div className="settings-update-progress-track">
            <div className="settings-update-progress-fill" style={{ width: `${progressWidth(shown.percentage)}%` }} />
          </div>
        </div>
      )}
    </>
  );
}
