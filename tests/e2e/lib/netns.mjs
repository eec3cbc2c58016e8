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

// Inside runInLanNamespace the namespace also holds its own veth pair.
export const LAN_ENV = 'ORX_E2E_LAN';
export const LAN_ADDRESS = '10.77.0.1';

export function assertLoopbackOnly() {
  const names = interfaces();
  const allowed = process.env[LAN_ENV] === '1' ? ['lo', 'v0', 'v1'] : ['lo'];
  if (!names.includes('lo') || names.some((n) => !allowed.includes(n))) {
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

// Runs `command` in a new network namespace of its own (also when already in
// one) that has loopback and a veth pair whose end v0 holds 10.77.0.1/24 and
// the default route: a private "LAN" where a limited broadcast can be sent
// and is received on this host, and which reaches nothing outside. Returns
// { status, stdout, stderr }.
export function runInLanNamespace(command, env = process.env) {
  const setup = [
    'ip link set lo up',
    'ip link add v0 type veth peer name v1',
    `ip addr add ${LAN_ADDRESS}/24 dev v0`,
    'ip link set v0 up',
    'ip link set v1 up',
    'ip route add default via 10.77.0.2 dev v0',
  ].join(' && ');
  const r = spawnSync('unshare', ['-n', '--', 'sh', '-c', `${setup} && exec "$@"`, 'sh', ...command], {
    env: { ...env, [NETNS_ENV]: '1', [LAN_ENV]: '1' },
    encoding: 'utf8',
    timeout: 120000,
  });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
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
