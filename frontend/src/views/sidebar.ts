// The group sidebar: groups with their devices, selection by group, bound
// scripts and UIs, the group dialog and the group menu.

import { apiRequest } from '../api';
import { actionButton, confirmDialog, contextMenu, field, h, icon, openDialog } from '../dom';
import type { DeviceRow } from '../store/types';
import { badge } from './device-table';
import { DEFAULT_GROUP, groupOf, sidebarGroups, type GroupRecord } from './model';
import { isOnline, type PageState } from './context';

export interface ScriptSelects {
  script: HTMLSelectElement;
  ui: HTMLSelectElement;
}

export interface Sidebar {
  element: HTMLElement;
  /** rebuilds the group list */
  draw(): void;
  /** brings the check boxes in line with the selection without a rebuild */
  sync(): void;
}

export function createSidebar(page: PageState, selects: ScriptSelects): Sidebar {
  const list = h('ul', { class: 'group-list' });
  const element = h(
    'aside',
    { class: 'sidebar' },
    h('div', { class: 'sidebar-head' }, h('h2', null, '设备分组'), actionButton(icon('add'), () => openGroupDialog(page, selects, null), { class: 'icon-button', title: '新建分组', 'aria-label': '新建分组' })),
    list,
  );

  function devicesOf(name: string): DeviceRow[] {
    return page.store.rows.filter((row) => groupOf(row) === name);
  }

  function tickGroup(name: string, on: boolean): void {
    const devices = devicesOf(name);
    if (on) {
      page.selectedGroups.add(name);
      for (const row of devices) page.selected.add(row.uuid);
      const record = page.groups.find((g) => g.group_name === name);
      if (record?.bind_script && [...selects.script.options].some((o) => o.value === record.bind_script)) {
        selects.script.value = record.bind_script;
        selects.script.dispatchEvent(new Event('change', { bubbles: true }));
      }
      if (record?.bind_ui && [...selects.ui.options].some((o) => o.value === record.bind_ui)) {
        selects.ui.value = record.bind_ui;
        selects.ui.dispatchEvent(new Event('change', { bubbles: true }));
      }
    } else {
      page.selectedGroups.delete(name);
      for (const row of devices) page.selected.delete(row.uuid);
    }
    page.redraw();
  }

  function draw(): void {
    const items = sidebarGroups(page.groups, page.store.rows).map((name) => {
      const devices = devicesOf(name);
      const online = devices.filter(isOnline).length;
      const open = page.expanded.has(name);
      const tick = h('input', { type: 'checkbox', checked: page.selectedGroups.has(name), 'aria-label': `选择分组 ${name}`, 'data-group': name });
      tick.addEventListener('change', () => tickGroup(name, tick.checked));
      const expand = h(
        'button',
        {
          type: 'button',
          class: `icon-button expand${open ? ' open' : ''}`,
          'aria-label': `${open ? '收起' : '展开'}分组 ${name}`,
          'aria-expanded': String(open),
          onclick: () => {
            if (open) page.expanded.delete(name);
            else page.expanded.add(name);
            draw();
          },
        },
        icon('expand'),
      );
      const head = h('div', { class: 'group-head' }, expand, tick, badge(name), h('span', { class: 'group-count' }, `${online}/${devices.length}`));
      head.addEventListener('contextmenu', (event) =>
        contextMenu(event, [
          { label: '编辑分组', action: () => openGroupDialog(page, selects, page.groups.find((g) => g.group_name === name) ?? { group_name: name }) },
          { label: '删除分组', action: () => deleteGroup(page, name) },
        ]),
      );
      const item = h('li', { class: 'group-item', 'data-group': name }, head);
      if (open) {
        const members = devices.map((row) => {
          const box = h('input', { type: 'checkbox', checked: page.selected.has(row.uuid), 'aria-label': `选择 ${row.deviceName || row.uuid}`, 'data-uuid': row.uuid });
          box.addEventListener('change', () => {
            if (box.checked) page.selected.add(row.uuid);
            else page.selected.delete(row.uuid);
            page.redraw();
          });
          return h('li', { class: `group-device${isOnline(row) ? '' : ' offline'}` }, box, h('span', { class: 'device-name' }, row.deviceName || row.uuid), h('span', { class: 'device-state' }, isOnline(row) ? '在线' : '离线'));
        });
        item.append(h('ul', { class: 'group-devices' }, members.length ? members : h('li', { class: 'muted' }, '暂无设备')));
      }
      return item;
    });
    list.replaceChildren(...items);
  }

  function sync(): void {
    for (const box of list.querySelectorAll<HTMLInputElement>('input[data-group]')) box.checked = page.selectedGroups.has(box.dataset.group ?? '');
    for (const box of list.querySelectorAll<HTMLInputElement>('input[data-uuid]')) box.checked = page.selected.has(box.dataset.uuid ?? '');
  }

  return { element, draw, sync };
}

function optionsOf(select: HTMLSelectElement): [string, string][] {
  return [...select.options].map((o) => [o.value, o.textContent ?? o.value]);
}

/** "新建分组" (record null) or "编辑分组". */
export function openGroupDialog(page: PageState, selects: ScriptSelects, record: GroupRecord | null): void {
  const editing = record !== null;
  const dialog = openDialog(editing ? '编辑分组' : '新建分组');
  const name = h('input', { required: true, readOnly: editing, value: record?.group_name ?? '' });
  const choices = (select: HTMLSelectElement, current: string | undefined) => {
    // "" plus every entry the page's select offers (its "" entry is the same choice).
    const entries = optionsOf(select).filter(([value]) => value !== '');
    return h('select', { value: current ?? '' }, h('option', { value: '' }, ''), entries.map(([value, text]) => h('option', { value }, text)));
  };
  const script = choices(selects.script, record?.bind_script);
  const ui = choices(selects.ui, record?.bind_ui);
  const form = h('form', { class: 'form' }, field('分组名称', name), field('绑定脚本', script), field('绑定 UI', ui));
  form.addEventListener('submit', (event) => event.preventDefault());
  dialog.body.append(form);
  const save = actionButton(
    '保存',
    async () => {
      if (!name.reportValidity()) return;
      const body = { group_name: name.value.trim(), bind_script: script.value, bind_ui: ui.value };
      await apiRequest('/api/groups', body, editing ? 'PUT' : 'POST');
      await page.reloadGroups();
      dialog.close();
    },
    { class: 'primary' },
  );
  dialog.footer.append(h('button', { type: 'button', onclick: () => dialog.close() }, '取消'), save);
  name.focus();
}

export async function deleteGroup(page: PageState, name: string): Promise<void> {
  if (name === DEFAULT_GROUP) throw new Error('默认分组不能删除');
  if (!(await confirmDialog('删除分组', `删除 ${name}？设备将移入默认分组。`))) return;
  await apiRequest(`/api/groups?group_name=${encodeURIComponent(name)}`, undefined, 'DELETE');
  page.selectedGroups.delete(name);
  for (const row of page.store.rows) if (groupOf(row) === name) row.deviceGroup = DEFAULT_GROUP;
  await page.reloadGroups();
  page.redraw();
}
