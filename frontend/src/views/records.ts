// Device record actions: rename, numbered names, aliases, groups, delete.
// Writes go one device after another, so a failure leaves the earlier
// devices done and the later ones untouched.

import { apiRequest } from '../api';
import { actionButton, confirmDialog, field, h, openDialog, prompt, toast } from '../dom';
import { rename } from '../protocol/commands';
import type { DeviceRow } from '../store/types';
import { checkAliases, DEFAULT_GROUP, numberedAliases, renameStart } from './model';
import { isOnline, type PageState } from './context';

function current(page: PageState, row: DeviceRow): DeviceRow | undefined {
  return page.store.rows.find((r) => r.uuid === row.uuid);
}

function renameOne(page: PageState, row: DeviceRow, name: string): Promise<unknown> {
  page.store.send(row, rename(name));
  row.deviceName = name;
  page.store.changed();
  return page.store.sync(row);
}

export async function renameDevice(page: PageState, row: DeviceRow): Promise<void> {
  if (!isOnline(row)) throw new Error('请选择在线设备');
  const name = await prompt('设备重命名', '名称', String(row.deviceName ?? ''));
  if (!name) return;
  const now = current(page, row);
  if (!now || !isOnline(now)) throw new Error('设备已离线，未修改名称');
  await renameOne(page, now, name);
}

export async function batchRename(page: PageState, rows: DeviceRow[]): Promise<void> {
  const prefix = await prompt('批量设备重命名', '名称前缀', '设备');
  if (prefix === null) return;
  const startText = await prompt('批量设备重命名', '起始编号', '1');
  if (startText === null) return;
  const start = renameStart(startText);
  // The list is fixed now; a device that goes offline meanwhile keeps its number.
  const list = rows.filter(isOnline);
  if (list.length === 0) throw new Error('请选择在线设备');
  for (const [i, row] of list.entries()) {
    const now = current(page, row);
    if (!now || !isOnline(now)) continue;
    await renameOne(page, now, `${prefix}${start + i}`);
  }
}

async function saveAliases(page: PageState, pairs: { row: DeviceRow; alias: string }[]): Promise<void> {
  checkAliases(pairs.map((p) => p.alias));
  await apiRequest('/api/devices', { aliases: pairs.map((p) => ({ uuid: p.row.uuid, deviceAlias: p.alias })) }, 'PUT');
  for (const { row, alias } of pairs) {
    const now = current(page, row) ?? row;
    now.deviceAlias = alias;
  }
  page.redraw();
  toast('设备别名已保存');
}

export async function setAlias(page: PageState, row: DeviceRow): Promise<void> {
  const dialogAnswer = await aliasPrompt(String(row.deviceAlias ?? ''));
  if (dialogAnswer === null) return;
  await saveAliases(page, [{ row, alias: dialogAnswer }]);
}

// The alias prompt allows an empty answer (it clears the alias), so it is
// not the required-input prompt.
function aliasPrompt(value: string): Promise<string | null> {
  return new Promise((resolve) => {
    let result: string | null = null;
    const dialog = openDialog('设置设备别名', { onClose: () => resolve(result) });
    const input = h('input', { type: 'text', value });
    const form = h('form', { class: 'form' }, field('设备别名（留空清除）', input));
    const ok = () => {
      result = input.value.trim();
      dialog.close();
    };
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      ok();
    });
    dialog.body.append(form);
    dialog.footer.append(h('button', { type: 'button', onclick: () => dialog.close() }, '取消'), h('button', { type: 'button', class: 'primary', onclick: ok }, '确定'));
    input.focus();
    input.select();
  });
}

export async function batchAlias(page: PageState, rows: DeviceRow[]): Promise<void> {
  const prefix = await prompt('批量设置设备别名', '别名前缀', '设备');
  if (prefix === null) return;
  const startText = await prompt('批量设置设备别名', '起始编号', '1');
  if (startText === null) return;
  const aliases = numberedAliases(prefix, startText, rows.length);
  await saveAliases(page, rows.map((row, i) => ({ row, alias: aliases[i] })));
}

export function addToGroup(page: PageState, rows: DeviceRow[]): void {
  const dialog = openDialog('添加到设备分组');
  const names = [DEFAULT_GROUP, ...page.groups.map((g) => g.group_name).filter((n) => n !== DEFAULT_GROUP)];
  const target = h('select', null, names.map((name) => h('option', { value: name }, name)));
  dialog.body.append(h('form', { class: 'form', onsubmit: (e: Event) => e.preventDefault() }, field('目标分组', target)));
  dialog.footer.append(
    h('button', { type: 'button', onclick: () => dialog.close() }, '取消'),
    actionButton(
      '确定',
      async () => {
        for (const row of rows) {
          const now = current(page, row) ?? row;
          now.deviceGroup = target.value;
          page.store.changed();
          await page.store.sync(now);
        }
        dialog.close();
        page.redraw();
      },
      { class: 'primary' },
    ),
  );
}

export async function deleteDevices(page: PageState, rows: DeviceRow[]): Promise<void> {
  if (!(await confirmDialog('删除设备', `确定移除 ${rows.length} 台设备记录？`))) return;
  const uuids = rows.map((r) => r.uuid);
  await apiRequest('/api/devices', { uuids }, 'DELETE');
  const gone = new Set(uuids);
  for (const row of rows) {
    if (typeof row._clientId === 'string') page.store.closeConnection(row._clientId);
  }
  const kept = page.store.rows.filter((row) => !gone.has(row.uuid));
  page.store.rows.splice(0, page.store.rows.length, ...kept);
  for (const uuid of uuids) page.selected.delete(uuid);
  page.store.changed();
  page.redraw();
}
