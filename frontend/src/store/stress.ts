// The load-test hook of the operator console: many extra sessions against the
// present devices, each over its own signalling socket, started from the
// browser's developer console with startWebRTCStressTest(…) and ended with
// stopWebRTCStressTest(). Its rows are marked `_stressTest` and never
// written to the server.

import { buildIceServers } from '../api';
import { errorText, mergeFields, type DeviceStore, type PeerLike, type SignalMessage, type SocketLike } from './device-store';
import { OFFLINE, ONLINE, type DeviceMessage, type DeviceRow } from './types';

export const STRESS_BAD_OPTIONS = 'count 必须为正整数，intervalMs 必须非负，timeoutMs 必须为正数';
export const STRESS_TIMEOUT = '连接超时';
export const STRESS_GROUP = 'Stress Test';

export interface StressOptions {
  count: number;
  intervalMs: number;
  timeoutMs: number;
}

/** Reads an options object or a plain count; throws the options text on bad values. */
export function stressOptions(input: unknown): StressOptions {
  const given: Record<string, unknown> =
    typeof input === 'number' ? { count: input } : input !== null && typeof input === 'object' ? (input as Record<string, unknown>) : {};
  const count = given.count ?? 150;
  const intervalMs = given.intervalMs ?? 500;
  const timeoutMs = given.timeoutMs ?? 30000;
  const valid =
    typeof count === 'number' &&
    Number.isInteger(count) &&
    count >= 1 &&
    typeof intervalMs === 'number' &&
    Number.isFinite(intervalMs) &&
    intervalMs >= 0 &&
    typeof timeoutMs === 'number' &&
    Number.isFinite(timeoutMs) &&
    timeoutMs > 0;
  if (!valid) throw new Error(STRESS_BAD_OPTIONS);
  return { count, intervalMs, timeoutMs };
}

function broken(state: RTCIceConnectionState): boolean {
  return state === 'failed' || state === 'closed';
}

/** One load-test session: its own socket, one video-only peer connection. */
class StressSession {
  readonly signalId: string;
  private readonly ws: SocketLike;
  private target: { id: string; ip: string } | undefined;
  /** the id the session is filed under in the store */
  syntheticId: string | undefined;
  private pc: PeerLike | undefined;
  private listed = false;
  private closed = false;
  private chain: Promise<void> = Promise.resolve();
  private readonly pending: RTCIceCandidateInit[] = [];
  private flushing = false;
  private readonly timer: ReturnType<typeof setTimeout>;
  private readonly onStoreClose = (event: Event) => {
    if ((event as CustomEvent<{ id: string }>).detail?.id === this.syntheticId && this.syntheticId) this.close();
  };

  constructor(
    private readonly store: DeviceStore,
    private readonly run: StressRun,
    private readonly q: number,
    timeoutMs: number,
  ) {
    this.signalId = `webClient_stress_${run.tag}_${q}`;
    this.timer = setTimeout(() => this.fail(new Error(STRESS_TIMEOUT)), timeoutMs);
    const ws = store.deps.createSocket(operatorSocketUrl(store));
    this.ws = ws;
    ws.onopen = () => {
      if (!this.live()) return;
      this.signal({ type: 'register' });
      this.signal({ type: 'get_ios_clients' });
    };
    ws.onmessage = (event) => {
      this.chain = this.chain
        .then(() => this.handle(JSON.parse(String(event.data)) as SignalMessage))
        .catch((error) => console.error('[WebRTC 压测] 消息处理失败', error));
    };
    ws.onclose = () => this.close();
    store.addEventListener('audio-disconnected', this.onStoreClose);
  }

  private live(): boolean {
    if (this.closed) return false;
    if (this.run.generation !== this.run.current()) {
      this.close();
      return false;
    }
    return true;
  }

  private signal(message: SignalMessage): void {
    this.ws.send(JSON.stringify({ ...message, from: this.signalId }));
  }

  fail(error: unknown): void {
    if (this.closed) return;
    console.error(`[WebRTC 压测] 第 ${this.q} 路连接失败`, errorText(error));
    this.close();
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.timer);
    this.store.removeEventListener('audio-disconnected', this.onStoreClose);
    this.ws.onopen = this.ws.onmessage = this.ws.onclose = this.ws.onerror = null;
    try {
      this.ws.close();
    } catch {
      // already closed
    }
    if (this.syntheticId && this.store.connections.get(this.syntheticId) === this.pc) this.store.closeConnection(this.syntheticId);
  }

  private async handle(message: SignalMessage): Promise<void> {
    if (!this.live()) return;
    switch (message.type) {
      case 'ios_clients_list': {
        if (this.listed) return;
        this.listed = true;
        const clients = (Array.isArray(message.data?.clients) ? message.data.clients : [])
          .filter((client: unknown): client is { id: string; ip?: string } => !!client && typeof (client as { id?: unknown }).id === 'string')
          .sort((a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
        if (clients.length === 0) {
          this.close();
          return;
        }
        const target = clients[(this.q - 1) % clients.length];
        this.target = { id: target.id, ip: typeof target.ip === 'string' ? target.ip : '' };
        await this.offer();
        return;
      }
      case 'answer': {
        if (!this.pc || message.from !== this.target?.id) return;
        await this.pc.setRemoteDescription(message.data as RTCSessionDescriptionInit);
        await this.flush();
        return;
      }
      case 'candidate': {
        const data = message.data;
        if (!this.pc || message.from !== this.target?.id || !data || typeof data !== 'object') return;
        if (this.pc.remoteDescription && !this.flushing && this.pending.length === 0) await this.pc.addIceCandidate(data);
        else this.pending.push(data);
        return;
      }
      case 'peer_disconnected':
        if (this.target && message.data?.peerId === this.target.id) this.close();
        return;
      default:
    }
  }

  private async flush(): Promise<void> {
    this.flushing = true;
    try {
      while (this.pending.length > 0 && !this.closed) {
        await this.pc!.addIceCandidate(this.pending[0]);
        this.pending.shift();
      }
    } finally {
      this.flushing = false;
    }
  }

  private async offer(): Promise<void> {
    const store = this.store;
    const target = this.target!;
    const id = `${target.id}_stress_${this.run.tag}_${this.q}`;
    this.syntheticId = id;
    const pc = store.deps.createPeer({ iceServers: buildIceServers(store.config) });
    this.pc = pc;
    store.connections.set(id, pc);
    pc.onicecandidate = (event) => {
      const candidate = event.candidate;
      if (!candidate || !candidate.candidate || this.closed) return;
      this.signal({ type: 'candidate', to: target.id, data: candidate.toJSON() });
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.ontrack = (event) => {
      if (this.closed || event.track.kind === 'audio') return;
      store.streams.set(id, event.streams[0] ?? store.deps.createStream([event.track]));
      store.emit('stream', { id });
    };
    pc.oniceconnectionstatechange = () => {
      if (this.closed) return;
      const row = store.byClient(id);
      if (row) row.onlineStatus = pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed' ? ONLINE : OFFLINE;
      if (broken(pc.iceConnectionState)) this.close();
      store.changed();
    };
    const channel = pc.createDataChannel('device_info');
    channel.binaryType = 'arraybuffer';
    store.channels.set(id, channel);
    channel.onopen = () => {
      if (this.closed) return;
      clearTimeout(this.timer);
      store.emit('channel', { id });
    };
    channel.onclose = () => this.close();
    channel.onmessage = (event) => {
      if (this.closed) return;
      if (typeof event.data !== 'string') {
        store.emit('binary', { id, data: event.data });
        return;
      }
      try {
        this.receive(JSON.parse(event.data) as DeviceMessage);
      } catch (error) {
        console.error('[WebRTC 压测] 消息处理失败', error);
      }
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (this.closed) return;
    const local = pc.localDescription ?? offer;
    this.signal({ type: 'offer', to: target.id, data: { type: local.type, sdp: local.sdp } });
  }

  private receive(message: DeviceMessage): void {
    const store = this.store;
    const id = this.syntheticId!;
    if (message.uuid !== undefined && message.uuid !== null && message.uuid !== '') {
      const fields: DeviceRow = {
        ...(message as DeviceRow),
        uuid: `${String(message.uuid)}_stress_${this.run.tag}_${this.q}`,
        deviceName: `${typeof message.deviceName === 'string' && message.deviceName !== '' ? message.deviceName : 'Device'} ${this.q}`,
        onlineStatus: ONLINE,
        ipAddress: this.target?.ip ?? '',
        deviceGroup: STRESS_GROUP,
        _clientId: id,
        _stressTest: true,
      };
      const row = store.byClient(id);
      if (row) mergeFields(row, fields);
      else store.rows.push(fields);
    } else {
      const row = store.byClient(id);
      if (row) store.applyReport(row, message, false);
    }
    store.emit('message', { id, data: message });
    store.changed();
  }
}

function operatorSocketUrl(store: DeviceStore): string {
  // Load-test sessions always connect as the operator.
  return store.operatorMode ? store.socketUrl() : store.socketUrl().replace(/\?.*$/, '?access_token=');
}

/** One run of the load test; stopping bumps the generation so older callbacks do nothing. */
class StressRun {
  generation = 0;
  tag = '';
  private timer: ReturnType<typeof setTimeout> | undefined;
  private sessions: StressSession[] = [];

  constructor(private readonly store: DeviceStore) {}

  current(): number {
    return this.generation;
  }

  start(input: unknown): { tag: string; count: number } {
    const options = stressOptions(input);
    this.stop();
    const generation = this.generation;
    this.tag = `${Date.now().toString(36)}_${generation}`;
    let q = 0;
    const next = () => {
      this.timer = undefined;
      if (this.generation !== generation || this.store.stopped) return;
      q += 1;
      try {
        this.sessions.push(new StressSession(this.store, this, q, options.timeoutMs));
      } catch (error) {
        console.error(`[WebRTC 压测] 第 ${q} 路连接失败`, errorText(error));
      }
      if (q < options.count) this.timer = setTimeout(next, options.intervalMs);
    };
    next();
    return { tag: this.tag, count: options.count };
  }

  stop(): void {
    this.generation += 1;
    clearTimeout(this.timer);
    this.timer = undefined;
    const sessions = this.sessions;
    this.sessions = [];
    for (const session of sessions) session.close();
    const before = this.store.rows.length;
    this.store.rows = this.store.rows.filter((row) => !row._stressTest);
    if (this.store.rows.length !== before) this.store.changed();
  }
}

interface StressWindow {
  startWebRTCStressTest?: (options?: unknown) => { tag: string; count: number };
  stopWebRTCStressTest?: () => void;
}

/** Defines the two window functions; the returned function removes them and stops the run. */
export function installStressTest(store: DeviceStore, target: object = globalThis): () => void {
  const run = new StressRun(store);
  const host = target as StressWindow;
  host.startWebRTCStressTest = (options?: unknown) => run.start(options);
  host.stopWebRTCStressTest = () => run.stop();
  return () => {
    run.stop();
    delete host.startWebRTCStressTest;
    delete host.stopWebRTCStressTest;
  };
}
