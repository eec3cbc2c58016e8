// Reads a Chrome trace written by bench/console/bench.mjs (TRACE=FILE) and
// tells what ran inside every long main-thread task of the console page:
// wall time against the thread's CPU time (a task much longer on the wall
// than on the CPU was preempted), the posting site of the task, the timeline
// events inside it (script, timers, events, style, layout, paint, GC) and
// the JavaScript samples taken during it, by function.
//
//   node bench/console/trace-summary.mjs FILE [MIN_MS (30)]
import { readFileSync } from 'node:fs';

const [file, minText] = process.argv.slice(2);
if (!file) {
  console.error('usage: node bench/console/trace-summary.mjs FILE [MIN_MS]');
  process.exit(2);
}
const MIN_US = Number(minText ?? 30) * 1000;
const raw = JSON.parse(readFileSync(file, 'utf8'));
const events = Array.isArray(raw) ? raw : raw.traceEvents;

// The page's main thread: the CrRendererMain thread that ran the most script.
const threadNames = new Map();
for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') threadNames.set(`${e.pid}:${e.tid}`, e.args.name);
const scriptCount = new Map();
for (const e of events) {
  const key = `${e.pid}:${e.tid}`;
  if (threadNames.get(key) === 'CrRendererMain' && e.name === 'FunctionCall') scriptCount.set(key, (scriptCount.get(key) ?? 0) + 1);
}
const mainKey = [...scriptCount.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
if (!mainKey) {
  console.error('no renderer main thread with script in this trace');
  process.exit(1);
}
const onMain = events.filter((e) => `${e.pid}:${e.tid}` === mainKey && e.ph === 'X' && typeof e.dur === 'number').sort((a, b) => a.ts - b.ts || b.dur - a.dur);
const tasks = onMain.filter((e) => e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask');
// One top-level task per start time (the two task event names nest).
const topLevel = [];
for (const t of tasks) {
  const last = topLevel[topLevel.length - 1];
  if (last && t.ts < last.ts + last.dur) continue;
  topLevel.push(t);
}

// JavaScript samples of the main thread: [{ts, leaf, ours}].
const samples = [];
{
  const profiles = new Map();
  for (const e of events) {
    if (e.name === 'Profile' && `${e.pid}:${e.tid}` === mainKey) profiles.set(e.id, { time: e.args.data.startTime, nodes: new Map() });
  }
  for (const e of events) {
    if (e.name !== 'ProfileChunk' || !profiles.has(e.id)) continue;
    const profile = profiles.get(e.id);
    const data = e.args.data;
    for (const node of data.cpuProfile?.nodes ?? []) profile.nodes.set(node.id, node);
    const ids = data.cpuProfile?.samples ?? [];
    const deltas = data.timeDeltas ?? [];
    for (let i = 0; i < ids.length; i++) {
      profile.time += deltas[i] ?? 0;
      samples.push({ ts: profile.time, leaf: labelOf(profile.nodes.get(ids[i])), ours: oursOf(profile.nodes, ids[i]) });
    }
  }
  samples.sort((a, b) => a.ts - b.ts);
}

function labelOf(node) {
  if (!node) return '?';
  const f = node.callFrame;
  const where = f.url ? ` ${f.url.replace(/^.*\//, '')}:${f.lineNumber + 1}` : '';
  return `${f.functionName || '(anonymous)'}${where}`;
}

// The innermost frame of the page's own bundle in a sample's stack.
function oursOf(nodes, id) {
  for (let node = nodes.get(id); node; node = nodes.get(node.parent)) {
    if (/\/assets\/index-[^/]*\.js/.test(node.callFrame.url)) return labelOf(node);
    if (!node.parent) break;
  }
  return '(not page code)';
}

function eventLabel(e) {
  const d = e.args?.data ?? {};
  if (e.name === 'FunctionCall') return `FunctionCall ${d.functionName || '(anonymous)'} ${String(d.url ?? '').replace(/^.*\//, '')}:${(d.lineNumber ?? 0) + 1}`;
  if (e.name === 'EventDispatch') return `EventDispatch ${d.type}`;
  if (e.name === 'TimerFire') return 'TimerFire';
  if (e.name === 'FireAnimationFrame') return 'FireAnimationFrame';
  if (e.name === 'RunMicrotasks' || e.name === 'v8.runMicrotasks') return 'RunMicrotasks';
  return e.name;
}

const ms = (us) => (us / 1000).toFixed(1);
const long = topLevel.filter((t) => t.dur >= MIN_US);
console.log(`main thread ${mainKey} (${threadNames.get(mainKey)}): ${topLevel.length} tasks, ${long.length} of ${MIN_US / 1000} ms or more`);
const trace0 = topLevel[0]?.ts ?? 0;
const totals = { wall: 0, cpu: 0 };
for (const t of long) {
  totals.wall += t.dur;
  totals.cpu += t.tdur ?? 0;
  // Where the task was posted from (the sequence manager's event carries it).
  const posted = tasks.find((e) => e.args?.src_func && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
  const src = posted ? `${posted.args.src_file ?? ''}:${posted.args.src_func}` : '';
  console.log(`\n@${ms(t.ts - trace0)} ms  wall ${ms(t.dur)} ms  thread ${t.tdur !== undefined ? ms(t.tdur) : '?'} ms  ${src}`);
  // Events inside the task, by label: total wall and thread time of the
  // outermost occurrence (nested ones of the same label are not counted twice).
  const inside = onMain.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && !tasks.includes(e));
  const byLabel = new Map();
  const open = [];
  for (const e of inside) {
    while (open.length && open[open.length - 1].end <= e.ts) open.pop();
    const label = eventLabel(e);
    const nested = open.some((o) => o.label === label);
    open.push({ end: e.ts + e.dur, label });
    if (nested) continue;
    const entry = byLabel.get(label) ?? { wall: 0, cpu: 0, n: 0 };
    entry.wall += e.dur;
    entry.cpu += e.tdur ?? 0;
    entry.n += 1;
    byLabel.set(label, entry);
  }
  const top = [...byLabel.entries()].filter(([, v]) => v.wall >= 1000).sort((a, b) => b[1].wall - a[1].wall).slice(0, 14);
  for (const [label, v] of top) console.log(`    ${ms(v.wall).padStart(7)} wall ${ms(v.cpu).padStart(7)} cpu  x${v.n}  ${label}`);
  const inTask = samples.filter((s) => s.ts >= t.ts && s.ts <= t.ts + t.dur);
  if (inTask.length) {
    const count = (key) => {
      const m = new Map();
      for (const s of inTask) m.set(s[key], (m.get(s[key]) ?? 0) + 1);
      return [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6);
    };
    console.log(`    JS samples: ${inTask.length}`);
    console.log(`      leaf: ${count('leaf').map(([k, n]) => `${k} ×${n}`).join('; ')}`);
    console.log(`      page frame: ${count('ours').map(([k, n]) => `${k} ×${n}`).join('; ')}`);
  }
}
if (long.length) console.log(`\nlong tasks: wall ${ms(totals.wall)} ms, thread ${ms(totals.cpu)} ms (${((100 * totals.cpu) / totals.wall).toFixed(0)} % on the CPU)`);

// The whole window: main-thread busy time by top-level category.
const span = topLevel.length ? topLevel[topLevel.length - 1].ts + topLevel[topLevel.length - 1].dur - topLevel[0].ts : 0;
const busy = topLevel.reduce((a, t) => a + t.dur, 0);
const busyCpu = topLevel.reduce((a, t) => a + (t.tdur ?? 0), 0);
console.log(`window ${ms(span)} ms: main thread busy ${ms(busy)} ms wall (${((100 * busy) / span).toFixed(1)} %), ${ms(busyCpu)} ms thread time`);
const hist = [1, 5, 10, 20, 30, 50, 1e9];
const buckets = hist.map(() => 0);
for (const t of topLevel) buckets[hist.findIndex((h) => t.dur / 1000 < h)]++;
console.log(`task lengths: ${hist.map((h, i) => `<${h === 1e9 ? '∞' : h} ms: ${buckets[i]}`).join(', ')}`);
