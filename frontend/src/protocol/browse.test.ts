import { afterEach, describe, expect, it, vi } from 'vitest';
import { ReadFileJoiner, browseFolder, fileRequest, readFile, renameItem, replyFailure, replyMatches, type BrowseRequest } from './browse';
import { connectedDevice, stopBenches } from './testing';
import { isAbortError } from './wait';

afterEach(stopBenches);

afterEach(() => {
  vi.useRealTimers();
});

describe('file-browsing reply matching', () => {
  const cases: Array<[string, BrowseRequest, Record<string, unknown>, boolean]> = [
    ['type and path', { type: 'browse_folder', path: '/a' }, { type: 'folder_content', path: '/a' }, true],
    ['no path matches any', { type: 'browse_folder', path: '/a' }, { type: 'folder_content' }, true],
    ['other path', { type: 'browse_folder', path: '/a' }, { type: 'folder_content', path: '/b' }, false],
    ['other type', { type: 'browse_folder', path: '/a' }, { type: 'read_file_resp', path: '/a' }, false],
    ['write reply', { type: 'write_file', path: '/f', content: '' }, { type: 'write_file_resp', path: '/f' }, true],
    ['rename without path', { type: 'rename_item', oldPath: '/a', newPath: '/b' }, { type: 'rename_item_resp' }, true],
    ['rename with path never', { type: 'rename_item', oldPath: '/a', newPath: '/b' }, { type: 'rename_item_resp', path: '/a' }, false],
    ['delete reply', { type: 'delete_item', path: '/x' }, { type: 'delete_item_resp', path: '/x' }, true],
  ];
  it.each(cases)('%s', (_name, request, reply, expected) => {
    expect(replyMatches(request, reply)).toBe(expected);
  });

  const failures: Array<[Record<string, unknown>, string | undefined]> = [
    [{ type: 'x' }, undefined],
    [{ type: 'x', success: true }, undefined],
    [{ type: 'x', error: '文件不存在' }, '文件不存在'],
    [{ type: 'x', success: false, message: '没有权限' }, '没有权限'],
    [{ type: 'x', success: false, error: 'E', message: 'M' }, 'E'],
    [{ type: 'x', success: false }, '操作失败'],
  ];
  it.each(failures)('failure of %j is %s', (reply, expected) => {
    expect(replyFailure(reply)).toBe(expected);
  });
});

describe('chunked read_file', () => {
  const sequences: Array<[string, Array<Record<string, unknown>>, string | undefined]> = [
    ['three chunks', [{ chunkIndex: 0, content: 'a' }, { chunkIndex: 1, content: 'b' }, { chunkIndex: 2, content: 'c', isEOF: true }], 'abc'],
    ['whole reply', [{ content: 'whole' }], 'whole'],
    ['restart at 0', [{ chunkIndex: 0, content: 'x' }, { chunkIndex: 0, content: 'y' }, { chunkIndex: 1, content: 'z', isEOF: true }], 'yz'],
    ['not finished', [{ chunkIndex: 0, content: 'a' }, { chunkIndex: 1, content: 'b' }], undefined],
  ];
  it.each(sequences)('%s', (_name, replies, expected) => {
    const joiner = new ReadFileJoiner();
    let result: Record<string, unknown> | undefined;
    for (const reply of replies) {
      expect(result).toBeUndefined();
      result = joiner.add({ type: 'read_file_resp', ...reply });
    }
    expect(result?.content).toBe(expected);
  });
});

describe('file-browsing requests', () => {
  it('lists a folder from the device that was asked', async () => {
    const bench = connectedDevice();
    bench.channel.onSend = () =>
      queueMicrotask(() => {
        bench.reply({ type: 'folder_content', path: '/var', files: [{ name: 'other' }] }, 'iosClient_B');
        bench.reply({ type: 'folder_content', path: '/other', files: [] });
        bench.reply({ type: 'folder_content', path: '/var', files: [{ name: 'lua', type: 'folder', size: 0, modifiedTime: 't' }] });
      });
    const files = await browseFolder(bench.store, bench.row, '/var');
    expect(bench.channel.messages()).toEqual([{ type: 'browse_folder', path: '/var' }]);
    expect(files.map((file) => file.name)).toEqual(['lua']);
  });

  it('joins the chunks of a read', async () => {
    const bench = connectedDevice();
    bench.channel.onSend = () =>
      queueMicrotask(() => {
        bench.reply({ type: 'read_file_resp', path: '/f', chunkIndex: 0, content: 'he' });
        bench.reply({ type: 'read_file_resp', path: '/f', chunkIndex: 1, content: 'll' });
        bench.reply({ type: 'read_file_resp', path: '/f', chunkIndex: 2, content: 'o', isEOF: true });
      });
    await expect(readFile(bench.store, bench.row, '/f')).resolves.toBe('hello');
  });

  it('fails with the reply error', async () => {
    const bench = connectedDevice();
    bench.channel.onSend = () => queueMicrotask(() => bench.reply({ type: 'delete_item_resp', path: '/x', error: '文件不存在' }));
    await expect(fileRequest(bench.store, bench.row, { type: 'delete_item', path: '/x' })).rejects.toThrow('文件不存在');
  });

  it('a rename reply with a path is never matched and times out', async () => {
    vi.useFakeTimers();
    const bench = connectedDevice();
    bench.channel.onSend = () => queueMicrotask(() => bench.reply({ type: 'rename_item_resp', path: '/a' }));
    const result = renameItem(bench.store, bench.row, '/a', '/b');
    const check = expect(result).rejects.toThrow('设备响应超时');
    await vi.advanceTimersByTimeAsync(29999);
    await vi.advanceTimersByTimeAsync(1);
    await check;
    // The wait removed its listeners: a late reply changes nothing.
    bench.reply({ type: 'rename_item_resp' });
  });

  it('is cancelled by the dialog signal', async () => {
    const bench = connectedDevice();
    const controller = new AbortController();
    const result = browseFolder(bench.store, bench.row, '/var', { signal: controller.signal });
    controller.abort();
    await expect(result).rejects.toSatisfy(isAbortError);
  });

  it('fails at once when the device is not connected', () => {
    const bench = connectedDevice();
    bench.channel.readyState = 'closed';
    expect(() => fileRequest(bench.store, bench.row, { type: 'browse_folder', path: '/' })).toThrow('Phone-1：设备未连接');
  });
});
