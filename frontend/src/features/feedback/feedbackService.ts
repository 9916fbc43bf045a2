// Sending a report to the maker's feedback service, and the guest id that stands for this
// installation.
import type { FeedbackCategory, PlatformType } from "../../shared/types";
import { httpClient } from "./httpClient";

export const GUEST_ID_KEY = "marlune_guest_id";
export const FEEDBACK_PATH = "/api/feedback";
export const LOG_FILE_NAME = "marlune_logs.gz";

export interface FeedbackPayload {
  category: FeedbackCategory;
  content: string;
  contact?: string;
  clientPlatform: PlatformType;
  clientVersion: string;
  deviceName?: string;
  deviceFingerprint?: string;
  userId: string;
}

export interface FeedbackResult {
  success: true;
  id: string;
  message?: string;
}

function newGuestId(): string {
  return `guest_${crypto.randomUUID().slice(0, 30)}`;
}

/** The stored guest id, created on first use; without storage a new id on every call. */
export function getOrCreateGuestId(): string {
  try {
    const stored = window.localStorage.getItem(GUEST_ID_KEY);
    if (stored) return stored;
    const id = newGuestId();
    window.localStorage.setItem(GUEST_ID_KEY, id);
    return id;
  } catch {
    return newGuestId();
  }
}

function feedbackForm(payload: FeedbackPayload, log: Blob): FormData {
  const form = new FormData();
  form.append("category", payload.category);
  form.append("content", payload.content);
  if (payload.contact !== undefined) form.append("contact", payload.contact);
  form.append("clientPlatform", payload.clientPlatform);
  form.append("clientVersion", payload.clientVersion);
  if (payload.deviceName) form.append("deviceName", payload.deviceName);
  if (payload.deviceFingerprint) form.append("deviceFingerprint", payload.deviceFingerprint);
  form.append("log", log, LOG_FILE_NAME);
  return form;
}

function feedbackJson(payload: FeedbackPayload): Record<string, string> {
  const out: Record<string, string> = {};
  for (const key of [
    "category",
    "content",
    "contact",
    "clientPlatform",
    "clientVersion",
    "deviceName",
    "deviceFingerprint",
    "userId",
  ] as const) {
    const value = payload[key];
    if (value !== undefined) out[key] = value;
  }
  return out;
}

export const feedbackService = {
  /** With logs a multipart form (no guest id), without them the whole payload as JSON. */
  submitFeedback(payload: FeedbackPayload, log?: Blob): Promise<unknown> {
    return httpClient.post(FEEDBACK_PATH, log ? feedbackForm(payload, log) : feedbackJson(payload));
  },
};

export async function submitFeedback(payload: FeedbackPayload, log?: Blob): Promise<FeedbackResult> {
  const response = await feedbackService.submitFeedback(payload, log);
  const id = typeof response === "object" && response !== null ? (response as Record<string, unknown>).id : undefined;
  const message =
    typeof response === "object" && response !== null ? (response as Record<string, unknown>).message : undefined;
  const result: FeedbackResult = { success: true, id: typeof id === "string" || typeof id === "number" ? String(id) : "" };
  if (typeof message === "string") result.message = message;
  return result;
}
