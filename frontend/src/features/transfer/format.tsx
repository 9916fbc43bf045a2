// Formatting of the transfer list's rows: sizes, times and the icon of a file's kind.
import { File, FileArchive, FileCode, FileHeadphone, FileImage, FilePlay, FileText } from "lucide-react";

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** "0 B", "1023 B", "1.5 KB", "931.3 GB"; sizes past the table stay in TB. */
export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  let i = 0;
  while (i < UNITS.length - 1 && bytes >= 1024 ** (i + 1)) i += 1;
  const value = bytes / 1024 ** i;
  const text = i === 0 ? String(Math.round(value)) : (Math.round(value * 10) / 10).toFixed(1);
  return `${text} ${UNITS[i]}`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local "M/D HH:MM" of a time in ms since the epoch; "" when absent or not positive. */
export function formatTransferTime(millis?: number | null): string {
  if (!millis || millis <= 0) return "";
  const d = new Date(millis);
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export type FileIconGroup = "archive" | "code" | "image" | "video" | "audio" | "doc" | "default";

const GROUPS: ReadonlyArray<[FileIconGroup, readonly string[]]> = [
  ["archive", ["zip", "rar", "7z", "tar", "gz", "bz2"]],
  ["code", ["ts", "tsx", "js", "jsx", "rs", "py", "go", "json", "html", "css", "c", "cpp"]],
  ["image", ["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"]],
  ["video", ["mp4", "mkv", "avi", "mov", "webm"]],
  ["audio", ["mp3", "wav", "flac", "aac", "ogg"]],
  ["doc", ["pdf", "doc", "docx", "txt", "md", "xls", "xlsx", "ppt", "pptx"]],
];

/** The kind of a file by its last extension (a name without a dot is its own extension). */
export function fileIconGroup(fileName: string): FileIconGroup {
  const dot = fileName.lastIndexOf(".");
  const ext = (dot < 0 ? fileName : fileName.slice(dot + 1)).toLowerCase();
  return GROUPS.find(([, exts]) => exts.includes(ext))?.[0] ?? "default";
}

const ICONS = {
  archive: FileArchive,
  code: FileCode,
  image: FileImage,
  video: FilePlay,
  audio: FileHeadphone,
  doc: FileText,
  default: File,
} as const;

export function getFileIcon(fileName: string) {
  const group = fileIconGroup(fileName);
  const Icon = ICONS[group];
  return <Icon size={18} className={`transfer-file-icon transfer-file-icon--${group}`} aria-hidden="true" />;
}
