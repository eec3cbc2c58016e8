// Settings of the device store: defaults overlaid by the stored object.

import { GLOBAL_SETTINGS_KEY, loadSetting } from '../api';

export interface StoreSettings {
  /** reopen the signalling socket and retry lost sessions */
  autoConnect: boolean;
  /** seconds before a lost session is retried (at least 5) */
  connectInterval: unknown;
  /** copy script log lines to the device logs endpoint */
  recordLogs: boolean;
  hideOtherDevicesOnGroupSelect: boolean;
  showOnlineDevicesOnly: boolean;
  [key: string]: unknown;
}

export const DEFAULT_SETTINGS: Readonly<StoreSettings> = {
  autoConnect: true,
  connectInterval: 15,
  recordLogs: false,
  hideOtherDevicesOnGroupSelect: false,
  showOnlineDevicesOnly: false,
};

export function loadStoreSettings(): StoreSettings {
  const stored = loadSetting<unknown>(GLOBAL_SETTINGS_KEY, {});
  const overlay = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  return { ...DEFAULT_SETTINGS, ...overlay };
}

/** Milliseconds before a retry: the larger of 5 and "connectInterval" seconds; not a number counts as 15. */
export function retryDelayMs(connectInterval: unknown): number {
  let seconds = Number.NaN;
  if (typeof connectInterval === 'number') seconds = connectInterval;
  else if (typeof connectInterval === 'string' && connectInterval.trim() !== '') seconds = Number(connectInterval);
  if (!Number.isFinite(seconds)) seconds = 15;
  return Math.max(5, seconds) * 1000;
}
