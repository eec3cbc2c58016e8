// The one way the console waits for a device: listen to the store's events
// for one client id, let a handler decide what each message means, and give
// up on a time-out, on the caller's abort signal, or when the channel that
// was asked closes. Listeners and the timer are always removed at the end,
// so a late reply finds nobody and is dropped.

import type { DataChannelLike, DeviceLink, DeviceMessage, DeviceMessageDetail } from '../store/types';

/** A handler's verdict: undefined keeps waiting, `{ value }` ends the wait. */
export type Step<T> = { value: T } | undefined;

export interface WaitOptions<T> {
  timeoutMs: number;
  timeoutMessage: string;
  signal?: AbortSignal;
  /** text to fail with when the signal fires; without it, the signal's reason */
  abortMessage?: string;
  /** a channel whose closing fails the wait with `closedMessage` */
  channel?: DataChannelLike;
  closedMessage?: string;
  onMessage?(data: DeviceMessage): Step<T>;
  onBinary?(data: ArrayBuffer): Step<T>;
  /** called on every "change" of the store */
  onChange?(): Step<T>;
  /** runs once the listeners are in place (usually sends the request) */
  start?(): void;
}

export function abortError(signal: AbortSignal, message?: string): unknown {
  if (message !== undefined) return new Error(message);
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

export function isAbortError(error: unknown): boolean {
  // Compared by name: a page and its frames (and jsdom) have DOMException classes of their own.
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError';
}

export function waitForDevice<T>(link: DeviceLink, clientId: string, options: WaitOptions<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const { signal, channel } = options;
    if (signal?.aborted) {
      reject(abortError(signal, options.abortMessage));
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    let settled = false;

    const finish = (ok: boolean, value: unknown) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      link.removeEventListener('message', onMessage);
      link.removeEventListener('binary', onBinary);
      link.removeEventListener('change', onChange);
      signal?.removeEventListener('abort', onAbort);
      channel?.removeEventListener('close', onClose);
      if (ok) resolve(value as T);
      else reject(value);
    };
    const apply = (step: () => Step<T>) => {
      if (settled) return;
      try {
        const result = step();
        if (result) finish(true, result.value);
      } catch (error) {
        finish(false, error);
      }
    };
    const onMessage = (event: Event) => {
      const detail = (event as CustomEvent<DeviceMessageDetail<DeviceMessage>>).detail;
      if (detail.id !== clientId || !options.onMessage) return;
      apply(() => options.onMessage!(detail.data));
    };
    const onBinary = (event: Event) => {
      const detail = (event as CustomEvent<DeviceMessageDetail<ArrayBuffer>>).detail;
      if (detail.id !== clientId || !options.onBinary) return;
      apply(() => options.onBinary!(detail.data));
    };
    const onChange = () => {
      if (options.onChange) apply(options.onChange);
    };
    const onAbort = () => finish(false, abortError(signal!, options.abortMessage));
    const onClose = () => finish(false, new Error(options.closedMessage ?? options.timeoutMessage));

    link.addEventListener('message', onMessage);
    if (options.onBinary) link.addEventListener('binary', onBinary);
    if (options.onChange) link.addEventListener('change', onChange);
    signal?.addEventListener('abort', onAbort);
    if (channel) {
      channel.addEventListener('close', onClose);
      if (channel.readyState === 'closing' || channel.readyState === 'closed') {
        onClose();
        return;
      }
    }
    timer = setTimeout(() => finish(false, new Error(options.timeoutMessage)), options.timeoutMs);
    if (options.start) {
      try {
        options.start();
      } catch (error) {
        finish(false, error);
      }
    }
  });
}

/** Resolves after ms, or rejects when the signal fires. */
export function delay(ms: number, signal?: AbortSignal, abortMessage?: string): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError(signal, abortMessage));
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError(signal!, abortMessage));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}
