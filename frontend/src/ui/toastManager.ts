// The page's one toast manager. At most one toast exists at a time: a new notice replaces the
// current one, and the same text of the same type only restarts its countdown.
import { ToastType } from "../shared/types";

export interface ToastItem {
  id: string;
  type: ToastType;
  message: string;
  /** ms; 0 means no time limit */
  duration: number;
  closable: boolean;
  /** ms */
  createdAt: number;
  onClose?: () => void;
}

export interface ToastOptions {
  message: string;
  type?: ToastType;
  duration?: number;
  closable?: boolean;
  onClose?: () => void;
}

type Subscriber = (toasts: ToastItem[]) => void;
type ClosableOrCallback = boolean | (() => void) | undefined;

const DEFAULT_DURATION = 3000;

function makeId(): string {
  return `toast_${Date.now()}_${Math.random().toString(36).slice(2, 7).padEnd(5, "0")}`;
}

export class ToastManager {
  private toasts: ToastItem[] = [];
  private readonly subscribers = new Set<Subscriber>();

  subscribe(callback: Subscriber): () => void {
    this.subscribers.add(callback);
    callback([...this.toasts]);
    return () => {
      this.subscribers.delete(callback);
    };
  }

  show(options: ToastOptions | string): string {
    const o = typeof options === "string" ? { message: options } : options;
    const type = o.type ?? ToastType.Warning;
    const duration = o.duration ?? DEFAULT_DURATION;
    const current = this.toasts[0];
    if (current && current.message === o.message && current.type === type) {
      // A fresh object, so that a card sees the refresh and restarts its countdown.
      this.toasts = [{ ...current, duration, createdAt: Date.now() }];
      this.notify();
      return current.id;
    }
    const item: ToastItem = {
      id: makeId(),
      type,
      message: o.message,
      duration,
      closable: o.closable ?? true,
      createdAt: Date.now(),
    };
    if (o.onClose) item.onClose = o.onClose;
    this.toasts = [item];
    this.notify();
    return item.id;
  }

  success(message: string, duration = DEFAULT_DURATION, third?: ClosableOrCallback, onClose?: () => void): string {
    return this.typed(ToastType.Success, message, duration, third, onClose, true);
  }
  warning(message: string, duration = DEFAULT_DURATION, third?: ClosableOrCallback, onClose?: () => void): string {
    return this.typed(ToastType.Warning, message, duration, third, onClose, true);
  }
  error(message: string, duration = DEFAULT_DURATION, third?: ClosableOrCallback, onClose?: () => void): string {
    return this.typed(ToastType.Error, message, duration, third, onClose, true);
  }
  info(message: string, duration = DEFAULT_DURATION, third?: ClosableOrCallback, onClose?: () => void): string {
    return this.typed(ToastType.Info, message, duration, third, onClose, true);
  }
  loading(message: string, duration = 0, third?: ClosableOrCallback, onClose?: () => void): string {
    return this.typed(ToastType.Loading, message, duration, third, onClose, false);
  }

  dismiss(id: string): void {
    const item = this.toasts.find((toast) => toast.id === id);
    if (item?.onClose) {
      try {
        item.onClose();
      } catch (error) {
        console.error("Toast onClose error:", error);
      }
    }
    this.toasts = this.toasts.filter((toast) => toast.id !== id);
    this.notify();
  }

  private typed(
    type: ToastType,
    message: string,
    duration: number,
    third: ClosableOrCallback,
    onClose: (() => void) | undefined,
    closableByDefault: boolean,
  ): string {
    let closable = closableByDefault;
    let callback = onClose;
    if (typeof third === "boolean") closable = third;
    else if (typeof third === "function") {
      callback = third;
      closable = true;
    }
    const options: ToastOptions = { message, type, duration, closable };
    if (callback) options.onClose = callback;
    return this.show(options);
  }

  private notify(): void {
    const copy = [...this.toasts];
    for (const subscriber of this.subscribers) subscriber(copy);
  }
}

export const Toast = new ToastManager();
