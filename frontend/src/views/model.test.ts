import { describe, expect, it } from 'vitest';
import type { DeviceRow } from '../store/types';
import {
  cellText,
  exportedConfig,
  fittedWidths,
  folderUi,
  groupHue,
  lanPrefix,
  liveShares,
  mergeColumns,
  nextSort,
  numberedAliases,
  renameStart,
  rowVisible,
  shareStatusText,
  sidebarGroups,
  sortRows,
  tableWidths,
  type FilterState,
} from './model';

const row = (fields: Partial<DeviceRow>): DeviceRow => ({ uuid: 'u', deviceName: '', ...fields }) as DeviceRow;

describe('groupHue', () => {
  it.each([
    ['默认分组', 27],
    ['A', 12],
    ['', 2166136261 % 360],
  ])('%s → %d', (name, hue) => expect(groupHue(name)).toBe(hue));

  it('hashes code points, not UTF-16 units', () => {
    // An astral character is one code point; hashing its two halves would differ.
    let hash = 2166136261;
    hash = Math.imul(hash ^ 0x1f600, 16777619) >>> 0;
    expect(groupHue('😀')).toBe(hash % 360);
  });
});

describe('sort', () => {
  it('orders numbers inside text by value and Chinese by collation', () => {
    const rows = ['设备10', '设备2', '设备1', undefined, 'b', 'A', '阿', '中'].map((deviceName, i) => row({ uuid: String(i), deviceName: deviceName as string }));
    // The Chinese collation sorts Han by pinyin (阿 a, 设 she, 中 zhong) and
    // places Han before Latin letters; missing values sort as empty text.
    expect(sortRows(rows, 'deviceName', true).map((r) => r.deviceName ?? '')).toEqual(['', '阿', '设备1', '设备2', '设备10', '中', 'A', 'b']);
    expect(sortRows(rows, 'deviceName', false)[0].deviceName).toBe('b');
  });

  it('reverses on the same header, ascends on another', () => {
    expect(nextSort({ field: 'deviceName', ascending: true }, 'deviceName')).toEqual({ field: 'deviceName', ascending: false });
    expect(nextSort({ field: 'deviceName', ascending: false }, 'ipAddress')).toEqual({ field: 'ipAddress', ascending: true });
  });
});

describe('filter', () => {
  const base: FilterState = { onlineOnly: false, hideOthers: false, selectedGroups: new Set(), search: '' };
  const a = row({ uuid: 'AAA-1', deviceName: 'iPhone', ipAddress: '192.168.1.5', deviceGroup: '工作室', onlineStatus: '在线' });
  const b = row({ uuid: 'bbb-2', deviceName: 'iPad', ipAddress: '10.0.0.9', onlineStatus: '离线', deviceAlias: '前台' });
  const cases: [string, Partial<FilterState>, boolean, boolean][] = [
    ['no filter', {}, true, true],
    ['online only', { onlineOnly: true }, true, false],
    ['search by ip', { search: '192.168' }, true, false],
    ['search by group name', { search: '工作室' }, true, false],
    ['search by uuid, lower case', { search: 'aaa' }, true, false],
    ['search by alias', { search: '前台' }, false, true],
    ['group selected but hiding off', { selectedGroups: new Set(['工作室']) }, true, true],
    ['hide others', { hideOthers: true, selectedGroups: new Set(['工作室']) }, true, false],
    ['hide others: default group for rows without one', { hideOthers: true, selectedGroups: new Set(['默认分组']) }, false, true],
    ['hide others with no selected group', { hideOthers: true }, true, true],
  ];
  it.each(cases)('%s', (_, change, showA, showB) => {
    const filter = { ...base, ...change };
    expect([rowVisible(a, filter), rowVisible(b, filter)]).toEqual([showA, showB]);
  });
});

describe('columns', () => {
  it('keeps order and headers, takes only visible=false and numeric widths ≥ 80', () => {
    const columns = mergeColumns([
      { field: 'log', visible: false, width: 50, header: 'x' },
      { field: 'deviceName', width: 'wide' },
      { field: 'uuid', visible: true, width: 300 },
      { field: 'gone', width: 99 },
    ]);
    expect(columns.map((c) => c.field)[0]).toBe('deviceName');
    expect(columns.find((c) => c.field === 'log')).toEqual({ field: 'log', header: '日志', width: 80, visible: false });
    expect(columns.find((c) => c.field === 'deviceName')?.width).toBe(80);
    expect(columns.find((c) => c.field === 'uuid')).toMatchObject({ visible: true, width: 300 });
    expect(mergeColumns('junk')).toHaveLength(13);
    expect(mergeColumns([{ field: 'log', width: 90 }]).find((c) => c.field === 'uuid')?.visible).toBe(false);
  });

  it('lets the log column take the rest of the width', () => {
    const columns = mergeColumns(null);
    const sum = 47 + columns.filter((c) => c.visible).reduce((t, c) => t + c.width, 0);
    expect(tableWidths(columns, sum + 100)).toEqual({ table: sum + 100, log: 240 });
    expect(tableWidths(columns, 10)).toEqual({ table: sum, log: 140 });
    const noLog = columns.map((c) => (c.field === 'log' ? { ...c, visible: false } : c));
    expect(tableWidths(noLog, 5000)).toEqual({ table: sum - 140, log: null });
  });

  it('fits widths to headers and values between 80 and 300', () => {
    const rows = [row({ deviceName: '一二三四五六七八九十', ipAddress: '192.168.100.200', log: 'x'.repeat(100) })];
    const fitted = fittedWidths(mergeColumns(null), rows);
    const width = (f: string) => fitted.find((c) => c.field === f)?.width;
    expect(width('deviceName')).toBe(170); // 10 × 14 + 30
    expect(width('ipAddress')).toBe(135); // 15 × 7 + 30
    expect(width('log')).toBe(300);
    expect(width('osVersion')).toBe(80); // header "版本" 28 + 30, raised to the minimum
  });

  it('shows a dash for missing values', () => {
    expect([cellText(undefined), cellText(''), cellText(0), cellText('x')]).toEqual(['—', '—', '0', 'x']);
  });
});

describe('numbering', () => {
  it('numbers aliases from the start', () => {
    expect(numberedAliases('A', '9', 3)).toEqual(['A9', 'A10', 'A11']);
  });

  it.each(['', '-1', '1.5', 'x', '9007199254740991'])('refuses alias start %j', (start) => {
    expect(() => numberedAliases('A', start, 3)).toThrow('请输入有效的非负整数编号');
  });

  it('refuses aliases over 128 code points', () => {
    expect(() => numberedAliases('😀'.repeat(127), '10', 1)).toThrow('设备别名最多 128 字');
    expect(numberedAliases('😀'.repeat(127), '1', 1)[0]).toHaveLength(255);
  });

  it('accepts only digits as a rename start', () => {
    expect(renameStart('007')).toBe(7);
    expect(() => renameStart('1e3')).toThrow('请输入非负整数');
  });
});

describe('sidebar groups', () => {
  it('lists the default group, the server groups, then groups only rows name', () => {
    const groups = [{ group_name: 'B' }, { group_name: '默认分组' }];
    const rows = [row({ deviceGroup: 'C' }), row({ deviceGroup: 'B' }), row({})];
    expect(sidebarGroups(groups, rows)).toEqual(['默认分组', 'B', 'C']);
  });
});

describe('shares', () => {
  it('drops expired shares and words the status line', () => {
    const now = Date.parse('2026-01-01T10:00:00Z');
    const shares = [
      { token: 'a', expireTime: '2026-01-01T09:59:59Z' },
      { token: 'b', expireTime: '2026-01-01T10:00:01Z' },
    ];
    expect(liveShares(shares, now).map((s) => s.token)).toEqual(['b']);
    expect(shareStatusText(0, 0)).toBe('暂无有效分享');
    expect(shareStatusText(3, 1)).toBe('共 3 条有效分享，已选择 1 条');
  });
});

describe('discovery', () => {
  it.each([
    ['192.168.1.20', '192.168.1'],
    ['10.0.0.256', null],
    ['10.0.0', null],
    ['1.2.3.4444', null],
    ['', null],
  ])('prefix of %j', (ip, prefix) => expect(lanPrefix(ip)).toBe(prefix));

  it('exports the config with the page host name last', () => {
    expect(exportedConfig({ ip: '10.0.0.1', type: 'x', port: 8080 }, 'station.lan')).toEqual({ type: 'x', ip: 'station.lan', port: 8080, netControl: true });
    expect(Object.keys(exportedConfig({ port: 1 }, 'h'))).toEqual(['type', 'port', 'ip', 'netControl']);
  });
});

describe('folder scripts', () => {
  it('prefers a .uiconfig file (locked) over ui.json (free)', () => {
    expect(folderUi([{ name: 'ui.json', type: 'file' }, { name: 'x.uiconfig', type: 'file' }])).toEqual({ name: 'x.uiconfig', locked: true });
    expect(folderUi([{ name: 'ui.json', type: 'file' }])).toEqual({ name: 'ui.json', locked: false });
    expect(folderUi([{ name: 'ui.json', type: 'folder' }])).toBeNull();
  });
});
