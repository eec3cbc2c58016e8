// Uploads to a device: "file_req", then "file_ack" (which may name an offset
// to resume from), then the bytes as binary frames. There is no end message;
// the device counts bytes. Sending waits on the channel's buffered amount so
// the browser's send buffer never overflows, and uploads to one device run
// one after another.

import type { DataChannelLike, DeviceLink, DeviceRow } from '../store/types';
import { T } from './texts';
import { delay, waitForDevice } from './wait';

export const FRAME_SIZE = 16384;
/** Sending pauses while more than this many bytes are buffered. */
export const HIGH_WATER = 1048576;
export const BUFFER_POLL_MS = 30;
/** Time without the buffered amount going down before the upload gives up. */
export const STALL_MS = 30000;
export const ACK_TIMEOUT_MS = 30000;

export interface UploadSource {
  /** the file's name, or its path relative to an uploaded folder ("/" between parts) */
  name: string;
  data: Blob | ArrayBuffer | Uint8Array;
}

export interface UploadOptions {
  signal?: AbortSignal;
  onProgress?(sent: number, size: number, file: UploadSource): void;
}

export function sourceSize(data: UploadSource['data']): number {
  return data instanceof Blob ? data.size : data.byteLength;
}

/** The offset a "file_ack" allows: absent means 0; else a whole number from 0 to size. */
export function ackOffset(ack: Record<string, unknown>, size: number): number {
  const offset = ack.offset;
  if (offset === undefined || offset === null) return 0;
  if (typeof offset !== 'number' || !Number.isInteger(offset) || offset < 0 || offset > size) {
    throw new Error(T.uploadBadOffset);
  }
  return offset;
}

/** The [start, end) byte ranges of the frames; one empty frame for an empty file. */
export function frameRanges(size: number, offset: number): Array<[number, number]> {
  if (size === 0) return [[0, 0]];
  const ranges: Array<[number, number]> = [];
  for (let start = offset; start < size; start += FRAME_SIZE) {
    ranges.push([start, Math.min(size, start + FRAME_SIZE)]);
  }
  return ranges;
}

async function readRange(data: UploadSource['data'], start: number, end: number): Promise<ArrayBuffer | Uint8Array<ArrayBuffer>> {
  if (data instanceof Blob) return data.slice(start, end).arrayBuffer();
  return data.slice(start, end) as ArrayBuffer | Uint8Array<ArrayBuffer>;
}

/**
 * Waits in 30 ms steps while the buffered amount is above limit; fails with
 * "文件发送超时" when it has not gone down for 30 s. `check` runs before
 * every step and throws when the upload must stop.
 */
export async function waitForBuffer(channel: DataChannelLike, limit: number, check: () => void, signal?: AbortSignal): Promise<void> {
  let lowest = channel.bufferedAmount;
  let since = Date.now();
  while (channel.bufferedAmount > limit) {
    check();
    await delay(BUFFER_POLL_MS, signal, T.uploadCancelled);
    check();
    const now = channel.bufferedAmount;
    if (now < lowest) {
      lowest = now;
      since = Date.now();
    } else if (Date.now() - since >= STALL_MS) {
      throw new Error(T.uploadSendTimeout);
    }
  }
}

/** Uploads one file into savePath on the device. */
export async function uploadFile(
  link: DeviceLink,
  row: DeviceRow,
  file: UploadSource,
  savePath: string,
  options: UploadOptions = {},
): Promise<void> {
  const { signal } = options;
  const clientId = row._clientId ?? '';
  const channel = link.channels.get(clientId);
  const size = sourceSize(file.data);
  if (!channel) throw new Error(T.disconnected);
  const check = () => {
    if (channel.readyState !== 'open' || link.channels.get(clientId) !== channel) throw new Error(T.disconnected);
    if (signal?.aborted) throw new Error(T.uploadCancelled);
  };
  check();

  const ack = await waitForDevice<Record<string, unknown>>(link, clientId, {
    timeoutMs: ACK_TIMEOUT_MS,
    timeoutMessage: T.deviceTimeout,
    signal,
    abortMessage: T.uploadCancelled,
    channel,
    closedMessage: T.disconnected,
    start: () => channel.send(JSON.stringify({ type: 'file_req', name: file.name, size, savePath, overwrite: true })),
    onMessage: (message) => (message.type === 'file_ack' ? { value: message } : undefined),
  });
  if (typeof ack.error === 'string' && ack.error !== '') throw new Error(ack.error);
  const offset = ackOffset(ack, size);

  for (const [start, end] of frameRanges(size, offset)) {
    check();
    await waitForBuffer(channel, HIGH_WATER, check, signal);
    const bytes = await readRange(file.data, start, end);
    check();
    if (bytes instanceof ArrayBuffer) channel.send(bytes);
    else channel.send(bytes);
    options.onProgress?.(end, size, file);
  }
  await waitForBuffer(channel, 0, check, signal);
}

const queues = new Map<string, Promise<void>>();

/**
 * Runs task after every earlier task of the same device (by "uuid") has
 * ended, whether it succeeded or failed.
 */
export function enqueueForDevice<R>(uuid: string, task: () => Promise<R>): Promise<R> {
  const previous = queues.get(uuid) ?? Promise.resolve();
  const run = previous.then(task);
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  queues.set(uuid, tail);
  void tail.then(() => {
    if (queues.get(uuid) === tail) queues.delete(uuid);
  });
  return run;
}

/** Uploads a list of files, one after another, queued behind earlier uploads to the device. */
export function uploadFiles(
  link: DeviceLink,
  row: DeviceRow,
  files: readonly UploadSource[],
  savePath: string,
  options: UploadOptions = {},
): Promise<void> {
  return enqueueForDevice(row.uuid, async () => {
    for (const file of files) await uploadFile(link, row, file, savePath, options);
  });
}
