import { afterEach, describe, expect, it, vi } from 'vitest';
import { connectedDevice, settle, type Bench, stopBenches } from './testing';
import { ackOffset, enqueueForDevice, frameRanges, uploadFile, uploadFiles } from './upload';

afterEach(stopBenches);

afterEach(() => {
  vi.useRealTimers();
});

/** Answers every "file_req" with the given ack. */
function ackWith(bench: Bench, ack: Record<string, unknown>): void {
  bench.channel.onSend = (data) => {
    if (typeof data === 'string' && JSON.parse(data).type === 'file_req') queueMicrotask(() => bench.reply({ type: 'file_ack', ...ack }));
  };
}

describe('upload checks', () => {
  const offsets: Array<[unknown, number, number | string]> = [
    [undefined, 10, 0],
    [0, 10, 0],
    [10, 10, 10],
    [11, 10, '设备返回了无效的文件偏移量'],
    [-1, 10, '设备返回了无效的文件偏移量'],
    [1.5, 10, '设备返回了无效的文件偏移量'],
    ['3', 10, '设备返回了无效的文件偏移量'],
  ];
  it.each(offsets)('offset %j of a %d-byte file gives %j', (offset, size, expected) => {
    const ack = offset === undefined ? {} : { offset };
    if (typeof expected === 'number') expect(ackOffset(ack, size)).toBe(expected);
    else expect(() => ackOffset(ack, size)).toThrow(expected);
  });

  const frames: Array<[number, number, Array<[number, number]>]> = [
    [0, 0, [[0, 0]]],
    [1, 0, [[0, 1]]],
    [16384, 0, [[0, 16384]]],
    [16385, 0, [[0, 16384], [16384, 16385]]],
    [40000, 16384, [[16384, 32768], [32768, 40000]]],
    [40000, 40000, []],
  ];
  it.each(frames)('a %d-byte file from offset %d', (size, offset, expected) => {
    expect(frameRanges(size, offset)).toEqual(expected);
  });
});

describe('uploading a file', () => {
  it('sends file_req, then the bytes after the acknowledged offset', async () => {
    const bench = connectedDevice();
    ackWith(bench, { offset: 16384 });
    const bytes = new Uint8Array(40000).map((_, i) => i % 251);
    const progress: number[] = [];
    await uploadFile(bench.store, bench.row, { name: 'daily_task/main.lua', data: new Blob([bytes]) }, '/var/mobile/Media/svip/lua', {
      onProgress: (sent) => progress.push(sent),
    });
    expect(bench.channel.messages()).toEqual([
      { type: 'file_req', name: 'daily_task/main.lua', size: 40000, savePath: '/var/mobile/Media/svip/lua', overwrite: true },
    ]);
    expect(bench.channel.frameSizes()).toEqual([16384, 7232]);
    expect(new Uint8Array(bench.channel.sent[1] as ArrayBuffer)[0]).toBe(16384 % 251);
    expect(progress).toEqual([32768, 40000]);
  });

  it('sends one empty frame for an empty file', async () => {
    const bench = connectedDevice();
    ackWith(bench, {});
    await uploadFile(bench.store, bench.row, { name: 'empty.txt', data: new Uint8Array(0) }, '/tmp');
    expect(bench.channel.messages()[0]).toMatchObject({ size: 0 });
    expect(bench.channel.frameSizes()).toEqual([0]);
  });

  const failures: Array<[string, Record<string, unknown>, string]> = [
    ['device error', { error: '磁盘已满' }, '磁盘已满'],
    ['offset past the end', { offset: 11 }, '设备返回了无效的文件偏移量'],
  ];
  it.each(failures)('fails on %s', async (_name, ack, message) => {
    const bench = connectedDevice();
    ackWith(bench, ack);
    await expect(uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(10) }, '/tmp')).rejects.toThrow(message);
    expect(bench.channel.frameSizes()).toEqual([]);
  });

  it('fails when the channel closes while waiting for the ack', async () => {
    const bench = connectedDevice();
    const upload = uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(10) }, '/tmp');
    bench.channel.close();
    await expect(upload).rejects.toThrow('设备连接已断开');
  });

  it('fails at once on a device that is not connected', async () => {
    const bench = connectedDevice();
    bench.channel.readyState = 'closed';
    await expect(uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(1) }, '/tmp')).rejects.toThrow('设备连接已断开');
    bench.row._clientId = undefined;
    await expect(uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(1) }, '/tmp')).rejects.toThrow('设备连接已断开');
    expect(bench.channel.sent).toEqual([]);
  });

  it('times out without an ack', async () => {
    vi.useFakeTimers();
    const bench = connectedDevice();
    const upload = uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(10) }, '/tmp');
    const check = expect(upload).rejects.toThrow('设备响应超时');
    await vi.advanceTimersByTimeAsync(30000);
    await check;
  });

  it('pauses above 1 MiB buffered and gives up when the buffer stalls for 30 s', async () => {
    vi.useFakeTimers();
    const bench = connectedDevice();
    ackWith(bench, {});
    bench.channel.bufferedAmount = 2 * 1048576;
    const upload = uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(100) }, '/tmp');
    const check = expect(upload).rejects.toThrow('文件发送超时');
    await vi.advanceTimersByTimeAsync(10000);
    expect(bench.channel.frameSizes()).toEqual([]);
    bench.channel.bufferedAmount -= 1000; // progress restarts the 30 s
    await vi.advanceTimersByTimeAsync(25000);
    expect(bench.channel.frameSizes()).toEqual([]);
    await vi.advanceTimersByTimeAsync(6000);
    await check;
  });

  it('resumes sending once the buffer drains, and waits for it to empty', async () => {
    vi.useFakeTimers();
    const bench = connectedDevice();
    ackWith(bench, {});
    bench.channel.bufferedAmount = 1048577;
    let done = false;
    const upload = uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(100) }, '/tmp').then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(100);
    expect(bench.channel.frameSizes()).toEqual([]);
    bench.channel.bufferedAmount = 1048576;
    await vi.advanceTimersByTimeAsync(30);
    expect(bench.channel.frameSizes()).toEqual([100]);
    await vi.advanceTimersByTimeAsync(300);
    expect(done).toBe(false);
    bench.channel.bufferedAmount = 0;
    await vi.advanceTimersByTimeAsync(30);
    await upload;
    expect(done).toBe(true);
  });

  it('is cancelled before the next frame', async () => {
    const bench = connectedDevice();
    ackWith(bench, {});
    const controller = new AbortController();
    bench.channel.onSend = (data) => {
      if (typeof data === 'string') queueMicrotask(() => bench.reply({ type: 'file_ack' }));
      else controller.abort();
    };
    const upload = uploadFile(bench.store, bench.row, { name: 'a', data: new Uint8Array(40000) }, '/tmp', { signal: controller.signal });
    await expect(upload).rejects.toThrow('上传已取消');
    expect(bench.channel.frameSizes()).toEqual([16384]);
  });
});

describe('upload queue per device', () => {
  it('starts the next upload to a device only after the previous one ended, even when it failed', async () => {
    const bench = connectedDevice();
    const acks: Array<Record<string, unknown>> = [{ error: '失败' }, {}, {}];
    bench.channel.onSend = (data) => {
      if (typeof data === 'string' && JSON.parse(data).type === 'file_req') {
        const ack = acks.shift()!;
        setTimeout(() => bench.reply({ type: 'file_ack', ...ack }), 5);
      }
    };
    const first = uploadFiles(bench.store, bench.row, [{ name: 'one', data: new Uint8Array(3) }], '/tmp');
    const second = uploadFiles(bench.store, bench.row, [{ name: 'two', data: new Uint8Array(2) }, { name: 'three', data: new Uint8Array(1) }], '/tmp');
    await settle();
    expect(bench.channel.messages().map((m) => m.name)).toEqual(['one']);
    await expect(first).rejects.toThrow('失败');
    await second;
    expect(bench.channel.messages().map((m) => m.name)).toEqual(['one', 'two', 'three']);
    expect(bench.channel.frameSizes()).toEqual([2, 1]);
  });

  it('keeps devices apart', async () => {
    const order: string[] = [];
    let release!: () => void;
    const a = enqueueForDevice('A', () => new Promise<void>((resolve) => (release = resolve)).then(() => void order.push('A')));
    const b = enqueueForDevice('B', async () => void order.push('B'));
    await b;
    expect(order).toEqual(['B']);
    release();
    await a;
    expect(order).toEqual(['B', 'A']);
  });
});
