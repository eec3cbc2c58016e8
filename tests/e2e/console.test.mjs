// The operator console in real Chromium against the real station: login,
// the main page over recorded devices, aliases, groups, delete, the batch
// select through the select enhancer, share management and the expired-login
// rule. Runs in the suite's private network namespace (only loopback).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, startStation, waitFor as waitUntil } from './lib/index.mjs';
import { adminApi } from './console-helpers.mjs';

const waitFor = (fn, what) => waitUntil(fn, { timeoutMs: 15000, what });

describe('operator console over recorded devices', { timeout: 180000 }, () => {
  let station;
  let browser;
  let page;
  let api;
  let BASE;
  let ADMIN;
  const shots = process.env.ORX_E2E_SHOTS ?? '/tmp';

  const rowOf = (name) => page.locator('.device-table tbody tr', { has: page.locator('td[data-field="deviceName"]', { hasText: new RegExp(`^${name}$`) }) });
  const devices = async () => (await api('/api/devices')).devices;

  before(async () => {
    station = await startStation();
    BASE = station.origin;
    ADMIN = station.admin;
    api = await adminApi(station);
    // Recorded devices, as consoles write them when phones report.
    for (const [uuid, deviceName, deviceGroup] of [
      ['uuid-a', '设备10', '工作室'],
      ['uuid-b', '设备2', '工作室'],
      ['uuid-c', 'iPhone-192', ''],
    ]) {
      assert.deepEqual(await api('/api/devices', { uuid, deviceName, deviceGroup, osVersion: '17.2', deviceModel: 'iPhone14,2' }), { success: true });
    }
    browser = await launchBrowser({ args: ['--lang=zh-CN'] });
    page = browser.page;
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  after(async () => {
    await browser?.close();
    await station?.stop();
  });

  test('login page: a wrong password shows the server message, the right one opens the main page', async () => {
    await page.goto(`${BASE}/dashboard`);
    await page.waitForSelector('form.login-card');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.title(), 'ORX中央控制系统');
    // The version notice comes first on a fresh browser; closing it is remembered.
    await page.getByRole('alertdialog').getByRole('button', { name: '我知道了' }).click();
    await page.screenshot({ path: `${shots}/console-login.png` });

    await page.getByLabel('用户名').fill(ADMIN.username);
    await page.getByLabel('密码').fill('wrong-password');
    await page.getByRole('button', { name: '登录' }).click();
    await page.getByRole('alert').filter({ hasText: '用户名或密码错误' }).waitFor();

    await page.getByLabel('密码').fill(ADMIN.password);
    await page.getByRole('button', { name: '登录' }).click();
    await page.waitForURL(`${BASE}/dashboard`);
    await page.locator('.device-table tbody tr[data-uuid]').first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('orx_username')), ADMIN.username);
    assert.equal(await page.getByRole('alertdialog').count(), 0, 'the notice stays acknowledged');
    await page.locator('.signal-status', { hasText: '信令已连接' }).waitFor();
  });

  test('device table: recorded devices offline, natural sort, search, counter', async () => {
    const names = await page.locator('.device-table tbody td[data-field="deviceName"]').allTextContents();
    assert.deepEqual(names, ['设备2', '设备10', 'iPhone-192']);
    assert.equal(await rowOf('设备2').locator('td[data-field="onlineStatus"]').textContent(), '离线');
    assert.equal(await rowOf('iPhone-192').locator('td[data-field="deviceGroup"]').textContent(), '默认分组');
    const hue = await rowOf('iPhone-192').locator('.badge').evaluate((el) => el.style.getPropertyValue('--group-hue'));
    assert.equal(hue, '27');
    await page.locator('.counter', { hasText: '3 台设备 · 0 在线 · 已选 0' }).waitFor();

    // Descending after a second click on the name header.
    await page.locator('th[data-field="deviceName"] .sort-button').click();
    assert.deepEqual(await page.locator('.device-table tbody td[data-field="deviceName"]').allTextContents(), ['iPhone-192', '设备10', '设备2']);
    await page.locator('th[data-field="deviceName"] .sort-button').click();

    await page.getByPlaceholder('搜索名称、IP、UUID、分组').fill('工作室');
    await waitFor(async () => (await page.locator('.device-table tbody tr[data-uuid]').count()) === 2, 'the group search');
    await page.getByPlaceholder('搜索名称、IP、UUID、分组').fill('nothing-matches');
    await page.locator('.empty-row', { hasText: '暂无设备。点击“扫描设备”或“导入设备”开始连接。' }).waitFor();
    await page.getByPlaceholder('搜索名称、IP、UUID、分组').fill('');

    // The sidebar lists the default group first, with its online/total count.
    const groups = await page.locator('.group-item').evaluateAll((items) => items.map((i) => i.dataset.group));
    assert.deepEqual(groups, ['默认分组', '工作室']);
    assert.equal(await page.locator('.group-item[data-group="工作室"] .group-count').textContent(), '0/2');
  });

  test('batch alias through the batch select, checked against the devices endpoint', async () => {
    await page.getByLabel('选择分组 工作室').check();
    await page.locator('.counter', { hasText: '已选 2' }).waitFor();
    // The select enhancer: open the popup of "设备其他操作" and pick an entry.
    await page.locator('select.batch-select + .orx-select-button').click();
    await page.locator('.orx-select-popup .orx-select-option', { hasText: '批量设置设备别名' }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.getByLabel('别名前缀').fill('A');
    await dialog.getByRole('button', { name: '确定' }).click();
    await page.locator('dialog[open]').getByLabel('起始编号').fill('9');
    await page.locator('dialog[open]').getByRole('button', { name: '确定' }).click();
    await page.getByRole('status').filter({ hasText: '设备别名已保存' }).waitFor();
    const aliases = Object.fromEntries((await devices()).map((d) => [d.deviceName, d.deviceAlias]));
    // Sorted by name: 设备2 first.
    assert.deepEqual(aliases, { 设备2: 'A9', 设备10: 'A10', 'iPhone-192': '' });
    await rowOf('设备10').locator('td[data-field="deviceAlias"]', { hasText: 'A10' }).waitFor();
    assert.equal(await page.locator('select.batch-select').inputValue(), '', 'the select resets after each entry');
  });

  test('groups: create with the sidebar dialog, move a device there, delete the group', async () => {
    await page.getByRole('button', { name: '新建分组' }).click();
    await page.locator('dialog[open]').getByLabel('分组名称').fill(' 前台 ');
    await page.locator('dialog[open]').getByRole('button', { name: '保存' }).click();
    await page.locator('.group-item[data-group="前台"]').waitFor();
    assert.ok((await api('/api/groups')).groups.some((g) => g.group_name === '前台'));

    await rowOf('iPhone-192').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '添加到设备分组' }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.locator('select').selectOption('前台');
    await dialog.getByRole('button', { name: '确定' }).click();
    await waitFor(async () => (await devices()).find((d) => d.uuid === 'uuid-c')?.deviceGroup === '前台', 'the group to be written');

    // "默认分组" is refused before any request.
    await page.locator('.group-item[data-group="默认分组"] .group-head').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '删除分组' }).click();
    await page.getByRole('alert').filter({ hasText: '默认分组不能删除' }).waitFor();

    await page.locator('.group-item[data-group="前台"] .group-head').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '删除分组' }).click();
    await page.locator('dialog[open]', { hasText: '删除 前台？设备将移入默认分组。' }).getByRole('button', { name: '确定' }).click();
    await waitFor(async () => !(await api('/api/groups')).groups.some((g) => g.group_name === '前台'), 'the group to be deleted');
    await waitFor(async () => (await rowOf('iPhone-192').locator('td[data-field="deviceGroup"]').textContent()) === '默认分组', 'the row to fall back');
  });

  test('select enhancer: keys, type-ahead, Escape inside a dialog, popup width', async () => {
    for (const group_name of ['Alpha', 'Beta']) assert.equal((await api('/api/groups', { group_name, bind_script: '', bind_ui: '' })).success, true);
    await page.reload();
    await page.locator('.group-item[data-group="Beta"]').waitFor();

    const batch = page.locator('select.batch-select + .orx-select-button');
    const popup = page.locator('.orx-select-popup');
    await batch.focus();
    await page.keyboard.press('ArrowDown');
    await popup.waitFor();
    const widths = await page.evaluate(() => ({
      button: document.querySelector('select.batch-select + .orx-select-button').getBoundingClientRect().width,
      popup: document.querySelector('.orx-select-popup').getBoundingClientRect().width,
    }));
    assert.equal(Math.round(widths.popup), Math.round(Math.max(widths.button, 160) + 50));
    await page.keyboard.press('End');
    assert.equal(await popup.locator('.orx-select-option.active').textContent(), '删除设备');
    await page.keyboard.press('Escape');
    await popup.waitFor({ state: 'detached' });

    await rowOf('iPhone-192').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '添加到设备分组' }).click();
    const dialog = page.locator('dialog[open]');
    const button = dialog.locator('select + .orx-select-button');
    await button.focus();
    await page.keyboard.press('b');
    assert.equal(await popup.locator('.orx-select-option.active').textContent(), 'Beta');
    await page.keyboard.press('Enter');
    await popup.waitFor({ state: 'detached' });
    assert.equal(await dialog.locator('select').inputValue(), 'Beta');
    assert.equal(await button.textContent(), 'Beta');
    // A value set by code shows on the button.
    await dialog.locator('select').evaluate((select) => (select.value = 'Alpha'));
    assert.equal(await button.textContent(), 'Alpha');
    // Escape closes only the popup; the next Escape closes the dialog.
    await page.keyboard.press('ArrowDown');
    await popup.waitFor();
    await page.keyboard.press('Escape');
    await popup.waitFor({ state: 'detached' });
    assert.equal(await dialog.count(), 1);
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('dialog[open]').count()) === 0, 'the dialog to close');
  });

  test('delete a record from the row menu', async () => {
    await page.getByLabel('选择分组 工作室').uncheck();
    await rowOf('设备10').click({ button: 'right' });
    // Online-only entries are disabled for an offline device.
    assert.equal(await page.getByRole('menuitem', { name: '分享设备', exact: true }).isDisabled(), true);
    await page.getByRole('menuitem', { name: '删除设备' }).click();
    await page.locator('dialog[open]', { hasText: '确定移除 1 台设备记录？' }).getByRole('button', { name: '确定' }).click();
    await waitFor(async () => !(await devices()).some((d) => d.uuid === 'uuid-a'), 'the record to be deleted');
    await waitFor(async () => (await rowOf('设备10').count()) === 0, 'the row to leave');
  });

  test('column settings hide a column and survive a reload', async () => {
    await page.getByRole('button', { name: '列设置' }).click();
    await page.locator('dialog[open] .column-setting', { hasText: '设备别名' }).getByRole('checkbox').uncheck();
    await page.locator('dialog[open]').getByRole('button', { name: '关闭 ×' }).click();
    assert.equal(await page.locator('th[data-field="deviceAlias"]').count(), 0);
    await page.reload();
    await page.locator('.device-table tbody tr[data-uuid]').first().waitFor();
    assert.equal(await page.locator('th[data-field="deviceAlias"]').count(), 0);
    assert.equal(await page.locator('th[data-field="deviceName"]').count(), 1);
  });

  test('dragging a header edge resizes its column and stores the width', async () => {
    const handle = page.locator('th[data-field="deviceName"] .col-resize');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('orx_device_table_columns_config')));
    const width = stored.find((c) => c.field === 'deviceName').width;
    assert.ok(width >= 135 && width <= 145, `stored width ${width}`);
    assert.equal(Math.round((await page.locator('th[data-field="deviceName"]').boundingBox()).width), width);
    // Dragging far to the left stops at 80 px.
    const again = await handle.boundingBox();
    await page.mouse.move(again.x + 3, again.y + 5);
    await page.mouse.down();
    await page.mouse.move(again.x - 400, again.y + 5, { steps: 5 });
    await page.mouse.up();
    const after = await page.evaluate(() => JSON.parse(localStorage.getItem('orx_device_table_columns_config')).find((c) => c.field === 'deviceName').width);
    assert.equal(after, 80);
  });

  test('share management lists a share made through the endpoint and deletes it', async () => {
    const made = await api('/api/share/batch/generate', { devices: [{ clientId: 'iosClient_x', deviceName: '设备2' }], shareHours: 1 });
    assert.equal(made.success, true, JSON.stringify(made));
    await page.getByRole('button', { name: '分享管理' }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.locator('.share-status', { hasText: '共 1 条有效分享，已选择 0 条' }).waitFor();
    const href = await dialog.locator('.share-url a').getAttribute('href');
    assert.ok(href.startsWith(`${BASE}/share/batch?batch_share_token=`), href);
    await dialog.getByRole('button', { name: '删除', exact: true }).click();
    await dialog.locator('.share-status', { hasText: '暂无有效分享' }).waitFor();
    assert.deepEqual((await api('/api/shares')).shares, []);
    await dialog.getByRole('button', { name: '关闭 ×' }).click();
  });

  test('export of the station config', async () => {
    await page.getByRole('button', { name: '导出中控配置' }).click();
    const text = await page.locator('dialog[open] pre').textContent();
    const config = JSON.parse(text);
    assert.equal(config.type, 'scan_server');
    assert.equal(config.ip, '127.0.0.1');
    assert.equal(config.netControl, true);
    assert.ok(text.startsWith('{\n  "type"'));
    const download = page.waitForEvent('download');
    await page.locator('dialog[open]').getByRole('button', { name: '导出 config.json' }).click();
    assert.equal((await download).suggestedFilename(), 'config.json');
    await page.locator('dialog[open]').getByRole('button', { name: '关闭', exact: true }).click();
    await page.screenshot({ path: `${shots}/console-main.png` });
  });

  test('share links: a refused token shows the server text and leaves the operator logged in', async () => {
    const token = await page.evaluate(() => localStorage.getItem('jwtToken'));
    for (const [address, message, replaced] of [
      ['/share?share_token=00000000000000000000000000000000', 'Invalid or expired share token', false],
      ['/share/batch?batch_share_token=00000000000000000000000000000000', 'Invalid or expired batch share', true],
    ]) {
      await page.goto(BASE + address);
      await page.locator('.page-error', { hasText: message }).waitFor();
      await page.getByRole('alert').filter({ hasText: message }).first().waitFor();
      // The single viewer appends its paragraph under the verifying text; the batch viewer replaces it.
      assert.equal(await page.locator('#root .page-status').count(), replaced ? 0 : 1);
      assert.equal(await page.evaluate(() => localStorage.getItem('jwtToken')), token);
    }
    await page.goto(`${BASE}/dashboard`);
    await page.locator('.device-table tbody tr[data-uuid]').first().waitFor();
  });

  test('theme and sidebar states are kept; logout asks first and keeps the user name', async () => {
    await page.getByRole('button', { name: '明暗主题' }).click();
    await page.getByRole('button', { name: '分组栏' }).click();
    await page.reload();
    await page.locator('.device-table tbody tr[data-uuid]').first().waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await page.locator('.sidebar').isVisible(), false);
    await page.screenshot({ path: `${shots}/console-main-dark.png` });
    await page.getByRole('button', { name: '明暗主题' }).click();
    await page.getByRole('button', { name: '分组栏' }).click();
    assert.equal(await page.evaluate(() => [localStorage.getItem('orx_theme_dark'), localStorage.getItem('sidebar_collapsed')].join()), 'false,false');

    await page.getByRole('button', { name: '退出' }).click();
    await page.locator('dialog[open]', { hasText: '确定退出当前账号？' }).getByRole('button', { name: '取消' }).click();
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    await page.getByRole('button', { name: '退出' }).click();
    await page.locator('dialog[open]', { hasText: '确定退出当前账号？' }).getByRole('button', { name: '确定' }).click();
    await page.waitForSelector('form.login-card');
    assert.equal(await page.evaluate(() => localStorage.getItem('jwtToken')), null);
    assert.equal(await page.getByLabel('用户名').inputValue(), ADMIN.username);
    // Back in for the last test.
    await page.getByLabel('密码').fill(ADMIN.password);
    await page.getByRole('button', { name: '登录' }).click();
    await page.waitForURL(`${BASE}/dashboard`);
  });

  test('an expired token sends the page back to login', async () => {
    await page.evaluate(() => localStorage.setItem('jwtToken', 'expired.token.value'));
    await page.reload();
    await page.waitForSelector('form.login-card');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.evaluate(() => localStorage.getItem('jwtToken')), null);
    assert.equal(await page.getByLabel('用户名').inputValue(), ADMIN.username, 'the user name stays');
  });

  test('no console errors besides the expected 401s', () => {
    // Refused tokens answer 401, which the browser logs as failed loads.
    const errors = browser.consoleLines.filter((line) => /^(error|pageerror):/.test(line) && !/status of 401 \(Unauthorized\)/.test(line));
    assert.deepEqual(errors, []);
  });
});
