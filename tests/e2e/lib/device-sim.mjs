// Simulated phones (build/tools/device-sim/orx-device-sim) for end-to-end
// tests, with their observation log: every command a phone received, one
// JSON object per line, in order.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { buildDir } from './station.mjs';
import { Child, waitFor } from './processes.mjs';

export function simBinary() {
  return path.join(buildDir(), 'tools', 'device-sim', 'orx-device-sim');
}

// Starts `count` phones against `station` (from startStation). Options:
// { count, fleet, args: [...extra options], misbehave: [...],
//   connect: false to leave out --station (phones wait for discovery),
//   waitRegistered: false to return before the hub has them }.
// Loopback ICE addresses are always given: the tests' namespace has nothing else.
export async function startDevices(station, options = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'orx-e2e-sim-'));
  const observe = path.join(dir, 'observe.jsonl');
  const args = [
    ...(options.connect === false ? [] : ['--station', '127.0.0.1:8080']),
    '--count', String(options.count ?? 1),
    '--fleet', options.fleet ?? 'e2e',
    '--sandbox', path.join(dir, 'sandbox'),
    '--observe', observe,
    '--ice-address', '127.0.0.1',
    '--reconnect-ms', '500',
    ...(options.misbehave?.length ? ['--misbehave', options.misbehave.join(',')] : []),
    ...(options.args ?? []),
  ];
  const child = new Child('orx-device-sim', simBinary(), args, { env: { ...process.env, ORX_DEVICE_KEY: station.deviceKey } });
  const sim = {
    dir,
    process: child,
    sandboxRoot: path.join(dir, 'sandbox'),
    // Every line of the observation log so far.
    observations() {
      if (!existsSync(observe)) return [];
      return readFileSync(observe, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    // The commands (JSON messages) one phone received, in order.
    commands(deviceId) {
      return this.observations().filter((o) => o.device === deviceId && o.msg).map((o) => o.msg);
    },
    // The phones' identities as the program printed them: [{id, name, uuid, sandbox}].
    devices() {
      return [...child.output.matchAll(/orx-device-sim: (iosClient_\S+) (\S+) uuid (\S+) sandbox (\S+)/g)].map((m) => ({
        id: m[1], name: m[2], uuid: m[3], sandbox: m[4],
      }));
    },
    async waitForObservation(pred, what, timeoutMs = 15000) {
      return waitFor(() => this.observations().find(pred), { timeoutMs, what: `${what}\n${child.tail()}` });
    },
    async stop() {
      await child.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  await waitFor(() => {
    if (child.exited) throw new Error(`orx-device-sim exited\n${child.tail()}`);
    return sim.devices().length === (options.count ?? 1);
  }, { timeoutMs: 10000, what: 'the phones to start' });
  if (options.connect === false || options.waitRegistered === false) return sim;
  // Registered: the hub logs each registration.
  await waitFor(() => sim.devices().every((d) => station.process.output.includes(`客户端已注册: ${d.id}`)),
    { timeoutMs: 15000, what: `the phones to register\n${child.tail()}\n${station.process.tail()}` });
  return sim;
}
