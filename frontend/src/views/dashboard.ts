// The operator console's main page: top bar, group sidebar, three toolbars
// and the device table, fed by the device store's "change" events.

import { apiRequest, COLUMNS_KEY, GLOBAL_SETTINGS_KEY, loadSetting, saveSetting, SIDEBAR_KEY } from '../api';
import { actionButton, contextMenu, guard, h, type MenuItem } from '../dom';
import type { DeviceRow } from '../store/types';
import { createBatchSelect } from './batch';
import { isOnline, selectedOnlineRows, selectedRows, selectionOrRow, tools, type ConsoleStore, type PageState } from './context';
import { createDeviceTable } from './device-table';
import { openExportDialog, openImportDialog, scanDevices } from './discovery';
import { counterText, mergeColumns, sidebarKey, type GroupRecord } from './model';
import { addToGroup, batchAlias, batchRename, deleteDevices, renameDevice, setAlias } from './records';
import { createScriptControls } from './scripts';
import { openColumnSettings, openSystemSettings } from './settings';
import { openBatchShare, openShareManager, openSingleShare } from './shares';
import { createSidebar } from './sidebar';
import { createTopBar } from './topbar';

export interface Dashboard {
  page: PageState;
  element: HTMLElement;
  /** resolves when the store, the groups and the script lists have loaded */
  ready: Promise<void>;
}

export function renderDashboard(root: HTMLElement, store: ConsoleStore, onLogout: () => unknown): Dashboard {
  let sidebarShown = '';
  const knownRows = new Set<string>();
  const page: PageState = {
    store,
    groups: [],
    selected: new Set(),
    selectedGroups: new Set(),
    expanded: new Set(),
    search: '',
    sort: { field: 'deviceName', ascending: true },
    columns: mergeColumns(loadSetting<unknown>(COLUMNS_KEY, null)),
    redraw,
    reloadGroups,
    reloadScripts: () => scripts.reload(),
    saveSettings: () => saveSetting(GLOBAL_SETTINGS_KEY, store.settings),
    saveColumns: () => saveSetting(COLUMNS_KEY, page.columns),
  };

  const scripts = createScriptControls(page);
  const sidebar = createSidebar(page, scripts);
  const table = createDeviceTable(page, rowMenu);
  const counter = h('span', { class: 'counter' });
  const search = h('input', { type: 'search', class: 'search', placeholder: '搜索名称、IP、UUID、分组', 'aria-label': '搜索名称、IP、UUID、分组' });
  const onlineOnly = h('input', { type: 'checkbox', checked: store.settings.showOnlineDevicesOnly === true });
  search.addEventListener('input', () => {
    page.search = search.value.trim().toLowerCase();
    redraw();
  });
  onlineOnly.addEventListener('change', () => {
    store.settings.showOnlineDevicesOnly = onlineOnly.checked;
    page.saveSettings();
    redraw();
  });

  const reloadScripts = () => void guard(() => scripts.reload());
  const toolbars = h(
    'div',
    { class: 'toolbars' },
    h(
      'div',
      { class: 'toolbar' },
      tools.openScriptManager ? actionButton('脚本管理', () => tools.openScriptManager?.(page, reloadScripts)) : null,
      tools.openUiManager ? actionButton('UI 管理', () => tools.openUiManager?.(page, reloadScripts)) : null,
      actionButton('扫描设备', scanDevices),
      actionButton('导入设备', () => openImportDialog(page)),
      actionButton('导出中控配置', openExportDialog),
    ),
    h(
      'div',
      { class: 'toolbar' },
      scripts.script,
      scripts.ui,
      actionButton('运行脚本', () => scripts.run(false), { class: 'primary' }),
      actionButton('停止脚本', () => scripts.stop()),
      actionButton('上传脚本到设备', () => scripts.run(true)),
      createBatchSelect(page),
      actionButton('分享管理', openShareManager),
    ),
    h('div', { class: 'toolbar' }, search, h('label', { class: 'check' }, onlineOnly, '仅在线'), counter, h('span', { class: 'spacer' }), actionButton('列设置', () => openColumnSettings(page))),
  );

  const topBar = createTopBar({
    store,
    onToggleSidebar: () => {
      const collapsed = !layout.classList.contains('sidebar-collapsed');
      layout.classList.toggle('sidebar-collapsed', collapsed);
      saveSetting(SIDEBAR_KEY, collapsed);
    },
    onSettings: () => openSystemSettings(page),
    onLogout,
  });
  const layout = h('div', { class: `layout${loadSetting<boolean>(SIDEBAR_KEY, false) === true ? ' sidebar-collapsed' : ''}` }, sidebar.element, h('main', { class: 'workspace' }, toolbars, table.element));
  const element = h('div', { class: 'console' }, topBar.element, layout);
  root.replaceChildren(element);

  function redraw(): void {
    // New rows of a selected group join the selection.
    for (const row of store.rows) {
      if (knownRows.has(row.uuid)) continue;
      knownRows.add(row.uuid);
      if (page.selectedGroups.has(typeof row.deviceGroup === 'string' && row.deviceGroup ? row.deviceGroup : '默认分组')) page.selected.add(row.uuid);
    }
    for (const uuid of page.selected) if (!store.rows.some((row) => row.uuid === uuid)) page.selected.delete(uuid);
    table.draw();
    const online = store.rows.filter(isOnline).length;
    const count = counterText(store.rows.length, online, page.selected.size);
    if (counter.textContent !== count) counter.textContent = count;
    if (onlineOnly.checked !== (store.settings.showOnlineDevicesOnly === true)) onlineOnly.checked = store.settings.showOnlineDevicesOnly === true;
    const key = sidebarKey(store.rows);
    if (key !== sidebarShown) {
      sidebarShown = key;
      sidebar.draw();
    } else {
      sidebar.sync();
    }
    topBar.update();
  }

  async function reloadGroups(): Promise<void> {
    const answer = await apiRequest<{ groups?: GroupRecord[] }>('/api/groups');
    page.groups = Array.isArray(answer.groups) ? answer.groups : [];
    sidebarShown = '';
    redraw();
  }

  function rowMenu(event: MouseEvent, row: DeviceRow): void {
    const offline = () => !isOnline(current(row));
    const items: (MenuItem | null)[] = [
      tools.openFileBrowser ? { label: '设备文件浏览', action: () => tools.openFileBrowser?.(page, current(row)), disabled: offline } : null,
      tools.openLogViewer ? { label: '浏览设备日志', action: () => tools.openLogViewer?.(page, current(row)), disabled: offline } : null,
      tools.openShell ? { label: 'ssh 连接', action: () => tools.openShell?.(page, current(row)), disabled: offline } : null,
      tools.openPicker ? { label: '设备截图 / 取色', action: () => tools.openPicker?.(page, current(row)), disabled: offline } : null,
      tools.openRemote ? { label: '远程控制', action: () => tools.openRemote?.(page, current(row)), disabled: offline } : null,
      { label: '分享设备', action: () => openSingleShare(page, current(row)), disabled: offline },
      {
        label: '批量分享设备',
        action: () => openBatchShare(page, page.selected.has(row.uuid) ? selectedOnlineRows(page) : [current(row)]),
        disabled: offline,
      },
      { label: '重命名', action: () => renameDevice(page, current(row)) },
      { label: '设置设备别名', action: () => setAlias(page, current(row)) },
      { label: '批量设置设备别名', action: () => batchAlias(page, selectionOrRow(page, current(row))) },
      { label: '添加到设备分组', action: () => addToGroup(page, selectionOrRow(page, current(row))) },
      {
        label: '批量重命名',
        action: () => batchRename(page, selectedRows(page)),
      },
      tools.openWall
        ? {
            label: '批量远程控制',
            action: () => tools.openWall?.(page, selectedOnlineRows(page)),
            disabled: () => offline() || !store.rows.some((r) => page.selected.has(r.uuid) && isOnline(r)),
          }
        : null,
      { label: '删除设备', action: () => deleteDevices(page, selectionOrRow(page, current(row))) },
    ];
    contextMenu(event, items.filter((item): item is MenuItem => item !== null));
  }

  // Menu actions act on the row's current state.
  function current(row: DeviceRow): DeviceRow {
    return store.rows.find((r) => r.uuid === row.uuid) ?? row;
  }

  store.addEventListener('change', () => redraw());
  redraw();
  const ready = Promise.allSettled([
    store.start().catch((error) => guard(() => Promise.reject(error))),
    reloadGroups().catch((error) => guard(() => Promise.reject(error))),
    scripts.reload().catch((error) => guard(() => Promise.reject(error))),
  ]).then(() => redraw());
  return { page, element, ready };
}
