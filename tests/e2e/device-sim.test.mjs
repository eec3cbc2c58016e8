// The simulated phone against the real station and headless Chromium: the
// test page offers like the console (receive-only video, then audio, then the
// "device_info" channel) through the station's hub.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { decodePng, launchBrowser, login, startDevices, startStation, waitFor } from './lib/index.mjs';

describe('simulated phone', { timeout: 180000 }, () => {
  let station, sim, browser, page, phone;

  before(async () => {
    station = await startStation();
    sim = await startDevices(station, { count: 1 });
    [phone] = sim.devices();
    browser = await launchBrowser();
    page = browser.page;
    await browser.open('session.html');
    const token = await login(station);
    await page.evaluate((t) => window.e2e.connect(t), token);
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
    await station?.stop();
  });

  const diagnostics = () => `${sim.process.tail()}\n${station.process.tail(1500)}\n${browser.consoleLines.slice(-20).join('\n')}`;

  test('is listed, answers the offer and reports its device info first', async () => {
    const listed = await page.evaluate(() => window.e2e.listDevices());
    assert.deepEqual(listed, [phone.id]);
    const info = await page.evaluate((id) => window.e2e.open(id), phone.id).catch((e) => assert.fail(`${e.message}\n${diagnostics()}`));
    assert.equal(info.uuid, phone.uuid);
    assert.equal(info.deviceName, phone.name);
    assert.equal(info.screenWidth, 750);
    assert.equal(info.screenHeight, 1334);
    assert.equal(info.orxVersion, '3.0.5');
    const first = await page.evaluate((id) => window.e2e.messages(id)[0], phone.id);
    assert.equal(first.uuid, phone.uuid, 'device info is the first message on the channel');
  });

  test('sends its screen as video that Chromium decodes', async () => {
    const video = await waitFor(async () => {
      const s = await page.evaluate((id) => window.e2e.stats(id), phone.id);
      return s.video && s.video.framesDecoded >= 10 ? s.video : null;
    }, { timeoutMs: 20000, what: `decoded video frames\n${diagnostics()}` });
    assert.equal(video.mimeType, 'video/VP8');
    assert.equal(video.frameWidth, 360);
    assert.equal(video.frameHeight, 640);
  });

  test('stops, slows and resumes its video on PushFlow', async () => {
    const frames = async () => (await page.evaluate((id) => window.e2e.stats(id), phone.id)).video.framesDecoded;
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    await page.evaluate((id) => window.e2e.send(id, { type: 'PushFlow', state: false, framerate: 10, clarity: 1 }), phone.id);
    await pause(1000);
    const stopped = await frames();
    await pause(1500);
    assert.ok((await frames()) - stopped <= 1, 'no frames while stopped');
    await page.evaluate((id) => window.e2e.send(id, { type: 'PushFlow', state: true, framerate: 2, clarity: 0.6 }), phone.id);
    await pause(1000);
    const slow = await frames();
    await pause(3000);
    const slowCount = (await frames()) - slow;
    assert.ok(slowCount >= 3 && slowCount <= 9, `about 2 frames/s, got ${slowCount} in 3 s`);
    await page.evaluate((id) => window.e2e.send(id, { type: 'setFramerate', value: 10 }), phone.id);
    await page.evaluate((id) => window.e2e.send(id, { type: 'setClarity', value: 1 }), phone.id);
    await pause(1000);
    const fast = await frames();
    await pause(2000);
    assert.ok((await frames()) - fast >= 14, 'back to about 10 frames/s');
  });

  test('sends Opus sound once audio_control switches it on', async () => {
    const requestId = crypto.randomUUID();
    const reply = await page.evaluate(([id, rid]) => window.e2e.request(id, { type: 'audio_control', enabled: true, requestId: rid },
      (m) => m.type === 'audio_state', 8000), [phone.id, requestId]);
    assert.deepEqual(reply, { type: 'audio_state', requestId, success: true, enabled: true });
    const audio = await waitFor(async () => {
      const s = await page.evaluate((id) => window.e2e.stats(id), phone.id);
      return s.audio && s.audio.packetsReceived > 20 && s.audio.totalAudioEnergy > 0 ? s.audio : null;
    }, { timeoutMs: 15000, what: 'audio packets with sound' });
    assert.ok(audio.packetsReceived > 20);
  });

  test('takes a 1 MiB upload and gives it back byte for byte', async () => {
    const size = 1 << 20;
    const up = await page.evaluate(([id, n]) => window.e2e.upload(id, { name: 'e2e/blob.bin', savePath: '/var/mobile/Media/svip/res', seed: 7, size: n }),
      [phone.id, size]);
    assert.equal(up.offset, 0);
    assert.equal(up.frames.length, 64);
    assert.ok(up.frames.every((f) => f === 16384));
    const onDisk = path.join(phone.sandbox, 'res', 'e2e', 'blob.bin');
    await sim.waitForObservation((o) => o.event === 'upload_complete' && o.path === onDisk, 'the upload to complete');
    assert.equal(createHash('sha256').update(readFileSync(onDisk)).digest('hex'), up.sha256);

    const down = await page.evaluate((id) => window.e2e.download(id, '/var/mobile/Media/svip/res/e2e/blob.bin'), phone.id);
    assert.equal(down.size, size);
    assert.equal(down.sha256, up.sha256);
    assert.equal(down.chunkSizes.length, 86);
    assert.ok(down.chunkSizes.slice(0, -1).every((n) => n === 12288));
    assert.equal(down.chunkSizes.at(-1), size - 85 * 12288);
  });

  test('resumes an upload from the part it already has', async () => {
    // The first 16384 bytes of the page's deterministic bytes for seed 9, left by an interrupted upload.
    const bytes = await page.evaluate(() => Array.from(window.e2e.bytesFrom(9, 40000)));
    const target = path.join(phone.sandbox, 'res', 'resume.bin');
    writeFileSync(`${target}.orx-part`, Buffer.from(bytes.slice(0, 16384)));
    const up = await page.evaluate((id) => window.e2e.upload(id, { name: 'resume.bin', savePath: '/var/mobile/Media/svip/res', seed: 9, size: 40000 }), phone.id);
    assert.equal(up.offset, 16384);
    assert.deepEqual(up.frames, [16384, 7232]);
    await sim.waitForObservation((o) => o.event === 'upload_complete' && o.path === target, 'the resumed upload to complete');
    assert.ok(readFileSync(target).equals(Buffer.from(bytes)));
    assert.ok(!existsSync(`${target}.orx-part`));
  });

  test('runs a shell confined to its sandbox', async () => {
    const r = await page.evaluate((id) => window.e2e.shell(id, {
      // The terminal echoes the line as typed; only the shell's output holds the results.
      input: 'echo sum=$((6*7)); pwd; test -e /etc/hostname && echo host-$((1+1))-visible || echo host-$((1+1))-hidden; echo end-$((40+2))\n',
      expect: 'end-42\r\n',
    }), phone.id);
    assert.match(r.text, /sum=42/);
    assert.match(r.text, /\/var\/mobile\/Media\/svip\r?\n/);
    assert.match(r.text, /host-2-hidden/);
    assert.deepEqual(r.sequences, r.sequences.map((_, i) => i + 1));
  });

  test('shows a touch on its screen, proven by a screenshot', async () => {
    await page.evaluate((id) => {
      window.e2e.send(id, { type: 'touchDown', fingerId: 0, x: 375, y: 1000, px: 0.5, py: 0.75, isLandscape: false });
      window.e2e.send(id, { type: 'touchMove', fingerId: 0, x: 375, y: 1001, px: 0.5, py: 0.75, isLandscape: false });
    }, phone.id);
    const png = decodePng(await page.evaluate((id) => window.e2e.snapshot(id, 0), phone.id));
    assert.equal(png.width, 360);
    assert.equal(png.height, 640);
    // The finger that is down is a red disc at (375/750, 1001/1334) of the picture.
    const [r, g, b] = png.pixel(180, Math.round(1001 / 1334 * 640));
    assert.ok(r > 180 && g < 90 && b < 90, `expected red under the finger, got ${r},${g},${b}`);
    const elsewhere = png.pixel(180, 100);
    assert.ok(!(elsewhere[0] > 180 && elsewhere[1] < 90), 'no red away from the finger');
  });

  test('writes every command it received to the observation log, in order', async () => {
    const types = sim.commands(phone.id).map((m) => m.type);
    const order = ['PushFlow', 'setFramerate', 'setClarity', 'audio_control', 'file_req', 'download_file', 'shell_open', 'shell_input', 'shell_close', 'touchDown', 'touchMove', 'snapshot_req'];
    const positions = order.map((t) => types.indexOf(t));
    assert.ok(positions.every((p) => p >= 0), `all seen: ${types.join(',')}`);
    assert.deepEqual([...positions].sort((a, b) => a - b), positions);
    const binary = sim.observations().filter((o) => o.device === phone.id && o.binary !== undefined);
    assert.deepEqual(binary.map((o) => o.binary), [...Array(64).fill(16384), 16384, 7232], 'the 1 MiB upload, then the resumed one');
  });

  test('stores an empty file sent as one empty binary frame', async () => {
    const target = path.join(phone.sandbox, 'res', 'empty.bin');
    const up = await page.evaluate((id) => window.e2e.upload(id, { name: 'empty.bin', savePath: '/var/mobile/Media/svip/res', seed: 3, size: 0 }), phone.id);
    assert.deepEqual(up.frames, [0]);
    await sim.waitForObservation((o) => o.event === 'upload_complete' && o.path === target, 'the empty upload to complete');
    assert.equal(readFileSync(target).length, 0);
  });
});
