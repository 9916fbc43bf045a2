// The edge layout handed to the core: placements of the trusted slots, the submission queue
// with its revision counter, and the texts of layout errors.
import type { Dictionary } from "../../i18n/en";
import { fillText } from "../../i18n/format";
import {
  DEFAULT_DEVICES_PER_SIDE,
  EdgeDirection,
  type EdgeLayout,
  type EdgePlacement,
  type SharingStatus,
} from "../../shared/types";
import type { TopologySlots } from "./topologySlots";

export const ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED = "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED";

const LAYOUT_EDGE_ORDER: readonly EdgeDirection[] = Object.values(EdgeDirection);

/** Trusted live slots in edge order left, right, top, bottom, numbered without gaps per edge. */
export function layoutPlacements(live: TopologySlots, trusted: ReadonlySet<string>): EdgePlacement[] {
  const out: EdgePlacement[] = [];
  for (const direction of LAYOUT_EDGE_ORDER) {
    let order = 0;
    for (const slot of live[direction].slice(0, DEFAULT_DEVICES_PER_SIDE)) {
      if (!slot.deviceId || !trusted.has(slot.deviceId)) continue;
      out.push({ direction, deviceId: slot.deviceId, order: order++ });
    }
  }
  return out;
}

/** The text that stands for a layout; a controlled machine holds the empty one. */
export function layoutKey(placements: readonly EdgePlacement[], controlled: boolean): string {
  return controlled ? "[]" : JSON.stringify(placements);
}

export interface LayoutErrorInfo {
  code: string;
  message: string;
  type: "side_limit" | "info" | "retryable";
}

export function parseLayoutError(raw: string | null | undefined, t: Dictionary): LayoutErrorInfo | null {
  if (!raw) return null;
  const text = raw.trim();
  if (!text) return null;
  if (text.includes(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED)) {
    return {
      code: ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED,
      message: fillText(t.matrix.layoutSideLimitError, { max: DEFAULT_DEVICES_PER_SIDE }),
      type: "side_limit",
    };
  }
  if (text.includes("ERR_LAYOUT_UNTRUSTED_DEVICE")) {
    return { code: "ERR_LAYOUT_UNTRUSTED_DEVICE", message: t.matrix.layoutUntrustedError, type: "info" };
  }
  if (text.includes("ERR_LAYOUT_REVISION_OUTDATED")) {
    return { code: "ERR_LAYOUT_REVISION_OUTDATED", message: t.matrix.layoutRevisionOutdated, type: "retryable" };
  }
  return { code: "ERR_LAYOUT_GENERAL", message: text, type: "retryable" };
}

/** A refusal for a missing permission: retried when permissions become ready, never at once. */
export function isPermissionGateError(message: string): boolean {
  return message.toLowerCase().includes("permission");
}

interface Job {
  cancelled: boolean;
}

/**
 * Runs layout submissions one after another. Each carries a revision one above the larger of
 * the last one sent and the core's current revision; a newer request cancels the one queued
 * before it, so after a running submission only the newest layout is sent.
 */
export class LayoutSubmitter {
  revision = 0;
  /** Key of the last submission started; null when the current layout is to be sent again. */
  submittedKey: string | null = null;
  private queue: Promise<void> = Promise.resolve();
  private lastJob: Job | null = null;
  private backendRevision: number | null = null;
  private permissions: [boolean, boolean] | null = null;

  constructor(
    private readonly submit: (layout: EdgeLayout) => Promise<SharingStatus>,
    private readonly setError: (error: string | null) => void,
  ) {}

  /** Follows the core's revision; true when the core lost its layout (it fell back to 0). */
  followBackend(revision: number | null | undefined): boolean {
    const current = revision ?? 0;
    this.revision = Math.max(this.revision, current);
    if (revision === null || revision === undefined) return false;
    const reset = current === 0 && (this.backendRevision ?? 0) > 0;
    this.backendRevision = current;
    if (reset) this.submittedKey = null;
    return reset;
  }

  /** True when both permissions have just become ready; the current layout is then due again. */
  followPermissions(captureReady: boolean, injectionReady: boolean): boolean {
    const prev = this.permissions;
    this.permissions = [captureReady, injectionReady];
    const changed = !prev || prev[0] !== captureReady || prev[1] !== injectionReady;
    if (!changed || !captureReady || !injectionReady) return false;
    this.submittedKey = null;
    return true;
  }

  /** Queues the layout unless it is the one submitted last. Returns the settled chain. */
  trigger(key: string, ready: boolean): Promise<void> {
    if (!ready || key === this.submittedKey) return this.queue;
    this.submittedKey = key;
    if (this.lastJob) this.lastJob.cancelled = true;
    const job: Job = { cancelled: false };
    this.lastJob = job;
    this.queue = this.queue
      .catch(() => undefined)
      .then(() => this.run(job, key))
      .catch((reason: unknown) => this.fail(job, reason));
    return this.queue;
  }

  private async run(job: Job, key: string): Promise<void> {
    if (job.cancelled) return;
    const placements = JSON.parse(key) as EdgePlacement[];
    this.revision += 1;
    const status = await this.submit({ revision: this.revision, placements });
    this.revision = Math.max(this.revision, status?.layoutRevision ?? 0);
    if (!job.cancelled) this.setError(null);
  }

  private fail(job: Job, reason: unknown): void {
    if (job.cancelled) return;
    this.submittedKey = null;
    const text = reason instanceof Error ? reason.message : String(reason);
    if (isPermissionGateError(text)) return;
    this.setError(text);
  }
}
