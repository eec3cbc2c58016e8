// Test doubles for the data-channel protocol: a data channel that records what
// is sent, and a real DeviceStore with one connected device row whose replies
// go through the store's own receive path.

import { DeviceStore } from '../store/device-store';
import type { DataChannelLike, DeviceMessage, DeviceRow } from '../store/types';

type Sent = string | ArrayBuffer | ArrayBufferView;

export class FakeChannel extends EventTarget implements DataChannelLike {
  readonly label = 'device_info';
  readyState: RTCDataChannelState = 'open';
  bufferedAmount = 0;
  binaryType: BinaryType = 'arraybuffer';
  onopen: ((ev: Event) => unknown) | null = null;
  onclose: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onerror: ((ev: any) => unknown) | null = null;
  readonly sent: Sent[] = [];
  /** called after each send, to let a test answer */
  onSend: ((data: Sent) => void) | undefined;

  send(data: string): void;
  send(data: ArrayBuffer): void;
  send(data: ArrayBufferView<ArrayBuffer>): void;
  send(data: Sent): void {
    if (this.readyState !== 'open') throw new DOMException('channel is not open', 'InvalidStateError');
    this.sent.push(data);
    this.onSend?.(data);
  }

  close(): void {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    const event = new Event('close');
    this.dispatchEvent(event);
    this.onclose?.(event);
  }

  /** The JSON messages sent so far. */
  messages(): DeviceMessage[] {
    return this.sent.filter((item): item is string => typeof item === 'string').map((text) => JSON.parse(text) as DeviceMessage);
  }

  /** The sizes of the binary frames sent so far. */
  frameSizes(): number[] {
    return this.sent.filter((item) => typeof item !== 'string').map((item) => (item as ArrayBuffer | ArrayBufferView).byteLength);
  }
}

export interface Bench {
  store: DeviceStore;
  row: DeviceRow;
  channel: FakeChannel;
  clientId: string;
  /** a message from the device, through the store's receive path */
  reply(message: DeviceMessage, from?: string): void;
  binary(bytes: Uint8Array, from?: string): void;
}

const liveStores: DeviceStore[] = [];

/**
 * Stops every store made by `connectedDevice` (call it after each test): a
 * store's pending "change" would otherwise fire after the test file's DOM is
 * gone.
 */
export function stopBenches(): void {
  for (const store of liveStores.splice(0)) store.stop();
}

/** A store with one online device "iosClient_A" and its open channel. */
export function connectedDevice(): Bench {
  const store = new DeviceStore({}, { api: async () => ({}), toastError: () => {}, windowTarget: () => undefined });
  liveStores.push(store);
  const clientId = 'iosClient_A';
  const channel = new FakeChannel();
  store.channels.set(clientId, channel);
  const row: DeviceRow = { uuid: 'U1', deviceName: 'Phone-1', _clientId: clientId, onlineStatus: '在线' };
  store.rows.push(row);
  return {
    store,
    row,
    channel,
    clientId,
    reply: (message, from = clientId) => store.receive(from, '127.0.0.1', message),
    binary: (bytes, from = clientId) => store.emit('binary', { id: from, data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) }),
  };
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
