// Measures the console's main page in headless Chromium: long main-thread
// tasks (the browser's "longtask" entries, 50 ms and more), the longest gap
// between animation frames, the JavaScript heap and the DOM size, first with
// no phone (the baseline) and then with PHONES simulated phones streaming
// video to it. Started by bench/console/run inside a private network
// namespace.
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser, login, startDevices, startStation, waitFor } from '../../tests/e2e/lib/index.mjs';

const PHONES = Number(process.env.PHONES ?? 24);
const DURATION = Number(process.env.DURATION ?? 20) * 1000;

// Installed before the page loads: collects long tasks and frame gaps.
function instrument() {
  const state = { tasks: [], frameGap: 0, last: 0, measuring: false };
  window.__bench = state;
  new PerformanceObserver((list) => {
    if (!state.measuring) return;
    for (const entry of list.getEntries()) state.tasks.push(entry.duration);
  }).observe({ type: 'longtask', buffered: false });
  const frame = (now) => {
    if (state.measuring && state.last) state.frameGap = Math.max(state.frameGap, now - state.last);
    state.last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// Busy and total jiffies of the whole machine, and the CPU jiffies of one process.
function machineTicks() {
  const [, ...fields] = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).map(Number);
  const idle = fields[3] + fields[4];
  const total = fields.reduce((a, b) => a + b, 0);
  return { busy: total - idle, total };
}
function processTicks(pid) {
  if (!pid) return 0;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

async function measure(page, cdp, simPid) {
  await page.evaluate(() => {
    Object.assign(window.__bench, { tasks: [], frameGap: 0, last: 0, measuring: true });
  });
  const m0 = machineTicks();
  const s0 = processTicks(simPid);
  await sleep(DURATION);
  const m1 = machineTicks();
  const busy = (100 * (m1.busy - m0.busy)) / (m1.total - m0.total);
  const simCores = (processTicks(simPid) - s0) / 100 / (DURATION / 1000);
  const result = await page.evaluate(() => {
    const b = window.__bench;
    b.measuring = false;
    return { tasks: b.tasks.length, longest: b.tasks.length ? Math.max(...b.tasks) : 0, frameGap: b.frameGap, rows: document.querySelectorAll('.device-table tbody tr[data-uuid]').length, online: document.querySelectorAll('.device-table td[data-field="onlineStatus"] .status.active').length };
  });
  await cdp.send('HeapProfiler.collectGarbage');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  return { ...result, heapMB: metrics.JSHeapUsedSize / 1048576, nodes: metrics.Nodes, busy, simCores };
}

async function run(phones) {
  const station = await startStation();
  const sim = phones > 0 ? await startDevices(station, { count: phones, fleet: 'bench', args: ['--fps', process.env.FPS ?? '10'] }) : null;
  const browser = await launchBrowser({ args: ['--enable-precise-memory-info'] });
  try {
    const page = browser.page;
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.addInitScript(instrument);
    const token = await login(station);
    await page.goto(`${station.origin}/`);
    await page.evaluate((t) => {
      localStorage.setItem('jwtToken', t);
      localStorage.setItem('orx_version_notice_3_0_5_seen', 'true');
    }, token);
    await page.goto(`${station.origin}/dashboard`);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const started = Date.now();
    await waitFor(async () => (await page.locator('.device-table td[data-field="onlineStatus"] .status.active').count()) === phones, { timeoutMs: 120000, what: `${phones} phones online` });
    const startup = Date.now() - started;
    await sleep(3000); // settle: sessions finish their set-up, the poller starts
    return { startup, ...(await measure(page, cdp, sim?.process.pid)) };
  } finally {
    await browser.close();
    await sim?.stop();
    await station.stop();
  }
}

const base = await run(0);
const load = await run(PHONES);
const fmt = (v, d = 1) => (typeof v === 'number' ? v.toFixed(d) : String(v));
const ratio = (a, b) => (b > 0 ? fmt(a / b, 2) : '—');
const rows = [
  ['phones online', base.online, load.online, ''],
  ['start-up until all online (ms)', base.startup, load.startup, ''],
  ['long tasks (≥50 ms) in window', base.tasks, load.tasks, ''],
  ['longest long task (ms)', fmt(base.longest), fmt(load.longest), ''],
  ['longest frame gap (ms)', fmt(base.frameGap), fmt(load.frameGap), ratio(load.frameGap, base.frameGap)],
  ['JS heap after GC (MB)', fmt(base.heapMB, 2), fmt(load.heapMB, 2), ratio(load.heapMB, base.heapMB)],
  ['DOM nodes', base.nodes, load.nodes, ratio(load.nodes, base.nodes)],
  ['machine CPU busy (%)', fmt(base.busy), fmt(load.busy), ''],
  ['simulated phones CPU (cores)', fmt(base.simCores, 2), fmt(load.simCores, 2), ''],
];
console.log(`console main page, ${DURATION / 1000} s measured after start-up; baseline: no phone`);
console.log(`${'measure'.padEnd(34)}${'baseline'.padStart(12)}${`${PHONES} phones`.padStart(12)}${'ratio'.padStart(8)}`);
for (const [name, a, b, r] of rows) console.log(`${name.padEnd(34)}${String(a).padStart(12)}${String(b).padStart(12)}${String(r).padStart(8)}`);
// Long tasks are wall time: on a machine whose cores are busy with the
// phones' encoders, a short task can be stretched by preemption.
console.log(`target: no task over 50 ms after start-up: ${load.tasks === 0 ? 'met' : `missed (${load.tasks} tasks, longest ${fmt(load.longest)} ms)`}`);
if (load.online !== PHONES) process.exit(1);
