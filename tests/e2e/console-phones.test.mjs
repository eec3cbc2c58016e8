// The operator console with simulated phones: every online phone gets a live
// session whose data channel carries the commands. Phones appear online with
// their reported fields and are recorded; video decodes for each; a script
// folder from the server file manager runs on two selected phones; a single
// share link works; a phone that reboots goes offline and comes back.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, login, startDevices, startStation, waitFor } from './lib/index.mjs';
import { adminApi, framesDecoded, loginThroughForm, uploadServerFile, watchPeerConnections } from './console-helpers.mjs';

describe('operator console with simulated phones', { timeout: 240000 }, () => {
  let station, sim, browser, page, api, phones;
  const shots = process.env.ORX_E2E_SHOTS ?? '/tmp';
  const diagnostics = () => `${sim.process.tail(1500)}\n${station.process.tail(1500)}\n${browser.consoleLines.slice(-20).join('\n')}`;
  const row = (phone) => page.locator(`.device-table tbody tr[data-uuid="${phone.uuid}"]`);
  const cell = (phone, field) => row(phone).locator(`td[data-field="${field}"]`);
  const until = (fn, what, timeoutMs = 20000) => waitFor(fn, { timeoutMs, what: `${what}\n${diagnostics()}` });

  before(async () => {
    station = await startStation();
    api = await adminApi(station);
    // A folder script with its settings values, put where the console's
    // script list finds it.
    const token = await login(station);
    await uploadServerFile(station, token, 'script', 'demo/main.lua', 'print("hello from demo")\n');
    await uploadServerFile(station, token, 'script', 'demo/lib/util.lua', 'return {}\n');
    await uploadServerFile(station, token, 'script', 'demo/ui.config', '{"speed":3,"mode":"fast"}');
    sim = await startDevices(station, { count: 3, fleet: 'console', args: ['--reboot-ms', '2000'] });
    phones = sim.devices().sort((a, b) => a.name.localeCompare(b.name));
    browser = await launchBrowser();
    page = browser.page;
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.addInitScript(watchPeerConnections);
    await loginThroughForm(page, station);
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
    await station?.stop();
  });

  test('phones come online with their reported fields and are recorded', async () => {
    for (const phone of phones) {
      await until(async () => (await cell(phone, 'onlineStatus').textContent().catch(() => '')) === '在线', `${phone.name} online`);
      assert.equal(await cell(phone, 'deviceName').textContent(), phone.name);
      assert.equal(await cell(phone, 'orxVersion').textContent(), '3.0.5');
      assert.equal(await cell(phone, 'ipAddress').textContent(), '127.0.0.1');
    }
    await page.locator('.counter', { hasText: '3 台设备 · 3 在线 · 已选 0' }).waitFor();
    const recorded = await until(async () => {
      const list = (await api('/api/devices')).devices;
      return list.length === 3 ? list : null;
    }, 'three device records');
    assert.deepEqual(recorded.map((d) => d.uuid).sort(), phones.map((p) => p.uuid).sort());
    for (const record of recorded) assert.equal(record.deviceName, phones.find((p) => p.uuid === record.uuid).name);
    // The quality poller writes every row's quality text.
    for (const phone of phones) {
      await until(async () => /^(内网直连|STUN穿透|TURN中继) \((\d+ms|--)\)$/.test(await cell(phone, 'webrtcStats').textContent()), `${phone.name}'s quality text`);
    }
  });

  test('video frames decode for every phone', async () => {
    const frames = await until(async () => {
      const list = await framesDecoded(page);
      return list.length === 3 && list.every((n) => n >= 5) ? list : null;
    }, 'decoded frames on three sessions', 30000);
    assert.equal(frames.length, 3);
    await page.screenshot({ path: `${shots}/console-main-phones.png` });
  });

  test('a folder script from the server file manager runs on two selected phones', async () => {
    const [first, second, third] = phones;
    await row(first).getByRole('checkbox').check();
    await row(second).getByRole('checkbox').check();
    await page.locator('select.script-select + .orx-select-button').click();
    await page.locator('.orx-select-popup .orx-select-option', { hasText: 'demo/' }).click();
    assert.equal(await page.locator('select.script-select').inputValue(), 'demo');
    await page.getByRole('button', { name: '运行脚本' }).click();
    await page.getByRole('status').filter({ hasText: '操作完成：2 成功，0 失败' }).waitFor({ timeout: 30000 });
    for (const phone of [first, second]) {
      const commands = sim.commands(phone.id);
      const files = commands.filter((c) => c.type === 'file_req');
      assert.deepEqual(files.map((f) => [f.name, f.savePath, f.overwrite]).sort(), [
        ['demo/lib/util.lua', '/var/mobile/Media/svip/lua', true],
        ['demo/main.lua', '/var/mobile/Media/svip/lua', true],
        ['demo/ui.config', '/var/mobile/Media/svip/lua', true],
      ]);
      const run = commands.find((c) => c.type === 'run_script');
      assert.deepEqual(run, { type: 'run_script', isFolder: true, scriptName: 'demo', uiData: { speed: 3, mode: 'fast' } });
      const onDisk = path.join(phone.sandbox, 'lua', 'demo', 'main.lua');
      assert.ok(existsSync(onDisk), `${onDisk} exists`);
      assert.equal(readFileSync(onDisk, 'utf8'), 'print("hello from demo")\n');
      // The row's message is the console's note, then whatever the phone reports.
      await until(async () => (await cell(phone, 'message').textContent()) === '脚本已启动: demo', `${phone.name} reporting the run`);
    }
    assert.equal(sim.commands(third.id).some((c) => c.type === 'run_script' || c.type === 'file_req'), false);
  });

  test('a single share link is generated and its token works', async () => {
    const phone = phones[0];
    await row(phone).click({ button: 'right' });
    await page.getByRole('menuitem', { name: '分享设备', exact: true }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.getByRole('button', { name: '生成链接' }).click();
    const link = await until(async () => (await dialog.getByLabel('分享链接').inputValue()) || null, 'the share link');
    const url = new URL(link);
    assert.equal(url.origin + url.pathname, `${station.origin}/share`);
    const token = url.searchParams.get('share_token');
    assert.match(token, /^[0-9a-f]{32}$/);
    const info = await (await fetch(`${station.origin}/api/share/info?share_token=${token}`)).json();
    assert.equal(info.clientId, phone.id);
    assert.equal(info.deviceName, phone.name);
    await dialog.getByRole('button', { name: '关闭 ×' }).click();
  });

  test('a phone that reboots goes offline and comes back', async () => {
    const phone = phones[2];
    const all = page.locator('.device-table thead').getByRole('checkbox');
    await all.check();
    await all.uncheck();
    await row(phone).getByRole('checkbox').check();
    await page.locator('.counter', { hasText: '已选 1' }).waitFor();
    await page.locator('select.batch-select + .orx-select-button').click();
    await page.locator('.orx-select-popup .orx-select-option', { hasText: '重启' }).click();
    await page.locator('dialog[open]', { hasText: '确定对 1 台设备执行重启？设备将断开连接。' }).getByRole('button', { name: '确定' }).click();
    await page.getByRole('status').filter({ hasText: '已向 1 台设备发送指令' }).waitFor();
    await until(async () => (await cell(phone, 'onlineStatus').textContent()) === '离线', 'the phone to go offline');
    await until(async () => (await cell(phone, 'onlineStatus').textContent()) === '在线', 'the phone to come back', 30000);
    assert.equal(await cell(phones[0], 'onlineStatus').textContent(), '在线');
  });

  test('an IP-range import from the console reaches a waiting phone', async () => {
    // A phone that knows no station yet: it waits for the station's POST
    // /connectServer on its discovery port.
    const waiting = await startDevices(station, { count: 1, fleet: 'import', connect: false, args: ['--discovery', '--discovery-address', '127.0.0.1'] });
    try {
      await page.getByRole('button', { name: '导入设备' }).click();
      const dialog = page.locator('dialog[open]');
      // The defaults come from the station's own address ("ip" of /api/config).
      const ip = (await api('/api/config')).ip;
      const prefix = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(ip) ? ip.split('.').slice(0, 3).join('.') : null;
      assert.equal(await dialog.getByLabel('起始 IP').inputValue(), prefix ? `${prefix}.1` : '');
      assert.equal(await dialog.getByLabel('结束 IP').inputValue(), prefix ? `${prefix}.255` : '');
      await dialog.getByLabel('起始 IP').fill('127.0.0.1');
      assert.equal(await dialog.getByLabel('并发线程').inputValue(), '50');
      await dialog.getByLabel('结束 IP').fill('127.0.0.1');
      await dialog.getByRole('button', { name: '开始导入' }).click();
      await page.getByRole('status').filter({ hasText: '已发送导入请求' }).waitFor();
      const request = await waiting.waitForObservation((o) => o.device === 'discovery' && o.event === 'connectServer', 'the import request');
      // The phone got the station's settings. Whether it then reaches the
      // station depends on the station's LAN address, which a namespace with
      // only loopback doesn't have.
      assert.equal(request.ip, ip);
    } finally {
      await waiting.stop();
    }
  });

  test('ticking a group applies its bound script; the settings can hide other devices', async () => {
    assert.equal((await api('/api/groups', { group_name: 'Bound', bind_script: 'demo', bind_ui: '' })).success, true);
    await page.reload();
    await page.locator('.group-item[data-group="Bound"]').waitFor();
    await page.locator('.counter', { hasText: '3 在线' }).waitFor();
    assert.equal(await page.locator('select.script-select').inputValue(), '');
    await page.getByLabel('选择分组 Bound').check();
    assert.equal(await page.locator('select.script-select').inputValue(), 'demo');
    assert.equal(await page.locator('select.script-select + .orx-select-button').textContent(), 'demo/');
    // Folder scripts free the UI select and offer their own UI only when they have one.
    assert.equal(await page.locator('select.ui-select').inputValue(), '');

    await page.getByRole('button', { name: '系统设置' }).click();
    await page.locator('dialog[open]').getByLabel('选择分组时隐藏其他设备').check();
    await page.locator('.empty-row').waitFor();
    await page.locator('dialog[open]').getByLabel('选择分组时隐藏其他设备').uncheck();
    await page.locator('dialog[open]').getByRole('button', { name: '关闭 ×' }).click();
    await waitFor(async () => (await page.locator('.device-table tbody tr[data-uuid]').count()) === 3, { what: 'all rows back' });
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('orx_global_settings')).hideOtherDevicesOnGroupSelect), false);
  });

  test('no console errors during the run', () => {
    const errors = browser.consoleLines.filter((line) => /^(error|pageerror):/.test(line));
    assert.deepEqual(errors, []);
  });
});
