// The small HTTP client of the maker's API: one request with a time-out, JSON or text answers,
// and every failure as a DesktopApiError.
import { getDefaultDesktopConfig } from "./environment";

/** Default time-out of a request, head and body together (ms). */
export const REQUEST_TIMEOUT_MS = 15_000;
const NETWORK_FAILED = "Network connection failed. Please check your network settings.";

export class DesktopApiError extends Error {
  readonly status: number;
  readonly code?: string;
  readonly details?: unknown;

  constructor(message: string, status = 500, code?: string, details?: unknown) {
    super(message);
    this.name = "DesktopApiError";
    this.status = status;
    if (code !== undefined) this.code = code;
    if (details !== undefined) this.details = details;
  }
}

/** The API base address: the page global when set, else the current environment's. */
export function apiBaseUrl(): string {
  const override = typeof window === "undefined" ? undefined : window.__KESTU_API_URL__;
  return override ? override : getDefaultDesktopConfig().urls.api_base_url;
}

/** An absolute URL is used unchanged; a path is put under the base address. */
export function resolveUrl(path: string, base: string = apiBaseUrl()): string {
  if (path.startsWith("http://") || path.startsWith("https://")) return path;
  const root = base.replace(/\/+$/, "");
  return `${root}${path.startsWith("/") ? path : `/${path}`}`;
}

export interface RequestOptions {
  timeoutMs?: number;
  headers?: Record<string, string>;
}

function field(body: unknown, name: string): unknown {
  return typeof body === "object" && body !== null ? (body as Record<string, unknown>)[name] : undefined;
}

function textField(body: unknown, name: string): string | undefined {
  const value = field(body, name);
  return typeof value === "string" && value !== "" ? value : undefined;
}

async function readBody(response: Response): Promise<unknown> {
  const type = response.headers.get("content-type") ?? "";
  if (!type.includes("application/json")) return response.text();
  const text = await response.text();
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

/**
 * Sends one request and answers the parsed body. The time-out covers the whole exchange, the
 * body included: a server that sends its head and then stalls fails like one that never answers.
 */
export async function executeRequest<T = unknown>(
  method: string,
  path: string,
  body?: unknown,
  options: RequestOptions = {},
): Promise<T> {
  const url = resolveUrl(path);
  const timeoutMs = options.timeoutMs ?? REQUEST_TIMEOUT_MS;
  const controller = new AbortController();
  let timedOut = false;
  let onTimeout: () => void = () => undefined;
  const expired = new Promise<never>((_resolve, reject) => {
    onTimeout = () => reject(new DOMException("The request timed out", "AbortError"));
  });
  expired.catch(() => undefined);
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
    onTimeout();
  }, timeoutMs);

  const headers: Record<string, string> = {};
  let payload: BodyInit | undefined;
  if (body instanceof FormData) {
    payload = body;
  } else if (body !== undefined) {
    payload = typeof body === "string" ? body : JSON.stringify(body);
    headers["Content-Type"] = "application/json";
  }
  Object.assign(headers, options.headers);

  try {
    const exchange = (async () => {
      const response = await fetch(url, { method, headers, body: payload, signal: controller.signal });
      return { response, data: await readBody(response) };
    })();
    const { response, data } = await Promise.race([exchange, expired]);
    if (!response.ok) {
      const message =
        textField(data, "error") ?? textField(data, "message") ?? `HTTP ${response.status}: ${response.statusText}`;
      const code = field(data, "code");
      throw new DesktopApiError(message, response.status, typeof code === "string" ? code : undefined, data);
    }
    return data as T;
  } catch (error) {
    if (error instanceof DesktopApiError) throw error;
    if (timedOut) throw new DesktopApiError(`Request timeout (${timeoutMs}ms): ${url}`, 408, "REQUEST_TIMEOUT", error);
    const message = error instanceof Error && error.message ? error.message : NETWORK_FAILED;
    throw new DesktopApiError(message, 0, "NETWORK_ERROR", error);
  } finally {
    clearTimeout(timer);
  }
}

export const httpClient = {
  post: <T = unknown>(path: string, body?: unknown, options?: RequestOptions) =>
    executeRequest<T>("POST", path, body, options),
  get: <T = unknown>(path: string, options?: RequestOptions) => executeRequest<T>("GET", path, undefined, options),
};
