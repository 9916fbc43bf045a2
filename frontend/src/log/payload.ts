/** Levels of a renderer log record. */
export type LogLevel = "debug" | "info" | "warn" | "error" | "fatal";

export interface SerializedError {
  name?: string;
  message: string;
  stack?: string;
}

/** One renderer log record as the core's log-write command takes it. */
export interface LogPayload {
  level: LogLevel;
  module: string;
  method?: string;
  message: string;
  data?: unknown;
  error?: SerializedError;
  userId?: string;
  tenantId?: string;
  windowId?: string;
  createdAt: number;
}
