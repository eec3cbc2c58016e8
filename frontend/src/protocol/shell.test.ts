import { afterEach, describe, expect, it, vi } from 'vitest';
import { bytesToBase64 } from './base64';
import { checkOutput, exitReason, inputPieces, ShellSession, type ShellTerminal } from './shell';
import { connectedDevice, stopBenches } from './testing';

afterEach(stopBenches);

afterEach(() => {
  vi.useRealTimers();
});

describe('shell input', () => {
  const cases: Array<[string, string | Uint8Array, number[] | undefined]> = [
    ['typed text', 'ls\r', [3]],
    ['UTF-8', '中', [3]],
    ['Ctrl+C', new Uint8Array([3]), [1]],
    ['cut at 4096', new Uint8Array(10000), [4096, 4096, 1808]],
    ['32 KB exactly', new Uint8Array(32768), Array(8).fill(4096)],
    ['over 32 KB', new Uint8Array(32769), undefined],
    ['over 32 KB in UTF-8', '中'.repeat(10923), undefined],
  ];
  it.each(cases)('%s', (_name, input, sizes) => {
    expect(inputPieces(input)?.map((piece) => piece.length)).toEqual(sizes);
  });
});

describe('shell output checks', () => {
  const ok = bytesToBase64(new TextEncoder().encode('hi'));
  const cases: Array<[string, Record<string, unknown>, boolean, number, string]> = [
    ['next sequence', { sequence: 1, data: ok }, true, 1, 'hi'],
    ['gap', { sequence: 3, data: ok }, true, 2, '终端输出协议异常'],
    ['repeat', { sequence: 1, data: ok }, true, 2, '终端输出协议异常'],
    ['before ready', { sequence: 1, data: ok }, false, 1, '终端输出协议异常'],
    ['data not text', { sequence: 1, data: 5 }, true, 1, '终端输出协议异常'],
    ['data of 12000 characters', { sequence: 1, data: 'A'.repeat(12000) }, true, 1, '\0'.repeat(9000)],
    ['data over 12000 characters', { sequence: 1, data: 'AAAA'.repeat(3001) }, true, 1, '终端输出协议异常'],
    ['not Base64', { sequence: 1, data: '!!!' }, true, 1, '终端输出解码失败'],
  ];
  it.each(cases)('%s', (_name, message, ready, expected, result) => {
    const run = () => new TextDecoder().decode(checkOutput({ type: 'shell_output', ...message }, ready, expected));
    if (result.startsWith('终端')) expect(run).toThrow(result);
    else expect(run()).toBe(result);
  });

  const exits: Array<[Record<string, unknown>, string]> = [
    [{}, 'Shell 已退出'],
    [{ exitCode: 0 }, 'Shell 已退出（退出码 0）'],
    [{ exitCode: -1 }, 'Shell 已退出'],
    [{ message: 'bye', exitCode: 2 }, 'bye（退出码 2）'],
  ];
  it.each(exits)('exit %j reads %s', (message, text) => {
    expect(exitReason({ type: 'shell_exit', ...message })).toBe(text);
  });
});

class FakeTerminal implements ShellTerminal {
  cols = 120;
  rows = 32;
  written: Array<string | Uint8Array> = [];
  pending: Array<() => void> = [];
  write(data: string | Uint8Array, callback?: () => void): void {
    this.written.push(data);
    if (callback) this.pending.push(callback);
  }
  text(): string {
    return this.written.map((item) => (typeof item === 'string' ? item : new TextDecoder().decode(item))).join('');
  }
}

function openShell() {
  const bench = connectedDevice();
  const terminal = new FakeTerminal();
  const statuses: string[] = [];
  const ended: string[] = [];
  let readyCalls = 0;
  const session = new ShellSession(bench.store, bench.row, terminal, {
    onStatus: (text) => statuses.push(text),
    onReady: () => {
      readyCalls += 1;
      terminal.cols = 100; // fitted
    },
    onEnd: (reason) => ended.push(reason),
  });
  session.open();
  const sent = () => bench.channel.messages().filter((m) => m.sessionId === session.sessionId);
  const device = (message: Record<string, unknown>) => bench.reply({ sessionId: session.sessionId, ...message });
  return { bench, terminal, statuses, ended, session, sent, device, readyCalls: () => readyCalls };
}

describe('shell session', () => {
  it('opens, resizes after ready, writes output and acknowledges it once shown', () => {
    const shell = openShell();
    expect(shell.session.sessionId).toMatch(/^pty-\d+-[0-9a-z]+$/);
    shell.session.input('early');
    expect(shell.sent()).toEqual([{ type: 'shell_open', sessionId: shell.session.sessionId, cols: 120, rows: 32 }]);

    shell.device({ type: 'shell_ready' });
    expect(shell.readyCalls()).toBe(1);
    expect(shell.statuses).toEqual(['终端已连接']);
    expect(shell.sent().at(-1)).toEqual({ type: 'shell_resize', sessionId: shell.session.sessionId, cols: 100, rows: 32 });

    shell.device({ type: 'shell_output', sequence: 1, data: bytesToBase64(new TextEncoder().encode('$ ')) });
    shell.device({ type: 'shell_output', sequence: 2, data: bytesToBase64(new TextEncoder().encode('ok')) });
    expect(shell.terminal.text()).toBe('$ ok');
    expect(shell.sent().filter((m) => m.type === 'shell_ack')).toEqual([]);
    shell.terminal.pending.forEach((done) => done());
    expect(shell.sent().filter((m) => m.type === 'shell_ack').map((m) => m.sequence)).toEqual([1, 2]);

    shell.session.input('ls\r');
    expect(shell.sent().at(-1)).toEqual({ type: 'shell_input', sessionId: shell.session.sessionId, data: bytesToBase64(new TextEncoder().encode('ls\r')) });
    shell.session.inputBinary('\x1b[M\xff');
    expect(shell.sent().at(-1)?.data).toBe(bytesToBase64(new Uint8Array([0x1b, 0x5b, 0x4d, 0xff])));
    shell.session.input(new Uint8Array(32769));
    expect(shell.statuses.at(-1)).toBe('单次粘贴不能超过 32KB');
    expect(shell.session.state).toBe('ready');
  });

  it('ends on a sequence gap, sends shell_close and shows the reason', () => {
    const shell = openShell();
    shell.device({ type: 'shell_ready' });
    shell.device({ type: 'shell_output', sequence: 1, data: '' });
    shell.device({ type: 'shell_output', sequence: 3, data: '' });
    expect(shell.session.state).toBe('ended');
    expect(shell.ended).toEqual(['终端输出协议异常']);
    expect(shell.sent().at(-1)?.type).toBe('shell_close');
    expect(shell.terminal.text()).toBe('\r\n[终端输出协议异常]\r\n');
    shell.session.input('x');
    expect(shell.sent().at(-1)?.type).toBe('shell_close');
  });

  const endings: Array<[string, Record<string, unknown>, string, boolean]> = [
    ['exit with code', { type: 'shell_exit', exitCode: 0 }, 'Shell 已退出（退出码 0）', false],
    ['error without message', { type: 'shell_error' }, '终端启动失败', true],
    ['error with message', { type: 'shell_error', message: 'no pty' }, 'no pty', true],
  ];
  it.each(endings)('%s', (_name, message, reason, closes) => {
    const shell = openShell();
    shell.device(message);
    expect(shell.ended).toEqual([reason]);
    expect(shell.sent().some((m) => m.type === 'shell_close')).toBe(closes);
  });

  it('times out without shell_ready and pings every 10 s while ready', () => {
    vi.useFakeTimers();
    const late = openShell();
    vi.advanceTimersByTime(10000);
    expect(late.ended).toEqual(['终端启动超时，请检查 Corvanel 版本']);

    const shell = openShell();
    vi.advanceTimersByTime(5000);
    shell.device({ type: 'shell_ready' });
    expect(shell.sent().filter((m) => m.type === 'shell_ping')).toHaveLength(0);
    vi.advanceTimersByTime(25000); // pings at 10 s, 20 s and 30 s after opening
    expect(shell.sent().filter((m) => m.type === 'shell_ping')).toHaveLength(3);
    shell.session.close();
    vi.advanceTimersByTime(20000);
    expect(shell.sent().filter((m) => m.type === 'shell_ping')).toHaveLength(3);
    expect(shell.sent().at(-1)?.type).toBe('shell_close');
  });

  it('ends when the device goes offline or its client id changes', () => {
    for (const change of [{ onlineStatus: '离线' }, { _clientId: 'iosClient_B' }] as const) {
      const shell = openShell();
      shell.device({ type: 'shell_ready' });
      Object.assign(shell.bench.row, change);
      shell.bench.store.emit('change');
      expect(shell.ended).toEqual(['设备连接已断开']);
    }
  });

  it('ignores another session and another device', () => {
    const shell = openShell();
    shell.bench.reply({ type: 'shell_ready', sessionId: 'pty-other' });
    shell.bench.reply({ type: 'shell_ready', sessionId: shell.session.sessionId }, 'iosClient_B');
    expect(shell.session.state).toBe('opening');
  });
});
