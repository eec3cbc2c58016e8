// The interactive shell of one terminal dialog: "shell_open", then
// "shell_ready", then input and output in Base64. Outputs are numbered from 1
// without gaps and each is acknowledged once the terminal has shown it. The
// session holds no DOM: the dialog hands in its terminal and callbacks.

import { ONLINE, type DeviceLink, type DeviceMessage, type DeviceMessageDetail, type DeviceRow } from '../store/types';
import { base64ToBytes, bytesToBase64 } from './base64';
import { shellSessionId } from './ids';
import { exitCodeSuffix, T } from './texts';

export const SHELL_START_TIMEOUT_MS = 10000;
export const SHELL_PING_MS = 10000;
export const SHELL_INPUT_CHUNK = 4096;
export const SHELL_PASTE_LIMIT = 32768;
export const SHELL_OUTPUT_LIMIT = 12000;

/** The terminal as the session sees it (xterm's Terminal fits). */
export interface ShellTerminal {
  readonly cols: number;
  readonly rows: number;
  write(data: string | Uint8Array, callback?: () => void): void;
}

export interface ShellCallbacks {
  /** the status line's text */
  onStatus?(text: string): void;
  /** the shell is ready: enable input, fit the terminal, focus it */
  onReady?(): void;
  /** the session ended with this reason: disable input */
  onEnd?(reason: string): void;
}

/** Cuts input into "shell_input" pieces; undefined when it is over the 32 KB limit. */
export function inputPieces(data: string | Uint8Array): Uint8Array[] | undefined {
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
  if (bytes.length > SHELL_PASTE_LIMIT) return undefined;
  const pieces: Uint8Array[] = [];
  for (let i = 0; i < bytes.length; i += SHELL_INPUT_CHUNK) pieces.push(bytes.subarray(i, i + SHELL_INPUT_CHUNK));
  return pieces;
}

/**
 * Checks one "shell_output" against the session: it must come while ready,
 * carry exactly the expected sequence and a text "data" of at most 12000
 * characters. Returns the decoded bytes; throws the reason to end with.
 */
export function checkOutput(message: DeviceMessage, ready: boolean, expected: number): Uint8Array {
  const data = message.data;
  if (!ready || message.sequence !== expected || typeof data !== 'string' || data.length > SHELL_OUTPUT_LIMIT) {
    throw new Error(T.shellProtocol);
  }
  try {
    return base64ToBytes(data);
  } catch {
    throw new Error(T.shellDecode);
  }
}

/** The reason a "shell_exit" gives. */
export function exitReason(message: DeviceMessage): string {
  let reason = typeof message.message === 'string' && message.message !== '' ? message.message : T.shellExited;
  if (typeof message.exitCode === 'number' && message.exitCode >= 0) reason += exitCodeSuffix(message.exitCode);
  return reason;
}

export type ShellState = 'opening' | 'ready' | 'ended';

export class ShellSession {
  readonly sessionId = shellSessionId();
  readonly clientId: string;
  state: ShellState = 'opening';
  /** the next expected output sequence */
  private sequence = 1;
  private startTimer: ReturnType<typeof setTimeout> | undefined;
  private pingTimer: ReturnType<typeof setInterval> | undefined;
  private readonly onMessage = (event: Event) => this.handle(event as CustomEvent<DeviceMessageDetail<DeviceMessage>>);
  private readonly onChange = () => {
    if (!this.deviceHere()) this.end(T.disconnected);
  };

  constructor(
    private readonly link: DeviceLink,
    private readonly row: DeviceRow,
    private readonly terminal: ShellTerminal,
    private readonly callbacks: ShellCallbacks = {},
  ) {
    this.clientId = row._clientId ?? '';
  }

  /** Starts the shell; a device that cannot be reached ends it at once. */
  open(): void {
    this.link.addEventListener('message', this.onMessage);
    this.link.addEventListener('change', this.onChange);
    this.startTimer = setTimeout(() => this.end(T.shellStartTimeout), SHELL_START_TIMEOUT_MS);
    this.pingTimer = setInterval(() => {
      if (this.state === 'ready') this.trySend({ type: 'shell_ping', sessionId: this.sessionId });
    }, SHELL_PING_MS);
    this.trySend({ type: 'shell_open', sessionId: this.sessionId, cols: this.terminal.cols, rows: this.terminal.rows });
  }

  /** Sends typed or pasted input; dropped before "shell_ready" and after the end. */
  input(data: string | Uint8Array): void {
    if (this.state !== 'ready') return;
    const pieces = inputPieces(data);
    if (!pieces) {
      this.callbacks.onStatus?.(T.shellPasteTooLarge);
      return;
    }
    for (const piece of pieces) {
      if (!this.trySend({ type: 'shell_input', sessionId: this.sessionId, data: bytesToBase64(piece) })) return;
    }
  }

  /** Input the terminal reports as binary: one character per byte (xterm's onBinary). */
  inputBinary(data: string): void {
    this.input(Uint8Array.from(data, (char) => char.charCodeAt(0) & 0xff));
  }

  resize(cols: number, rows: number): void {
    if (this.state === 'ready') this.trySend({ type: 'shell_resize', sessionId: this.sessionId, cols, rows });
  }

  /** The dialog closes (or the page unloads): end quietly with "shell_close". */
  close(): void {
    if (this.state === 'ended') return;
    this.state = 'ended';
    this.detach();
    this.sendClose();
  }

  /** Ends the session with a reason shown in the status and the terminal. */
  end(reason: string, sendClose = true): void {
    if (this.state === 'ended') return;
    this.state = 'ended';
    this.detach();
    if (sendClose) this.sendClose();
    this.callbacks.onStatus?.(reason);
    this.terminal.write(`\r\n[${reason}]\r\n`);
    this.callbacks.onEnd?.(reason);
  }

  private deviceHere(): boolean {
    return this.row.onlineStatus === ONLINE && this.row._clientId === this.clientId;
  }

  private send(message: object): void {
    if (!this.deviceHere()) throw new Error(T.disconnected);
    this.link.send(this.row, message);
  }

  private trySend(message: object): boolean {
    try {
      this.send(message);
      return true;
    } catch (error) {
      this.end(error instanceof Error ? error.message : String(error));
      return false;
    }
  }

  private sendClose(): void {
    try {
      this.send({ type: 'shell_close', sessionId: this.sessionId });
    } catch {
      // the device is gone; it ends the shell with its channel
    }
  }

  private detach(): void {
    clearTimeout(this.startTimer);
    clearInterval(this.pingTimer);
    this.link.removeEventListener('message', this.onMessage);
    this.link.removeEventListener('change', this.onChange);
  }

  private handle(event: CustomEvent<DeviceMessageDetail<DeviceMessage>>): void {
    const { id, data } = event.detail;
    if (id !== this.clientId || data.sessionId !== this.sessionId || this.state === 'ended') return;
    switch (data.type) {
      case 'shell_ready':
        if (this.state !== 'opening') return;
        clearTimeout(this.startTimer);
        this.state = 'ready';
        this.callbacks.onStatus?.(T.shellConnected);
        this.callbacks.onReady?.();
        this.trySend({ type: 'shell_resize', sessionId: this.sessionId, cols: this.terminal.cols, rows: this.terminal.rows });
        return;
      case 'shell_output': {
        let bytes: Uint8Array;
        try {
          bytes = checkOutput(data, this.state === 'ready', this.sequence);
        } catch (error) {
          this.end((error as Error).message);
          return;
        }
        const sequence = this.sequence;
        this.sequence += 1;
        this.terminal.write(bytes, () => {
          if (this.state === 'ready') this.trySend({ type: 'shell_ack', sessionId: this.sessionId, sequence });
        });
        return;
      }
      case 'shell_error':
        this.end(typeof data.message === 'string' && data.message !== '' ? data.message : T.shellStartFailed);
        return;
      case 'shell_exit':
        this.end(exitReason(data), false);
        return;
      default:
    }
  }
}
