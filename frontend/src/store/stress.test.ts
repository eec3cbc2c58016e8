import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DeviceStore } from './device-store';
import { harness } from './fakes';
import { installStressTest, stressOptions } from './stress';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('load-test options', () => {
  const bad = 'count 必须为正整数，intervalMs 必须非负，timeoutMs 必须为正数';
  const cases: Array<[unknown, Record<string, number> | string]> = [
    [undefined, { count: 150, intervalMs: 500, timeoutMs: 30000 }],
    [5, { count: 5, intervalMs: 500, timeoutMs: 30000 }],
    [{ count: 2, intervalMs: 0, timeoutMs: 1 }, { count: 2, intervalMs: 0, timeoutMs: 1 }],
    [0, bad],
    [{ count: 1.5 }, bad],
    [{ count: '3' }, bad],
    [{ intervalMs: -1 }, bad],
    [{ timeoutMs: 0 }, bad],
    [{ timeoutMs: Number.NaN }, bad],
  ];
  it.each(cases)('%j', (input, expected) => {
    if (typeof expected === 'string') expect(() => stressOptions(input)).toThrow(expected);
    else expect(stressOptions(input)).toEqual(expected);
  });
});

describe('load-test hook', () => {
  it('opens one extra session per interval against the sorted devices and removes its rows when stopped', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = harness({ '/api/config': {}, '/api/devices': { devices: [] } });
    const store = new DeviceStore({}, h.deps);
    await store.start();
    h.sockets[0].open();
    const win: Record<string, any> = {};
    const uninstall = installStressTest(store, win);
    const { tag } = win.startWebRTCStressTest({ count: 3, intervalMs: 100, timeoutMs: 1000 });
    expect(tag).toMatch(/^[0-9a-z]+_\d+$/);
    expect(h.sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(200);
    expect(h.sockets).toHaveLength(4);

    const stress = h.sockets.slice(1);
    stress.forEach((socket) => socket.open());
    expect(stress[0].url).toBe(h.sockets[0].url);
    expect(stress[1].sent).toEqual([
      { type: 'register', from: `webClient_stress_${tag}_2` },
      { type: 'get_ios_clients', from: `webClient_stress_${tag}_2` },
    ]);
    const clients = { clients: [{ id: 'iosClient_B', ip: '10.0.0.3' }, { id: 'iosClient_A', ip: '10.0.0.2' }] };
    stress.slice(0, 2).forEach((socket) => socket.push({ type: 'ios_clients_list', from: 'server', data: clients }));
    await vi.advanceTimersByTimeAsync(0);
    stress[0].push({ type: 'ios_clients_list', from: 'server', data: { clients: [{ id: 'iosClient_C', ip: '' }] } });
    await vi.advanceTimersByTimeAsync(0);

    expect([...store.connections.keys()]).toEqual([`iosClient_A_stress_${tag}_1`, `iosClient_B_stress_${tag}_2`]);
    expect(stress[1].sent.at(-1)).toMatchObject({ type: 'offer', from: `webClient_stress_${tag}_2`, to: 'iosClient_B' });
    const peer = h.peers[0];
    expect(peer.transceivers).toEqual([['video', { direction: 'recvonly' }]]);
    expect(peer.channel?.label).toBe('device_info');
    stress[0].push({ type: 'answer', from: 'iosClient_A', data: { type: 'answer', sdp: 'v=0' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(peer.remoteDescription).toEqual({ type: 'answer', sdp: 'v=0' });

    peer.openChannel();
    peer.deviceSays({ uuid: 'U1', deviceName: 'Phone' });
    peer.deviceSays({ type: 'script_status', status: 1 });
    expect(store.rows).toEqual([
      expect.objectContaining({
        uuid: `U1_stress_${tag}_1`,
        deviceName: 'Phone 1',
        deviceGroup: 'Stress Test',
        ipAddress: '10.0.0.2',
        onlineStatus: '在线',
        _stressTest: true,
        runStatus: '运行中',
      }),
    ]);
    expect(h.calls.filter(([address, body]) => address === '/api/devices' && body !== undefined)).toEqual([]);

    // Session 3 never lists devices: it fails after its time-out.
    await vi.advanceTimersByTimeAsync(1000);
    expect(errors).toHaveBeenCalledWith('[WebRTC 压测] 第 3 路连接失败', '连接超时');
    expect(stress[2].readyState).toBe(3);
    // Session 2's channel never opened either; session 1's did.
    expect(errors).toHaveBeenCalledWith('[WebRTC 压测] 第 2 路连接失败', '连接超时');
    expect([...store.connections.keys()]).toEqual([`iosClient_A_stress_${tag}_1`]);

    win.stopWebRTCStressTest();
    expect(store.rows).toEqual([]);
    expect(peer.closed).toBe(true);
    expect(store.connections.size).toBe(0);
    uninstall();
    expect(win.startWebRTCStressTest).toBeUndefined();
  });
});
