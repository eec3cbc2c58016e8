import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceRow } from '../store/types';
import { checkBatchCommand, runBatchShell, type BatchOutcome } from './batch-shell';
import { connectedDevice, FakeChannel, settle, stopBenches } from './testing';

afterEach(stopBenches);

afterEach(() => {
  vi.useRealTimers();
});

describe('batch command check', () => {
  const cases: Array<[string, string, string | undefined]> = [
    ['plain', 'id', undefined],
    ['8192 bytes', 'a'.repeat(8192), undefined],
    ['8193 bytes', 'a'.repeat(8193), '命令不能包含 NUL 或超过 8KB'],
    ['multi-byte over the limit', '中'.repeat(2731), '命令不能包含 NUL 或超过 8KB'],
    ['NUL', 'echo \0', '命令不能包含 NUL 或超过 8KB'],
  ];
  it.each(cases)('%s', (_name, command, expected) => {
    expect(checkBatchCommand(command)).toBe(expected);
  });
});

/** A store with n devices iosClient_0…; returns their rows and channels. */
function fleet(n: number) {
  const bench = connectedDevice();
  bench.store.rows = [];
  bench.store.channels.clear();
  const rows: DeviceRow[] = [];
  const channels: FakeChannel[] = [];
  for (let i = 0; i < n; i += 1) {
    const channel = new FakeChannel();
    const row: DeviceRow = { uuid: `U${i}`, deviceName: `P${i}`, _clientId: `iosClient_${i}`, onlineStatus: '在线' };
    bench.store.channels.set(row._clientId!, channel);
    bench.store.rows.push(row);
    rows.push(row);
    channels.push(channel);
  }
  const requests = () => channels.map((channel) => channel.messages().find((m) => m.type === 'execute_shell'));
  const answer = (i: number, reply: Record<string, unknown> = {}) =>
    bench.store.receive(`iosClient_${i}`, '', { type: 'execute_shell_resp', requestId: requests()[i]!.requestId, success: true, ...reply });
  return { store: bench.store, rows, channels, requests, answer };
}

describe('batch shell', () => {
  it('runs at most five at once, in list order, and matches replies by requestId and device', async () => {
    const f = fleet(7);
    f.rows[6].onlineStatus = '离线';
    const started: number[] = [];
    const run = runBatchShell(f.store, f.rows, 'id', { onStart: (i) => started.push(i) });
    await settle();
    expect(started).toEqual([0, 1, 2, 3, 4]);
    const ids = f.requests().slice(0, 5).map((m) => m!.requestId as string);
    expect(ids[0]).toMatch(/^batch-shell-\d+-[0-9a-z]+-0$/);
    expect(ids.map((id) => id.split('-').slice(0, 4).join('-'))).toEqual(Array(5).fill(ids[0].split('-').slice(0, 4).join('-')));
    expect(ids.map((id) => id.split('-').at(-1))).toEqual(['0', '1', '2', '3', '4']);
    expect(f.requests()[0]!.command).toBe('id');

    // A reply with the right requestId from another device does not count.
    f.store.receive('iosClient_1', '', { type: 'execute_shell_resp', requestId: ids[0], success: true });
    f.answer(1, { output: 'uid=501\n', exitCode: 0 });
    await settle();
    expect(started).toEqual([0, 1, 2, 3, 4, 5]);
    for (const i of [0, 2, 3, 4, 5]) f.answer(i, { success: i !== 3 });
    const outcomes = await run;
    expect(outcomes.map((o) => (o.kind === 'reply' ? o.reply.success : o.kind === 'failed' ? o.message : o.kind))).toEqual([
      true,
      true,
      true,
      false,
      true,
      true,
      '设备已离线，未发送命令',
    ]);
    expect(f.channels[6].sent).toEqual([]);
  });

  it('reports a disconnect, a time-out, a closed dialog and a stop', async () => {
    vi.useFakeTimers();
    const f = fleet(8);
    const stop = new AbortController();
    const close = new AbortController();
    const outcomes: Record<number, BatchOutcome> = {};
    const run = runBatchShell(f.store, f.rows, 'sleep 60', { signal: close.signal, stop: stop.signal, onResult: (i, o) => (outcomes[i] = o) });
    await vi.advanceTimersByTimeAsync(0);
    f.rows[0].onlineStatus = '离线';
    f.store.emit('change');
    f.channels[1].close();
    await vi.advanceTimersByTimeAsync(0);
    expect(outcomes[0]).toEqual({ kind: 'failed', message: '设备连接已断开，无法确认执行结果' });
    expect(outcomes[1]).toEqual({ kind: 'failed', message: '设备连接已断开，无法确认执行结果' });
    // Devices 5 and 6 took the freed places.
    f.answer(5);
    stop.abort();
    await vi.advanceTimersByTimeAsync(0);
    expect(outcomes[7]).toEqual({ kind: 'skipped' });
    await vi.advanceTimersByTimeAsync(35000);
    expect(outcomes[2]).toEqual({ kind: 'failed', message: '等待结果超时，命令可能已执行，请勿盲目重试' });
    close.abort();
    await run;
    expect(outcomes[6]).toEqual({ kind: 'failed', message: '等待结果超时，命令可能已执行，请勿盲目重试' });
  });

  it('closing the dialog reports every pending device', async () => {
    const f = fleet(7);
    const close = new AbortController();
    const run = runBatchShell(f.store, f.rows, 'id', { signal: close.signal });
    await settle();
    close.abort();
    const outcomes = await run;
    expect(outcomes.every((o) => o.kind === 'failed' && o.message === '窗口已关闭')).toBe(true);
    expect(f.requests().filter(Boolean)).toHaveLength(5);
  });
});
