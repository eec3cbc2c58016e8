// File browsing on a device: one request, one reply matched by its type and
// path ("read_file" may answer in chunks). Text only; nothing is encoded.

import type { DeviceLink, DeviceMessage, DeviceRow } from '../store/types';
import { T } from './texts';
import { waitForDevice, type Step } from './wait';

export const BROWSE_TIMEOUT_MS = 30000;

/** Folders the console offers as shortcuts and defaults. */
export const DEVICE_FOLDERS = {
  home: '/var/mobile/Media/svip',
  scripts: '/var/mobile/Media/svip/lua',
  resources: '/var/mobile/Media/svip/res',
  logs: '/var/mobile/Media/svip/logs',
} as const;

export interface FolderEntry {
  name: string;
  type: 'folder' | 'file';
  size: number;
  modifiedTime: string;
}

export type BrowseRequest =
  | { type: 'browse_folder'; path: string }
  | { type: 'read_file'; path: string }
  | { type: 'write_file'; path: string; content: string }
  | { type: 'create_folder'; path: string }
  | { type: 'rename_item'; oldPath: string; newPath: string }
  | { type: 'delete_item'; path: string };

export const REPLY_TYPE: Record<BrowseRequest['type'], string> = {
  browse_folder: 'folder_content',
  read_file: 'read_file_resp',
  write_file: 'write_file_resp',
  create_folder: 'create_folder_resp',
  rename_item: 'rename_item_resp',
  delete_item: 'delete_item_resp',
};

/**
 * Whether a reply answers the request: the reply type, and "path" equal to
 * the request's when the reply carries one. A rename carries no "path", so a
 * rename reply with "path" never matches.
 */
export function replyMatches(request: BrowseRequest, reply: DeviceMessage): boolean {
  if (reply.type !== REPLY_TYPE[request.type]) return false;
  if (!('path' in reply) || reply.path === undefined) return true;
  return 'path' in request && reply.path === request.path;
}

/** The failure a reply reports, or undefined: "error", else "message", else "操作失败". */
export function replyFailure(reply: DeviceMessage): string | undefined {
  const hasError = reply.error !== undefined && reply.error !== null && reply.error !== '' && reply.error !== false;
  if (!hasError && reply.success !== false) return undefined;
  for (const key of ['error', 'message'] as const) {
    const value = reply[key];
    if (typeof value === 'string' && value !== '') return value;
  }
  return T.operationFailed;
}

/**
 * Joins the parts of a chunked "read_file_resp": "chunkIndex" 0 starts the
 * text anew, every part is appended, and the read ends with "isEOF" true or
 * with a reply that has no "chunkIndex".
 */
export class ReadFileJoiner {
  private text = '';

  /** Returns the final reply (with the whole text) once the read is complete. */
  add(reply: DeviceMessage): DeviceMessage | undefined {
    const content = typeof reply.content === 'string' ? reply.content : '';
    if (reply.chunkIndex === undefined || reply.chunkIndex === null) {
      return { ...reply, content };
    }
    if (reply.chunkIndex === 0) this.text = '';
    this.text += content;
    if (reply.isEOF === true) return { ...reply, content: this.text };
    return undefined;
  }
}

export interface BrowseOptions {
  signal?: AbortSignal;
  timeoutMs?: number;
}

/** Sends one file-browsing request and waits for its reply. */
export function fileRequest(
  link: DeviceLink,
  row: DeviceRow,
  request: BrowseRequest,
  options: BrowseOptions = {},
): Promise<DeviceMessage> {
  link.channel(row);
  const clientId = row._clientId as string;
  const joiner = request.type === 'read_file' ? new ReadFileJoiner() : undefined;
  return waitForDevice<DeviceMessage>(link, clientId, {
    timeoutMs: options.timeoutMs ?? BROWSE_TIMEOUT_MS,
    timeoutMessage: T.deviceTimeout,
    signal: options.signal,
    start: () => link.send(row, request),
    onMessage: (reply): Step<DeviceMessage> => {
      if (!replyMatches(request, reply)) return undefined;
      const failure = replyFailure(reply);
      if (failure !== undefined) throw new Error(failure);
      if (!joiner) return { value: reply };
      const whole = joiner.add(reply);
      return whole ? { value: whole } : undefined;
    },
  });
}

export async function browseFolder(link: DeviceLink, row: DeviceRow, path: string, options?: BrowseOptions): Promise<FolderEntry[]> {
  const reply = await fileRequest(link, row, { type: 'browse_folder', path }, options);
  return Array.isArray(reply.files) ? (reply.files as FolderEntry[]) : [];
}

export async function readFile(link: DeviceLink, row: DeviceRow, path: string, options?: BrowseOptions): Promise<string> {
  const reply = await fileRequest(link, row, { type: 'read_file', path }, options);
  return reply.content as string;
}

export async function writeFile(link: DeviceLink, row: DeviceRow, path: string, content: string, options?: BrowseOptions): Promise<void> {
  await fileRequest(link, row, { type: 'write_file', path, content }, options);
}

export async function createFolder(link: DeviceLink, row: DeviceRow, path: string, options?: BrowseOptions): Promise<void> {
  await fileRequest(link, row, { type: 'create_folder', path }, options);
}

export async function renameItem(link: DeviceLink, row: DeviceRow, oldPath: string, newPath: string, options?: BrowseOptions): Promise<void> {
  await fileRequest(link, row, { type: 'rename_item', oldPath, newPath }, options);
}

export async function deleteItem(link: DeviceLink, row: DeviceRow, path: string, options?: BrowseOptions): Promise<void> {
  await fileRequest(link, row, { type: 'delete_item', path }, options);
}

/** Joins a device folder and a name with one "/". */
export function joinDevicePath(folder: string, name: string): string {
  if (folder === '' || folder === '/') return `/${name.replace(/^\/+/, '')}`;
  return `${folder.replace(/\/+$/, '')}/${name.replace(/^\/+/, '')}`;
}
