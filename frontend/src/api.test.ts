import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiRequest, buildIceServers, downloadRaw, getToken, loadSetting, navigation, TOKEN_KEY } from './api';

// A real HTTP server on loopback answers with whatever the path asks for:
// /status/<code>/<kind> where kind picks the body.
let server: Server;
let base = '';
const seen: { path: string; auth?: string; type?: string; method?: string; body: string }[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url ?? '/', 'http://x');
      seen.push({ path: url.pathname + url.search, auth: req.headers.authorization, type: req.headers['content-type'], method: req.method, body });
      // Guarded-looking API paths answer 401 too, as a rejected login would.
      const [, , code, kind] = url.pathname.startsWith('/api/') ? ['', '', '401', 'fail'] : url.pathname.split('/');
      const bodies: Record<string, string> = {
        ok: '{"success":true,"value":1}',
        notjson: '<html>oops</html>',
        text: 'database is down\n',
        empty: '',
        fail: '{"success":false,"message":"名称已存在"}',
        error: '{"error":"bad thing"}',
        emptyerror: '{"error":"","value":2}',
        bin: 'BINARY',
      };
      res.writeHead(Number(code), { 'Content-Type': kind === 'text' ? 'text/plain' : 'application/json' });
      res.end(bodies[kind ?? 'ok'] ?? '');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

let replaced: string[] = [];
beforeEach(() => {
  localStorage.clear();
  seen.length = 0;
  replaced = [];
  window.history.replaceState(null, '', '/dashboard');
  vi.spyOn(navigation, 'replace').mockImplementation((u: string) => void replaced.push(u));
});

describe('apiRequest results', () => {
  const cases: [string, string | null][] = [
    ['/s/200/ok', null],
    ['/s/200/notjson', '服务端返回了无效 JSON'],
    ['/s/500/text', 'database is down'],
    ['/s/502/empty', '请求失败 (502)'],
    ['/s/200/fail', '名称已存在'],
    ['/s/200/error', 'bad thing'],
    ['/s/200/emptyerror', null],
    ['/s/404/ok', '请求失败 (404)'],
  ];
  it.each(cases)('%s', async (path, message) => {
    const call = apiRequest(base + path);
    if (message === null) await expect(call).resolves.toBeTypeOf('object');
    else await expect(call).rejects.toThrow(message);
  });

  it('sends JSON with POST by default, FormData as multipart, bearer when stored', async () => {
    localStorage.setItem(TOKEN_KEY, 'tok1');
    await apiRequest(base + '/s/200/ok', { a: 1 });
    const form = new FormData();
    form.append('f', 'v');
    await apiRequest(base + '/s/200/ok', form, 'PUT');
    await apiRequest(base + '/s/200/ok', undefined, 'DELETE');
    expect(seen[0]).toMatchObject({ method: 'POST', auth: 'Bearer tok1', type: 'application/json', body: '{"a":1}' });
    expect(seen[1].method).toBe('PUT');
    expect(seen[1].type).toMatch(/^multipart\/form-data; boundary=/);
    expect(seen[2]).toMatchObject({ method: 'DELETE', auth: 'Bearer tok1', body: '' });
  });

  it('sends no Authorization header without a token', async () => {
    await apiRequest(base + '/s/200/ok');
    expect(seen[0].auth).toBeUndefined();
  });
});

describe('the 401 rule', () => {
  it('removes the sent token and returns to the login page', async () => {
    localStorage.setItem(TOKEN_KEY, 'old');
    await expect(apiRequest(base + '/s/401/fail')).rejects.toThrow('登录已过期，请重新登录');
    expect(getToken()).toBeNull();
    expect(replaced).toEqual(['/']);
  });

  it('keeps a newer token written by another tab but still fails', async () => {
    localStorage.setItem(TOKEN_KEY, 'old');
    const call = apiRequest(base + '/s/401/fail');
    localStorage.setItem(TOKEN_KEY, 'new');
    await expect(call).rejects.toThrow('登录已过期，请重新登录');
    expect(getToken()).toBe('new');
    expect(replaced).toEqual([]);
  });

  const untouched: [string, string][] = [
    ['/api/login', '/'],
    ['/api/share/info?share_token=x', '/'],
    ['/api/share/batch/info', '/'],
    ['/s/401/fail?share_token=abc', '/dashboard'],
    ['/s/401/fail', '/share?share_token=abc'],
    ['/s/401/fail', '/share/batch?batch_share_token=abc'],
  ];
  it.each(untouched)('does not apply to %s on page %s', async (path, page) => {
    window.history.replaceState(null, '', page);
    localStorage.setItem(TOKEN_KEY, 'tok');
    await expect(apiRequest(base + path)).rejects.toThrow('名称已存在');
    expect(getToken()).toBe('tok');
    expect(replaced).toEqual([]);
  });

  it('does not apply when no token was sent', async () => {
    await expect(apiRequest(base + '/s/401/fail')).rejects.toThrow('名称已存在');
    expect(replaced).toEqual([]);
  });
});

describe('downloadRaw', () => {
  it('returns the body as a blob and always sends a bearer header', async () => {
    const blob = await downloadRaw(base + '/s/200/bin');
    expect(await blob.text()).toBe('BINARY');
    // Header values are trimmed on the wire, so "Bearer " arrives as "Bearer".
    expect(seen[0].auth).toBe('Bearer');
  });

  it('fails other statuses with the download message and applies the 401 rule', async () => {
    await expect(downloadRaw(base + '/s/404/ok')).rejects.toThrow('文件下载失败');
    localStorage.setItem(TOKEN_KEY, 't');
    await expect(downloadRaw(base + '/s/401/ok')).rejects.toThrow('登录已过期，请重新登录');
    expect(getToken()).toBeNull();
  });
});

describe('loadSetting', () => {
  it('falls back on missing and unparsable values', () => {
    expect(loadSetting('k', 5)).toBe(5);
    localStorage.setItem('k', '{bad');
    expect(loadSetting('k', 5)).toBe(5);
    localStorage.setItem('k', 'true');
    expect(loadSetting('k', false)).toBe(true);
  });
});

describe('buildIceServers', () => {
  it('builds STUN then TURN with the TLS address only for turns:', () => {
    expect(buildIceServers({ stunIP: '10.0.0.1', stunPort: 0, turnIP: '10.0.0.2', turnPort: '', turnUsername: 'u', turnPassword: 'p', turnTLSURL: 'turns:relay.lan:5349' })).toEqual([
      { urls: 'stun:10.0.0.1:3478' },
      {
        urls: ['turn:10.0.0.2:3478?transport=udp', 'turn:10.0.0.2:3478?transport=tcp', 'turns:relay.lan:5349'],
        username: 'u',
        credential: 'p',
      },
    ]);
    const tcpOnly = buildIceServers({ turnIP: 'h', turnPort: 3479, turnTLSURL: 'turn:h:5349' });
    expect(tcpOnly).toEqual([{ urls: ['turn:h:3479?transport=udp', 'turn:h:3479?transport=tcp'], username: '', credential: '' }]);
    expect(buildIceServers({ stunPort: 1 })).toEqual([]);
  });
});
