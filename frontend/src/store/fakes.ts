// Fakes of the browser objects the device store drives (WebSocket,
// RTCPeerConnection), recording what the store does so tests can replay a
// hub and a device against it.

import { FakeChannel } from '../protocol/testing';
import type { DeviceStore, PeerLike, SocketLike, StoreDeps } from './device-store';
import type { StatsReportLike } from './quality';

export class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: Event) => unknown) | null = null;
  onclose: ((ev: CloseEvent) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  readonly sent: Array<Record<string, any>> = [];

  constructor(readonly url: string) {}

  send(data: string): void {
    if (this.readyState !== 1) throw new Error('socket not open');
    this.sent.push(JSON.parse(data));
  }

  close(): void {
    this.readyState = 3;
  }

  /** the hub accepts the connection */
  open(): void {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }

  /** the connection drops */
  drop(): void {
    this.readyState = 3;
    this.onclose?.({} as CloseEvent);
  }

  /** a message from the hub */
  push(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) } as MessageEvent);
  }

  types(): string[] {
    return this.sent.map((message) => message.type);
  }
}

export class FakePeer implements PeerLike {
  iceConnectionState: RTCIceConnectionState = 'new';
  remoteDescription: RTCSessionDescriptionInit | null = null;
  localDescription: RTCSessionDescriptionInit | null = null;
  onicecandidate: ((ev: RTCPeerConnectionIceEvent) => unknown) | null = null;
  ontrack: ((ev: RTCTrackEvent) => unknown) | null = null;
  oniceconnectionstatechange: ((ev: Event) => unknown) | null = null;
  readonly transceivers: Array<[string, RTCRtpTransceiverInit | undefined]> = [];
  readonly added: RTCIceCandidateInit[] = [];
  channel: FakeChannel | undefined;
  closed = false;
  /** milliseconds each addIceCandidate takes, to expose ordering */
  addDelay = 0;
  stats: StatsReportLike = new Map();

  constructor(readonly configuration: RTCConfiguration) {}

  addTransceiver(kind: string, init?: RTCRtpTransceiverInit): unknown {
    this.transceivers.push([kind, init]);
    return {};
  }

  createDataChannel(label: string): FakeChannel {
    this.channel = new FakeChannel();
    (this.channel as { label: string }).label = label;
    this.channel.readyState = 'connecting';
    return this.channel;
  }

  async createOffer(): Promise<RTCSessionDescriptionInit> {
    return { type: 'offer', sdp: `v=0 ${this.transceivers.map(([kind]) => kind).join(' ')} application` };
  }

  async setLocalDescription(description?: RTCSessionDescriptionInit): Promise<void> {
    this.localDescription = description ?? null;
  }

  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    await Promise.resolve();
    this.remoteDescription = description;
  }

  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    if (this.addDelay > 0) await new Promise((resolve) => setTimeout(resolve, this.addDelay));
    if (candidate.candidate === 'bad') throw new Error('refused candidate');
    this.added.push(candidate);
  }

  async getStats(): Promise<StatsReportLike> {
    return this.stats;
  }

  close(): void {
    this.closed = true;
  }

  /** the ICE state changes */
  ice(state: RTCIceConnectionState): void {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.(new Event('iceconnectionstatechange'));
  }

  /** the data channel opens */
  openChannel(): void {
    this.channel!.readyState = 'open';
    this.channel!.onopen?.(new Event('open'));
  }

  /** a text message from the device */
  deviceSays(message: unknown): void {
    this.channel!.onmessage?.({ data: JSON.stringify(message) } as MessageEvent);
  }

  /** a local candidate was gathered */
  gather(candidate: string): void {
    const init = { candidate, sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' };
    this.onicecandidate?.({ candidate: { ...init, toJSON: () => init } } as unknown as RTCPeerConnectionIceEvent);
  }
}

export interface Harness {
  deps: Partial<StoreDeps>;
  sockets: FakeSocket[];
  peers: FakePeer[];
  calls: Array<[string, unknown]>;
  toasts: string[];
  /** the newest socket */
  socket(): FakeSocket;
  /** the newest peer for a client, found by the offer sent to it */
  peerOf(store: DeviceStore, id: string): FakePeer;
}

export function harness(answers: Record<string, unknown> = {}): Harness {
  const sockets: FakeSocket[] = [];
  const peers: FakePeer[] = [];
  const calls: Array<[string, unknown]> = [];
  const toasts: string[] = [];
  return {
    sockets,
    peers,
    calls,
    toasts,
    deps: {
      createSocket: (url) => {
        const socket = new FakeSocket(url);
        sockets.push(socket);
        return socket;
      },
      createPeer: (configuration) => {
        const peer = new FakePeer(configuration);
        peers.push(peer);
        return peer;
      },
      createStream: (tracks) => ({ tracks, getTracks: () => tracks }) as unknown as MediaStream,
      api: async (address, body) => {
        calls.push([address, body]);
        const answer = answers[address.split('?')[0]];
        if (answer instanceof Error) throw answer;
        return answer ?? { success: true };
      },
      toastError: (message) => toasts.push(message),
      isVisible: () => true,
      location: () => ({ protocol: 'http:', host: '127.0.0.1:8080' }),
      windowTarget: () => undefined,
    },
    socket: () => sockets[sockets.length - 1],
    peerOf: (store, id) => store.connections.get(id) as unknown as FakePeer,
  };
}
