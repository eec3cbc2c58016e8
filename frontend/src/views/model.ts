// Pure logic of the main page: the device table's columns, filter and sort,
// group badges and lists, numbered names and aliases, the share list's texts
// and the LAN import defaults. Nothing here touches the DOM.

import type { DeviceRow } from '../store/types';

export const DEFAULT_GROUP = '默认分组';
export const ONLINE = '在线';
export const MISSING = '—';

export interface Column {
  field: string;
  header: string;
  width: number;
  visible: boolean;
}

/** Columns of the device table, in their fixed order, with their defaults. */
export const DEFAULT_COLUMNS: readonly Column[] = [
  { field: 'deviceName', header: '名称', width: 80, visible: true },
  { field: 'deviceAlias', header: '设备别名', width: 140, visible: true },
  { field: 'osVersion', header: '版本', width: 80, visible: true },
  { field: 'deviceModel', header: '型号', width: 80, visible: true },
  { field: 'orxVersion', header: 'ORX版本', width: 80, visible: true },
  { field: 'ipAddress', header: 'IP地址', width: 140, visible: true },
  { field: 'uuid', header: 'UUID', width: 140, visible: false },
  { field: 'deviceGroup', header: '分组', width: 140, visible: true },
  { field: 'onlineStatus', header: '在线', width: 80, visible: true },
  { field: 'runStatus', header: '运行', width: 80, visible: true },
  { field: 'webrtcStats', header: '连接质量', width: 140, visible: true },
  { field: 'message', header: '消息', width: 140, visible: true },
  { field: 'log', header: '日志', width: 140, visible: true },
];

export const MIN_COLUMN_WIDTH = 80;
export const MAX_COLUMN_WIDTH = 2000;
export const CHECK_COLUMN_WIDTH = 47;

/**
 * The column list: the fixed order and headers, with "visible" (a stored
 * boolean) and "width" (a stored number, at least 80) taken from the stored
 * list; anything else keeps the defaults.
 */
export function mergeColumns(stored: unknown): Column[] {
  const list = Array.isArray(stored) ? stored : [];
  return DEFAULT_COLUMNS.map((column) => {
    const saved = list.find((entry) => entry && typeof entry === 'object' && (entry as Column).field === column.field) as Partial<Column> | undefined;
    const width = typeof saved?.width === 'number' && Number.isFinite(saved.width) ? Math.max(MIN_COLUMN_WIDTH, saved.width) : column.width;
    const visible = typeof saved?.visible === 'boolean' ? saved.visible : column.visible;
    return { ...column, visible, width };
  });
}

/** The table's width and the width given to "日志" (which takes the rest when shown). */
export function tableWidths(columns: readonly Column[], available: number): { table: number; log: number | null } {
  const shown = columns.filter((c) => c.visible);
  const sum = CHECK_COLUMN_WIDTH + shown.reduce((total, c) => total + c.width, 0);
  const log = shown.find((c) => c.field === 'log');
  if (!log || sum >= available) return { table: sum, log: log ? log.width : null };
  return { table: available, log: log.width + (available - sum) };
}

/** Text of a cell: the value, or "—" when missing. */
export function cellText(value: unknown): string {
  if (value === undefined || value === null || value === '') return MISSING;
  return String(value);
}

export interface FilterState {
  onlineOnly: boolean;
  hideOthers: boolean;
  selectedGroups: ReadonlySet<string>;
  /** trimmed and lower-cased */
  search: string;
}

export function groupOf(row: DeviceRow): string {
  return typeof row.deviceGroup === 'string' && row.deviceGroup !== '' ? row.deviceGroup : DEFAULT_GROUP;
}

const SEARCH_FIELDS = ['deviceName', 'deviceAlias', 'uuid', 'ipAddress', 'deviceGroup'];

export function rowVisible(row: DeviceRow, filter: FilterState): boolean {
  if (filter.onlineOnly && row.onlineStatus !== ONLINE) return false;
  if (filter.hideOthers && filter.selectedGroups.size > 0 && !filter.selectedGroups.has(groupOf(row))) return false;
  if (filter.search === '') return true;
  return SEARCH_FIELDS.some((name) => {
    const value = row[name];
    return value !== undefined && value !== null && String(value).toLowerCase().includes(filter.search);
  });
}

const collator = new Intl.Collator('zh-CN', { numeric: true });

/** Compares two values as texts (missing as empty) with Chinese collation, numbers by value. */
export function compareValues(a: unknown, b: unknown): number {
  return collator.compare(a === undefined || a === null ? '' : String(a), b === undefined || b === null ? '' : String(b));
}

export function sortRows(rows: readonly DeviceRow[], field: string, ascending: boolean): DeviceRow[] {
  const sign = ascending ? 1 : -1;
  return [...rows].sort((x, y) => sign * compareValues(x[field], y[field]));
}

/** The sort after a click on a header: that column ascending, or reversed if already sorted by it. */
export function nextSort(current: { field: string; ascending: boolean }, clicked: string): { field: string; ascending: boolean } {
  return current.field === clicked ? { field: clicked, ascending: !current.ascending } : { field: clicked, ascending: true };
}

/** Hue in degrees: 32-bit FNV-1a over the name's code points, modulo 360. */
export function groupHue(name: string): number {
  let hash = 2166136261;
  for (const ch of name) {
    hash ^= ch.codePointAt(0) ?? 0;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash % 360;
}

/** Marker of the run column: active, paused, stopped or muted. */
export function runState(value: unknown): 'active' | 'paused' | 'stopped' | 'muted' {
  if (value === '运行中') return 'active';
  if (value === '暂停') return 'paused';
  if (value === '停止') return 'stopped';
  return 'muted';
}

export interface GroupRecord {
  group_name: string;
  bind_script?: string;
  bind_ui?: string;
}

/** Groups of the sidebar: the default group, the server's, then groups only rows name. */
export function sidebarGroups(groups: readonly GroupRecord[], rows: readonly DeviceRow[]): string[] {
  const names: string[] = [];
  const add = (name: string) => {
    if (name && !names.includes(name)) names.push(name);
  };
  add(DEFAULT_GROUP);
  for (const g of groups) add(g.group_name);
  for (const row of rows) add(groupOf(row));
  return names;
}

/** Key of what the sidebar shows; it is rebuilt only when this changes. */
export function sidebarKey(rows: readonly DeviceRow[]): string {
  return JSON.stringify(rows.map((r) => [r.uuid, r.deviceName, r.deviceGroup, r.onlineStatus]));
}

export const RENAME_NUMBER_MESSAGE = '请输入非负整数';
export const ALIAS_NUMBER_MESSAGE = '请输入有效的非负整数编号';
export const ALIAS_TOO_LONG_MESSAGE = '设备别名最多 128 字';
export const ALIAS_MAX = 128;

/** The start number of a batch rename: digits only. */
export function renameStart(text: string): number {
  if (!/^\d+$/.test(text)) throw new Error(RENAME_NUMBER_MESSAGE);
  return Number(text);
}

/** Numbered aliases: digits only, and the last number must stay a safe whole number. */
export function numberedAliases(prefix: string, startText: string, count: number): string[] {
  if (!/^\d+$/.test(startText)) throw new Error(ALIAS_NUMBER_MESSAGE);
  const start = Number(startText);
  if (!Number.isSafeInteger(start) || !Number.isSafeInteger(start + count)) throw new Error(ALIAS_NUMBER_MESSAGE);
  const aliases = Array.from({ length: count }, (_, i) => `${prefix}${start + i}`);
  checkAliases(aliases);
  return aliases;
}

export function checkAliases(aliases: readonly string[]): void {
  if (aliases.some((alias) => [...alias].length > ALIAS_MAX)) throw new Error(ALIAS_TOO_LONG_MESSAGE);
}

export interface ShareRecord {
  token: string;
  url?: string;
  deviceName?: string;
  startTime?: string;
  expireTime?: string;
  [key: string]: unknown;
}

export function shareStatusText(count: number, selected: number): string {
  return count === 0 ? '暂无有效分享' : `共 ${count} 条有效分享，已选择 ${selected} 条`;
}

/** Shares whose "expireTime" has not passed (an unreadable time keeps the entry). */
export function liveShares<T extends ShareRecord>(shares: readonly T[], now: number): T[] {
  return shares.filter((share) => {
    const end = Date.parse(share.expireTime ?? '');
    return Number.isNaN(end) || end > now;
  });
}

/** A time in the Chinese locale with a 24-hour clock. */
export function formatTime(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number') return MISSING;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString('zh-CN', { hour12: false });
}

/** The first three parts of a dotted quad ("192.168.1"), or null. */
export function lanPrefix(ip: unknown): string | null {
  if (typeof ip !== 'string') return null;
  const parts = ip.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null;
  return parts.slice(0, 3).join('.');
}

/** The station config for device agents: scan_server, the client settings, our host name, netControl. */
export function exportedConfig(config: Record<string, unknown>, hostname: string): Record<string, unknown> {
  return { type: 'scan_server', ...config, ip: hostname, netControl: true };
}

/** Width of a text for column fitting: 14 px above code 255, 7 px otherwise. */
export function textWidth(text: string): number {
  let width = 0;
  for (const ch of text) width += (ch.codePointAt(0) ?? 0) > 255 ? 14 : 7;
  return width;
}

/** Widths that fit header and values: text width + 30, between 80 and 300. */
export function fittedWidths(columns: readonly Column[], rows: readonly DeviceRow[]): Column[] {
  return columns.map((column) => {
    let widest = [...column.header].length * 14;
    for (const row of rows) widest = Math.max(widest, textWidth(cellText(row[column.field])));
    return { ...column, width: Math.max(MIN_COLUMN_WIDTH, Math.min(300, widest + 30)) };
  });
}

/** Script entries of the "script" listing: .lua/.orx files, folders holding main.lua. */
export interface ScriptEntry {
  name: string;
  isFolder: boolean;
}

export interface FileItem {
  name: string;
  type: string;
  size?: number;
  modifiedTime?: string;
}

export function isScriptFile(item: FileItem): boolean {
  return item.type !== 'folder' && /\.(lua|orx)$/.test(item.name);
}

export function uiConfigs(items: readonly FileItem[]): string[] {
  return items.filter((item) => item.type !== 'folder' && item.name.endsWith('.json')).map((item) => item.name);
}

/** The UI a folder script brings: its ".uiconfig" file (locked), else "ui.json" (free), else none. */
export function folderUi(items: readonly FileItem[]): { name: string; locked: boolean } | null {
  const files = items.filter((item) => item.type !== 'folder');
  const own = files.find((item) => item.name.endsWith('.uiconfig'));
  if (own) return { name: own.name, locked: true };
  if (files.some((item) => item.name === 'ui.json')) return { name: 'ui.json', locked: false };
  return null;
}

/** "操作完成：<ok> 成功，<failed> 失败" */
export function runSummary(ok: number, failed: number): string {
  return `操作完成：${ok} 成功，${failed} 失败`;
}

/** "<n> 台设备 · <m> 在线 · 已选 <k>" */
export function counterText(total: number, online: number, selected: number): string {
  return `${total} 台设备 · ${online} 在线 · 已选 ${selected}`;
}
