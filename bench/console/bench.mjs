// Measures the console's main page in headless Chromium: long main-thread
// tasks (the browser's "longtask" entries, 50 ms and more), the longest slow
// animation frame ("long-animation-frame" entries), the JavaScript heap and
// the DOM size, first with no phone (the baseline) and then with PHONES
// simulated phones streaming video to it. Started by bench/console/run
// inside a private network namespace.
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser, login, startDevices, startStation, waitFor } from '../../tests/e2e/lib/index.mjs';
import { lowerPriority, machineTicks, SIM_PRIORITIES, threadSnapshot, threadUsage } from './cpu.mjs';

const PHONES = Number(process.env.PHONES ?? 24);
const FPS = process.env.FPS ?? '10';
const DURATION = Number(process.env.DURATION ?? 20) * 1000;
// CONSOLE_DIST=DIR serves the console's own files (pages, scripts, styles)
// from a built console folder instead of the station, for comparing two
// builds of the page on the same station; the API and "/ws" still go to the
// station.
const CONSOLE_DIST = process.env.CONSOLE_DIST ? path.resolve(process.env.CONSOLE_DIST) : '';
if (CONSOLE_DIST && !existsSync(path.join(CONSOLE_DIST, 'index.html'))) {
  console.error(`bench/console: CONSOLE_DIST ${CONSOLE_DIST} holds no index.html`);
  process.exit(1);
}

async function serveConsoleFrom(context, origin, dir) {
  await context.route((url) => url.origin === origin && !url.pathname.startsWith('/api/') && url.pathname !== '/ws', async (route) => {
    const { pathname } = new URL(route.request().url());
    const file = path.resolve(dir, `.${decodeURIComponent(pathname)}`);
    const inside = file.startsWith(dir + path.sep) && existsSync(file) && statSync(file).isFile();
    const served = inside ? file : path.join(dir, 'index.html');
    const type = MIME[path.extname(served)] ?? 'application/octet-stream';
    await route.fulfill({ status: 200, contentType: type, body: readFileSync(served) });
  });
}
const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.png': 'image/png', '.ico': 'image/x-icon', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

// TRACE=FILE writes a Chrome trace of the measured window with phones (main
// thread tasks with their thread time, JavaScript samples, layout, GC) for
// bench/console/trace-summary.mjs. Tracing costs time itself: figures of a
// traced run are for attribution, not for the target.
// TRACE_LIGHT=1 leaves out the JavaScript sampling profiler, whose thread
// alone takes about 0.12 core: tasks keep their thread time and timeline
// events, without the functions.
const TRACE = process.env.TRACE ?? '';
const TRACE_CATEGORIES = [
  'toplevel',
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'blink.user_timing',
  ...(process.env.TRACE_LIGHT === '1' ? [] : ['v8.execute', 'disabled-by-default-v8.cpu_profiler']),
];

async function startTrace(cdp) {
  await cdp.send('Tracing.start', { transferMode: 'ReturnAsStream', traceConfig: { recordMode: 'recordContinuously', includedCategories: TRACE_CATEGORIES } });
}

async function endTrace(cdp, file) {
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await complete;
  const parts = [];
  for (let i = 0; i < 100000; i++) {
    const chunk = await cdp.send('IO.read', { handle: stream, size: 1 << 20 });
    parts.push(chunk.base64Encoded ? Buffer.from(chunk.data, 'base64') : Buffer.from(chunk.data));
    if (chunk.eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  writeFileSync(file, Buffer.concat(parts));
}

// Installed before the page loads: collects long tasks and slow frames, and
// keeps the page's peer connections so that the video frames the phones
// delivered during the window can be counted (proof that the load stayed
// what it claims to be).
function instrument() {
  const state = { tasks: [], frameGap: 0, measuring: false, since: 0, peers: [], created: 0 };
  window.__bench = state;
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = new Proxy(Native, {
    construct(target, args, newTarget) {
      const pc = Reflect.construct(target, args, newTarget);
      state.peers.push(pc);
      if (state.measuring) state.created += 1;
      return pc;
    },
  });
  // Video frames received and decoded so far by the open sessions.
  state.videoFrames = async () => {
    state.peers = state.peers.filter((pc) => pc.connectionState !== 'closed');
    const totals = { received: 0, decoded: 0, bytes: 0 };
    for (const report of await Promise.all(state.peers.map((pc) => pc.getStats().catch(() => null)))) {
      report?.forEach((stat) => {
        if (stat.type !== 'inbound-rtp' || stat.kind !== 'video') return;
        totals.received += stat.framesReceived ?? 0;
        totals.decoded += stat.framesDecoded ?? 0;
        totals.bytes += stat.bytesReceived ?? 0;
      });
    }
    return { ...totals, at: performance.now() };
  };
  // Entries arrive after their task: one that began before the window (the
  // frame count below, taken just before it) is not the window's.
  new PerformanceObserver((list) => {
    if (!state.measuring) return;
    for (const entry of list.getEntries()) if (entry.startTime >= state.since) state.tasks.push(entry.duration);
  }).observe({ type: 'longtask', buffered: false });
  // Slow frames are read from the browser's "long-animation-frame" entries
  // (frames that took 50 ms or more) instead of a requestAnimationFrame loop
  // of the benchmark's own: such a loop makes the page draw 60 frames a
  // second that it would not draw otherwise, which was most of the page
  // thread's work in the window, and gave preemption that many more tasks to
  // stretch.
  new PerformanceObserver((list) => {
    if (!state.measuring) return;
    for (const entry of list.getEntries()) if (entry.startTime >= state.since) state.frameGap = Math.max(state.frameGap, entry.duration);
  }).observe({ type: 'long-animation-frame', buffered: false });
}

// How the simulated phones are scheduled during the measured window. Their
// encoders stand for work that runs on the phones themselves in a real
// deployment, so by default, once every phone streams, they get only the CPU
// time that the machine leaves over (SCHED_IDLE), and cannot preempt the
// browser; SIM_PRIORITY=nice gives them nice 19 instead, SIM_PRIORITY=normal
// leaves them like any other program. Start-up runs at normal priority in
// every mode: starved during the browser's start-up burst, the phones would
// only start late and then send a backlog of frames.
const SIM_PRIORITY = process.env.SIM_PRIORITY || 'idle';
if (!SIM_PRIORITIES[SIM_PRIORITY]) {
  console.error(`bench/console: SIM_PRIORITY must be one of ${Object.keys(SIM_PRIORITIES).join(', ')}`);
  process.exit(1);
}

async function measure(page, cdp, roles, trace) {
  if (trace) {
    await startTrace(cdp);
    await sleep(1000); // starting the profiler stalls the page once; not part of the window
  }
  const frames0 = await page.evaluate(async () => {
    const frames = await window.__bench.videoFrames();
    Object.assign(window.__bench, { tasks: [], frameGap: 0, measuring: true, since: performance.now(), created: 0 });
    return frames;
  });
  const m0 = machineTicks();
  const t0 = threadSnapshot(roles);
  const started = performance.now();
  await sleep(DURATION);
  const m1 = machineTicks();
  const t1 = threadSnapshot(roles);
  const seconds = (performance.now() - started) / 1000;
  const result = await page.evaluate(() => {
    const b = window.__bench;
    b.measuring = false;
    return { created: b.created, tasks: b.tasks.length, longest: b.tasks.length ? Math.max(...b.tasks) : 0, frameGap: b.frameGap, rows: document.querySelectorAll('.device-table tbody tr[data-uuid]').length, online: document.querySelectorAll('.device-table td[data-field="onlineStatus"] .status.active').length };
  });
  const frames1 = await page.evaluate(() => window.__bench.videoFrames());
  if (trace) await endTrace(cdp, trace);
  const perPhone = (key) => (result.online > 0 ? (frames1[key] - frames0[key]) / result.online / ((frames1.at - frames0.at) / 1000) : 0);
  await cdp.send('HeapProfiler.collectGarbage');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const usage = threadUsage(t0, t1, seconds);
  return {
    ...result,
    heapMB: metrics.JSHeapUsedSize / 1048576,
    nodes: metrics.Nodes,
    busy: (100 * (m1.busy - m0.busy)) / (m1.total - m0.total),
    cpus: m1.cpus,
    usage,
    receivedFps: perPhone('received'),
    decodedFps: perPhone('decoded'),
    kbits: (perPhone('bytes') * 8) / 1000,
  };
}

async function run(phones) {
  const station = await startStation();
  const sim = phones > 0 ? await startDevices(station, { count: phones, fleet: 'bench', args: ['--fps', FPS] }) : null;
  const browser = await launchBrowser({ args: ['--enable-precise-memory-info'] });
  try {
    const page = browser.page;
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.addInitScript(instrument);
    if (CONSOLE_DIST) await serveConsoleFrom(browser.context, station.origin, CONSOLE_DIST);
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
    const scheduling = sim ? lowerPriority(sim.process.pid, SIM_PRIORITY) : '';
    return { startup, scheduling, ...(await measure(page, cdp, { sim: sim?.process.pid, station: station.process.pid }, phones > 0 ? TRACE : '')) };
  } finally {
    await browser.close();
    await sim?.stop();
    await station.stop();
  }
}

const base = await run(0);
const load = await run(PHONES);
// Whatever else kept the machine busy (other users, the benchmark's own Node
// process, the kernel): a run where this is large was measured on a shared machine.
const others = (r) => Math.max(0, (r.busy / 100) * r.cpus - r.usage.cores(''));
const fmt = (v, d = 1) => (typeof v === 'number' ? v.toFixed(d) : String(v));
const ratio = (a, b) => (b > 0 ? fmt(a / b, 2) : '—');
const rows = [
  ['phones online', base.online, load.online, ''],
  ['start-up until all online (ms)', base.startup, load.startup, ''],
  ['sessions (re)made in the window', base.created, load.created, ''],
  ['long tasks (≥50 ms) in window', base.tasks, load.tasks, ''],
  ['longest long task (ms)', fmt(base.longest), fmt(load.longest), ''],
  ['longest animation frame ≥50 ms (ms)', fmt(base.frameGap), fmt(load.frameGap), ''],
  ['JS heap after GC (MB)', fmt(base.heapMB, 2), fmt(load.heapMB, 2), ratio(load.heapMB, base.heapMB)],
  ['DOM nodes', base.nodes, load.nodes, ratio(load.nodes, base.nodes)],
  ['machine CPU busy (%)', fmt(base.busy), fmt(load.busy), ''],
  ['simulated phones CPU (cores)', fmt(base.usage.cores('phones'), 2), fmt(load.usage.cores('phones'), 2), ''],
  ['Chromium CPU (cores)', fmt(base.usage.cores('chromium'), 2), fmt(load.usage.cores('chromium'), 2), ratio(load.usage.cores('chromium'), base.usage.cores('chromium'))],
  ['station CPU (cores)', fmt(base.usage.cores('station'), 2), fmt(load.usage.cores('station'), 2), ''],
  ['other programs on the machine (cores)', fmt(others(base), 2), fmt(others(load), 2), ''],
  ['page thread CPU (ms/s)', fmt(base.usage.rendererMain?.cpuMs ?? 0), fmt(load.usage.rendererMain?.cpuMs ?? 0), ''],
  ['page thread waiting for a CPU (ms/s)', fmt(base.usage.rendererMain?.waitMs ?? 0), fmt(load.usage.rendererMain?.waitMs ?? 0), ''],
  ['video frames/s per phone, received', '—', fmt(load.receivedFps), ''],
  ['video frames/s per phone, decoded', '—', fmt(load.decodedFps), ''],
  ['video kbit/s per phone', '—', fmt(load.kbits, 0), ''],
];
console.log(`console main page, ${DURATION / 1000} s measured after start-up; baseline: no phone`);
if (CONSOLE_DIST) console.log(`console files served from ${CONSOLE_DIST}`);
console.log(`${PHONES} phones at ${FPS} fps; in the window the phones ran as ${SIM_PRIORITIES[SIM_PRIORITY].text} (SIM_PRIORITY=${SIM_PRIORITY}; kernel: ${load.scheduling})${TRACE ? `; traced to ${TRACE}` : ''}`);
console.log(`${'measure'.padEnd(38)}${'baseline'.padStart(12)}${`${PHONES} phones`.padStart(12)}${'ratio'.padStart(8)}`);
for (const [name, a, b, r] of rows) console.log(`${name.padEnd(38)}${String(a).padStart(12)}${String(b).padStart(12)}${String(r).padStart(8)}`);
console.log(`busiest threads with ${PHONES} phones (CPU ms/s, waiting for a CPU ms/s):`);
for (const t of load.usage.threads.slice(0, 10)) console.log(`  ${fmt(t.cpuMs).padStart(7)} ${fmt(t.waitMs).padStart(7)}  ${t.role}: ${t.thread}${t.main ? ' (main)' : ''}`);
// Long tasks are wall time: on a machine whose cores are busy with the
// phones' encoders, a short task can be stretched by preemption.
// A window in which the phones fell behind (SCHED_IDLE phones get nothing
// while other programs keep both cores busy) measured a lighter load than
// the one named: it gives no verdict.
const delivered = load.receivedFps >= 0.95 * Number(FPS);
if (!delivered) {
  console.log(`target: no verdict: the phones delivered ${fmt(load.receivedFps)} of ${FPS} frames/s each (other programs used ${fmt(others(load), 2)} cores); run again on a quieter machine`);
} else {
  console.log(`target: no task over 50 ms after start-up: ${load.tasks === 0 ? 'met' : `missed (${load.tasks} tasks, longest ${fmt(load.longest)} ms)`}`);
}
if (load.online !== PHONES || !delivered) process.exit(1);
