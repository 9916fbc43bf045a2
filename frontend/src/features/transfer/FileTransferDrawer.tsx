// The file drawer: every file this device and its peers share, uploads by picker or drop,
// downloads one at a time with a queue, and the two download settings. It stays mounted for the
// life of the page; while closed it draws nothing but keeps its list, count and queue going.
import { Check, Clock, CloudUpload, Ellipsis, Folder, LoaderCircle, RefreshCw, Settings, Trash2, X } from "lucide-react";
import { memo, useCallback, useEffect, useRef, useState, type DragEvent, type MouseEvent } from "react";
import {
  cancelTransferDownload,
  clearAllCachedTransfers,
  clearOlderTransfers,
  deleteCachedFile,
  getCachedTransfers,
  getDefaultDownloadsDir,
  pickDownloadDirectory,
  pickTransferFiles,
  refreshTransferFiles,
  saveTransferFile,
  showFileInFolder,
  uploadFilesToCache,
} from "../../bridge/commands";
import { subscribeWhileActive, TRANSPORT_STATUS_EVENT, useCoreEvent } from "../../bridge/events";
import { mapRustError, toMessage } from "../../i18n/errors";
import { fillText } from "../../i18n/format";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import type { TransferFileInfo } from "../../shared/types";
import { ConfirmDialog, type ConfirmVariant } from "../../ui/ConfirmDialog";
import { Tooltip } from "../../ui/Tooltip";
import { coalescingReloader, mergeListing } from "./reloads";
import { TransferFileList, type TransferProgressEntry } from "./TransferFileList";
import {
  DOWNLOAD_ALWAYS_ASK_KEY,
  DOWNLOAD_DIR_KEY,
  isValidDirectoryPath,
  loadAlwaysAsk,
  loadCustomDir,
  loadDownloadedMap,
  removeStored,
  storeDownloadedMap,
  THREE_DAYS_MS,
  writeStored,
} from "./transferStorage";
import "./transfer.css";

export type DrawerToastType = "success" | "error" | "info";

export interface FileTransferDrawerProps {
  isOpen: boolean;
  localDeviceId?: string;
  onClose: () => void;
  onCachedCountChange: (count: number) => void;
  onShowToast: (message: string, type?: DrawerToastType) => void;
}

/** Least time the refresh button spins (ms). */
const MIN_REFRESH_MS = 1500;

interface ConfirmState {
  isOpen: boolean;
  title: string;
  variant: ConfirmVariant;
  message: string;
  confirmText: string;
  cancelText: string;
  onConfirm: () => Promise<void>;
}

const CLOSED_DIALOG: ConfirmState = {
  isOpen: false,
  title: "",
  variant: "danger",
  message: "",
  confirmText: "",
  cancelText: "",
  onConfirm: async () => undefined,
};

const isCancellation = (text: string) => text.includes("取消") || text.toLowerCase().includes("cancel");
const isNotFound = (text: string) =>
  text.includes("FILE_NOT_FOUND") || text.includes("目标文件不存在") || text.toLowerCase().includes("not found");

// Listings start at most this often: a flood of offers or deletes costs a few a second.
const RELOAD_SPACING_MS = 200;

// Copied key by key: spreading a large map and deleting from the copy takes V8's slow paths,
// about 10 ms a call at a thousand saved files, which a peer's burst of deletes multiplies.
function without<T>(record: Record<string, T>, id: string): Record<string, T> {
  if (!Object.prototype.hasOwnProperty.call(record, id)) return record;
  const next: Record<string, T> = {};
  for (const key in record) {
    if (key !== id && Object.prototype.hasOwnProperty.call(record, key)) next[key] = record[key]!;
  }
  return next;
}

function withoutIds(set: ReadonlySet<string>, ids: string[]): Set<string> {
  const next = new Set(set);
  for (const id of ids) next.delete(id);
  return next;
}

// Memoized: the root draws again on every status it applies, and that must not redraw the list.
export const FileTransferDrawer = memo(function FileTransferDrawer({
  isOpen,
  localDeviceId,
  onClose,
  onCachedCountChange,
  onShowToast,
}: FileTransferDrawerProps) {
  const { t } = useDesktopI18n();
  const [files, setFiles] = useState<TransferFileInfo[]>([]);
  const [isUploading, setIsUploading] = useState(false);
  const [showSettings, setShowSettings] = useState(false);
  const [defaultDir, setDefaultDir] = useState("");
  const [customDir, setCustomDir] = useState(loadCustomDir);
  const [alwaysAsk, setAlwaysAsk] = useState(loadAlwaysAsk);
  const [activeDownloadId, setActiveDownloadId] = useState<string | null>(null);
  const [downloadQueue, setDownloadQueue] = useState<string[]>([]);
  const [progressMap, setProgressMap] = useState<Record<string, TransferProgressEntry>>({});
  const [downloadedMap, setDownloadedMap] = useState<Record<string, string>>(loadDownloadedMap);
  // Every id the map may hold, counting updates not yet applied: a delete of any other id
  // changes nothing, and a peer's flood of them must not queue an update each.
  const mayBeSaved = useRef<Set<string> | null>(null);
  mayBeSaved.current ??= new Set(Object.keys(downloadedMap));
  const [missingLocalIds, setMissingLocalIds] = useState<ReadonlySet<string>>(() => new Set());
  const [isRefreshing, setIsRefreshing] = useState(false);
  const [showMoreMenu, setShowMoreMenu] = useState(false);
  const [isDragOver, setIsDragOver] = useState(false);
  const [confirmDialog, setConfirmDialog] = useState<ConfirmState>(CLOSED_DIALOG);

  // Read at the moment of a request, not from the render that scheduled it.
  const uploading = useRef(false);
  const active = useRef<string | null>(null);
  const queue = useRef<string[]>([]);
  const started = useRef<string | null>(null);
  const settings = useRef({ dir: "", alwaysAsk });
  settings.current = { dir: customDir || defaultDir, alwaysAsk };
  const countChange = useRef(onCachedCountChange);
  countChange.current = onCachedCountChange;
  const moreMenu = useRef<HTMLDivElement>(null);
  const activeDownloadDir = customDir || defaultDir;

  useEffect(() => storeDownloadedMap(downloadedMap), [downloadedMap]);

  // The list last set, so that an answer equal to it sets nothing.
  const shownFiles = useRef(files);
  const [refreshFiles] = useState(() =>
    coalescingReloader(async () => {
      try {
        const list = await getCachedTransfers();
        const next = mergeListing(shownFiles.current, Array.isArray(list) ? list : []);
        if (next !== shownFiles.current) {
          shownFiles.current = next;
          setFiles(next);
        }
        countChange.current(next.length);
      } catch (error) {
        console.error("Failed to load transfers:", error);
      }
    }, RELOAD_SPACING_MS),
  );

  // ---- subscriptions for the life of the page ----

  useCoreEvent("transfer-progress", (event) => {
    const { fileId, received, total } = event.payload ?? {};
    if (!fileId || !(total > 0)) return;
    const percent = Math.min(100, Math.round((received * 100) / total));
    setProgressMap((map) => ({ ...map, [fileId]: { received, total, percent } }));
  });
  useCoreEvent("transfer-peer-file-received", () => void refreshFiles());
  useCoreEvent("transfer-peer-file-deleted", (event) => {
    const fileId = event.payload;
    if (typeof fileId === "string" && mayBeSaved.current!.has(fileId)) setDownloadedMap((map) => without(map, fileId));
    void refreshFiles();
  });
  useCoreEvent("transfer-peer-file-refreshed", () => void refreshFiles());
  useCoreEvent(TRANSPORT_STATUS_EVENT, () => void refreshFiles());

  useEffect(() => {
    let live = true;
    void getDefaultDownloadsDir().then((dir) => {
      if (live && isValidDirectoryPath(dir)) setDefaultDir(dir);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!isOpen) return;
    void refreshFiles();
    void refreshTransferFiles();
  }, [isOpen, refreshFiles]);

  // ---- uploads ----

  const handleUploadPaths = useCallback(
    async (paths: string[]) => {
      if (paths.length === 0 || uploading.current) return;
      uploading.current = true;
      setIsUploading(true);
      try {
        const records = await uploadFilesToCache(paths);
        const list = Array.isArray(records) ? records : [];
        for (const r of list) if (r.sourcePath) mayBeSaved.current!.add(r.fileId);
        setDownloadedMap((map) => {
          const next = { ...map };
          for (const r of list) if (r.sourcePath) next[r.fileId] = r.sourcePath;
          return next;
        });
        setMissingLocalIds((set) => withoutIds(set, list.map((r) => r.fileId)));
        await refreshFiles();
      } catch (error) {
        console.error("Upload failed:", error);
      } finally {
        uploading.current = false;
        setIsUploading(false);
      }
    },
    [refreshFiles],
  );

  const handlePickFiles = useCallback(async () => {
    try {
      const paths = await pickTransferFiles();
      if (Array.isArray(paths) && paths.length > 0) await handleUploadPaths(paths);
    } catch (error) {
      console.error("Pick files failed:", error);
    }
  }, [handleUploadPaths]);
  const pickFilesRef = useRef(handlePickFiles);
  pickFilesRef.current = handlePickFiles;
  const onUploadClick = useCallback(() => void pickFilesRef.current(), []);

  // The shell's drag-and-drop notifications, followed only while the drawer is open.
  const uploadRef = useRef(handleUploadPaths);
  uploadRef.current = handleUploadPaths;
  useEffect(() => {
    if (!isOpen) return;
    const stops = [
      subscribeWhileActive("marlune://drag-enter", () => setIsDragOver(true)),
      subscribeWhileActive("marlune://drag-over", () => setIsDragOver(true)),
      subscribeWhileActive("marlune://drag-leave", () => setIsDragOver(false)),
      subscribeWhileActive("marlune://drag-drop", (event) => {
        setIsDragOver(false);
        const paths = event.payload?.paths;
        if (Array.isArray(paths) && paths.length > 0) void uploadRef.current(paths);
      }),
    ];
    return () => {
      for (const stop of stops) stop();
      setIsDragOver(false);
    };
  }, [isOpen]);

  // ---- downloads ----

  const setQueue = (next: string[]) => {
    queue.current = next;
    setDownloadQueue(next);
  };
  const setActive = (id: string | null) => {
    active.current = id;
    setActiveDownloadId(id);
  };

  const handleDownload = useCallback((fileId: string) => {
    if (active.current === fileId || queue.current.includes(fileId)) return;
    if (active.current === null) setActive(fileId);
    else setQueue([...queue.current, fileId]);
  }, []);

  const executeDownload = useCallback(
    async (fileId: string, targetDir: string, askLocation: boolean) => {
      try {
        const saved = await saveTransferFile(fileId, targetDir || null, askLocation);
        if (saved) {
          mayBeSaved.current!.add(fileId);
          setDownloadedMap((map) => ({ ...map, [fileId]: saved }));
          setMissingLocalIds((set) => withoutIds(set, [fileId]));
        }
      } catch (error) {
        const text = toMessage(error);
        if (!isCancellation(text)) {
          console.error("Download failed:", error);
          onShowToast(t.transfer.downloadFailed, "error");
        }
      } finally {
        setProgressMap((map) => without(map, fileId));
        started.current = null;
        const [head, ...rest] = queue.current;
        setQueue(rest);
        setActive(head ?? null);
      }
    },
    [onShowToast, t],
  );

  // Each activation starts its download exactly once, with the settings in force at that moment.
  useEffect(() => {
    if (activeDownloadId === null || started.current === activeDownloadId) return;
    started.current = activeDownloadId;
    const { dir, alwaysAsk: ask } = settings.current;
    void executeDownload(activeDownloadId, dir, ask);
  }, [activeDownloadId, executeDownload]);

  const handleCancelDownload = useCallback((fileId: string) => {
    if (queue.current.includes(fileId)) {
      setQueue(queue.current.filter((id) => id !== fileId));
      return;
    }
    if (active.current === fileId) void cancelTransferDownload(fileId);
  }, []);

  // ---- rows ----

  const handleOpenFileLocation = useCallback(
    async (fileId: string) => {
      const file = files.find((f) => f.fileId === fileId);
      const isLocal = !!file && (!file.uploaderDeviceId || file.uploaderDeviceId === localDeviceId);
      const path = downloadedMap[fileId] || (isLocal ? file?.sourcePath : "") || "";
      if (!path) {
        setMissingLocalIds((set) => new Set(set).add(fileId));
        return;
      }
      try {
        await showFileInFolder(path);
      } catch (error) {
        const text = toMessage(error);
        if (isNotFound(text)) {
          onShowToast(t.transfer.fileNotFoundOrMoved, "error");
          setDownloadedMap((map) => without(map, fileId));
          setMissingLocalIds((set) => new Set(set).add(fileId));
        } else {
          console.error("Failed to open file location:", error);
          onShowToast(mapRustError(text, t) ?? text, "error");
        }
      }
    },
    [files, downloadedMap, localDeviceId, onShowToast, t],
  );

  // Row callbacks that never change, so that a row draws again only when its own data does.
  const openLocationRef = useRef(handleOpenFileLocation);
  openLocationRef.current = handleOpenFileLocation;
  const onOpenFileLocation = useCallback((fileId: string) => void openLocationRef.current(fileId), []);

  const closeDialog = () => setConfirmDialog(CLOSED_DIALOG);

  const handleDeleteFile = useCallback(
    (fileId: string) => {
      setConfirmDialog({
        isOpen: true,
        title: t.transfer.deleteFileTitle,
        variant: "danger",
        message: t.transfer.deleteFileConfirm,
        confirmText: t.transfer.confirmDelete,
        cancelText: t.common.cancel,
        onConfirm: async () => {
          try {
            await deleteCachedFile(fileId);
            setDownloadedMap((map) => without(map, fileId));
            setMissingLocalIds((set) => withoutIds(set, [fileId]));
            setQueue(queue.current.filter((id) => id !== fileId));
            await refreshFiles();
          } catch (error) {
            console.error("Delete failed:", error);
          }
        },
      });
    },
    [refreshFiles, t],
  );

  const handleClearAll = useCallback(() => {
    if (files.length === 0) return;
    setConfirmDialog({
      isOpen: true,
      title: t.transfer.clearAllTitle,
      variant: "danger",
      message: t.transfer.clearConfirm,
      confirmText: t.transfer.confirmClear,
      cancelText: t.common.cancel,
      onConfirm: async () => {
        try {
          await clearAllCachedTransfers();
          setDownloadedMap({});
          setMissingLocalIds(new Set());
          setQueue([]);
          await refreshFiles();
        } catch (error) {
          console.error("Clear all failed:", error);
        }
      },
    });
  }, [files.length, refreshFiles, t]);

  const handleClearOlder = useCallback(() => {
    const now = Date.now();
    const older = files.filter((f) => now - f.createdAtMillis >= THREE_DAYS_MS).length;
    if (older === 0) {
      onShowToast(t.transfer.noOlderFiles, "info");
      return;
    }
    setConfirmDialog({
      isOpen: true,
      title: t.transfer.clearOlderTitle,
      variant: "warning",
      message: t.transfer.clearOlderConfirm,
      confirmText: t.transfer.clearOlderThan3Days,
      cancelText: t.common.cancel,
      onConfirm: async () => {
        try {
          const count = await clearOlderTransfers(3);
          await refreshFiles();
          onShowToast(fillText(t.transfer.clearOlderSuccess, { count: Number(count) || 0 }), "success");
        } catch (error) {
          console.error("Clear older failed:", error);
        }
      },
    });
  }, [files, onShowToast, refreshFiles, t]);

  const handleRefresh = useCallback(async () => {
    const begun = Date.now();
    setIsRefreshing(true);
    try {
      await refreshTransferFiles();
      await refreshFiles();
    } catch (error) {
      console.error("Failed to refresh transfers:", error);
    } finally {
      const left = MIN_REFRESH_MS - (Date.now() - begun);
      if (left > 0) setTimeout(() => setIsRefreshing(false), left);
      else setIsRefreshing(false);
    }
  }, [refreshFiles]);

  // ---- settings ----

  const handleChangeDir = useCallback(async () => {
    try {
      const picked = await pickDownloadDirectory();
      if (isValidDirectoryPath(picked)) {
        setCustomDir(picked);
        writeStored(DOWNLOAD_DIR_KEY, picked);
      }
    } catch (error) {
      console.error("Pick download dir failed:", error);
    }
  }, []);

  const handleResetDir = useCallback(() => {
    setCustomDir("");
    removeStored(DOWNLOAD_DIR_KEY);
  }, []);

  const handleToggleAlwaysAsk = useCallback(() => {
    const next = !alwaysAsk;
    setAlwaysAsk(next);
    writeStored(DOWNLOAD_ALWAYS_ASK_KEY, next ? "true" : "false");
  }, [alwaysAsk]);

  // ---- closing, menu ----

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isOpen, onClose]);

  useEffect(() => {
    if (!showMoreMenu) return;
    const onPress = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (moreMenu.current?.contains(target)) return;
      if (target?.closest?.(".transfer-header-icon-btn")) return;
      setShowMoreMenu(false);
    };
    document.addEventListener("pointerdown", onPress);
    return () => document.removeEventListener("pointerdown", onPress);
  }, [showMoreMenu]);

  const refuseDrag = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = "none";
  };

  const onOverlayClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  if (!isOpen) return null;

  const empty = files.length === 0;
  const scrollClasses = ["transfer-drawer__scroll-container"];
  if (empty) scrollClasses.push("transfer-drawer__scroll-container--empty");
  if (isDragOver) scrollClasses.push("transfer-drawer__scroll-container--dragover");

  return (
    <>
      <div className="transfer-drawer-overlay" role="dialog" aria-modal="true" aria-label={t.transfer.drawerTitle} onClick={onOverlayClick}>
        <aside className="transfer-drawer" aria-label={t.transfer.drawerTitle} onClick={(event) => event.stopPropagation()}>
          <header className="transfer-drawer__header">
            <div className="transfer-drawer__title-wrap">
              <h2 className="transfer-drawer__title">{t.transfer.drawerTitle}</h2>
            </div>
            <div className="transfer-drawer__header-actions">
              <Tooltip content={t.transfer.downloadSettings} position="bottom">
                <button
                  type="button"
                  className={showSettings ? "transfer-header-btn transfer-header-btn--active" : "transfer-header-btn"}
                  aria-label={t.transfer.downloadSettings}
                  aria-pressed={showSettings}
                  onClick={() => setShowSettings((shown) => !shown)}
                >
                  <Settings size={16} aria-hidden="true" />
                </button>
              </Tooltip>
              <Tooltip content={t.common.close} position="bottom-end">
                <button type="button" className="transfer-header-btn transfer-header-btn--close" aria-label={t.common.close} onClick={onClose}>
                  <X size={16} aria-hidden="true" />
                </button>
              </Tooltip>
            </div>
          </header>

          {showSettings && (
            <div className="transfer-settings-bar">
              <div className="transfer-settings-row">
                <span className="transfer-settings-label">{t.transfer.downloadLocation}</span>
                <div className="transfer-settings-dir">
                  <Folder size={14} className="transfer-settings-dir-icon" aria-hidden="true" />
                  <span className="transfer-settings-dir-text" title={activeDownloadDir || "Downloads"}>
                    <bdi>{activeDownloadDir || "Downloads"}</bdi>
                  </span>
                </div>
                <div className="transfer-settings-actions">
                  {customDir && (
                    <button type="button" className="transfer-settings-reset-btn" onClick={handleResetDir}>
                      {t.transfer.resetDefaultLocation}
                    </button>
                  )}
                  <button type="button" className="transfer-settings-change-btn" onClick={() => void handleChangeDir()}>
                    {t.transfer.changeLocation}
                  </button>
                </div>
              </div>
              <button
                type="button"
                className="transfer-settings-checkbox-row"
                role="checkbox"
                aria-checked={alwaysAsk}
                onClick={handleToggleAlwaysAsk}
              >
                <span className={alwaysAsk ? "transfer-custom-checkbox transfer-custom-checkbox--checked" : "transfer-custom-checkbox"}>
                  {alwaysAsk && <Check size={11} aria-hidden="true" />}
                </span>
                <span className="transfer-settings-checkbox-text">{t.transfer.alwaysAskLocation}</span>
              </button>
            </div>
          )}

          <div className="transfer-drawer__body">
            <div className="transfer-drawer__section-header">
              <div className="transfer-drawer__section-title-wrap">
                <h3 className="transfer-drawer__section-title">{t.transfer.filesTitle}</h3>
                <span className="transfer-drawer__count-pill">{files.length}</span>
              </div>
              <div className="transfer-drawer__section-actions">
                <Tooltip content={t.transfer.refreshTitle} position="bottom">
                  <button
                    type="button"
                    className="transfer-header-icon-btn"
                    aria-label={t.transfer.refreshTitle}
                    disabled={isRefreshing}
                    onClick={() => void handleRefresh()}
                  >
                    <RefreshCw size={14} className={isRefreshing ? "animate-spin" : undefined} aria-hidden="true" />
                  </button>
                </Tooltip>
                <Tooltip content={t.transfer.moreActions} position="bottom-end">
                  <button
                    type="button"
                    className="transfer-header-icon-btn"
                    aria-label={t.transfer.moreActions}
                    aria-expanded={showMoreMenu}
                    onClick={() => setShowMoreMenu((shown) => !shown)}
                  >
                    <Ellipsis size={14} aria-hidden="true" />
                  </button>
                </Tooltip>
                {showMoreMenu && (
                  <div className="transfer-more-menu" role="menu" ref={moreMenu} onClick={() => setShowMoreMenu(false)}>
                    <button type="button" role="menuitem" className="transfer-more-menu-item" disabled={empty} onClick={handleClearOlder}>
                      <Clock size={14} aria-hidden="true" />
                      {t.transfer.clearOlderThan3Days}
                    </button>
                    <button type="button" role="menuitem" className="transfer-more-menu-item" disabled={empty} onClick={handleClearAll}>
                      <Trash2 size={14} aria-hidden="true" />
                      {t.transfer.clearAll}
                    </button>
                  </div>
                )}
              </div>
            </div>
            <div
              className={scrollClasses.join(" ")}
              onDragEnter={refuseDrag}
              onDragOver={refuseDrag}
              onDrop={(event) => event.preventDefault()}
            >
              <TransferFileList
                files={files}
                localDeviceId={localDeviceId}
                activeDownloadId={activeDownloadId}
                downloadQueue={downloadQueue}
                progressMap={progressMap}
                downloadedMap={downloadedMap}
                missingLocalIds={missingLocalIds}
                onDownloadFile={handleDownload}
                onCancelDownload={handleCancelDownload}
                onOpenFileLocation={onOpenFileLocation}
                onDeleteFile={handleDeleteFile}
                onUploadClick={onUploadClick}
              />
            </div>
            {!empty && (
              <div className="transfer-fab-container">
                <Tooltip content={t.transfer.uploadFiles} position="top-end">
                  <button
                    type="button"
                    className="transfer-fab-upload"
                    aria-label={t.transfer.uploadFiles}
                    disabled={isUploading}
                    onClick={() => void handlePickFiles()}
                  >
                    {isUploading ? (
                      <LoaderCircle size={18} className="animate-spin" aria-hidden="true" />
                    ) : (
                      <CloudUpload size={18} aria-hidden="true" />
                    )}
                  </button>
                </Tooltip>
              </div>
            )}
          </div>
        </aside>
      </div>
      <ConfirmDialog
        isOpen={confirmDialog.isOpen}
        title={confirmDialog.title}
        variant={confirmDialog.variant}
        confirmVariant={confirmDialog.variant}
        message={confirmDialog.message}
        confirmText={confirmDialog.confirmText}
        cancelText={confirmDialog.cancelText}
        onConfirm={() => {
          const run = confirmDialog.onConfirm;
          void run().finally(closeDialog);
        }}
        onCancel={closeDialog}
        onClose={closeDialog}
      />
    </>
  );
});
