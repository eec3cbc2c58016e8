// Downloads from a device in 12288-byte chunks: one "download_file" per
// chunk, each answered by one "download_file_resp" carrying its offset, the
// total size and Base64 content. Every chunk is checked before it counts.

import type { DeviceLink, DeviceMessage, DeviceRow } from '../store/types';
import { base64ToBytes } from './base64';
import { downloadRequestId } from './ids';
import { T } from './texts';
import { waitForDevice } from './wait';

export const CHUNK_SIZE = 12288;
export const CHUNK_TIMEOUT_MS = 30000;

/** The last element of a device path. */
export function baseName(path: string): string {
  const parts = path.split('/').filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

/**
 * Whether a reply answers the download: by "requestId", or, in the older
 * single-message form without "requestId", by "name" equal to the file's name.
 */
export function matchesDownload(reply: DeviceMessage, requestId: string, name: string): boolean {
  if (reply.type !== 'download_file_resp') return false;
  if (reply.requestId !== undefined && reply.requestId !== null && reply.requestId !== '') return reply.requestId === requestId;
  return reply.name === name;
}

/** Collects and checks the chunks of one download. */
export class DownloadAssembler {
  private parts: Uint8Array<ArrayBuffer>[] = [];
  received = 0;
  totalSize: number | undefined;
  done = false;

  /** Takes one reply; returns true when the download is complete. Throws the failure text. */
  accept(reply: DeviceMessage): boolean {
    if (typeof reply.error === 'string' && reply.error !== '') throw new Error(reply.error);
    const legacyWhole = (reply.requestId === undefined || reply.requestId === null || reply.requestId === '') && reply.offset === undefined;
    if (legacyWhole) {
      if (typeof reply.content !== 'string') throw new Error(T.downloadBadContent);
      const bytes = decode(reply.content);
      this.parts = [bytes];
      this.received = bytes.length;
      this.totalSize = bytes.length;
      this.done = true;
      return true;
    }
    const total = reply.totalSize;
    if (
      reply.offset !== this.received ||
      typeof total !== 'number' ||
      !Number.isInteger(total) ||
      total < 0 ||
      (this.totalSize !== undefined && total !== this.totalSize) ||
      typeof reply.isEOF !== 'boolean'
    ) {
      throw new Error(T.downloadInconsistent);
    }
    this.totalSize = total;
    if (typeof reply.content !== 'string') throw new Error(T.downloadBadContent);
    const bytes = decode(reply.content);
    if (this.received + bytes.length > total || (!reply.isEOF && bytes.length === 0)) {
      throw new Error(T.downloadBadLength);
    }
    this.parts.push(bytes);
    this.received += bytes.length;
    if (!reply.isEOF) return false;
    if (this.received !== total) throw new Error(T.downloadIncomplete);
    this.done = true;
    return true;
  }

  blob(): Blob {
    return new Blob(this.parts, { type: 'application/octet-stream' });
  }
}

function decode(content: string): Uint8Array<ArrayBuffer> {
  try {
    return base64ToBytes(content);
  } catch {
    throw new Error(T.downloadBadContent);
  }
}

export interface DownloadOptions {
  signal?: AbortSignal;
  /** percent of the total size, 0–100 */
  onProgress?(percent: number, received: number, totalSize: number): void;
  timeoutMs?: number;
}

/** Downloads one file from the device; the result is an "application/octet-stream" blob. */
export async function downloadFile(link: DeviceLink, row: DeviceRow, path: string, options: DownloadOptions = {}): Promise<Blob> {
  const channel = link.channel(row);
  const clientId = row._clientId as string;
  const requestId = downloadRequestId();
  const name = baseName(path);
  const assembler = new DownloadAssembler();
  while (!assembler.done) {
    if (channel.readyState !== 'open' || link.channels.get(clientId) !== channel) throw new Error(T.disconnected);
    const offset = assembler.received;
    await waitForDevice<void>(link, clientId, {
      timeoutMs: options.timeoutMs ?? CHUNK_TIMEOUT_MS,
      timeoutMessage: T.downloadTimeout,
      signal: options.signal,
      abortMessage: T.downloadCancelled,
      channel,
      closedMessage: T.disconnected,
      start: () => link.send(row, { type: 'download_file', path, requestId, offset, chunkSize: CHUNK_SIZE }),
      onMessage: (reply) => {
        if (!matchesDownload(reply, requestId, name)) return undefined;
        assembler.accept(reply);
        return { value: undefined };
      },
    });
    const total = assembler.totalSize ?? 0;
    options.onProgress?.(total > 0 ? Math.floor((assembler.received / total) * 100) : 100, assembler.received, total);
  }
  return assembler.blob();
}
