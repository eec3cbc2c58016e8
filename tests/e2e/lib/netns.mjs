// Private network namespace for end-to-end tests.
//
// Everything an end-to-end test starts (the station on its fixed ports, the
// simulated phones, Chromium and their WebRTC candidates) must see nothing but
// loopback. `npm test` runs the whole suite through `runInPrivateNetwork`,
// which re-executes the command under `unshare -n` with the loopback
// interface up; `assertLoopbackOnly` refuses to start anything elsewhere.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

export const NETNS_ENV = 'ORX_E2E_NETNS';

// The names of the network interfaces of this process's network namespace
// (/proc/self/net follows the namespace; /sys/class/net does not).
export function interfaces() {
  return readFileSync('/proc/self/net/dev', 'utf8').split('\n').slice(2)
    .map((l) => l.split(':')[0].trim()).filter(Boolean).sort();
}

export function assertLoopbackOnly() {
  const names = interfaces();
  if (names.length !== 1 || names[0] !== 'lo') {
    throw new Error(
      `end-to-end tests run only in a network namespace with nothing but loopback (found ${names.join(', ')}); ` +
        'run them with `npm test` (which enters one) or under `unshare -n`');
  }
}

// Runs `command` (an argv array) in a new network namespace with loopback up
// and returns its exit status. Inside a namespace already, runs it directly.
export function runInPrivateNetwork(command, env = process.env) {
  if (env[NETNS_ENV] === '1') {
    return spawnSync(command[0], command.slice(1), { stdio: 'inherit', env }).status ?? 1;
  }
  const r = spawnSync('unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', ...command], {
    stdio: 'inherit',
    env: { ...env, [NETNS_ENV]: '1' },
  });
  if (r.error) throw r.error;
  return r.status ?? 1;
}

// `node lib/netns.mjs -- cmd args...`
if (import.meta.url === `file://${process.argv[1]}`) {
  const dash = process.argv.indexOf('--');
  const command = dash >= 0 ? process.argv.slice(dash + 1) : process.argv.slice(2);
  if (command.length === 0) {
    console.error('usage: node lib/netns.mjs -- command [args...]');
    process.exit(2);
  }
  process.exit(runInPrivateNetwork(command));
}
