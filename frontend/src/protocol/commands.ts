// Commands that the device does not answer (screen, input, management,
// scripts), built as the messages the device expects. Sending goes through
// the store's `send`, which fails with "<deviceName>：设备未连接" when the
// channel is not open.

import type { DeviceLink, DeviceRow } from '../store/types';

export interface PushFlowCommand {
  type: 'PushFlow';
  state: boolean;
  framerate: number;
  clarity: number;
}

/** Start (true) or stop (false) the screen video at a frame rate (1–30) and quality (0.6–1). */
export function pushFlow(state: boolean, framerate: number, clarity: number): PushFlowCommand {
  return { type: 'PushFlow', state, framerate, clarity };
}

export function setFramerate(value: number) {
  return { type: 'setFramerate', value } as const;
}

export function setClarity(value: number) {
  return { type: 'setClarity', value } as const;
}

export function rotate(isLandscape: boolean) {
  return { type: 'rotate', isLandscape } as const;
}

export type TouchType = 'touchDown' | 'touchMove' | 'touchUp';

export interface TouchCommand {
  type: TouchType;
  fingerId: number;
  x: number;
  y: number;
  px: number;
  py: number;
  isLandscape: boolean;
}

export function touch(type: TouchType, fingerId: number, x: number, y: number, px: number, py: number, isLandscape: boolean): TouchCommand {
  return { type, fingerId, x, y, px, py, isLandscape };
}

/** keyCode: a USB HID keyboard usage ID; state: true pressed, false released. */
export function keyboard(keyCode: number, state: boolean) {
  return { type: 'keyboard', keyCode, state } as const;
}

export function sendText(content: string) {
  return { type: 'sendText', content } as const;
}

export type PlainCommandType =
  | 'home'
  | 'volume_up'
  | 'volume_down'
  | 'lock'
  | 'unlock'
  | 'readClipboard'
  | 'stop_script'
  | 'shutdown'
  | 'reboot'
  | 'respring';

/** Commands with no field besides "type". */
export function plain(type: PlainCommandType) {
  return { type } as const;
}

export function rename(name: string) {
  return { type: 'rename', name } as const;
}

export function setBrightness(value: number) {
  return { type: 'set_brightness', value } as const;
}

export function setVolume(value: number) {
  return { type: 'set_volume', value } as const;
}

export interface RunScriptCommand {
  type: 'run_script';
  isFolder: boolean;
  scriptName?: string;
  uiData?: Record<string, unknown>;
}

/**
 * "run_script". Without a script name the script selected on the device
 * runs and "isFolder" is false; "uiData" goes only when there are values.
 */
export function runScript(script?: { name: string; isFolder: boolean }, uiData?: Record<string, unknown>): RunScriptCommand {
  const command: RunScriptCommand = { type: 'run_script', isFolder: script ? script.isFolder : false };
  if (script) command.scriptName = script.name;
  if (uiData !== undefined) command.uiData = uiData;
  return command;
}

/** Sends a command to a device; fails with "<deviceName>：设备未连接" when it is not connected. */
export function sendCommand(link: DeviceLink, row: DeviceRow, command: object): void {
  link.send(row, command);
}

/** Sends to every row, collecting which failed (views that stream input ignore failures). */
export function sendToAll(link: DeviceLink, rows: readonly DeviceRow[], command: object): { ok: DeviceRow[]; failed: Array<{ row: DeviceRow; message: string }> } {
  const ok: DeviceRow[] = [];
  const failed: Array<{ row: DeviceRow; message: string }> = [];
  for (const row of rows) {
    try {
      link.send(row, command);
      ok.push(row);
    } catch (error) {
      failed.push({ row, message: error instanceof Error ? error.message : String(error) });
    }
  }
  return { ok, failed };
}
