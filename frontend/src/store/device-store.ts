// DeviceStore: the console's live engine. It keeps the device rows, one
// signalling socket to the hub, and one WebRTC session per present device
// (receive-only video and audio plus the data channel "device_info"). It
// retries lost sessions, measures each connection's path, and tells the views
// about every change through events.
//
// Every session step awaits the browser, so nothing is trusted across an
// await: after each await and in every handler the store checks that the
// connection or channel filed under the client id is still the same object,
// and drops the work otherwise. Handlers are detached before a session is
// closed, so closing never schedules a retry by itself.

import { apiRequest, buildIceServers, getToken, type ClientConfig } from '../api';
import { toast } from '../dom';
import { randomUUID } from '../protocol/ids';
import { qualityText, type StatsReportLike } from './quality';
import { loadStoreSettings, retryDelayMs, type StoreSettings } from './settings';
import { OFFLINE, ONLINE, type DataChannelLike, type DeviceLink, type DeviceMessage, type DeviceRow } from './types';

export const SIGNAL_CONNECTING = '正在连接';
export const SIGNAL_CONNECTED = '信令已连接';
export const SIGNAL_DISCONNECTED = '信令断开';
export const SIGNAL_NOT_READY = '信令连接未就绪';
export const INVALID_SIGNAL = '无效信令消息';
export const DEFAULT_GROUP = '默认分组';
export const NOT_CONNECTED_SUFFIX = '：设备未连接';

export const CHANGE_DEBOUNCE_MS = 100;
export const RECONNECT_MS = 3000;
export const CHANNEL_DEADLINE_MS = 30000;
export const STATS = { intervalMs: 2000, batchSize: 8, yieldMs: 16 } as const;

const RUN_STATUS: Record<number, string> = { 1: '运行中', 2: '暂停', 3: '停止' };

/** What the store needs of a WebSocket. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: Event) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  send(data: string): void;
  close(): void;
}

/** What the store needs of an RTCPeerConnection. */
export interface PeerLike {
  readonly iceConnectionState: RTCIceConnectionState;
  readonly remoteDescription: RTCSessionDescriptionInit | null;
  readonly localDescription: RTCSessionDescriptionInit | null;
  onicecandidate: ((ev: RTCPeerConnectionIceEvent) => unknown) | null;
  ontrack: ((ev: RTCTrackEvent) => unknown) | null;
  oniceconnectionstatechange: ((ev: Event) => unknown) | null;
  addTransceiver(kind: string, init?: RTCRtpTransceiverInit): unknown;
  createDataChannel(label: string): DataChannelLike;
  createOffer(): Promise<RTCSessionDescriptionInit>;
  setLocalDescription(description?: RTCSessionDescriptionInit): Promise<void>;
  setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void>;
  addIceCandidate(candidate: RTCIceCandidateInit): Promise<void>;
  getStats(): Promise<StatsReportLike>;
  close(): void;
}

export interface StreamLike {
  getTracks(): Array<{ stop(): void }>;
}

/** The browser services the store uses; tests hand in fakes. */
export interface StoreDeps {
  createSocket(url: string): SocketLike;
  createPeer(configuration: RTCConfiguration): PeerLike;
  createStream(tracks: MediaStreamTrack[]): MediaStream;
  api(address: string, body?: unknown, method?: string): Promise<any>;
  /** shows an error toast */
  toastError(message: string): void;
  isVisible(): boolean;
  /** the page address the socket address is built from */
  location(): { protocol: string; host: string };
  /** receives the "webrtc-folder-content" window event */
  windowTarget(): EventTarget | undefined;
}

function defaultDeps(): StoreDeps {
  return {
    createSocket: (url) => new WebSocket(url),
    createPeer: (configuration) => new RTCPeerConnection(configuration),
    createStream: (tracks) => new MediaStream(tracks),
    api: apiRequest,
    toastError: (message) => {
      toast(message, 'error');
    },
    isVisible: () => typeof document === 'undefined' || document.visibilityState !== 'hidden',
    location: () => globalThis.location,
    windowTarget: () => (typeof window === 'undefined' ? undefined : window),
  };
}

export interface StoreOptions {
  shareToken?: string;
  sharedClient?: string;
  sharedClients?: string[];
}

export interface SignalMessage {
  type: string;
  from?: string;
  to?: string;
  data?: any;
}

export interface ClientInfo {
  id: string;
  ip?: string;
}

const OPEN = 1;
const CONNECTING = 0;

function healthy(state: RTCIceConnectionState): boolean {
  return state === 'connected' || state === 'completed';
}

function broken(state: RTCIceConnectionState): boolean {
  return state === 'failed' || state === 'disconnected' || state === 'closed';
}

/**
 * Copies a device's reported fields onto a row. A "__proto__" key (which
 * JSON.parse keeps as an ordinary key) is skipped: assigning it would swap
 * the row's prototype and let a device plant inherited fields.
 */
export function mergeFields(row: DeviceRow, fields: Record<string, unknown>): void {
  for (const [key, value] of Object.entries(fields)) {
    if (key !== '__proto__') (row as Record<string, unknown>)[key] = value;
  }
}

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class DeviceStore extends EventTarget implements DeviceLink {
  readonly shareToken: string;
  readonly sharedClient: string;
  readonly sharedClients: string[];
  rows: DeviceRow[] = [];
  readonly channels = new Map<string, DataChannelLike>();
  readonly connections = new Map<string, PeerLike>();
  readonly streams = new Map<string, MediaStream>();
  readonly audioStreams = new Map<string, MediaStream>();
  settings: StoreSettings;
  config: ClientConfig = {};
  status = SIGNAL_CONNECTING;
  ws: SocketLike | undefined;
  readonly id = `webClient_${randomUUID()}`;
  /** remote candidates that came before the answer, in arrival order */
  readonly pending = new Map<string, RTCIceCandidateInit[]>();
  readonly deadlines = new Map<string, ReturnType<typeof setTimeout>>();
  stopped = false;
  changeTimer: ReturnType<typeof setTimeout> | undefined;
  reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  readonly knownClients = new Map<string, string>();
  readonly retryTimers = new Map<string, ReturnType<typeof setTimeout>>();
  stopStats: (() => void) | undefined;
  readonly deps: StoreDeps;

  constructor(options: StoreOptions = {}, deps: Partial<StoreDeps> = {}) {
    super();
    this.shareToken = options.shareToken ?? '';
    this.sharedClient = options.sharedClient ?? '';
    this.sharedClients = options.sharedClients ?? [];
    this.deps = { ...defaultDeps(), ...deps };
    this.settings = loadStoreSettings();
  }

  get operatorMode(): boolean {
    return this.shareToken === '';
  }

  get batchShareMode(): boolean {
    return this.shareToken !== '' && this.sharedClients.length > 0;
  }

  get singleShareMode(): boolean {
    return this.shareToken !== '' && this.sharedClients.length === 0;
  }

  /** "batch_share_token" in batch-share mode, "share_token" otherwise. */
  get shareParameter(): string {
    return this.batchShareMode ? 'batch_share_token' : 'share_token';
  }

  /** The signalling socket's address. */
  socketUrl(): string {
    const { protocol, host } = this.deps.location();
    const scheme = protocol === 'https:' ? 'wss:' : 'ws:';
    const query = this.operatorMode
      ? `access_token=${encodeURIComponent(getToken() ?? '')}`
      : `${this.shareParameter}=${encodeURIComponent(this.shareToken)}`;
    return `${scheme}//${host}/ws?${query}`;
  }

  emit(type: string, detail?: unknown): void {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  /** Asks for one "change"; requests within 100 ms of the first are merged into it. */
  changed(): void {
    if (this.stopped || this.changeTimer !== undefined) return;
    this.changeTimer = setTimeout(() => {
      this.changeTimer = undefined;
      this.emit('change');
    }, CHANGE_DEBOUNCE_MS);
  }

  async start(): Promise<void> {
    const configAddress = this.operatorMode ? '/api/config' : `/api/config?${this.shareParameter}=${encodeURIComponent(this.shareToken)}`;
    this.config = (await this.deps.api(configAddress)) as ClientConfig;
    if (this.stopped) return;
    if (this.operatorMode) {
      const answer = await this.deps.api('/api/devices');
      if (this.stopped) return;
      const devices: unknown[] = Array.isArray(answer?.devices) ? answer.devices : [];
      for (const device of devices) {
        if (device && typeof device === 'object') this.rows.push({ ...(device as DeviceRow), onlineStatus: OFFLINE, runStatus: '未知' });
      }
    }
    this.connect();
    this.changed();
    this.startStats();
  }

  stop(): void {
    this.stopped = true;
    this.clearRetries();
    this.knownClients.clear();
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    this.stopStats?.();
    this.stopStats = undefined;
    const ws = this.ws;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      try {
        ws.close();
      } catch {
        // already closed
      }
    }
    for (const id of [...this.connections.keys()]) this.closeConnection(id);
    clearTimeout(this.changeTimer);
    this.changeTimer = undefined;
  }

  byClient(id: string): DeviceRow | undefined {
    return this.rows.find((row) => row._clientId === id);
  }

  channel(row: DeviceRow): DataChannelLike {
    const channel = row._clientId ? this.channels.get(row._clientId) : undefined;
    if (!channel || channel.readyState !== 'open') throw new Error(`${row.deviceName}${NOT_CONNECTED_SUFFIX}`);
    return channel;
  }

  send(row: DeviceRow, message: object): void {
    this.channel(row).send(JSON.stringify(message));
  }

  /** Writes the row's record to the devices endpoint. */
  sync(row: DeviceRow): Promise<unknown> {
    const text = (value: unknown) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));
    return this.deps.api('/api/devices', {
      uuid: text(row.uuid),
      deviceName: text(row.deviceName),
      deviceGroup: text(row.deviceGroup) || DEFAULT_GROUP,
      osVersion: text(row.osVersion),
      deviceModel: text(row.deviceModel),
    });
  }

  private socketOpen(): boolean {
    return this.ws !== undefined && this.ws.readyState === OPEN;
  }

  signal(message: SignalMessage): void {
    if (!this.ws || this.ws.readyState !== OPEN) throw new Error(SIGNAL_NOT_READY);
    this.ws.send(JSON.stringify({ ...message, from: this.id }));
  }

  private closeAll(): void {
    for (const id of [...this.connections.keys()]) this.closeConnection(id);
  }

  private clearRetries(): void {
    for (const timer of this.retryTimers.values()) clearTimeout(timer);
    this.retryTimers.clear();
  }

  connect(): void {
    if (this.stopped) return;
    if (this.ws && (this.ws.readyState === CONNECTING || this.ws.readyState === OPEN)) return;
    const ws = this.deps.createSocket(this.socketUrl());
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws || this.stopped) return;
      this.status = SIGNAL_CONNECTED;
      this.signal({ type: 'register' });
      this.closeAll();
      this.clearRetries();
      this.knownClients.clear();
      this.refresh();
      this.changed();
    };
    ws.onclose = () => {
      if (this.ws !== ws || this.stopped) return;
      if (!this.operatorMode) this.closeAll();
      this.status = SIGNAL_DISCONNECTED;
      this.changed();
      if (this.settings.autoConnect) {
        clearTimeout(this.reconnectTimer);
        this.reconnectTimer = setTimeout(() => {
          this.reconnectTimer = undefined;
          this.connect();
        }, RECONNECT_MS);
      }
    };
    ws.onmessage = (event) => {
      if (this.ws !== ws || this.stopped) return;
      let message: SignalMessage;
      try {
        message = JSON.parse(String(event.data)) as SignalMessage;
        if (message === null || typeof message !== 'object') throw new Error(INVALID_SIGNAL);
      } catch {
        console.warn(INVALID_SIGNAL);
        return;
      }
      this.signalMessage(message).catch((error) => this.deps.toastError(errorText(error)));
    };
  }

  refresh(): void {
    if (!this.socketOpen()) return;
    if (this.singleShareMode) {
      const current = this.connections.get(this.sharedClient);
      if (current && broken(current.iceConnectionState)) this.closeConnection(this.sharedClient);
      this.discover({ id: this.sharedClient, ip: '' });
      return;
    }
    this.signal({ type: 'get_ios_clients' });
  }

  async signalMessage(message: SignalMessage): Promise<void> {
    const data = message.data;
    switch (message.type) {
      case 'ios_clients_list': {
        const clients: ClientInfo[] = Array.isArray(data?.clients) ? data.clients.filter((c: unknown) => c && typeof c === 'object') : [];
        const listed = new Set(clients.map((client) => client.id));
        for (const id of [...this.knownClients.keys()]) {
          if (!listed.has(id)) {
            this.knownClients.delete(id);
            this.closeConnection(id);
          }
        }
        for (const client of clients) this.discover(client);
        return;
      }
      case 'ios_client_connected':
        if (data && typeof data === 'object') this.discover(data as ClientInfo, true);
        return;
      case 'ios_client_disconnected':
      case 'peer_disconnected': {
        const id = data?.id || data?.peerId;
        if (typeof id !== 'string' || id === '') return;
        this.knownClients.delete(id);
        this.closeConnection(id);
        return;
      }
      case 'answer': {
        const from = message.from ?? '';
        const pc = this.connections.get(from);
        if (!pc) return;
        await pc.setRemoteDescription(data as RTCSessionDescriptionInit);
        await this.flushPending(from, pc);
        return;
      }
      case 'candidate': {
        if (!data || typeof data !== 'object' || Object.keys(data).length === 0) return;
        const from = message.from ?? '';
        const pc = this.connections.get(from);
        if (!pc) return;
        // While earlier candidates are still queued (or being flushed), this
        // one waits behind them so they are added strictly in arrival order.
        if (pc.remoteDescription && !this.pending.has(from)) {
          await pc.addIceCandidate(data as RTCIceCandidateInit);
          return;
        }
        const queue = this.pending.get(from);
        if (queue) queue.push(data as RTCIceCandidateInit);
        else this.pending.set(from, [data as RTCIceCandidateInit]);
        return;
      }
      default:
    }
  }

  /**
   * Adds the held candidates of id in arrival order, each awaited; stops when
   * the session is replaced. A candidate the browser refuses is skipped so the
   * ones behind it still go in; the first refusal is reported afterwards.
   */
  private async flushPending(id: string, pc: PeerLike): Promise<void> {
    const queue = this.pending.get(id);
    if (!queue) return;
    let failure: unknown;
    while (queue.length > 0) {
      if (this.connections.get(id) !== pc) return;
      try {
        await pc.addIceCandidate(queue[0]);
      } catch (error) {
        failure ??= error;
      }
      queue.shift();
    }
    if (this.pending.get(id) === queue) this.pending.delete(id);
    if (failure !== undefined) throw failure;
  }

  private granted(id: string): boolean {
    if (this.batchShareMode) return this.sharedClients.includes(id);
    if (this.singleShareMode) return id === this.sharedClient;
    return true;
  }

  discover(client: ClientInfo | undefined, force = false): void {
    const id = client?.id;
    if (typeof id !== 'string' || id === '' || !this.granted(id)) return;
    const ip = typeof client?.ip === 'string' ? client.ip : '';
    this.knownClients.set(id, ip);
    const current = this.connections.get(id);
    if (current && (force || broken(current.iceConnectionState))) this.closeConnection(id);
    if (!this.connections.has(id)) this.create(id, ip).catch((error) => this.deps.toastError(errorText(error)));
  }

  async create(id: string, ip: string): Promise<void> {
    if (this.stopped || this.connections.has(id)) return;
    const pc = this.deps.createPeer({ iceServers: buildIceServers(this.config) });
    this.connections.set(id, pc);
    const current = () => this.connections.get(id) === pc;

    pc.onicecandidate = (event) => {
      const candidate = event.candidate;
      if (!candidate || !candidate.candidate) return;
      if (!current() || !this.socketOpen()) return;
      this.signal({ type: 'candidate', to: id, data: candidate.toJSON() });
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.ontrack = (event) => {
      if (!current()) return;
      if (event.track.kind === 'audio') {
        this.audioStreams.set(id, this.deps.createStream([event.track]));
        this.emit('audio-stream', { id });
      } else {
        this.streams.set(id, event.streams[0] ?? this.deps.createStream([event.track]));
        this.emit('stream', { id });
      }
    };
    pc.oniceconnectionstatechange = () => {
      if (!current()) return;
      const state = pc.iceConnectionState;
      const row = this.byClient(id);
      if (row) row.onlineStatus = healthy(state) ? ONLINE : OFFLINE;
      if (broken(state)) {
        this.emit('audio-disconnected', { id });
        this.retry(id);
      } else if (healthy(state)) {
        const timer = this.retryTimers.get(id);
        if (timer !== undefined) {
          clearTimeout(timer);
          this.retryTimers.delete(id);
        }
      }
      this.changed();
    };

    const channel = pc.createDataChannel('device_info');
    channel.binaryType = 'arraybuffer';
    this.channels.set(id, channel);
    const currentChannel = () => this.channels.get(id) === channel;
    clearTimeout(this.deadlines.get(id));
    const deadline = setTimeout(() => {
      if (this.deadlines.get(id) === deadline) this.deadlines.delete(id);
      if (current() && channel.readyState !== 'open') {
        this.closeConnection(id);
        this.retry(id);
      }
    }, CHANNEL_DEADLINE_MS);
    this.deadlines.set(id, deadline);
    channel.onopen = () => {
      if (!currentChannel()) return;
      clearTimeout(this.deadlines.get(id));
      this.deadlines.delete(id);
      this.emit('channel', { id });
    };
    channel.onclose = () => {
      if (!currentChannel()) return;
      this.emit('audio-disconnected', { id });
      const row = this.byClient(id);
      if (row) row.onlineStatus = OFFLINE;
      this.retry(id);
      this.changed();
    };
    channel.onmessage = (event) => {
      if (!currentChannel()) return;
      if (typeof event.data !== 'string') {
        this.emit('binary', { id, data: event.data });
        return;
      }
      let message: DeviceMessage;
      try {
        message = JSON.parse(event.data) as DeviceMessage;
        if (message === null || typeof message !== 'object' || Array.isArray(message)) throw new Error('not an object');
      } catch (error) {
        console.warn('设备消息不是有效的 JSON', error);
        return;
      }
      this.receive(id, ip, message);
    };

    try {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      if (!current() || this.stopped) return;
      const local = pc.localDescription ?? offer;
      this.signal({ type: 'offer', to: id, data: { type: local.type, sdp: local.sdp } });
    } catch (error) {
      if (!current()) return;
      this.closeConnection(id);
      this.retry(id);
      throw error;
    }
  }

  retry(id: string): void {
    if (this.stopped || !this.settings.autoConnect || !this.knownClients.has(id) || this.retryTimers.has(id)) return;
    const timer = setTimeout(() => {
      if (this.retryTimers.get(id) !== timer) return;
      this.retryTimers.delete(id);
      if (this.stopped || !this.settings.autoConnect || !this.socketOpen() || !this.knownClients.has(id)) return;
      this.closeConnection(id);
      this.create(id, this.knownClients.get(id) ?? '').catch((error) => this.deps.toastError(errorText(error)));
    }, retryDelayMs(this.settings.connectInterval));
    this.retryTimers.set(id, timer);
  }

  /** Applies a data-channel message of client id to the rows. */
  receive(id: string, ip: string, message: DeviceMessage): void {
    this.deps.windowTarget()?.dispatchEvent(new CustomEvent('webrtc-folder-content', { detail: { clientId: id, data: message } }));
    if (typeof message.uuid === 'string' ? message.uuid !== '' : message.uuid !== undefined && message.uuid !== null) {
      this.receiveDeviceInfo(id, ip, message);
    } else {
      const row = this.byClient(id);
      if (row) this.applyReport(row, message, this.settings.recordLogs === true);
    }
    this.emit('message', { id, data: message });
    this.changed();
  }

  private receiveDeviceInfo(id: string, ip: string, message: DeviceMessage): void {
    let row = this.operatorMode ? undefined : this.byClient(id);
    row ??= this.rows.find((candidate) => candidate.uuid === message.uuid);
    if (row) {
      const { deviceName, deviceAlias, deviceGroup } = row;
      mergeFields(row, message);
      row.deviceName = deviceName ?? (message.deviceName as string);
      row.deviceAlias = deviceAlias ?? '';
      row.deviceGroup = deviceGroup || DEFAULT_GROUP;
      row._clientId = id;
      row.ipAddress = ip;
      row.onlineStatus = ONLINE;
    } else {
      row = {
        ...(message as DeviceRow),
        deviceAlias: '',
        deviceGroup: typeof message.deviceGroup === 'string' && message.deviceGroup !== '' ? message.deviceGroup : DEFAULT_GROUP,
        _clientId: id,
        ipAddress: ip,
        onlineStatus: ONLINE,
      };
      this.rows.push(row);
    }
    if (this.operatorMode) this.sync(row).catch((error) => this.deps.toastError(errorText(error)));
  }

  /** "message", "script_log" and "script_status" reports. */
  applyReport(row: DeviceRow, message: DeviceMessage, recordLogs: boolean): void {
    switch (message.type) {
      case 'message':
        row.message = message.message;
        row.messageState = message.state;
        return;
      case 'script_log':
        row.log = message.log;
        if (recordLogs) {
          this.deps.api('/api/logs', { uuid: row.uuid, log: message.log }).catch((error) => console.warn('日志记录失败', error));
        }
        return;
      case 'script_status': {
        const status = message.status;
        row.runStatus = typeof status === 'number' && RUN_STATUS[status] ? RUN_STATUS[status] : status;
        return;
      }
      default:
    }
  }

  closeConnection(id: string): void {
    this.emit('audio-disconnected', { id });
    clearTimeout(this.retryTimers.get(id));
    this.retryTimers.delete(id);
    clearTimeout(this.deadlines.get(id));
    this.deadlines.delete(id);
    this.pending.delete(id);

    const channel = this.channels.get(id);
    if (channel) {
      channel.onopen = channel.onclose = channel.onmessage = channel.onerror = null;
      this.channels.delete(id);
      try {
        channel.close();
      } catch {
        // already closed
      }
    }
    const pc = this.connections.get(id);
    if (pc) {
      pc.onicecandidate = null;
      pc.ontrack = null;
      pc.oniceconnectionstatechange = null;
      this.connections.delete(id);
      try {
        pc.close();
      } catch {
        // already closed
      }
    }
    for (const streams of [this.streams, this.audioStreams]) {
      const stream = streams.get(id);
      if (stream) {
        for (const track of stream.getTracks()) track.stop();
        streams.delete(id);
      }
    }
    const row = this.byClient(id);
    if (row) row.onlineStatus = OFFLINE;
    this.changed();
  }

  /** The quality poller: a pass every 2 s after the previous one ended, only while the page is visible. */
  private startStats(): void {
    this.stopStats?.();
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const loop = async () => {
      timer = undefined;
      if (stopped) return;
      if (this.deps.isVisible()) {
        try {
          await this.statsPass(() => stopped);
        } catch {
          // a pass that fails leaves the texts as they were
        }
      }
      if (!stopped) timer = setTimeout(loop, STATS.intervalMs);
    };
    timer = setTimeout(loop, STATS.intervalMs);
    this.stopStats = () => {
      stopped = true;
      clearTimeout(timer);
    };
  }

  /** One pass over every session, eight at a time with a pause between batches. */
  async statsPass(isStopped: () => boolean = () => this.stopped): Promise<void> {
    const sessions = [...this.connections.entries()];
    const results: Array<[string, PeerLike, string]> = [];
    for (let start = 0; start < sessions.length; start += STATS.batchSize) {
      if (start > 0) await new Promise((resolve) => setTimeout(resolve, STATS.yieldMs));
      if (isStopped() || !this.deps.isVisible()) return;
      const batch = sessions.slice(start, start + STATS.batchSize);
      const texts = await Promise.all(
        batch.map(async ([, pc]) => {
          if (!healthy(pc.iceConnectionState)) return '';
          try {
            return qualityText(await pc.getStats());
          } catch {
            return undefined;
          }
        }),
      );
      batch.forEach(([id, pc], index) => {
        const text = texts[index];
        if (text !== undefined) results.push([id, pc, text]);
      });
    }
    if (isStopped()) return;
    for (const [id, pc, text] of results) {
      if (this.connections.get(id) !== pc) continue;
      const row = this.byClient(id);
      if (row) row.webrtcStats = text;
    }
    this.changed();
  }
}
