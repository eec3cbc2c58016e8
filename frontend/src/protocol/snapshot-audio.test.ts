import { afterEach, describe, expect, it, vi } from 'vitest';
import { setDeviceAudio } from './audio';
import { takeSnapshot } from './snapshot';
import { connectedDevice, stopBenches } from './testing';

afterEach(stopBenches);

afterEach(() => {
  vi.useRealTimers();
});

describe('screenshot', () => {
  it('joins the frames between start and end into a PNG', async () => {
    const bench = connectedDevice();
    bench.channel.onSend = () =>
      queueMicrotask(() => {
        bench.binary(new Uint8Array([9, 9]));
        bench.reply({ type: 'snapshot_resp', status: 'start' });
        bench.binary(new Uint8Array([0x89, 0x50]));
        bench.binary(new Uint8Array([1]), 'iosClient_B');
        bench.binary(new Uint8Array([0x4e, 0x47]));
        bench.reply({ type: 'snapshot_resp', status: 'end' });
      });
    const blob = await takeSnapshot(bench.store, bench.row, 1);
    expect(bench.channel.messages()).toEqual([{ type: 'snapshot_req', orient: 1 }]);
    expect(blob.type).toBe('image/png');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([0x89, 0x50, 0x4e, 0x47]);
  });

  it('fails when empty or late', async () => {
    const bench = connectedDevice();
    bench.channel.onSend = () =>
      queueMicrotask(() => {
        bench.reply({ type: 'snapshot_resp', status: 'start' });
        bench.reply({ type: 'snapshot_resp', status: 'end' });
      });
    await expect(takeSnapshot(bench.store, bench.row, 0)).rejects.toThrow('截图为空');
    vi.useFakeTimers();
    bench.channel.onSend = undefined;
    const late = takeSnapshot(bench.store, bench.row, 0);
    const check = expect(late).rejects.toThrow('截图超时');
    await vi.advanceTimersByTimeAsync(30000);
    await check;
  });
});

describe('sound', () => {
  const replies: Array<[string, Record<string, unknown>, { enabled: boolean; error?: string }]> = [
    ['on', { success: true, enabled: true }, { enabled: true }],
    ['refused with a reason', { success: false, enabled: false, error: '不支持' }, { enabled: false, error: '不支持' }],
    ['success but not enabled', { success: true, enabled: false }, { enabled: false }],
  ];
  it.each(replies)('%s', async (_name, reply, expected) => {
    const bench = connectedDevice();
    bench.channel.onSend = (data) => {
      const request = JSON.parse(data as string);
      queueMicrotask(() => {
        bench.reply({ type: 'audio_state', requestId: 'other', success: true, enabled: true });
        bench.reply({ type: 'audio_state', requestId: request.requestId, ...reply });
      });
    };
    await expect(setDeviceAudio(bench.store, bench.row, true)).resolves.toEqual(expected);
    const [request] = bench.channel.messages();
    expect(request).toMatchObject({ type: 'audio_control', enabled: true });
    expect(request.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('switching off waits for nothing; switching on times out after 8 s', async () => {
    vi.useFakeTimers();
    const bench = connectedDevice();
    await expect(setDeviceAudio(bench.store, bench.row, false)).resolves.toEqual({ enabled: false });
    const on = setDeviceAudio(bench.store, bench.row, true);
    const check = expect(on).rejects.toThrow('开启声音超时，请确认手机支持系统音频采集');
    await vi.advanceTimersByTimeAsync(8000);
    await check;
    const [off, again] = bench.channel.messages();
    expect(off.enabled).toBe(false);
    expect(off.requestId).not.toBe(again.requestId);
  });
});
