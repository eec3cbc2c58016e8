import { describe, expect, it } from 'vitest';
import type { DeviceRow } from '../store/types';
import type { ConsoleStore, PageState } from './context';
import { createDeviceTable } from './device-table';
import { mergeColumns } from './model';

function pageWith(rows: DeviceRow[]): PageState {
  const store = { rows, settings: {} } as unknown as ConsoleStore;
  const page: PageState = {
    store,
    groups: [],
    selected: new Set(),
    selectedGroups: new Set(),
    expanded: new Set(),
    search: '',
    sort: { field: 'deviceName', ascending: true },
    columns: mergeColumns(null),
    redraw: () => table.draw(),
    reloadGroups: async () => {},
    reloadScripts: async () => {},
    saveSettings: () => {},
    saveColumns: () => {},
  };
  const table = createDeviceTable(page, () => {});
  document.body.replaceChildren(table.element);
  return page;
}

const row = (uuid: string, deviceName: string, extra: Partial<DeviceRow> = {}): DeviceRow => ({ uuid, deviceName, onlineStatus: '离线', ...extra }) as DeviceRow;
const bodyRows = () => [...document.querySelectorAll<HTMLTableRowElement>('tbody tr[data-uuid]')];
const cell = (tr: HTMLTableRowElement, field: string) => tr.querySelector<HTMLElement>(`td[data-field="${field}"]`)!;

describe('device table', () => {
  it('reuses rows by uuid and rewrites only changed cells', () => {
    const rows = [row('a', '设备10'), row('b', '设备2', { deviceGroup: '工作室' })];
    const page = pageWith(rows);
    page.redraw();
    const [first, second] = bodyRows();
    expect(bodyRows().map((tr) => tr.dataset.uuid)).toEqual(['b', 'a']);
    const nameText = cell(first, 'deviceName').firstChild;
    const badge = cell(first, 'deviceGroup').firstChild;
    expect((badge as HTMLElement).style.getPropertyValue('--group-hue')).not.toBe('');

    rows[1].message = '脚本已启动';
    rows[0].onlineStatus = '在线';
    page.redraw();
    expect(bodyRows()).toEqual([first, second]);
    expect(cell(first, 'deviceName').firstChild).toBe(nameText);
    expect(cell(first, 'deviceGroup').firstChild).toBe(badge);
    expect(cell(first, 'message').textContent).toBe('脚本已启动');
    expect(cell(second, 'onlineStatus').querySelector('.status.active')?.textContent).toBe('在线');
    expect(cell(first, 'log').textContent).toBe('—');

    // A new sort moves the same rows.
    page.sort = { field: 'deviceName', ascending: false };
    page.redraw();
    expect(bodyRows()).toEqual([second, first]);
  });

  it('writes nothing on a redraw without changes; a changed text and a new sort are written where they show', () => {
    const rows = [row('a', 'A', { webrtcStats: '内网直连 (1ms)' }), row('b', 'B')];
    const page = pageWith(rows);
    page.redraw();
    const [first] = bodyRows();
    const quality = cell(first, 'webrtcStats');
    // the quality text changes every pass: it sits in the cell's contained box
    const text = quality.querySelector('.live')!.firstChild;
    expect(text?.nodeType).toBe(Node.TEXT_NODE);
    const nameHeader = document.querySelector<HTMLElement>('th[data-field="deviceName"]')!;
    expect(nameHeader.getAttribute('aria-sort')).toBe('ascending');
    expect(nameHeader.querySelector('.sort-mark')?.textContent).toBe(' ▲');

    const observer = new MutationObserver(() => {});
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    page.redraw();
    expect(observer.takeRecords()).toEqual([]);

    rows[0].webrtcStats = '内网直连 (2ms)';
    page.redraw();
    expect(observer.takeRecords().map((r) => [r.type, r.target])).toEqual([
      ['attributes', quality],
      ['characterData', text],
    ]);
    expect(quality.querySelector('.live')!.firstChild).toBe(text);
    expect(quality.textContent).toBe('内网直连 (2ms)');
    expect(quality.title).toBe('内网直连 (2ms)');

    page.sort = { field: 'deviceName', ascending: false };
    page.redraw();
    expect(nameHeader.getAttribute('aria-sort')).toBe('descending');
    expect(nameHeader.querySelector('.sort-mark')?.textContent).toBe(' ▼');
    expect(bodyRows().map((tr) => tr.dataset.uuid)).toEqual(['b', 'a']);
    observer.disconnect();
  });

  it('selects shown rows from the header box and shows mixed when some are selected', () => {
    const rows = [row('a', 'A'), row('b', 'B'), row('c', 'C')];
    const page = pageWith(rows);
    page.redraw();
    const all = document.querySelector<HTMLInputElement>('thead input[type="checkbox"]')!;
    expect(all.getAttribute('aria-label')).toBe('选择所有可见设备');
    bodyRows()[0].querySelector<HTMLInputElement>('input')!.click();
    expect(page.selected).toEqual(new Set(['a']));
    expect(all.indeterminate).toBe(true);
    page.search = 'b';
    page.redraw();
    all.click();
    expect(page.selected).toEqual(new Set(['a', 'b']));
    page.search = '';
    page.redraw();
    expect(bodyRows().map((tr) => tr.classList.contains('selected'))).toEqual([true, true, false]);
  });

  it('shows the empty note when nothing passes the filter', () => {
    const page = pageWith([row('a', 'A')]);
    page.search = 'zzz';
    page.redraw();
    expect(document.querySelector('.empty-row')?.textContent).toBe('暂无设备。点击“扫描设备”或“导入设备”开始连接。');
    page.search = '';
    page.redraw();
    expect(document.querySelector('.empty-row')).toBeNull();
    expect(bodyRows()).toHaveLength(1);
  });
});
