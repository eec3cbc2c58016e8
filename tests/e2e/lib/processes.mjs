// Child processes that end with the test: output kept for failure messages,
// bounded waits, and a stop that escalates from SIGTERM to SIGKILL.
import { spawn } from 'node:child_process';

// Children still running when this process exits (a failed hook, an uncaught
// error) are killed, so that no station or phone outlives its test.
const live = new Set();
process.on('exit', () => {
  for (const c of live) c.proc.kill('SIGKILL');
});

export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.output = '';
    this.exited = null;
    this.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    const keep = (chunk) => {
      this.output += chunk.toString();
      if (this.output.length > 4_000_000) this.output = this.output.slice(-2_000_000);
      for (const l of this.listeners) l(chunk.toString());
    };
    this.listeners = [];
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    live.add(this);
    this.exitPromise = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        live.delete(this);
        this.exited = { code, signal };
        resolve(this.exited);
      });
      this.proc.on('error', (err) => {
        live.delete(this);
        this.output += `\n[spawn error] ${err.message}\n`;
        this.exited = { code: -1, signal: null };
        resolve(this.exited);
      });
    });
  }

  get pid() {
    return this.proc.pid;
  }

  // The last `chars` characters of the output, for assertion messages.
  tail(chars = 4000) {
    return `--- ${this.name} output ---\n${this.output.slice(-chars)}`;
  }

  async stop(graceMs = 5000) {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), graceMs);
    const r = await this.exitPromise;
    clearTimeout(timer);
    return r;
  }
}

// Polls `fn` until it returns a truthy value; fails after `timeoutMs`.
export async function waitFor(fn, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
}
