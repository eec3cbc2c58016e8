import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DeviceStore } from './device-store';
import { harness, type FakePeer, type Harness } from './fakes';
import { qualityText } from './quality';
import { retryDelayMs } from './settings';

const UUID = /^webClient_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

const flush = () => vi.advanceTimersByTimeAsync(0);

/** An operator store with one recorded device, started and registered with the hub. */
async function operator(settings?: Record<string, unknown>) {
  if (settings) localStorage.setItem('orx_global_settings', JSON.stringify(settings));
  localStorage.setItem('jwtToken', 'tok en');
  const h = harness({
    '/api/config': { stunIP: '127.0.0.1', stunPort: 0, turnIP: '' },
    '/api/devices': { devices: [{ uuid: 'U1', deviceName: 'Phone-1', deviceAlias: 'a', deviceGroup: 'G', osVersion: '16', deviceModel: 'M' }] },
  });
  const events: string[] = [];
  const store = new DeviceStore({}, h.deps);
  for (const type of ['change', 'channel', 'audio-disconnected', 'message']) store.addEventListener(type, () => events.push(type));
  await store.start();
  h.socket().open();
  return { h, store, events };
}

/** The hub lists devices; returns the peer of each. */
async function list(h: Harness, store: DeviceStore, ...ids: string[]): Promise<FakePeer[]> {
  h.socket().push({ type: 'ios_clients_list', from: 'server', data: { clients: ids.map((id, i) => ({ id, ip: `10.0.0.${i + 2}` })) } });
  await flush();
  return ids.map((id) => h.peerOf(store, id));
}

describe('signalling', () => {
  it('starts an operator store: config, recorded devices, the socket, register then get_ios_clients', async () => {
    const { h, store } = await operator();
    expect(h.calls.map(([address]) => address)).toEqual(['/api/config', '/api/devices']);
    expect(store.rows).toEqual([expect.objectContaining({ uuid: 'U1', onlineStatus: '离线', runStatus: '未知' })]);
    expect(h.socket().url).toBe('ws://127.0.0.1:8080/ws?access_token=tok%20en');
    expect(store.id).toMatch(UUID);
    expect(h.socket().sent).toEqual([
      { type: 'register', from: store.id },
      { type: 'get_ios_clients', from: store.id },
    ]);
    expect(store.status).toBe('信令已连接');
  });

  it('offers to each listed device: video, then audio, then the data channel; sends its candidates', async () => {
    const { h, store } = await operator();
    const [peer] = await list(h, store, 'iosClient_A');
    expect(peer.configuration.iceServers).toEqual([{ urls: 'stun:127.0.0.1:3478' }]);
    expect(peer.transceivers).toEqual([
      ['video', { direction: 'recvonly' }],
      ['audio', { direction: 'recvonly' }],
    ]);
    expect(peer.channel?.label).toBe('device_info');
    expect(h.socket().sent.at(-1)).toEqual({ type: 'offer', from: store.id, to: 'iosClient_A', data: { type: 'offer', sdp: 'v=0 video audio application' } });
    peer.gather('candidate:1 1 udp 1 127.0.0.1 5000 typ host');
    peer.gather('');
    expect(h.socket().sent.at(-1)).toEqual({
      type: 'candidate',
      from: store.id,
      to: 'iosClient_A',
      data: { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' },
    });
    expect(h.socket().types().filter((type) => type === 'candidate')).toHaveLength(1);
  });

  it('holds candidates that come before the answer and adds them in arrival order', async () => {
    const { h, store } = await operator();
    const [peer] = await list(h, store, 'iosClient_A');
    peer.addDelay = 5;
    const candidate = (name: string, from = 'iosClient_A') => h.socket().push({ type: 'candidate', from, data: { candidate: name, sdpMid: '0', sdpMLineIndex: 0 } });
    candidate('c1');
    candidate('bad');
    candidate('c2');
    candidate('x', 'iosClient_Z');
    h.socket().push({ type: 'candidate', from: 'iosClient_A', data: {} });
    await flush();
    expect(peer.added).toEqual([]);
    h.socket().push({ type: 'answer', from: 'iosClient_A', data: { type: 'answer', sdp: 'v=0' } });
    candidate('c3');
    await vi.advanceTimersByTimeAsync(4);
    candidate('c4');
    await vi.advanceTimersByTimeAsync(50);
    expect(peer.remoteDescription).toEqual({ type: 'answer', sdp: 'v=0' });
    expect(peer.added.map((c) => c.candidate)).toEqual(['c1', 'c2', 'c3', 'c4']);
    candidate('c5');
    await vi.advanceTimersByTimeAsync(10);
    expect(peer.added.map((c) => c.candidate)).toEqual(['c1', 'c2', 'c3', 'c4', 'c5']);
    expect(h.toasts).toEqual(['refused candidate']);
  });

  it('drops a message that is not JSON and ignores unknown types', async () => {
    const { h, store } = await operator();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    h.socket().push('{not json');
    h.socket().push({ type: 'Offer', from: 'iosClient_A', data: {} });
    h.socket().push({ type: 'answer', from: 'iosClient_Q', data: { type: 'answer', sdp: '' } });
    await flush();
    expect(warn).toHaveBeenCalledWith('无效信令消息');
    expect(store.connections.size).toBe(0);
    warn.mockRestore();
  });

  it('reconnects 3 s after the socket drops and then restarts every session', async () => {
    const { h, store } = await operator();
    const [first] = await list(h, store, 'iosClient_A');
    h.socket().drop();
    expect(store.status).toBe('信令断开');
    expect(first.closed).toBe(false); // operator sessions stay while the socket is down
    await vi.advanceTimersByTimeAsync(2999);
    expect(h.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.sockets).toHaveLength(2);
    h.socket().open();
    expect(first.closed).toBe(true);
    expect(store.connections.size).toBe(0);
    const [second] = await list(h, store, 'iosClient_A');
    expect(second).not.toBe(first);
    expect(h.socket().types()).toEqual(['register', 'get_ios_clients', 'offer']);
  });

  it('a device that connects again gets a new session; one that leaves is closed without retry', async () => {
    const { h, store, events } = await operator();
    const [healthy] = await list(h, store, 'iosClient_A');
    healthy.ice('connected');
    h.socket().push({ type: 'ios_client_connected', from: 'server', data: { id: 'iosClient_A', ip: '10.0.0.9' } });
    await flush();
    const fresh = h.peerOf(store, 'iosClient_A');
    expect(healthy.closed).toBe(true);
    expect(fresh).not.toBe(healthy);
    expect(store.knownClients.get('iosClient_A')).toBe('10.0.0.9');
    fresh.ice('failed'); // schedules a retry
    expect(events).toContain('audio-disconnected');
    h.socket().push({ type: 'ios_clients_list', from: 'server', data: { clients: null } });
    await flush();
    expect(fresh.closed).toBe(true);
    expect(store.knownClients.size).toBe(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(h.peers).toHaveLength(2);
  });

  it('"peer_disconnected" and "ios_client_disconnected" close the named session', async () => {
    const { h, store } = await operator();
    const [a, b] = await list(h, store, 'iosClient_A', 'iosClient_B');
    h.socket().push({ type: 'ios_client_disconnected', from: 'server', data: { id: 'iosClient_A', ip: '' } });
    h.socket().push({ type: 'peer_disconnected', from: 'server', data: { peerId: 'iosClient_B' } });
    await flush();
    expect([a.closed, b.closed]).toEqual([true, true]);
    expect(store.connections.size).toBe(0);
  });
});

describe('sessions', () => {
  it('links device info to the recorded row, keeps the recorded names and writes the record back', async () => {
    const { h, store, events } = await operator();
    const seen: unknown[] = [];
    store.deps.windowTarget = () => {
      const target = new EventTarget();
      target.addEventListener('webrtc-folder-content', (event) => seen.push((event as CustomEvent).detail));
      return target;
    };
    const [a, b] = await list(h, store, 'iosClient_A', 'iosClient_B');
    a.openChannel();
    expect(events).toContain('channel');
    a.ice('connected');
    a.deviceSays({ uuid: 'U1', deviceName: 'Reported', deviceGroup: 'X', osVersion: '17', deviceModel: 'M2', screenWidth: 828 });
    b.openChannel();
    b.deviceSays({ uuid: 'U2', deviceName: 'New', deviceGroup: '', osVersion: '15', deviceModel: 'M3' });
    await flush();
    expect(store.rows[0]).toMatchObject({
      deviceName: 'Phone-1',
      deviceAlias: 'a',
      deviceGroup: 'G',
      osVersion: '17',
      screenWidth: 828,
      _clientId: 'iosClient_A',
      ipAddress: '10.0.0.2',
      onlineStatus: '在线',
    });
    expect(store.rows[1]).toMatchObject({ deviceName: 'New', deviceAlias: '', deviceGroup: '默认分组', _clientId: 'iosClient_B', ipAddress: '10.0.0.3' });
    expect(h.calls.filter(([address, body]) => address === '/api/devices' && body !== undefined).map(([, body]) => body)).toEqual([
      { uuid: 'U1', deviceName: 'Phone-1', deviceGroup: 'G', osVersion: '17', deviceModel: 'M2' },
      { uuid: 'U2', deviceName: 'New', deviceGroup: '默认分组', osVersion: '15', deviceModel: 'M3' },
    ]);
    expect(seen[0]).toEqual({ clientId: 'iosClient_A', data: expect.objectContaining({ uuid: 'U1' }) });
    expect(store.byClient('iosClient_B')).toBe(store.rows[1]);
    // A reported "__proto__" stays a plain field and plants nothing.
    a.deviceSays(JSON.parse('{"uuid":"U1","__proto__":{"deviceAlias":"planted","polluted":true}}'));
    expect(Object.getPrototypeOf(store.rows[0])).toBe(Object.prototype);
    expect(store.rows[0].polluted).toBeUndefined();
    expect(() => store.channel({ uuid: 'Z', deviceName: 'Gone' })).toThrow('Gone：设备未连接');
  });

  const reports: Array<[Record<string, unknown>, Record<string, unknown>]> = [
    [{ type: 'script_status', status: 1 }, { runStatus: '运行中' }],
    [{ type: 'script_status', status: 2 }, { runStatus: '暂停' }],
    [{ type: 'script_status', status: 3 }, { runStatus: '停止' }],
    [{ type: 'script_status', status: 7 }, { runStatus: 7 }],
    [{ type: 'message', message: '脚本已启动', state: true }, { message: '脚本已启动', messageState: true }],
    [{ type: 'script_log', log: 'a\r\nb' }, { log: 'a\r\nb' }],
  ];
  it.each(reports)('report %j', async (report, fields) => {
    const { h, store } = await operator({ recordLogs: true });
    const [peer] = await list(h, store, 'iosClient_A');
    peer.openChannel();
    peer.deviceSays({ uuid: 'U1', deviceName: 'x' });
    peer.deviceSays(report);
    await flush();
    expect(store.rows[0]).toMatchObject(fields);
    const logged = h.calls.filter(([address]) => address === '/api/logs').map(([, body]) => body);
    expect(logged).toEqual(report.type === 'script_log' ? [{ uuid: 'U1', log: 'a\r\nb' }] : []);
  });

  it('tears down a session whose channel does not open in 30 s and retries after the interval', async () => {
    const { h, store } = await operator({ connectInterval: 2 });
    const [peer] = await list(h, store, 'iosClient_A');
    await vi.advanceTimersByTimeAsync(29999);
    expect(peer.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(peer.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(4999);
    expect(h.peers).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.peers).toHaveLength(2);
    expect(h.socket().types().filter((type) => type === 'offer')).toHaveLength(2);
  });

  it('an open channel clears the deadline; a lost connection is retried unless it recovers', async () => {
    const { h, store } = await operator();
    const [peer] = await list(h, store, 'iosClient_A');
    peer.openChannel();
    await vi.advanceTimersByTimeAsync(31000);
    expect(peer.closed).toBe(false);
    peer.ice('disconnected');
    await vi.advanceTimersByTimeAsync(10000);
    peer.ice('connected');
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.peers).toHaveLength(1);
    peer.channel!.close();
    await vi.advanceTimersByTimeAsync(15000);
    expect(peer.closed).toBe(true);
    expect(h.peers).toHaveLength(2);
  });

  it('merges change requests within 100 ms into one event', async () => {
    const { store, events } = await operator();
    await vi.advanceTimersByTimeAsync(200);
    events.length = 0;
    store.changed();
    await vi.advanceTimersByTimeAsync(50);
    store.changed();
    await vi.advanceTimersByTimeAsync(49);
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(events).toEqual(['change']);
    store.changed();
    await vi.advanceTimersByTimeAsync(100);
    expect(events).toEqual(['change', 'change']);
  });

  it('stop closes the socket and every session and sends nothing more', async () => {
    const { h, store, events } = await operator();
    const [peer] = await list(h, store, 'iosClient_A');
    store.stop();
    expect(peer.closed).toBe(true);
    expect(h.socket().readyState).toBe(3);
    events.length = 0;
    await vi.advanceTimersByTimeAsync(60000);
    expect(events).toEqual([]);
    expect(h.sockets).toHaveLength(1);
    expect(() => store.signal({ type: 'get_ios_clients' })).toThrow('信令连接未就绪');
  });
});

describe('share viewers', () => {
  it('a single-device viewer offers straight to its device and closes it when the socket drops', async () => {
    const h = harness({ '/api/config': {} });
    const store = new DeviceStore({ shareToken: 'a/b', sharedClient: 'iosClient_S' }, h.deps);
    await store.start();
    expect(h.calls.map(([address]) => address)).toEqual(['/api/config?share_token=a%2Fb']);
    expect(h.socket().url).toBe('ws://127.0.0.1:8080/ws?share_token=a%2Fb');
    h.socket().open();
    await flush();
    expect(h.socket().types()).toEqual(['register', 'offer']);
    h.socket().push({ type: 'ios_client_connected', from: 'server', data: { id: 'iosClient_Other', ip: '' } });
    await flush();
    expect([...store.connections.keys()]).toEqual(['iosClient_S']);
    // The device coming (back) online is announced to the viewer too.
    const before = h.peerOf(store, 'iosClient_S');
    h.socket().push({ type: 'ios_client_connected', from: 'server', data: { id: 'iosClient_S', ip: '10.0.0.7' } });
    await flush();
    expect(before.closed).toBe(true);
    expect(h.socket().types()).toEqual(['register', 'offer', 'offer']);
    const peer = h.peerOf(store, 'iosClient_S');
    peer.openChannel();
    peer.deviceSays({ uuid: 'U9', deviceName: 'Shared' });
    expect(h.calls.map(([address]) => address)).toEqual(['/api/config?share_token=a%2Fb']);
    h.socket().drop();
    expect(peer.closed).toBe(true);
  });

  it('a batch viewer asks for the list and keeps to its granted devices', async () => {
    const h = harness({ '/api/config': {} });
    const store = new DeviceStore({ shareToken: 't', sharedClients: ['iosClient_A'] }, h.deps);
    await store.start();
    expect(h.socket().url).toBe('ws://127.0.0.1:8080/ws?batch_share_token=t');
    h.socket().open();
    await list(h, store, 'iosClient_A', 'iosClient_B');
    expect(h.socket().types()).toEqual(['register', 'get_ios_clients', 'offer']);
    expect([...store.connections.keys()]).toEqual(['iosClient_A']);
  });
});

describe('retry interval and quality', () => {
  const intervals: Array<[unknown, number]> = [
    [15, 15000],
    [2, 5000],
    [30, 30000],
    ['20', 20000],
    ['abc', 15000],
    [undefined, 15000],
    [null, 15000],
  ];
  it.each(intervals)('connectInterval %j waits %d ms', (value, ms) => {
    expect(retryDelayMs(value)).toBe(ms);
  });

  const report = (entries: Array<Record<string, unknown>>) => new Map(entries.map((entry) => [entry.id as string, entry]));
  const local = (type: string) => ({ id: 'L', type: 'local-candidate', candidateType: type });
  const remote = (type: string) => ({ id: 'R', type: 'remote-candidate', candidateType: type });
  const pair = (extra: Record<string, unknown>) => ({ id: 'P', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', ...extra });
  const qualities: Array<[string, Array<Record<string, unknown>>, string]> = [
    ['selected by the transport', [{ id: 'T', type: 'transport', selectedCandidatePairId: 'P' }, pair({ currentRoundTripTime: 0.0034 }), local('host'), remote('host')], '内网直连 (3ms)'],
    ['succeeded and nominated', [pair({ state: 'succeeded', nominated: true, currentRoundTripTime: 0.0125 }), local('srflx'), remote('host')], 'STUN穿透 (13ms)'],
    ['remote relay', [pair({ state: 'succeeded', selected: true }), local('host'), remote('relay')], 'TURN中继 (--)'],
    ['local relay', [pair({ state: 'succeeded', nominated: true, currentRoundTripTime: 0.1 }), local('relay'), remote('srflx')], 'TURN中继 (100ms)'],
    ['not nominated', [pair({ state: 'succeeded' }), local('host'), remote('host')], ''],
    ['no local candidate', [pair({ state: 'succeeded', nominated: true }), remote('host')], ''],
    ['nothing', [], ''],
  ];
  it.each(qualities)('%s', (_name, entries, text) => {
    expect(qualityText(report(entries))).toBe(text);
  });

  it('the poller writes the text of connected sessions every 2 s while visible', async () => {
    const { h, store } = await operator();
    let visible = true;
    store.deps.isVisible = () => visible;
    const peers = await list(h, store, 'iosClient_A', 'iosClient_B');
    peers.forEach((peer, i) => {
      peer.openChannel();
      peer.deviceSays({ uuid: `U${i + 1}`, deviceName: 'x' });
      peer.stats = report([pair({ state: 'succeeded', nominated: true, currentRoundTripTime: 0.002 }), local('host'), remote('host')]);
    });
    peers[0].ice('connected');
    await vi.advanceTimersByTimeAsync(2100);
    expect(store.rows.map((row) => row.webrtcStats)).toEqual(['内网直连 (2ms)', '']);
    visible = false;
    peers[1].ice('completed');
    await vi.advanceTimersByTimeAsync(4000);
    expect(store.rows[1].webrtcStats).toBe('');
    visible = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.rows[1].webrtcStats).toBe('内网直连 (2ms)');
  });
});
