// The page's logger: every record goes to the core, which appends it to the renderer log file;
// records are mirrored on the console. Logging never throws and never waits for the core.
import { call } from "../bridge/invoke";
import type { LogLevel, LogPayload, SerializedError } from "./payload";

export function serializeError(error: unknown): SerializedError | undefined {
  if (error === undefined || error === null) return undefined;
  if (error instanceof Error) return { name: error.name, message: error.message, stack: error.stack };
  if (typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    return { message: message === null || message === undefined ? "" : String(message) };
  }
  return { message: String(error) };
}

/** A JSON-safe copy: functions dropped, any object reached a second time becomes "[Circular]". */
export function safeJsonClone(value: unknown): unknown {
  if (value === null || value === undefined) return undefined;
  if (typeof value !== "object" && typeof value !== "function") return value;
  try {
    const seen = new WeakSet<object>();
    const text = JSON.stringify(value, (_key, v: unknown) => {
      if (typeof v === "function") return undefined;
      if (typeof v === "object" && v !== null) {
        if (seen.has(v)) return "[Circular]";
        seen.add(v);
      }
      return v;
    });
    return text === undefined ? undefined : (JSON.parse(text) as unknown);
  } catch (error) {
    return `[Unclonable Object: ${String(error)}]`;
  }
}

export interface LogOptions {
  module?: string;
  method?: string;
  message: unknown;
  data?: unknown;
}

type LogMethod = (messageOrOptions: unknown, data?: unknown) => void;

export interface LevelMethods {
  debug: LogMethod;
  info: LogMethod;
  warn: LogMethod;
  error: LogMethod;
  fatal: LogMethod;
}

export interface RendererLogger extends LevelMethods {
  scope(module: string, method?: string): LevelMethods;
}

export interface RendererLoggerOptions {
  module?: string;
  consoleMirror?: boolean;
  send: (payload: LogPayload) => void;
}

function isOptions(value: unknown): value is LogOptions {
  return typeof value === "object" && value !== null && !(value instanceof Error) && "message" in value;
}

const CONSOLE: Record<LogLevel, "debug" | "info" | "warn" | "error"> = {
  debug: "debug",
  info: "info",
  warn: "warn",
  error: "error",
  fatal: "error",
};

export function createRendererLogger(options: RendererLoggerOptions): RendererLogger {
  const defaultModule = options.module ?? "renderer";
  const mirror = options.consoleMirror ?? false;

  const record = (level: LogLevel, bound: { module?: string; method?: string }, first: unknown, second?: unknown) => {
    let module = bound.module ?? defaultModule;
    let method = bound.method;
    let message: string;
    let data = second;
    if (isOptions(first)) {
      module = first.module ?? module;
      method = first.method ?? method;
      message = String(first.message);
      if (first.data !== undefined) data = first.data;
    } else {
      message = String(first);
    }
    const payload: LogPayload = { level, module, message, createdAt: Date.now() };
    if (method !== undefined) payload.method = method;
    if (data instanceof Error) {
      const error = serializeError(data);
      if (error) payload.error = error;
    } else {
      const cloned = safeJsonClone(data);
      if (cloned !== undefined) payload.data = cloned;
    }
    try {
      options.send(payload);
    } catch (error) {
      console.error("[ambrion/renderer] Failed to send log payload:", error);
    }
    if (mirror) {
      const prefix = `[${module}${method !== undefined ? `:${method}` : ""}]`;
      const args: unknown[] = [prefix, message];
      if (data !== undefined) args.push(data);
      console[CONSOLE[level]](...args);
    }
  };

  const methods = (bound: { module?: string; method?: string }): LevelMethods => ({
    debug: (m, d) => record("debug", bound, m, d),
    info: (m, d) => record("info", bound, m, d),
    warn: (m, d) => record("warn", bound, m, d),
    error: (m, d) => record("error", bound, m, d),
    fatal: (m, d) => record("fatal", bound, m, d),
  });

  return { ...methods({}), scope: (module, method) => methods({ module, method }) };
}

/** The page's logger. Outside the desktop shell only the console mirror remains. */
export const logger = createRendererLogger({
  module: "desktop-ui",
  consoleMirror: true,
  send: (payload) => {
    call("ambrion_write", { payload }).catch(() => undefined);
  },
});

/** Opens the log folder in the file browser. */
export async function openLogDirectory(): Promise<void> {
  try {
    await call("ambrion_open_log_dir");
  } catch (error) {
    logger.warn({ module: "desktop-ui", method: "openLogDirectory", message: "Failed to open log directory", data: error });
  }
}

/** The recent core and renderer log text, or "" when it cannot be read. */
export async function readRecentLogs(): Promise<string> {
  try {
    const text = await call("ambrion_read_recent_logs");
    return typeof text === "string" ? text : "";
  } catch (error) {
    logger.warn({ module: "desktop-ui", method: "readRecentLogs", message: "Failed to read recent logs", data: error });
    return "";
  }
}

/** The recent logs as a gzip blob for the feedback form; nothing when there are no logs. */
export async function packageLogsToGzipBlob(): Promise<Blob | undefined> {
  const text = await readRecentLogs();
  if (!text) return undefined;
  const raw = new Blob([text], { type: "text/plain" });
  if (typeof CompressionStream === "undefined") return raw;
  try {
    const bytes = new TextEncoder().encode(text);
    const source = new ReadableStream<BufferSource>({
      start(controller) {
        controller.enqueue(bytes);
        controller.close();
      },
    });
    const stream = source.pipeThrough(new CompressionStream("gzip"));
    const gzipped = await new Response(stream).arrayBuffer();
    // Untyped: the feedback form labels it application/octet-stream.
    return new Blob([gzipped]);
  } catch (error) {
    logger.warn({
      module: "desktop-ui",
      method: "packageLogsToGzipBlob",
      message: "Failed to compress logs with CompressionStream, fallback to raw text blob",
      data: error,
    });
    return raw;
  }
}
