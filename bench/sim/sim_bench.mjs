// Cost of simulated phones: CPU and memory per phone of one orx-device-sim
// process at 640x360, 10 frames/s, with headless Chromium decoding every
// phone's video through the real station, and how many phones one process
// holds on this machine. Baseline, measured in the same run for the same
// phone count: the same screens through the same encoder into a fakesink
// (`--encode-only`), i.e. the cost without WebRTC.
//
// Run through bench/sim/run (which enters a private network namespace).
import { readdirSync, readFileSync } from 'node:fs';

import { Child, launchBrowser, login, simBinary, startDevices, startStation, waitFor } from '../../tests/e2e/lib/index.mjs';

const STEPS = (process.env.STEPS ?? '1,4,8,16,20,24,28,32').split(',').map(Number).filter((n) => n > 0 && n <= 256);
const WINDOW_S = Math.min(Math.max(Number(process.env.WINDOW ?? 8), 2), 120);
const FPS = 10;
const VIDEO = '640x360';
// A step is held when Chromium decodes on average at least 95 % of the frames
// of every phone and no phone falls below 80 %.
const HOLD_AVG = FPS * 0.95;
const HOLD_MIN = FPS * 0.8;
const CLK_TCK = 100;

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;   // utime + stime
}

function rssMiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) / 1024 : 0;
}

// Processes whose executable path contains `pattern` (Chromium's browser, renderer, GPU and utility processes).
function pidsOf(pattern) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0].includes(pattern)) out.push(Number(name));
    } catch { /* gone */ }
  }
  return out;
}

function totalCpu(pids) {
  let t = 0;
  for (const p of pids) {
    try { t += cpuSeconds(p); } catch { /* gone */ }
  }
  return t;
}

// CPU seconds per process, to take differences over the processes alive at both ends.
function cpuByPid(pids) {
  const m = new Map();
  for (const p of pids) {
    try { m.set(p, cpuSeconds(p)); } catch { /* gone */ }
  }
  return m;
}

function cpuDelta(before, after) {
  let t = 0;
  for (const [p, v] of after) if (before.has(p)) t += v - before.get(p);
  return t;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function measure(pids, fn) {
  const c0 = totalCpu(pids);
  const t0 = performance.now();
  const extra = await fn();
  const c1 = totalCpu(pids);
  const seconds = (performance.now() - t0) / 1000;
  return { cpuPercent: ((c1 - c0) / seconds) * 100, extra };
}

async function baseline(n, deviceKey) {
  const child = new Child('encode-only', simBinary(), ['--encode-only', '--count', String(n), '--video', VIDEO, '--fps', String(FPS), '--fleet', 'base'],
    { env: { ...process.env, ORX_DEVICE_KEY: deviceKey } });
  try {
    await sleep(3000);
    if (child.exited) throw new Error(`encode-only exited\n${child.tail()}`);
    const m = await measure([child.pid], () => sleep(WINDOW_S * 1000));
    return { cpuPercent: m.cpuPercent, rss: rssMiB(child.pid) };
  } finally {
    await child.stop();
  }
}

async function full(n, station, page) {
  const sim = await startDevices(station, { count: n, fleet: `bench-${n}`, args: ['--video', VIDEO, '--fps', String(FPS)] });
  const ids = sim.devices().map((d) => d.id);
  try {
    await page.evaluate((list) => Promise.all(list.map((id) => window.e2e.open(id))), ids);
    const frames = () => page.evaluate((list) => Promise.all(list.map(async (id) => (await window.e2e.stats(id)).video?.framesDecoded ?? 0)), ids);
    await waitFor(async () => (await frames()).every((f) => f > 0), { timeoutMs: 30000, what: 'video from every phone' });
    await sleep(3000);
    const chromium = pidsOf('chromium');
    const f0 = await frames();
    const c0 = cpuByPid(chromium);
    const m = await measure([sim.process.pid], () => sleep(WINDOW_S * 1000));
    const c1 = cpuByPid(chromium);
    const f1 = await frames();
    const fps = f1.map((f, i) => (f - f0[i]) / WINDOW_S);
    return {
      cpuPercent: m.cpuPercent,
      chromiumPercent: (cpuDelta(c0, c1) / WINDOW_S) * 100,
      rss: rssMiB(sim.process.pid),
      minFps: Math.min(...fps),
      avgFps: fps.reduce((a, b) => a + b, 0) / fps.length,
    };
  } finally {
    await page.evaluate((list) => list.forEach((id) => window.e2e.close(id)), ids).catch(() => {});
    await sim.stop();
  }
}

const f1 = (x) => x.toFixed(1);
// Other work on the machine moves every figure; the load average is printed with them.
const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const station = await startStation();
const browser = await launchBrowser();
let held = 0;
try {
  const token = await login(station);
  await browser.open('session.html');
  await browser.page.evaluate((t) => window.e2e.connect(t), token);
  console.log(`orx-device-sim at ${VIDEO}, ${FPS} frames/s, VP8; ${WINDOW_S} s windows; CPU in % of one core; 2 cores shared with the station and Chromium`);
  console.log('| phones | sim CPU | per phone | baseline per phone | ratio | sim RSS MiB | added per phone MiB | Chromium CPU | min fps | avg fps | held |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|:---:|');
  let first = null;
  for (const n of STEPS) {
    const b = await baseline(n, station.deviceKey);
    const r = await full(n, station, browser.page);
    const ok = r.avgFps >= HOLD_AVG && r.minFps >= HOLD_MIN;
    // Memory a phone adds: against the first step (which also holds the process's fixed part).
    first ??= { n, rss: r.rss };
    const added = n > first.n ? (r.rss - first.rss) / (n - first.n) : r.rss / n;
    if (ok) held = Math.max(held, n);
    console.log(`| ${n} | ${f1(r.cpuPercent)} | ${f1(r.cpuPercent / n)} | ${f1(b.cpuPercent / n)} | ${(r.cpuPercent / Math.max(b.cpuPercent, 0.1)).toFixed(2)} | ` +
      `${f1(r.rss)} | ${f1(added)} | ${f1(r.chromiumPercent)} | ${f1(r.minFps)} | ${f1(r.avgFps)} | ${ok ? 'yes' : 'no'} |`);
    if (!ok && r.avgFps < FPS / 2) break;   // far past the limit: larger steps only take longer
  }
  // Extra sessions with one phone (the console's load test): the encoder is shared.
  const SESSIONS = (process.env.SESSIONS ?? '1,8,16').split(',').map(Number).filter((n) => n > 0 && n <= 64);
  if (SESSIONS.length) {
    console.log(`\nsessions with one phone (video only, own signalling socket each, as the console's load test):`);
    console.log('| sessions | sim CPU | per session | sim RSS MiB | added per session MiB | min fps | avg fps |');
    console.log('|---:|---:|---:|---:|---:|---:|---:|');
    const sim = await startDevices(station, { count: 1, fleet: 'bench-sessions', args: ['--video', VIDEO, '--fps', String(FPS)] });
    const [phone] = sim.devices();
    const token2 = await login(station);
    let firstRss = null;
    let opened = 0;
    try {
      for (const n of SESSIONS) {
        if (n > opened) opened = await browser.page.evaluate(([t, id, k]) => window.e2e.stress(t, id, k), [token2, phone.id, n - opened]);
        await sleep(3000);
        const before = await browser.page.evaluate(() => window.e2e.stressFrames());
        const m = await measure([sim.process.pid], () => sleep(WINDOW_S * 1000));
        const after = await browser.page.evaluate(() => window.e2e.stressFrames());
        const fps = after.map((f, i) => (f - before[i]) / WINDOW_S);
        const rss = rssMiB(sim.process.pid);
        firstRss ??= { n, rss };
        const added = n > firstRss.n ? (rss - firstRss.rss) / (n - firstRss.n) : rss / n;
        console.log(`| ${n} | ${f1(m.cpuPercent)} | ${f1(m.cpuPercent / n)} | ${f1(rss)} | ${f1(added)} | ${f1(Math.min(...fps))} | ` +
          `${f1(fps.reduce((a, b) => a + b, 0) / fps.length)} |`);
      }
    } finally {
      await browser.page.evaluate(() => window.e2e.stopStress()).catch(() => {});
      await sim.stop();
    }
  }
  console.log(`\none process held ${held} phone(s) (decoded frames/s: average >= ${HOLD_AVG}, each >= ${HOLD_MIN}; steps ${STEPS.join(', ')}); ` +
    `load average before the run: ${loadBefore}`);
} finally {
  await browser.close();
  await station.stop();
}
