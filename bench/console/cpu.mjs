// CPU accounting for the console benchmark, read from /proc: the machine's
// busy share, the CPU time of every thread this benchmark started (station,
// phones, Chromium's processes), how long each thread waited for a CPU while
// it was runnable (/proc/.../schedstat), and the phones' scheduling class.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = 100;

// The fields of a /proc stat line after the command name (field 3 on).
function statFields(path) {
  const stat = readFileSync(path, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).trim().split(' ');
}

// Busy and total jiffies of the whole machine.
export function machineTicks() {
  const lines = readFileSync('/proc/stat', 'utf8').split('\n');
  const [, ...fields] = lines[0].trim().split(/\s+/).map(Number);
  const idle = fields[3] + fields[4];
  const total = fields.reduce((a, b) => a + b, 0);
  return { busy: total - idle, total, cpus: lines.filter((l) => /^cpu\d/.test(l)).length };
}

// Every process below root (root left out).
function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(statFields(`/proc/${entry}/stat`)[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  for (const queue = [...(children.get(root) ?? [])]; queue.length > 0; ) {
    const pid = queue.pop();
    found.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return found;
}

// "phones", "station", or the kind of Chromium process ("chromium renderer",
// "chromium gpu-process", "chromium network", ...).
function roleOf(pid, roles) {
  if (pid === roles.sim) return 'phones';
  if (pid === roles.station) return 'station';
  let argv = [];
  try {
    argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
  } catch {
    // gone meanwhile
  }
  const type = argv.find((a) => a.startsWith('--type='))?.slice(7);
  const sub = argv.find((a) => a.startsWith('--utility-sub-type='))?.slice(19);
  if (!type) return 'chromium browser';
  if (sub) return `chromium ${sub.replace(/\.mojom\..*$/, '').replace(/^.*\./, '')}`;
  return `chromium ${type}`;
}

/**
 * Every thread of every process this benchmark started: key "pid/tid" ->
 * { role, thread, main (the process's first thread), ticks, waitNs }.
 */
export function threadSnapshot(roles) {
  const threads = new Map();
  for (const pid of descendants(process.pid)) {
    const role = roleOf(pid, roles);
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      const dir = `/proc/${pid}/task/${tid}`;
      try {
        const fields = statFields(`${dir}/stat`);
        const name = readFileSync(`${dir}/comm`, 'utf8').trim();
        const waitNs = Number(readFileSync(`${dir}/schedstat`, 'utf8').split(' ')[1]);
        threads.set(`${pid}/${tid}`, { role, thread: name, main: String(pid) === tid, ticks: Number(fields[11]) + Number(fields[12]), waitNs });
      } catch {
        // gone meanwhile
      }
    }
  }
  return threads;
}

/**
 * What happened between two snapshots, over `seconds`: cores used per role,
 * the busiest threads, and the renderer's main thread (the page's thread:
 * the renderer main thread that used the most CPU) with its CPU and its wait
 * for a CPU, both in ms per second.
 */
export function threadUsage(before, after, seconds) {
  const roles = new Map();
  const threads = [];
  for (const [key, b] of after) {
    const a = before.get(key) ?? { ticks: 0, waitNs: 0 };
    const cpuMs = ((b.ticks - a.ticks) * 1000) / TICKS_PER_SECOND / seconds;
    const waitMs = (b.waitNs - a.waitNs) / 1e6 / seconds;
    roles.set(b.role, (roles.get(b.role) ?? 0) + cpuMs / 1000);
    threads.push({ ...b, cpuMs, waitMs });
  }
  threads.sort((x, y) => y.cpuMs - x.cpuMs);
  const rendererMain = threads.find((t) => t.role === 'chromium renderer' && t.main);
  const cores = (prefix) => [...roles.entries()].filter(([role]) => role.startsWith(prefix)).reduce((s, [, c]) => s + c, 0);
  return { roles, threads, rendererMain, cores };
}

export const SIM_PRIORITIES = {
  idle: { text: 'SCHED_IDLE (chrt --idle 0)' },
  nice: { text: 'nice 19' },
  normal: { text: 'normal (same as the browser)' },
};

/**
 * Puts every thread of process pid into the given class: SCHED_IDLE for
 * "idle", nice 19 for "nice" (nice values belong to threads, so each one is
 * set), nothing for "normal". Threads made later inherit it from the thread
 * that makes them. Returns the kernel's view of the main thread.
 */
export function lowerPriority(pid, mode) {
  const run = (command, args) => {
    const r = spawnSync(command, args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${r.stderr || r.error?.message}`);
  };
  if (mode === 'idle') run('chrt', ['--idle', '--all-tasks', '--pid', '0', String(pid)]);
  else if (mode === 'nice') run('renice', ['-n', '19', '-p', ...readdirSync(`/proc/${pid}/task`)]);
  return schedulingOf(pid);
}

// The scheduling policy and nice value of a process's main thread.
export function schedulingOf(pid) {
  const fields = statFields(`/proc/${pid}/stat`);
  const policy = { 0: 'SCHED_OTHER', 1: 'SCHED_FIFO', 2: 'SCHED_RR', 3: 'SCHED_BATCH', 5: 'SCHED_IDLE' }[Number(fields[38])] ?? `policy ${fields[38]}`;
  return `${policy}, nice ${fields[16]}`;
}
