// The simulated phone's side of the data-channel protocol, its signalling
// life (leaving consoles, reboots, refused registrations), discovery, the
// file exchange helper and the switches that break the protocol on purpose.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, login, simBinary, startDevices, startStation, waitFor } from './lib/index.mjs';

const HOME = '/var/mobile/Media/svip';

describe('phone protocol', { timeout: 300000 }, () => {
  let station, sim, bad, bad2, bad3, browser, page, token, phone, phone2, badPhone, badPhone2, badPhone3;

  before(async () => {
    station = await startStation();
    sim = await startDevices(station, { count: 2, fleet: 'proto', args: ['--command-limit-ms', '1500', '--reboot-ms', '500'] });
    [phone, phone2] = sim.devices();
    bad = await startDevices(station, {
      fleet: 'bad',
      args: ['--codec', 'h264'],
      misbehave: ['ack-bad-offset', 'download-bad-offset', 'shell-skip-sequence', 'snapshot-empty', 'audio-fail', 'rename-with-path'],
    });
    [badPhone] = bad.devices();
    bad2 = await startDevices(station, { fleet: 'bad2', misbehave: ['ack-error', 'download-oversize', 'shell-oversize'] });
    [badPhone2] = bad2.devices();
    bad3 = await startDevices(station, { fleet: 'bad3', misbehave: ['shell-no-ready', 'download-empty-chunk'] });
    [badPhone3] = bad3.devices();
    browser = await launchBrowser();
    page = browser.page;
    await browser.open('session.html');
    token = await login(station);
    await page.evaluate((t) => window.e2e.connect(t), token);
    for (const p of [phone, phone2, badPhone, badPhone2, badPhone3]) await page.evaluate((id) => window.e2e.open(id), p.id);
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
    await bad?.stop();
    await bad2?.stop();
    await bad3?.stop();
    await station?.stop();
  });

  const ask = (id, message, replyType, timeoutMs = 30000) =>
    page.evaluate(([i, m, t, ms]) => window.e2e.request(i, m, (r) => r.type === t, ms), [id, message, replyType, timeoutMs]);

  test('browses, reads in chunks, writes, renames and deletes inside its sandbox', async () => {
    const text = '汉字 and ascii '.repeat(3000);   // 51000 bytes: several chunks, cut between characters
    assert.deepEqual(await ask(phone.id, { type: 'write_file', path: `${HOME}/lua/big.txt`, content: text }, 'write_file_resp'),
      { type: 'write_file_resp', path: `${HOME}/lua/big.txt` });
    assert.deepEqual(await ask(phone.id, { type: 'create_folder', path: `${HOME}/lua/dir` }, 'create_folder_resp'),
      { type: 'create_folder_resp', path: `${HOME}/lua/dir` });
    const listing = await ask(phone.id, { type: 'browse_folder', path: `${HOME}/lua` }, 'folder_content');
    assert.equal(listing.path, `${HOME}/lua`);
    const byName = Object.fromEntries(listing.files.map((f) => [f.name, f]));
    assert.equal(byName['big.txt'].type, 'file');
    assert.equal(byName['big.txt'].size, Buffer.byteLength(text));
    assert.equal(byName.dir.type, 'folder');
    assert.match(byName['big.txt'].modifiedTime, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    const since = await page.evaluate((id) => window.e2e.messages(id).length, phone.id);
    await page.evaluate((id) => window.e2e.send(id, { type: 'read_file', path: '/var/mobile/Media/svip/lua/big.txt' }), phone.id);
    await page.evaluate(([id, s]) => window.e2e.waitMessage(id, (m) => m.type === 'read_file_resp' && m.isEOF === true, { since: s }), [phone.id, since]);
    const parts = (await page.evaluate((id) => window.e2e.messages(id), phone.id)).slice(since).filter((m) => m.type === 'read_file_resp');
    assert.ok(parts.length >= 3);
    assert.deepEqual(parts.map((p) => p.chunkIndex), parts.map((_, i) => i));
    assert.deepEqual(parts.map((p) => p.isEOF), parts.map((_, i) => i === parts.length - 1));
    assert.equal(parts.map((p) => p.content).join(''), text);

    const renamed = await ask(phone.id, { type: 'rename_item', oldPath: `${HOME}/lua/big.txt`, newPath: `${HOME}/lua/dir/moved.txt` }, 'rename_item_resp');
    assert.deepEqual(renamed, { type: 'rename_item_resp' }, 'a rename reply never carries "path"');
    assert.equal(readFileSync(path.join(phone.sandbox, 'lua', 'dir', 'moved.txt'), 'utf8'), text);
    assert.deepEqual(await ask(phone.id, { type: 'delete_item', path: `${HOME}/lua/dir` }, 'delete_item_resp'), { type: 'delete_item_resp', path: `${HOME}/lua/dir` });
    const after = await ask(phone.id, { type: 'browse_folder', path: `${HOME}/lua` }, 'folder_content');
    assert.ok(!after.files.some((f) => f.name === 'dir'));
  });

  test('refuses paths outside its sandbox', async () => {
    for (const p of ['/etc', `${HOME}/../../../etc`, `${HOME}x`, 'relative/path', '']) {
      const r = await ask(phone.id, { type: 'browse_folder', path: p }, 'folder_content');
      assert.equal(typeof r.error, 'string', `browse_folder ${JSON.stringify(p)} must fail`);
      assert.equal(r.files, undefined);
    }
    // A link inside the sandbox that leads out of it.
    symlinkSync('/etc', path.join(phone.sandbox, 'res', 'etc-link'));
    for (const p of [`${HOME}/res/etc-link`, `${HOME}/res/etc-link/passwd`]) {
      const r = await ask(phone.id, { type: 'read_file', path: p }, 'read_file_resp');
      assert.equal(r.error, '路径不在设备目录内', `read_file ${p}`);
    }
    const up = await ask(phone.id, { type: 'file_req', name: '../escape.bin', size: 1, savePath: `${HOME}/res`, overwrite: true }, 'file_ack');
    assert.equal(typeof up.error, 'string');
    const down = await page.evaluate((id) => window.e2e.download(id, '/etc/passwd').catch((e) => e.message), phone.id);
    assert.equal(down, '路径不在设备目录内: /etc/passwd');
  });

  test('runs batch commands with an exit code, a time limit and a 24 KB cut', async () => {
    const cases = [
      { command: 'echo hello; exit 3', expect: { success: false, exitCode: 3, output: 'hello\n', timedOut: false, truncated: false } },
      { command: 'echo "$PWD"', expect: { success: true, exitCode: 0, output: `${HOME}\n`, timedOut: false, truncated: false } },
      { command: 'sleep 20', expect: { success: false, timedOut: true, truncated: false, output: '' } },
      { command: 'head -c 30000 /dev/zero | tr "\\0" x', expect: { success: true, exitCode: 0, timedOut: false, truncated: true, output: 'x'.repeat(24576) } },
      { command: 'x'.repeat(8193), expect: { success: false, error: '命令超过 8192 字节', timedOut: false, truncated: false } },
    ];
    for (const [i, c] of cases.entries()) {
      const requestId = `batch-shell-${Date.now()}-t-${i}`;
      const r = await page.evaluate(([id, rid, cmd]) => window.e2e.request(id, { type: 'execute_shell', requestId: rid, command: cmd },
        (m) => m.type === 'execute_shell_resp' && m.requestId === rid, 35000), [phone.id, requestId, c.command]);
      for (const [k, v] of Object.entries(c.expect)) assert.deepEqual(r[k], v, `${c.command.slice(0, 40)}: ${k}`);
    }
  });

  test('reports a script run: message, status, log lines, end; stops it on stop_script', async () => {
    await ask(phone.id, { type: 'write_file', path: `${HOME}/lua/job.lua`, content: 'print("job")\n' }, 'write_file_resp');
    const since = await page.evaluate((id) => window.e2e.messages(id).length, phone.id);
    await page.evaluate((id) => window.e2e.send(id, { type: 'run_script', isFolder: false, scriptName: 'job.lua', uiData: { loops: 2 } }), phone.id);
    await page.evaluate(([id, s]) => window.e2e.waitMessage(id, (m) => m.type === 'script_status' && m.status === 3, { since: s, timeoutMs: 10000 }), [phone.id, since]);
    const got = (await page.evaluate((id) => window.e2e.messages(id), phone.id)).slice(since).filter((m) => m.type !== 'readClipboard');
    assert.deepEqual(got, [
      { type: 'message', message: '脚本已启动: job.lua', state: true },
      { type: 'script_status', status: 1 },
      { type: 'script_log', log: 'job.lua: step 1/2' },
      { type: 'script_log', log: 'job.lua: step 2/2' },
      { type: 'script_status', status: 3 },
      { type: 'message', message: '脚本已结束: job.lua', state: true },
    ]);
    // Stopped half way: status 3 and the stop message, no further log lines.
    const since2 = await page.evaluate((id) => window.e2e.messages(id).length, phone.id);
    await page.evaluate((id) => window.e2e.send(id, { type: 'run_script', isFolder: false, scriptName: 'job.lua', uiData: { loops: 100 } }), phone.id);
    await page.evaluate(([id, s]) => window.e2e.waitMessage(id, (m) => m.type === 'script_log', { since: s, timeoutMs: 5000 }), [phone.id, since2]);
    await page.evaluate((id) => window.e2e.send(id, { type: 'stop_script' }), phone.id);
    await page.evaluate(([id, s]) => window.e2e.waitMessage(id, (m) => m.type === 'message' && m.message === '脚本已停止: job.lua', { since: s, timeoutMs: 5000 }), [phone.id, since2]);
    const stopped = (await page.evaluate((id) => window.e2e.messages(id), phone.id)).slice(since2);
    assert.deepEqual(stopped.slice(-2), [{ type: 'script_status', status: 3 }, { type: 'message', message: '脚本已停止: job.lua', state: true }]);
    const logs = stopped.filter((m) => m.type === 'script_log').length;
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal((await page.evaluate((id) => window.e2e.messages(id), phone.id)).slice(since2).filter((m) => m.type === 'script_log').length, logs);

    const missing = await ask(phone.id, { type: 'run_script', isFolder: true, scriptName: 'nothing' }, 'message');
    assert.deepEqual(missing, { type: 'message', message: '脚本不存在: nothing', state: false });
  });

  test('answers the clipboard and sends its device info again after a rename', async () => {
    assert.deepEqual(await ask(phone.id, { type: 'readClipboard' }, 'readClipboard'), { type: 'readClipboard', content: `clipboard of ${phone.name}` });
    const info = await page.evaluate((id) => window.e2e.request(id, { type: 'rename', name: 'Renamed-1' }, (m) => m.uuid !== undefined, 5000), phone.id);
    assert.equal(info.deviceName, 'Renamed-1');
    assert.equal(info.uuid, phone.uuid);
  });

  test('turns its video to landscape on rotate', async () => {
    await page.evaluate((id) => window.e2e.send(id, { type: 'rotate', isLandscape: true }), phone.id);
    await waitFor(async () => {
      const s = await page.evaluate((id) => window.e2e.stats(id), phone.id);
      return s.video && s.video.frameWidth === 640 && s.video.frameHeight === 360;
    }, { timeoutMs: 15000, what: 'a 640x360 picture' });
    await page.evaluate((id) => window.e2e.send(id, { type: 'rotate', isLandscape: false }), phone.id);
    await waitFor(async () => {
      const s = await page.evaluate((id) => window.e2e.stats(id), phone.id);
      return s.video && s.video.frameWidth === 360 && s.video.frameHeight === 640;
    }, { timeoutMs: 15000, what: 'a 360x640 picture again' });
  });

  test('encodes once for every session that asks for the same picture', async () => {
    const feeds = () => sim.observations().filter((o) => o.device === phone.id && o.event === 'video_feed');
    const before = feeds().length;
    const other = await browser.context.newPage();
    try {
      await other.goto(`${browser.origin}/__e2e__/session.html`);
      await other.evaluate((t) => window.e2e.connect(t), token);
      await other.evaluate((id) => window.e2e.open(id), phone.id);
      const decoded = (p) => p.evaluate((id) => window.e2e.stats(id).then((s) => s.video?.framesDecoded ?? 0), phone.id);
      await waitFor(async () => (await decoded(other)) >= 5, { timeoutMs: 15000, what: 'video in the second console' });
      assert.equal(feeds().length, before, 'the second session joined the running encoder');
      // Another frame rate needs an encoder of its own; the first console keeps its 10 frames/s.
      await other.evaluate((id) => window.e2e.send(id, { type: 'PushFlow', state: true, framerate: 2, clarity: 0.6 }), phone.id);
      await waitFor(() => feeds().some((o) => o.fps === 2 && o.clarity === 0.6), { timeoutMs: 5000, what: 'a 2 frames/s encoder' });
      const f0 = await decoded(page);
      await new Promise((r) => setTimeout(r, 2000));
      assert.ok((await decoded(page)) - f0 >= 14, 'the first console still gets about 10 frames/s');
    } finally {
      await other.close();
    }
  });

  test('accepts an offer without sound, as the console\'s load test makes', async () => {
    const other = await browser.context.newPage();
    try {
      await other.goto(`${browser.origin}/__e2e__/session.html`);
      await other.evaluate((t) => window.e2e.connect(t), token);
      const info = await other.evaluate((id) => window.e2e.open(id, { audio: false }), phone2.id);
      assert.equal(info.uuid, phone2.uuid);
      await waitFor(async () => ((await other.evaluate((id) => window.e2e.stats(id), phone2.id)).video?.framesDecoded ?? 0) >= 5,
        { timeoutMs: 15000, what: 'video without an audio section' });
      const r = await other.evaluate((id) => window.e2e.request(id, { type: 'audio_control', enabled: true, requestId: 'r-2' },
        (m) => m.type === 'audio_state', 8000), phone2.id);
      assert.deepEqual(r, { type: 'audio_state', requestId: 'r-2', success: false, enabled: false, error: '会话没有音轨' });
    } finally {
      await other.close();
    }
  });

  test('sends H264 when it prefers it and the offer has it', async () => {
    const video = await waitFor(async () => {
      const s = await page.evaluate((id) => window.e2e.stats(id), badPhone.id);
      return s.video && s.video.framesDecoded >= 5 ? s.video : null;
    }, { timeoutMs: 20000, what: 'decoded H264 frames' });
    assert.equal(video.mimeType, 'video/H264');
  });

  test('breaks the protocol on purpose for the console\'s error paths', async () => {
    await ask(badPhone.id, { type: 'write_file', path: `${HOME}/res/f.txt`, content: 'x'.repeat(30000) }, 'write_file_resp');
    const cases = [
      ['ack-bad-offset', (id) => window.e2e.upload(id, { name: 'u.bin', savePath: '/var/mobile/Media/svip/res', seed: 1, size: 100 }).then(() => 'no error', (e) => e.message),
        '设备返回了无效的文件偏移量'],
      ['download-bad-offset', (id) => window.e2e.download(id, '/var/mobile/Media/svip/res/f.txt').then(() => 'no error', (e) => e.message),
        '下载分片不完整或文件大小发生变化，请重新下载'],
      ['shell-skip-sequence', (id) => window.e2e.shell(id, { input: 'for i in 1 2 3 4 5; do echo line-$i; sleep 0.1; done\n', expect: 'never-printed', timeoutMs: 8000 })
        .then(() => 'no error', (e) => e.message), '终端输出协议异常'],
      ['snapshot-empty', (id) => window.e2e.snapshot(id, 0).then((png) => (png.length === 0 ? '截图为空' : 'has frames')), '截图为空'],
      ['audio-fail', (id) => window.e2e.request(id, { type: 'audio_control', enabled: true, requestId: 'r-1' }, (m) => m.type === 'audio_state', 8000)
        .then((m) => `${m.success}/${m.enabled}/${m.error}`), 'false/false/模拟的声音采集失败'],
      ['rename-with-path', (id) => window.e2e.request(id, { type: 'rename_item', oldPath: '/var/mobile/Media/svip/res/f.txt', newPath: '/var/mobile/Media/svip/res/g.txt' },
        (m) => m.type === 'rename_item_resp', 8000).then((m) => m.path), '/var/mobile/Media/svip/res/f.txt'],
    ];
    await ask(badPhone2.id, { type: 'write_file', path: `${HOME}/res/f.txt`, content: 'x'.repeat(30000) }, 'write_file_resp');
    const cases2 = [
      ['ack-error', cases[0][1], '模拟的上传失败'],
      ['download-oversize', cases[1][1], '下载分片长度无效'],
      ['shell-oversize', cases[2][1], '终端输出协议异常'],
    ];
    await ask(badPhone3.id, { type: 'write_file', path: `${HOME}/res/f.txt`, content: 'x'.repeat(30000) }, 'write_file_resp');
    const cases3 = [
      ['shell-no-ready', cases[2][1], 'timeout: device reply'],
      ['download-empty-chunk', cases[1][1], '下载分片长度无效'],
    ];
    for (const [phoneId, table] of [[badPhone.id, cases], [badPhone2.id, cases2], [badPhone3.id, cases3]]) {
      for (const [name, run, expected] of table) {
        const got = await page.evaluate(`(${run.toString()})(${JSON.stringify(phoneId)})`);
        assert.equal(got, expected, name);
      }
    }
  });

  test('stays silent or never answers when told to', async () => {
    const quiet = await startDevices(station, { fleet: 'quiet', misbehave: ['silent'] });
    const mute = await startDevices(station, { fleet: 'mute', misbehave: ['no-answer'] });
    try {
      const [q] = quiet.devices();
      const [m] = mute.devices();
      await page.evaluate((id) => window.e2e.open(id), q.id);   // device info still comes
      const r = await page.evaluate((id) => window.e2e.request(id, { type: 'readClipboard' }, (x) => x.type === 'readClipboard', 2000)
        .then(() => 'answered', (e) => e.message), q.id);
      assert.equal(r, 'timeout: device reply');
      assert.ok(quiet.commands(q.id).some((c) => c.type === 'readClipboard'), 'the command arrived');
      // The page's wait for this session ends with the browser; nothing awaits it.
      page.evaluate((id) => window.e2e.open(id).catch(() => {}), m.id).catch(() => {});
      await mute.waitForObservation((o) => o.device === m.id && o.event === 'offer', 'the offer to arrive');
      await new Promise((res) => setTimeout(res, 2000));
      assert.ok(!mute.observations().some((o) => o.event === 'answer_sent'), 'no answer');
    } finally {
      await quiet.stop();
      await mute.stop();
    }
  });

  test('ends the session of a console that leaves (peer_disconnected)', async () => {
    const other = await browser.context.newPage();
    await other.goto(`${browser.origin}/__e2e__/session.html`);
    const otherId = await other.evaluate((t) => window.e2e.connect(t), token);
    await other.evaluate((id) => window.e2e.open(id), phone2.id);
    await other.close();
    await sim.waitForObservation((o) => o.device === phone2.id && o.peer === otherId && o.event === 'session_closed' && o.reason === 'peer_disconnected',
      'the session of the console that left to close');
    // The first console's session with the same phone goes on.
    const s = await page.evaluate((id) => window.e2e.request(id, { type: 'readClipboard' }, (m) => m.type === 'readClipboard', 5000), phone2.id);
    assert.equal(s.content, `clipboard of ${phone2.name}`);
  });

  test('drops and comes back on reboot', async () => {
    const before = await page.evaluate(() => window.e2e.signals().length);
    await page.evaluate((id) => window.e2e.send(id, { type: 'reboot' }), phone2.id);
    await waitFor(async () => {
      const s = (await page.evaluate(() => window.e2e.signals())).slice(before);
      const gone = s.findIndex((m) => m.type === 'ios_client_disconnected' && m.data.id === phone2.id);
      return gone >= 0 && s.slice(gone).some((m) => m.type === 'ios_client_connected' && m.data.id === phone2.id);
    }, { timeoutMs: 15000, what: 'the phone to leave and come back' });
  });

  test('moves files through the station\'s file exchange with --upload, --list and --download', async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'orx-e2e-exchange-'));
    try {
      const bytes = randomBytes(300000);
      writeFileSync(path.join(dir, 'in.bin'), bytes);
      const run = (...args) => promisify(execFile)(simBinary(), ['--station', '127.0.0.1:8080', ...args], { env: { ...process.env, ORX_DEVICE_KEY: station.deviceKey } });
      const up = JSON.parse((await run('--upload', path.join(dir, 'in.bin'), '--path', 'sim', '--name', 'copy.bin')).stdout);
      assert.deepEqual(up, { filename: 'copy.bin', path: 'sim/copy.bin', size: 300000, success: true });
      const list = JSON.parse((await run('--list', 'sim')).stdout);
      assert.deepEqual(list.files.map((f) => [f.name, f.size]), [['copy.bin', 300000]]);
      await run('--download', 'copy.bin', '--path', 'sim', '--out', path.join(dir, 'out.bin'));
      assert.ok(readFileSync(path.join(dir, 'out.bin')).equals(bytes));
      const missing = await run('--download', 'nothing.bin').catch((e) => e);
      assert.equal(missing.code, 1);
      assert.match(missing.stdout, /文件不存在或不可访问/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('connects where "scan_server" and "/connectServer" announce a station', async () => {
    const listening = await startDevices(station, { fleet: 'discovery', connect: false, args: ['--discovery'] });
    try {
      const [d] = listening.devices();
      await waitFor(() => /UDP|TCP/.test(listening.process.output) || listening.observations().length >= 0, { timeoutMs: 2000 });
      const sock = dgram.createSocket('udp4');
      const datagram = JSON.stringify({ ip: '127.0.0.1', netControl: true, port: 8080, stunIP: '127.0.0.1', stunPort: 3478, turnIP: '127.0.0.1',
        turnPassword: station.turn.password, turnPort: 3478, turnTLSURL: '', turnUsername: station.turn.username, type: 'scan_server' });
      await waitFor(async () => {
        await new Promise((r) => sock.send(datagram, 52612, '127.0.0.1', r));
        return listening.observations().some((o) => o.device === d.id && o.event === 'connected');
      }, { timeoutMs: 10000, intervalMs: 500, what: 'a connection after "scan_server"' });
      sock.close();
      await waitFor(() => station.process.output.includes(`客户端已注册: ${d.id}`), { timeoutMs: 10000, what: 'the registration' });

      // The station's IP-range import, asked through 127.0.0.2: the phone moves there.
      const r = await fetch('http://127.0.0.2:8080/api/import_devices', {
        method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ startIp: '127.0.0.1', endIp: '127.0.0.1', threads: 1 }),
      });
      assert.equal(r.status, 200);
      await listening.waitForObservation((o) => o.device === d.id && o.event === 'connected' && o.station === '127.0.0.2:8080',
        'a connection to the announced 127.0.0.2');
    } finally {
      await listening.stop();
    }
  });

  test('retries a refused registration until the identifier is free', async () => {
    const twin = await startDevices(station, { count: 1, fleet: 'proto', waitRegistered: false });
    try {
      await twin.waitForObservation((o) => o.event === 'disconnected', 'the hub to refuse the twin');
      await sim.stop();
      sim = null;
      await waitFor(() => station.process.output.split(`客户端已注册: ${phone.id}`).length >= 3,
        { timeoutMs: 20000, what: 'the twin to register once the first holder left' });
    } finally {
      await twin.stop();
    }
  });
});
