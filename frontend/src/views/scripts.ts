// Script and UI selects, and running, uploading and stopping scripts on the
// selected online devices. Script files come from the server file manager
// ("script", "uiConfig", "uiData") and go to the device over its data
// channel.

import { apiRequest, downloadRaw } from '../api';
import { h, toast } from '../dom';
import { plain, runScript } from '../protocol/commands';
import { uploadFiles, type UploadSource } from '../protocol/upload';
import type { DeviceRow } from '../store/types';
import { errorMessage } from '../dom';
import { folderUi, isScriptFile, runSummary, uiConfigs, type FileItem, type ScriptEntry } from './model';
import { selectedOnlineRows, tools, type PageState } from './context';

export const SCRIPTS_DIR = '/var/mobile/Media/svip/lua';
const DEVICE_SCRIPT = '';
const NO_UI = '';

interface Listing {
  files?: FileItem[];
}

export async function listFolder(path: string): Promise<FileItem[]> {
  const answer = await apiRequest<Listing>(`/api/server_files?path=${encodeURIComponent(path)}`);
  return Array.isArray(answer.files) ? answer.files : [];
}

/** A server file's text as JSON, or undefined when missing or not JSON. */
export async function readJsonFile(path: string): Promise<Record<string, unknown> | undefined> {
  try {
    const answer = await apiRequest<{ content?: string }>('/api/server_files', { action: 'read', path });
    const value: unknown = JSON.parse(answer.content ?? '');
    return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

function serverFile(path: string): Promise<Blob> {
  return downloadRaw(`/api/server_files?action=download&path=${encodeURIComponent(path)}`);
}

/** Every file below a server folder, as paths relative to it. */
async function walk(folder: string, prefix = ''): Promise<string[]> {
  const out: string[] = [];
  for (const item of await listFolder(prefix ? `${folder}/${prefix}` : folder)) {
    const relative = prefix ? `${prefix}/${item.name}` : item.name;
    if (item.type === 'folder') out.push(...(await walk(folder, relative)));
    else out.push(relative);
  }
  return out;
}

/** The files of a script: a folder's files named "<folder>/<relative path>", or the file itself. */
export async function scriptFiles(entry: ScriptEntry): Promise<UploadSource[]> {
  if (!entry.isFolder) return [{ name: entry.name, data: await serverFile(`script/${entry.name}`) }];
  const files: UploadSource[] = [];
  for (const relative of await walk(`script/${entry.name}`)) {
    files.push({ name: `${entry.name}/${relative}`, data: await serverFile(`script/${entry.name}/${relative}`) });
  }
  return files;
}

export interface ScriptControls {
  script: HTMLSelectElement;
  ui: HTMLSelectElement;
  reload(): Promise<void>;
  run(upload: boolean): Promise<void>;
  stop(): void;
}

export function createScriptControls(page: PageState): ScriptControls {
  const script = h('select', { 'aria-label': '脚本', class: 'script-select' }, h('option', { value: DEVICE_SCRIPT }, '设备选中的脚本'));
  const ui = h('select', { 'aria-label': 'UI', class: 'ui-select' }, h('option', { value: NO_UI }, '不使用UI'));
  const folders = new Set<string>();
  let uiFiles: string[] = [];
  let choiceVersion = 0;

  function fillUi(own: { value: string; label: string } | null): void {
    const keep = ui.value;
    ui.replaceChildren(h('option', { value: NO_UI }, '不使用UI'), ...uiFiles.map((name) => h('option', { value: name }, name)), ...(own ? [h('option', { value: own.value, 'data-own': '1' }, own.label)] : []));
    ui.value = [...ui.options].some((o) => o.value === keep) ? keep : NO_UI;
  }

  async function reload(): Promise<void> {
    const [scripts, uis] = await Promise.all([listFolder('script'), listFolder('uiConfig')]);
    const folderChecks = scripts
      .filter((item) => item.type === 'folder')
      .map(async (item) => ((await listFolder(`script/${item.name}`).catch(() => [])).some((f) => f.name === 'main.lua' && f.type !== 'folder') ? item.name : null));
    const scriptFolders = (await Promise.all(folderChecks)).filter((n): n is string => n !== null);
    folders.clear();
    for (const name of scriptFolders) folders.add(name);
    const entries: ScriptEntry[] = scripts
      .filter((item) => isScriptFile(item) || folders.has(item.name))
      .map((item) => ({ name: item.name, isFolder: item.type === 'folder' }));
    const keep = script.value;
    script.replaceChildren(h('option', { value: DEVICE_SCRIPT }, '设备选中的脚本'), ...entries.map((e) => h('option', { value: e.name, 'data-folder': e.isFolder ? '1' : '0' }, e.isFolder ? `${e.name}/` : e.name)));
    script.value = entries.some((e) => e.name === keep) ? keep : DEVICE_SCRIPT;
    uiFiles = uiConfigs(uis);
    const own = ui.querySelector<HTMLOptionElement>('option[data-own]');
    fillUi(own && script.value === keep ? { value: own.value, label: own.textContent ?? '' } : null);
  }

  function chosen(): ScriptEntry | null {
    const option = script.selectedOptions[0];
    if (!option || option.value === DEVICE_SCRIPT) return null;
    return { name: option.value, isFolder: option.dataset.folder === '1' };
  }

  script.addEventListener('change', async () => {
    const version = ++choiceVersion;
    ui.disabled = false;
    fillUi(null);
    ui.value = NO_UI;
    const entry = chosen();
    if (!entry?.isFolder) return;
    try {
      const items = await listFolder(`script/${entry.name}`);
      if (version !== choiceVersion) return; // the choice changed meanwhile
      const own = folderUi(items);
      if (!own) return;
      fillUi({ value: `script/${entry.name}/${own.name}`, label: own.name });
      ui.value = `script/${entry.name}/${own.name}`;
      if (own.locked) ui.disabled = true;
    } catch (error) {
      toast(errorMessage(error), 'error');
    }
  });

  /** Values of the script's settings form, or undefined when there are none. */
  async function settingsValues(entry: ScriptEntry | null): Promise<Record<string, unknown> | undefined | null> {
    const option = ui.selectedOptions[0];
    const value = option?.value ?? NO_UI;
    if (value.endsWith('.json')) {
      const own = option?.dataset.own === '1' && entry !== null;
      const formPath = own ? value : `uiConfig/${value}`;
      const valuesPath = own ? `script/${entry!.name}/ui.config` : `uiData/${value}`;
      if (tools.previewUi) return tools.previewUi(formPath, valuesPath);
      return readJsonFile(valuesPath);
    }
    if (entry?.isFolder) return readJsonFile(`script/${entry.name}/ui.config`);
    return undefined;
  }

  async function run(upload: boolean): Promise<void> {
    const rows = selectedOnlineRows(page);
    const entry = chosen();
    if (!entry && upload) throw new Error('请选择需要上传的脚本');
    const files = entry ? await scriptFiles(entry) : [];
    const values = await settingsValues(entry);
    if (values === null) return; // the preview was closed without saving
    let ok = 0;
    let failed = 0;
    const note = (row: DeviceRow, text: string) => {
      row.message = text;
      page.store.changed();
    };
    for (const row of rows) {
      try {
        if (files.length > 0) {
          note(row, '正在上传脚本');
          await uploadFiles(page.store, row, files, SCRIPTS_DIR);
        }
        if (!upload) page.store.send(row, runScript(entry ?? undefined, values));
        note(row, upload ? '脚本上传完成' : '已发送运行指令');
        ok += 1;
      } catch (error) {
        note(row, errorMessage(error));
        failed += 1;
      }
    }
    toast(runSummary(ok, failed), failed > 0 ? 'error' : 'info');
  }

  function stop(): void {
    const rows = selectedOnlineRows(page);
    for (const row of rows) page.store.send(row, plain('stop_script'));
    toast('已发送停止指令');
  }

  return { script, ui, reload, run, stop };
}
