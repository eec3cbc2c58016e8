import { afterEach, describe, expect, it, vi } from 'vitest';
import { bytesToBase64 } from './base64';
import { DownloadAssembler, downloadFile, matchesDownload } from './download';
import { connectedDevice, type Bench, stopBenches } from './testing';

afterEach(stopBenches);

afterEach(() => {
  vi.useRealTimers();
});

const b64 = (...bytes: number[]) => bytesToBase64(new Uint8Array(bytes));

type Reply = Record<string, unknown>;
const chunk = (offset: number, totalSize: unknown, isEOF: unknown, content: unknown, extra: Reply = {}): Reply => ({
  type: 'download_file_resp',
  requestId: 'r',
  offset,
  totalSize,
  isEOF,
  content,
  ...extra,
});

describe('download chunk checks', () => {
  const cases: Array<[string, Reply[], number[] | string]> = [
    ['empty file', [chunk(0, 0, true, '')], []],
    ['two chunks', [chunk(0, 3, false, b64(1, 2)), chunk(2, 3, true, b64(3))], [1, 2, 3]],
    ['wrong offset', [chunk(0, 3, false, b64(1)), chunk(0, 3, true, b64(2, 3))], '下载分片不完整或文件大小发生变化，请重新下载'],
    ['size changes', [chunk(0, 3, false, b64(1)), chunk(1, 4, true, b64(2, 3))], '下载分片不完整或文件大小发生变化，请重新下载'],
    ['fractional size', [chunk(0, 1.5, true, b64(1))], '下载分片不完整或文件大小发生变化，请重新下载'],
    ['negative size', [chunk(0, -1, true, '')], '下载分片不完整或文件大小发生变化，请重新下载'],
    ['isEOF not a bool', [chunk(0, 1, 'true', b64(1))], '下载分片不完整或文件大小发生变化，请重新下载'],
    ['past the size', [chunk(0, 1, true, b64(1, 2))], '下载分片长度无效'],
    ['empty non-final chunk', [chunk(0, 3, false, '')], '下载分片长度无效'],
    ['content not text', [chunk(0, 1, true, 5)], '设备返回了无效的文件内容'],
    ['content not Base64', [chunk(0, 1, true, '%%%')], '设备返回了无效的文件内容'],
    ['ends short', [chunk(0, 3, true, b64(1))], '下载文件不完整，请重新下载'],
    ['device error', [chunk(0, 3, false, '', { error: '文件不存在' })], '文件不存在'],
    ['older whole-file form', [{ type: 'download_file_resp', name: 'a.txt', content: b64(7, 8) }], [7, 8]],
  ];
  it.each(cases)('%s', async (_name, replies, expected) => {
    const assembler = new DownloadAssembler();
    const run = () => {
      let done = false;
      for (const reply of replies) {
        expect(done).toBe(false);
        done = assembler.accept(reply);
      }
      return done;
    };
    if (typeof expected === 'string') {
      expect(run).toThrow(expected);
      return;
    }
    expect(run()).toBe(true);
    const blob = assembler.blob();
    expect(blob.type).toBe('application/octet-stream');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual(expected);
  });

  const matching: Array<[Reply, boolean]> = [
    [{ type: 'download_file_resp', requestId: 'r' }, true],
    [{ type: 'download_file_resp', requestId: 'other', name: 'a.txt' }, false],
    [{ type: 'download_file_resp', name: 'a.txt' }, true],
    [{ type: 'download_file_resp', name: 'b.txt' }, false],
    [{ type: 'read_file_resp', requestId: 'r' }, false],
  ];
  it.each(matching)('%j matches: %s', (reply, expected) => {
    expect(matchesDownload(reply, 'r', 'a.txt')).toBe(expected);
  });
});

/** A device that serves `file` in chunks of its requested size. */
function serve(bench: Bench, file: Uint8Array): void {
  bench.channel.onSend = (data) => {
    const request = JSON.parse(data as string) as Reply;
    if (request.type !== 'download_file') return;
    const offset = request.offset as number;
    const part = file.subarray(offset, offset + (request.chunkSize as number));
    const isEOF = offset + part.length >= file.length;
    queueMicrotask(() =>
      bench.reply({ type: 'download_file_resp', requestId: request.requestId, offset, totalSize: file.length, isEOF, content: bytesToBase64(part) }),
    );
  };
}

describe('downloading a file', () => {
  it('asks chunk after chunk and joins them', async () => {
    const bench = connectedDevice();
    const file = new Uint8Array(30000).map((_, i) => i % 253);
    serve(bench, file);
    const progress: number[] = [];
    const blob = await downloadFile(bench.store, bench.row, '/var/mobile/Media/svip/logs/run.log', { onProgress: (p) => progress.push(p) });
    const requests = bench.channel.messages();
    expect(requests.map((r) => [r.offset, r.chunkSize, r.path])).toEqual([
      [0, 12288, '/var/mobile/Media/svip/logs/run.log'],
      [12288, 12288, '/var/mobile/Media/svip/logs/run.log'],
      [24576, 12288, '/var/mobile/Media/svip/logs/run.log'],
    ]);
    expect(new Set(requests.map((r) => r.requestId)).size).toBe(1);
    expect(requests[0].requestId).toMatch(/^download-\d+-[0-9a-z]+$/);
    expect(progress).toEqual([40, 81, 100]);
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(file);
  });

  it('times out per chunk', async () => {
    vi.useFakeTimers();
    const bench = connectedDevice();
    const result = downloadFile(bench.store, bench.row, '/a');
    const check = expect(result).rejects.toThrow('设备下载响应超时，请检查连接及设备端版本');
    await vi.advanceTimersByTimeAsync(30000);
    await check;
  });

  it('fails when cancelled or when the channel closes', async () => {
    const bench = connectedDevice();
    const controller = new AbortController();
    const cancelled = downloadFile(bench.store, bench.row, '/a', { signal: controller.signal });
    controller.abort();
    await expect(cancelled).rejects.toThrow('下载已取消');
    const lost = downloadFile(bench.store, bench.row, '/a');
    bench.channel.close();
    await expect(lost).rejects.toThrow('设备连接已断开');
  });
});
