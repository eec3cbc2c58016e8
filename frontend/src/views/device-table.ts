// The device table. Rows are kept between redraws, keyed by "uuid", and only
// cell texts that changed are rewritten, because the store asks for a redraw
// up to ten times a second while phones report. Everything else a redraw
// touches (column widths, sort marks, classes) is written only when it
// differs too: each write, even of the same text, makes the browser lay out
// and paint the table again in the next frame.

import type { DeviceRow } from '../store/types';
import { h } from '../dom';
import { CHECK_COLUMN_WIDTH, MIN_COLUMN_WIDTH, cellText, groupHue, groupOf, nextSort, rowVisible, runState, sortRows, tableWidths, type Column } from './model';
import { isOnline, tools, type PageState } from './context';

interface RowView {
  tr: HTMLTableRowElement;
  check: HTMLInputElement;
  /** box: what holds the cell's content (the cell, or its "live" box) */
  cells: Map<string, { td: HTMLTableCellElement; box: HTMLElement; text: string }>;
  row: DeviceRow;
}

/**
 * Columns that change while phones stream (every quality pass rewrites the
 * quality texts). Their content sits in a box of fixed size with its layout
 * and paint contained, so a new text lays out and paints that box alone
 * instead of the whole table (a table cell cannot be such a boundary).
 */
const LIVE_FIELDS = new Set(['onlineStatus', 'runStatus', 'webrtcStats', 'message', 'log']);

export const EMPTY_NOTE = '暂无设备。点击“扫描设备”或“导入设备”开始连接。';

export interface DeviceTable {
  element: HTMLElement;
  /** redraws; returns the shown rows */
  draw(): DeviceRow[];
}

export function createDeviceTable(page: PageState, onRowMenu: (event: MouseEvent, row: DeviceRow) => void): DeviceTable {
  const colgroup = h('colgroup');
  const head = h('thead');
  const body = h('tbody');
  const table = h('table', { class: 'device-table' }, colgroup, head, body);
  const wrap = h('div', { class: 'table-wrap' }, table);
  const views = new Map<string, RowView>();
  const emptyRow = h('tr', { class: 'empty-row' }, h('td', { colSpan: 99 }, EMPTY_NOTE));
  const selectAll = h('input', { type: 'checkbox', 'aria-label': '选择所有可见设备' });
  let layoutKey = '';
  let sortKey = '';
  let widthsKey = '';
  let shown: DeviceRow[] = [];

  selectAll.addEventListener('change', () => {
    for (const row of shown) {
      if (selectAll.checked) page.selected.add(row.uuid);
      else page.selected.delete(row.uuid);
    }
    page.redraw();
  });

  function visibleColumns(): Column[] {
    return page.columns.filter((c) => c.visible);
  }

  function buildHeader(columns: Column[]): void {
    const cols = [h('col', { style: { width: `${CHECK_COLUMN_WIDTH}px` } })];
    const cells = [h('th', { class: 'check-cell' }, selectAll)];
    for (const column of columns) {
      cols.push(h('col', { 'data-field': column.field }));
      const handle = h('span', { class: 'col-resize', title: '拖动调整列宽', 'aria-label': '拖动调整列宽', role: 'separator' });
      const th = h(
        'th',
        { 'data-field': column.field, scope: 'col' },
        h('button', { type: 'button', class: 'sort-button', onclick: () => sortBy(column.field) }, column.header, h('span', { class: 'sort-mark' })),
        handle,
      );
      startResize(handle, column, th);
      cells.push(th);
    }
    colgroup.replaceChildren(...cols);
    head.replaceChildren(h('tr', null, cells));
  }

  function sortBy(field: string): void {
    page.sort = nextSort(page.sort, field);
    page.redraw();
  }

  // Dragging a header's edge resizes its column (at least 80 px); releasing
  // stores the column list.
  function startResize(handle: HTMLElement, column: Column, th: HTMLElement): void {
    handle.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      event.stopPropagation();
      const startX = event.clientX;
      const startWidth = th.getBoundingClientRect().width || column.width;
      handle.setPointerCapture?.(event.pointerId);
      const move = (e: PointerEvent) => {
        const target = page.columns.find((c) => c.field === column.field);
        if (!target) return;
        target.width = Math.max(MIN_COLUMN_WIDTH, Math.round(startWidth + e.clientX - startX));
        applyWidths();
      };
      const up = () => {
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', up);
        handle.removeEventListener('pointercancel', up);
        page.saveColumns();
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', up);
      handle.addEventListener('pointercancel', up);
    });
  }

  function applyWidths(): void {
    const columns = visibleColumns();
    const widths = tableWidths(page.columns, wrap.clientWidth);
    const each = columns.map((column) => (column.field === 'log' && widths.log !== null ? widths.log : column.width));
    const key = `${widths.table}|${each.join(',')}`;
    if (key === widthsKey) return;
    widthsKey = key;
    table.style.width = `${widths.table}px`;
    const cols = colgroup.querySelectorAll<HTMLTableColElement>('col[data-field]');
    cols.forEach((col, i) => {
      col.style.width = `${each[i]}px`;
    });
  }

  function markSort(): void {
    const key = `${page.sort.field}|${page.sort.ascending}`;
    if (key === sortKey) return;
    sortKey = key;
    for (const th of head.querySelectorAll<HTMLElement>('th[data-field]')) {
      const sorted = th.dataset.field === page.sort.field;
      th.setAttribute('aria-sort', sorted ? (page.sort.ascending ? 'ascending' : 'descending') : 'none');
      const mark = th.querySelector('.sort-mark');
      if (mark) mark.textContent = sorted ? (page.sort.ascending ? ' ▲' : ' ▼') : '';
    }
  }

  function renderCell(view: RowView, column: Column): void {
    const row = view.row;
    const value = row[column.field];
    const text = column.field === 'deviceGroup' ? groupOf(row) : cellText(value);
    const cell = view.cells.get(column.field);
    if (!cell || cell.text === text) return;
    cell.text = text;
    const box = cell.box;
    cell.td.title = text;
    if (column.field === 'deviceGroup') {
      box.replaceChildren(badge(text));
    } else if (column.field === 'onlineStatus') {
      box.replaceChildren(h('span', { class: `status ${isOnline(row) ? 'active' : 'offline'}` }, text));
    } else if (column.field === 'runStatus') {
      box.replaceChildren(h('span', { class: `status ${runState(value)}` }, text));
    } else if (box.firstChild instanceof Text && box.firstChild === box.lastChild) {
      box.firstChild.data = text; // the same text node, so the browser only re-measures it
    } else {
      box.textContent = text;
    }
  }

  function makeRow(row: DeviceRow, columns: Column[]): RowView {
    const check = h('input', { type: 'checkbox' });
    const tr = h('tr', { 'data-uuid': row.uuid }, h('td', { class: 'check-cell' }, check));
    const view: RowView = { tr, check, cells: new Map(), row };
    for (const column of columns) {
      const box = LIVE_FIELDS.has(column.field) ? h('div', { class: 'live' }) : null;
      const td = h('td', { 'data-field': column.field }, box);
      view.cells.set(column.field, { td, box: box ?? td, text: '\u0000' });
      tr.append(td);
    }
    check.addEventListener('change', () => {
      if (check.checked) page.selected.add(view.row.uuid);
      else page.selected.delete(view.row.uuid);
      page.redraw();
    });
    tr.addEventListener('contextmenu', (event) => onRowMenu(event, view.row));
    tr.addEventListener('dblclick', (event) => {
      if ((event.target as Element).closest('input')) return;
      if (isOnline(view.row) && tools.openRemote) tools.openRemote(page, view.row);
    });
    return view;
  }

  function draw(): DeviceRow[] {
    const columns = visibleColumns();
    const key = columns.map((c) => c.field).join(',');
    if (key !== layoutKey) {
      layoutKey = key;
      views.clear();
      body.replaceChildren();
      buildHeader(columns);
      sortKey = widthsKey = '';
    }
    applyWidths();
    markSort();

    const settings = page.store.settings;
    const filter = {
      onlineOnly: settings.showOnlineDevicesOnly === true,
      hideOthers: settings.hideOtherDevicesOnGroupSelect === true,
      selectedGroups: page.selectedGroups,
      search: page.search,
    };
    shown = sortRows(page.store.rows.filter((row) => rowVisible(row, filter)), page.sort.field, page.sort.ascending);

    const keep = new Set<string>();
    let cursor: ChildNode | null = body.firstChild;
    if (cursor === emptyRow) {
      emptyRow.remove();
      cursor = body.firstChild;
    }
    for (const row of shown) {
      keep.add(row.uuid);
      let view = views.get(row.uuid);
      if (!view) {
        view = makeRow(row, columns);
        views.set(row.uuid, view);
      }
      view.row = row;
      for (const column of columns) renderCell(view, column);
      const label = `选择 ${cellText(row.deviceName)}`;
      if (view.check.getAttribute('aria-label') !== label) view.check.setAttribute('aria-label', label);
      const checked = page.selected.has(row.uuid);
      if (view.check.checked !== checked) view.check.checked = checked;
      view.tr.classList.toggle('selected', checked);
      view.tr.classList.toggle('offline', !isOnline(row));
      if (cursor === view.tr) cursor = view.tr.nextSibling;
      else body.insertBefore(view.tr, cursor);
    }
    for (const [uuid, view] of views) {
      if (!keep.has(uuid)) {
        view.tr.remove();
        views.delete(uuid);
      }
    }
    if (shown.length === 0) body.append(emptyRow);

    const chosen = shown.filter((row) => page.selected.has(row.uuid)).length;
    const all = shown.length > 0 && chosen === shown.length;
    const some = chosen > 0 && chosen < shown.length;
    if (selectAll.checked !== all) selectAll.checked = all;
    if (selectAll.indeterminate !== some) selectAll.indeterminate = some;
    return shown;
  }

  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => applyWidths()).observe(wrap);
  return { element: wrap, draw };
}

/** A coloured badge of a group name. */
export function badge(name: string): HTMLElement {
  return h('span', { class: 'badge', style: { '--group-hue': String(groupHue(name)) } }, name);
}
