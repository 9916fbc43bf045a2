// The rows of the file drawer: each shared file with its size or progress, origin and state
// tags, and the actions its state allows. Holds no state of its own but which rows of a long
// list are drawn yet.
import { memo, type ReactNode } from "react";
import { Clock, CloudUpload, Download, FolderOpen, LoaderCircle, Trash2, X, Zap } from "lucide-react";
import { fillText } from "../../i18n/format";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import type { TransferFileInfo } from "../../shared/types";
import { Tooltip } from "../../ui/Tooltip";
import { formatBytes, formatTransferTime, getFileIcon } from "./format";
import { useSlices } from "./slices";

export interface TransferProgressEntry {
  received: number;
  total: number;
  percent: number;
}

export interface TransferFileListProps {
  files: TransferFileInfo[];
  localDeviceId?: string;
  activeDownloadId: string | null;
  downloadQueue: string[];
  progressMap: Record<string, TransferProgressEntry>;
  downloadedMap: Record<string, string>;
  missingLocalIds: ReadonlySet<string>;
  onDownloadFile: (fileId: string) => void;
  onCancelDownload: (fileId: string) => void;
  onOpenFileLocation: (fileId: string) => void;
  onDeleteFile: (fileId: string) => void;
  onUploadClick: () => void;
}

/** One row action: an icon button titled by its tooltip; `modifier` picks its colouring. */
function ActionButton({
  tip,
  label,
  modifier,
  icon,
  onClick,
}: {
  tip: string;
  label: string;
  modifier?: string;
  icon: ReactNode;
  onClick: () => void;
}) {
  return (
    <Tooltip content={tip}>
      <button
        type="button"
        className={modifier ? `transfer-action-btn transfer-action-btn--${modifier}` : "transfer-action-btn"}
        aria-label={label}
        onClick={onClick}
      >
        {icon}
      </button>
    </Tooltip>
  );
}

interface TransferFileRowProps {
  file: TransferFileInfo;
  isFromLocal: boolean;
  isDownloading: boolean;
  isQueued: boolean;
  progress: TransferProgressEntry | undefined;
  isDownloaded: boolean;
  onDownloadFile: (fileId: string) => void;
  onCancelDownload: (fileId: string) => void;
  onOpenFileLocation: (fileId: string) => void;
  onDeleteFile: (fileId: string) => void;
}

const TransferFileRow = memo(function TransferFileRow({
  file: f,
  isFromLocal,
  isDownloading,
  isQueued,
  progress,
  isDownloaded,
  onDownloadFile,
  onCancelDownload,
  onOpenFileLocation,
  onDeleteFile,
}: TransferFileRowProps) {
  const { t } = useDesktopI18n();
  const sourceLabel = isFromLocal
    ? t.transfer.fromLocal
    : fillText(t.transfer.fromDevice, { name: f.uploaderDeviceName || "Peer" });
  const percent = progress?.percent ?? 0;

  let action;
  if (isDownloading && !progress) {
    action = (
      <Tooltip content={t.transfer.downloading}>
        <button type="button" className="transfer-action-btn transfer-action-btn--loading" disabled aria-label={t.transfer.downloading}>
          <LoaderCircle size={15} aria-hidden="true" />
        </button>
      </Tooltip>
    );
  } else if (isDownloading) {
    action = (
      <ActionButton
        tip={`${t.transfer.cancelDownload} (${percent}%)`} modifier="cancel"
        label={t.transfer.cancelDownload}
        icon={<X size={15} aria-hidden="true" />}
        onClick={() => onCancelDownload(f.fileId)}
      />
    );
  } else if (isQueued) {
    action = (
      <ActionButton
        tip={t.transfer.cancelDownload} modifier="queued"
        label={t.transfer.cancelDownload}
        icon={<Clock size={14} aria-hidden="true" />}
        onClick={() => onCancelDownload(f.fileId)}
      />
    );
  } else if (isDownloaded) {
    action = (
      <ActionButton
        tip={t.transfer.openFileLocation} modifier="success"
        label={t.transfer.openFileLocation}
        icon={<FolderOpen size={15} aria-hidden="true" />}
        onClick={() => onOpenFileLocation(f.fileId)}
      />
    );
  } else {
    action = (
      <ActionButton
        tip={t.transfer.downloadFile}
        label={t.transfer.downloadFile}
        icon={<Download size={15} aria-hidden="true" />}
        onClick={() => onDownloadFile(f.fileId)}
      />
    );
  }

  return (
    <div key={f.fileId} className="transfer-file-item" data-file-id={f.fileId}>
      <div className="transfer-file-item__icon-wrap">{getFileIcon(f.fileName)}</div>
      <div className="transfer-file-item__info">
        <Tooltip content={f.fileName}>
          <span className="transfer-file-item__name">{f.fileName}</span>
        </Tooltip>
        <div className="transfer-file-item__meta">
          {isDownloading ? (
            <span className="transfer-file-item__progress-info">
              <span className="transfer-file-item__percent">{percent}%</span>
              <span className="transfer-file-item__progress-bytes">
                {formatBytes(progress?.received ?? 0)} / {formatBytes(f.fileSize)}
              </span>
            </span>
          ) : (
            <>
              <span className="transfer-file-item__size">{formatBytes(f.fileSize)}</span>
              {f.createdAtMillis !== 0 && (
                <span className="transfer-file-item__time">{formatTransferTime(f.createdAtMillis)}</span>
              )}
            </>
          )}
          <Tooltip content={sourceLabel}>
            <span className={`transfer-tag ${isFromLocal ? "transfer-tag--local" : "transfer-tag--peer"}`}>{sourceLabel}</span>
          </Tooltip>
          {isQueued && (
            <span className="transfer-tag transfer-tag--queued">
              <Clock size={10} aria-hidden="true" />
              {t.transfer.queued}
            </span>
          )}
          {f.isInstant && (
            <span className="transfer-tag transfer-tag--instant">
              <Zap size={10} aria-hidden="true" />
              {t.transfer.instantUploadBadge}
            </span>
          )}
        </div>
      </div>
      <div className="transfer-file-item__actions">
        {action}
        <Tooltip content={t.transfer.deleteFile}>
          <button
            type="button"
            className="transfer-action-btn transfer-action-btn--danger"
            aria-label={t.transfer.deleteFile}
            onClick={() => onDeleteFile(f.fileId)}
          >
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </Tooltip>
      </div>
      {isDownloading && (
        <div className="transfer-file-progress-bar">
          {progress ? (
            <div className="transfer-file-progress-bar__fill" style={{ width: `${Math.min(100, Math.max(2, percent))}%` }} />
          ) : (
            <div className="transfer-file-progress-bar__fill transfer-file-progress-bar__fill--indeterminate" />
          )}
        </div>
      )}
    </div>
  );
});

const fileKey = (f: TransferFileInfo) => f.fileId;

/**
 * The rows, in the order given; each row draws again only when its own inputs change, and rows
 * new to a long list are drawn a slice per task.
 */
export const TransferFileList = memo(function TransferFileList({
  files,
  localDeviceId,
  activeDownloadId,
  downloadQueue,
  progressMap,
  downloadedMap,
  missingLocalIds,
  onDownloadFile,
  onCancelDownload,
  onOpenFileLocation,
  onDeleteFile,
  onUploadClick,
}: TransferFileListProps) {
  const { t } = useDesktopI18n();
  const drawn = useSlices(files, fileKey);

  if (files.length === 0) {
    return (
      <div
        className="transfer-file-list--empty"
        role="button"
        tabIndex={0}
        aria-label={t.transfer.uploadFiles}
        onClick={onUploadClick}
        onKeyDown={(event) => {
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            onUploadClick();
          }
        }}
      >
        <CloudUpload size={32} className="transfer-empty-icon" aria-hidden="true" />
        <p className="transfer-empty-hint">{t.transfer.emptyHint}</p>
      </div>
    );
  }

  return (
    <div className="transfer-file-list">
      {drawn.map((f) => {
        const isFromLocal = !f.uploaderDeviceId || f.uploaderDeviceId === localDeviceId;
        const isDownloading = f.fileId === activeDownloadId;
        const isMissing = missingLocalIds.has(f.fileId);
        return (
          <TransferFileRow
            key={f.fileId}
            file={f}
            isFromLocal={isFromLocal}
            isDownloading={isDownloading}
            isQueued={downloadQueue.includes(f.fileId)}
            progress={isDownloading ? progressMap[f.fileId] : undefined}
            isDownloaded={
              !isMissing &&
              (Object.prototype.hasOwnProperty.call(downloadedMap, f.fileId) || (isFromLocal && f.sourcePath !== ""))
            }
            onDownloadFile={onDownloadFile}
            onCancelDownload={onCancelDownload}
            onOpenFileLocation={onOpenFileLocation}
            onDeleteFile={onDeleteFile}
          />
        );
      })}
    </div>
  );
});
