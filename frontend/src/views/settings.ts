// "系统设置" (table filters kept with the store's settings) and "表格列设置".

import { field, h, openDialog } from '../dom';
import { MAX_COLUMN_WIDTH, MIN_COLUMN_WIDTH, fittedWidths } from './model';
import type { PageState } from './context';

export function openSystemSettings(page: PageState): void {
  const dialog = openDialog('系统设置');
  const entries: [string, string][] = [
    ['hideOtherDevicesOnGroupSelect', '选择分组时隐藏其他设备'],
    ['showOnlineDevicesOnly', '仅显示在线设备'],
  ];
  for (const [key, label] of entries) {
    const box = h('input', { type: 'checkbox', checked: page.store.settings[key] === true });
    box.addEventListener('change', () => {
      page.store.settings[key] = box.checked;
      page.saveSettings();
      page.redraw();
    }, { signal: dialog.signal });
    dialog.body.append(h('label', { class: 'check' }, box, label));
  }
  dialog.footer.append(h('button', { type: 'button', onclick: () => dialog.close() }, '关闭'));
}

export function openColumnSettings(page: PageState): void {
  const dialog = openDialog('表格列设置', { wide: true });
  const list = h('div', { class: 'column-settings' });

  function draw(): void {
    list.replaceChildren(
      ...page.columns.map((column) => {
        const visible = h('input', { type: 'checkbox', checked: column.visible });
        visible.addEventListener('change', () => {
          column.visible = visible.checked;
          page.saveColumns();
          page.redraw();
        });
        const width = h('input', { type: 'number', min: String(MIN_COLUMN_WIDTH), max: String(MAX_COLUMN_WIDTH), step: '1', value: String(column.width) });
        width.addEventListener('change', () => {
          const value = Math.round(Number(width.value));
          if (!Number.isFinite(value)) return;
          column.width = Math.min(MAX_COLUMN_WIDTH, Math.max(MIN_COLUMN_WIDTH, value));
          width.value = String(column.width);
          page.saveColumns();
          page.redraw();
        });
        return h('div', { class: 'column-setting' }, h('label', { class: 'check' }, visible, column.header), field('列宽（px）', width));
      }),
    );
  }

  draw();
  dialog.body.append(list);
  dialog.footer.append(
    h('button', {
      type: 'button',
      onclick: () => {
        const fitted = fittedWidths(page.columns, page.store.rows);
        page.columns.forEach((column, i) => (column.width = fitted[i].width));
        page.saveColumns();
        page.redraw();
        draw();
      },
    }, '自适应列宽'),
    h('button', { type: 'button', onclick: () => dialog.close() }, '关闭'),
  );
}
