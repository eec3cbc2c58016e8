// The real station program for end-to-end tests: a fresh data directory,
// fresh installation keys, and the first-run answers from the environment.
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { assertLoopbackOnly } from './netns.mjs';
import { Child, waitFor } from './processes.mjs';

export function buildDir() {
  const dir = process.env.ORX_BUILD_DIR;
  if (dir) return path.resolve(dir);
  return path.resolve(new URL('../../../build', import.meta.url).pathname);
}

export const STATION_PORT = 8080;
export const ORIGIN = `http://127.0.0.1:${STATION_PORT}`;

// Starts build/orx-station and waits until "/api/version" answers.
// Options: { admin: {username, password}, turn: {username, password}, env }.
export async function startStation(options = {}) {
  assertLoopbackOnly();
  const dir = mkdtempSync(path.join(tmpdir(), 'orx-e2e-station-'));
  const station = {
    dir,
    dataDir: path.join(dir, 'data'),
    origin: ORIGIN,
    authKey: randomBytes(32).toString('hex'),
    deviceKey: randomBytes(32).toString('hex'),
    admin: options.admin ?? { username: 'admin', password: 'e2e-admin-password' },
    turn: options.turn ?? { username: 'e2e-turn', password: 'e2e-turn-password' },
  };
  const env = {
    ...process.env,
    ORX_AUTH_KEY: station.authKey,
    ORX_DEVICE_KEY: station.deviceKey,
    ORX_TURN_USERNAME: station.turn.username,
    ORX_TURN_PASSWORD: station.turn.password,
    ORX_ADMIN_USERNAME: station.admin.username,
    ORX_ADMIN_PASSWORD: station.admin.password,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    ...(options.env ?? {}),
  };
  station.process = new Child('orx-station', path.join(buildDir(), 'orx-station'), ['-data-dir', station.dataDir], { env, cwd: dir });
  await waitFor(async () => {
    if (station.process.exited) throw new Error(`the station exited\n${station.process.tail()}`);
    const r = await fetch(`${ORIGIN}/api/version`).catch(() => null);
    return r && r.ok;
  }, { timeoutMs: 20000, what: 'the station to answer /api/version' });
  station.stop = async () => {
    await station.process.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  return station;
}

// Logs in through "/api/login" and returns the access token. The first
// administrator is created while the station already serves, so a refusal
// is retried for a few seconds before it counts.
export async function login(station, credentials = station.admin, { timeoutMs = 15000 } = {}) {
  let last = '';
  const token = await waitFor(async () => {
    const r = await fetch(`${station.origin}/api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(credentials),
    });
    const body = await r.json().catch(() => ({}));
    last = `${r.status} ${JSON.stringify(body)}`;
    return r.ok && body.token ? body.token : null;
  }, { timeoutMs, intervalMs: 200, what: 'a successful login' }).catch(() => null);
  if (!token) throw new Error(`login failed: ${last}`);
  return token;
}
