// A station and headless Chromium inside a private network namespace, for
// the console's end-to-end tests. A test file calls `inPrivateNetwork()`
// first: outside a namespace it re-runs itself under `unshare -n` (with only
// loopback up) and reports that run's result; inside it returns true and the
// test goes on with `startStation()` and `openBrowser()`.

import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..');
export const build = process.env.ORX_BUILD_DIR ?? join(repo, 'build');
export const BASE = 'http://127.0.0.1:8080';
export const ADMIN = { username: 'admin', password: 'secret-pass-1' };

/** True inside the private namespace; otherwise runs this file there and exits with its status. */
export function inPrivateNetwork(file) {
  if (process.env.ORX_E2E_PRIVATE_NET === '1') return true;
  const node = process.execPath;
  const script = `ip link set lo up && exec "${node}" "${file}"`;
  // Run as a plain script (the test runner would skip a nested run); its
  // report goes to standard error so an outer runner shows it as is.
  const env = { ...process.env, ORX_E2E_PRIVATE_NET: '1' };
  delete env.NODE_TEST_CONTEXT;
  const run = spawnSync('unshare', ['-n', 'sh', '-c', script], {
    stdio: ['ignore', process.stderr, process.stderr],
    env,
    timeout: 15 * 60 * 1000,
  });
  if (run.status !== 0) process.stderr.write(`private-network run failed (status ${run.status}, ${run.error?.message ?? run.signal ?? ''})\n`);
  process.exit(run.status ?? 1);
}

async function waitFor(check, what, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}
export { waitFor };

/** Starts orx-station with fresh keys, relay account and administrator in a new data folder. */
export async function startStation() {
  const dataDir = mkdtempSync(join(tmpdir(), 'orx-console-e2e-'));
  const deviceKey = randomBytes(32).toString('hex');
  const env = {
    ...process.env,
    HOME: dataDir,
    XDG_CONFIG_HOME: dataDir,
    ORX_AUTH_KEY: randomBytes(32).toString('hex'),
    ORX_DEVICE_KEY: deviceKey,
    ORX_TURN_USERNAME: 'relay',
    ORX_TURN_PASSWORD: 'relay-pass-1',
    ORX_ADMIN_USERNAME: ADMIN.username,
    ORX_ADMIN_PASSWORD: ADMIN.password,
  };
  const child = spawn(join(build, 'orx-station'), ['-data-dir', join(dataDir, 'data')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.on('exit', r));
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`station exited: ${output}`);
    const res = await fetch(`${BASE}/api/version`);
    return res.ok;
  }, 'the station to answer');
  // The first account is created after the server answers; wait for it.
  const token = await waitFor(async () => {
    const login = await (await fetch(`${BASE}/api/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(ADMIN) })).json();
    return login.token;
  }, 'the administrator account');
  return {
    dataDir: join(dataDir, 'data'),
    deviceKey,
    token,
    output: () => output,
    /** a JSON call with the administrator's token */
    async api(path, body, method) {
      const res = await fetch(BASE + path, {
        method: method ?? (body === undefined ? 'GET' : 'POST'),
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      try {
        return JSON.parse(text);
      } catch {
        return { status: res.status, text };
      }
    },
    async stop() {
      child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Starts the simulated phones when the simulator is built; null otherwise. */
export function simulatorPath() {
  const path = join(build, 'tools', 'device-sim', 'orx-device-sim');
  return existsSync(path) ? path : null;
}

/** Headless Chromium with loopback ICE candidates and media permission. */
export async function openBrowser() {
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'orx-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
    viewport: { width: 1440, height: 900 },
    locale: 'zh-CN',
    permissions: ['camera', 'microphone', 'clipboard-read', 'clipboard-write'],
  });
  const errors = [];
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(`${page.url()}: ${msg.text()}`);
    });
    page.on('pageerror', (error) => errors.push(`${page.url()}: ${error.message}`));
  };
  context.on('page', watch);
  for (const page of context.pages()) watch(page);
  return {
    context,
    errors,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
