// Shapes shared by the device store and the data-channel protocol: the device
// row the views draw, the event details the store dispatches, and the small
// slice of browser objects (data channel, socket, peer connection) the store
// and the protocol touch, so tests can hand in fakes.

// One device row: the recorded fields of the devices endpoint, every field of
// the device's latest device-info report, and the console's own fields.
export interface DeviceRow {
  uuid: string;
  deviceName: string;
  deviceAlias?: string;
  osVersion?: string;
  deviceModel?: string;
  deviceGroup?: string;
  screenWidth?: number;
  screenHeight?: number;
  orxVersion?: string;
  /** signalling id of the device agent behind the row, once it has reported */
  _clientId?: string;
  ipAddress?: string;
  onlineStatus?: '在线' | '离线';
  /** "未知", "运行中", "暂停", "停止", or the raw status value */
  runStatus?: unknown;
  message?: unknown;
  messageState?: unknown;
  log?: unknown;
  webrtcStats?: string;
  _stressTest?: boolean;
  [field: string]: unknown;
}

export const ONLINE = '在线';
export const OFFLINE = '离线';

/** Detail of the "message" and "binary" events. */
export interface DeviceMessageDetail<T = unknown> {
  id: string;
  data: T;
}

/** Detail of "stream", "audio-stream", "audio-disconnected" and "channel". */
export interface DeviceIdDetail {
  id: string;
}

/** A parsed JSON message from a device. */
export type DeviceMessage = Record<string, unknown>;

/** What the protocol needs of a data channel. */
export interface DataChannelLike {
  readonly label: string;
  readonly readyState: RTCDataChannelState;
  readonly bufferedAmount: number;
  binaryType: BinaryType;
  onopen: ((ev: Event) => unknown) | null;
  onclose: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onerror: ((ev: any) => unknown) | null;
  send(data: string): void;
  send(data: ArrayBuffer): void;
  send(data: ArrayBufferView<ArrayBuffer>): void;
  close(): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject, options?: AddEventListenerOptions | boolean): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject, options?: EventListenerOptions | boolean): void;
}

/**
 * The part of the device store that the data-channel protocol uses. The
 * store dispatches "message", "binary" and "change" on it.
 */
export interface DeviceLink extends EventTarget {
  readonly channels: Map<string, DataChannelLike>;
  /** the row's open data channel; fails with "<deviceName>：设备未连接" */
  channel(row: DeviceRow): DataChannelLike;
  /** sends the message as JSON text on the row's channel */
  send(row: DeviceRow, message: object): void;
  byClient(id: string): DeviceRow | undefined;
}
