// The batch operation select "设备其他操作": choosing an entry resets the
// select and runs the entry on the selected (online) devices.

import { confirmDialog, field, guard, h, openDialog, toast } from '../dom';
import { plain, setBrightness, setVolume } from '../protocol/commands';
import type { DeviceRow } from '../store/types';
import { addToGroup, batchAlias, batchRename, deleteDevices } from './records';
import { openBatchShare } from './shares';
import { selectedOnlineRows, selectedRows, tools, type PageState } from './context';

interface Entry {
  value: string;
  label: string;
  /** entries of other tools show only once the tool is registered */
  available?: () => boolean;
  run(page: PageState, label: string): unknown;
}

/** Sends one command to the devices in order; a closed channel stops the loop with its error. */
export function sendAll(page: PageState, rows: DeviceRow[], command: object): void {
  for (const row of rows) page.store.send(row, command);
  toast(`已向 ${rows.length} 台设备发送指令`);
}

function slider(title: string, send: (value: number) => object, page: PageState): void {
  const rows = selectedOnlineRows(page);
  const dialog = openDialog(title);
  const range = h('input', { type: 'range', min: '0', max: '1', step: '0.01', value: '0.5' });
  const shown = h('output', null, '50%');
  range.addEventListener('input', () => (shown.textContent = `${Math.round(Number(range.value) * 100)}%`), { signal: dialog.signal });
  dialog.body.append(field(title.replace('设置', ''), h('span', { class: 'slider' }, range, shown)));
  dialog.footer.append(
    h('button', { type: 'button', onclick: () => dialog.close() }, '取消'),
    h('button', {
      type: 'button',
      class: 'primary',
      onclick: () =>
        void guard(() => {
          sendAll(page, rows, send(Number(range.value)));
          dialog.close();
        }),
    }, '确定'),
  );
}

async function power(page: PageState, type: 'shutdown' | 'reboot' | 'respring', label: string): Promise<void> {
  const rows = selectedOnlineRows(page);
  if (!(await confirmDialog('设备操作', `确定对 ${rows.length} 台设备执行${label}？设备将断开连接。`))) return;
  sendAll(page, rows, plain(type));
}

export const BATCH_ENTRIES: readonly Entry[] = [
  { value: 'upload', label: '批量文件上传', available: () => !!tools.openBatchUpload, run: (p) => tools.openBatchUpload?.(p, selectedOnlineRows(p)) },
  { value: 'shellBatch', label: '批量执行shell 命令', available: () => !!tools.openBatchShell, run: (p) => tools.openBatchShell?.(p, selectedOnlineRows(p)) },
  { value: 'shareBatch', label: '批量分享设备', run: (p) => openBatchShare(p, selectedOnlineRows(p)) },
  { value: 'lock', label: '锁定屏幕', run: (p) => sendAll(p, selectedOnlineRows(p), plain('lock')) },
  { value: 'unlock', label: '解锁屏幕', run: (p) => sendAll(p, selectedOnlineRows(p), plain('unlock')) },
  { value: 'set_brightness', label: '设置屏幕亮度', run: (p) => slider('设置屏幕亮度', setBrightness, p) },
  { value: 'set_volume', label: '设置音量', run: (p) => slider('设置音量', setVolume, p) },
  { value: 'shutdown', label: '关机', run: (p, l) => power(p, 'shutdown', l) },
  { value: 'reboot', label: '重启', run: (p, l) => power(p, 'reboot', l) },
  { value: 'respring', label: '注销', run: (p, l) => power(p, 'respring', l) },
  { value: 'control', label: '批量远程控制', available: () => !!tools.openWall, run: (p) => tools.openWall?.(p, selectedOnlineRows(p)) },
  { value: 'rename', label: '批量设备重命名', run: (p) => batchRename(p, selectedRows(p)) },
  { value: 'alias', label: '批量设置设备别名', run: (p) => batchAlias(p, selectedRows(p)) },
  { value: 'group', label: '添加到设备分组', run: (p) => addToGroup(p, selectedRows(p)) },
  { value: 'delete', label: '删除设备', run: (p) => deleteDevices(p, selectedRows(p)) },
];

export function createBatchSelect(page: PageState): HTMLSelectElement {
  const entries = BATCH_ENTRIES.filter((e) => !e.available || e.available());
  const select = h(
    'select',
    { 'aria-label': '设备其他操作', class: 'batch-select', 'data-popup-extra-width': '50' },
    h('option', { value: '' }, '设备其他操作'),
    entries.map((e) => h('option', { value: e.value }, e.label)),
  );
  select.addEventListener('change', () => {
    const entry = entries.find((e) => e.value === select.value);
    select.value = '';
    if (entry) void guard(() => entry.run(page, entry.label));
  });
  return select;
}
