// What the main page's parts share: the device store as the page uses it,
// the page state, and the entry points that other consoles tools (remote
// control, file/shell/log tools, the UI preview and the picker) register.

import type { ClientConfig } from '../api';
import type { DeviceLink, DeviceRow } from '../store/types';
import { sortRows, type Column, type GroupRecord } from './model';

/** The device store as the main page uses it. */
export interface ConsoleStore extends DeviceLink {
  rows: DeviceRow[];
  settings: Record<string, unknown>;
  config: ClientConfig | null | undefined;
  status: string;
  connections: Map<string, unknown>;
  start(): Promise<void>;
  stop(): void;
  changed(): void;
  sync(row: DeviceRow): Promise<unknown>;
  closeConnection(id: string): void;
}

export interface PageState {
  store: ConsoleStore;
  groups: GroupRecord[];
  /** device "uuid"s */
  selected: Set<string>;
  selectedGroups: Set<string>;
  expanded: Set<string>;
  /** trimmed and lower-cased */
  search: string;
  sort: { field: string; ascending: boolean };
  columns: Column[];
  /** redraws the table, the counter and (when needed) the sidebar */
  redraw(): void;
  reloadGroups(): Promise<void>;
  reloadScripts(): Promise<void>;
  saveSettings(): void;
  saveColumns(): void;
}

/**
 * Dialogs owned by other console tools. Each registers itself here; the row
 * menu and the batch operation select offer an entry only once its tool is
 * registered.
 */
export interface ToolHooks {
  openFileBrowser?(page: PageState, row: DeviceRow): unknown;
  openLogViewer?(page: PageState, row: DeviceRow): unknown;
  openShell?(page: PageState, row: DeviceRow): unknown;
  openPicker?(page: PageState, row: DeviceRow): unknown;
  openRemote?(page: PageState, row: DeviceRow): unknown;
  /** the video wall with the Shift-hold share selection */
  openWall?(page: PageState, rows: DeviceRow[]): unknown;
  openBatchUpload?(page: PageState, rows: DeviceRow[]): unknown;
  openBatchShell?(page: PageState, rows: DeviceRow[]): unknown;
  /** script manager and UI manager; onClose reloads the script lists */
  openScriptManager?(page: PageState, onClose: () => void): unknown;
  openUiManager?(page: PageState, onClose: () => void): unknown;
  /**
   * The UI preview: shows the form with the stored values; resolves with the
   * values saved through "保存并继续", or null when the operator gave up.
   */
  previewUi?(formPath: string, valuesPath: string): Promise<Record<string, unknown> | null>;
}

export const tools: ToolHooks = {};

// Lists of devices follow the table's order, so numbered names and aliases
// count down the table as the operator sees it.
function inTableOrder(page: PageState, rows: DeviceRow[]): DeviceRow[] {
  return sortRows(rows, page.sort.field, page.sort.ascending);
}

/** The selected rows if this row is one of them, else this row alone. */
export function selectionOrRow(page: PageState, row: DeviceRow): DeviceRow[] {
  if (!page.selected.has(row.uuid)) return [row];
  return inTableOrder(page, page.store.rows.filter((r) => page.selected.has(r.uuid)));
}

export function selectedRows(page: PageState): DeviceRow[] {
  const rows = inTableOrder(page, page.store.rows.filter((r) => page.selected.has(r.uuid)));
  if (rows.length === 0) throw new Error('请选择设备');
  return rows;
}

export function isOnline(row: DeviceRow): boolean {
  return row.onlineStatus === '在线';
}

export function selectedOnlineRows(page: PageState): DeviceRow[] {
  const rows = inTableOrder(page, page.store.rows.filter((r) => page.selected.has(r.uuid) && isOnline(r)));
  if (rows.length === 0) throw new Error('请选择在线设备');
  return rows;
}
