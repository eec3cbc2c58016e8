// One shell command on many devices: "execute_shell" to each, at most five
// at a time in list order, each answered by "execute_shell_resp" with the
// same "requestId" from the device that was asked.

import { ONLINE, type DeviceLink, type DeviceMessage, type DeviceRow } from '../store/types';
import { batchShellPrefix } from './ids';
import { T } from './texts';
import { waitForDevice } from './wait';

export const BATCH_CONCURRENCY = 5;
export const BATCH_TIMEOUT_MS = 35000;
export const BATCH_COMMAND_LIMIT = 8192;

/** The failure text for a command that cannot be sent, or undefined. */
export function checkBatchCommand(command: string): string | undefined {
  if (command.includes('\0') || new TextEncoder().encode(command).length > BATCH_COMMAND_LIMIT) return T.batchBadCommand;
  return undefined;
}

export interface ExecuteShellReply extends DeviceMessage {
  requestId: string;
  success: boolean;
  exitCode?: number;
  output?: string;
  error?: string;
  timedOut?: boolean;
  truncated?: boolean;
}

export type BatchOutcome =
  | { kind: 'reply'; reply: ExecuteShellReply }
  | { kind: 'failed'; message: string }
  /** never sent because the run was stopped */
  | { kind: 'skipped' };

export interface BatchOptions {
  /** the dialog closes: every unfinished device reports "窗口已关闭" */
  signal?: AbortSignal;
  /** "停止后续执行": devices not yet started are skipped */
  stop?: AbortSignal;
  onStart?(index: number): void;
  onResult?(index: number, outcome: BatchOutcome): void;
  timeoutMs?: number;
}

function online(link: DeviceLink, row: DeviceRow): boolean {
  const id = row._clientId;
  return row.onlineStatus === ONLINE && !!id && link.channels.get(id)?.readyState === 'open';
}

async function runOne(link: DeviceLink, row: DeviceRow, command: string, requestId: string, options: BatchOptions): Promise<BatchOutcome> {
  if (!online(link, row)) return { kind: 'failed', message: T.batchOffline };
  const clientId = row._clientId as string;
  const channel = link.channels.get(clientId);
  try {
    const reply = await waitForDevice<ExecuteShellReply>(link, clientId, {
      timeoutMs: options.timeoutMs ?? BATCH_TIMEOUT_MS,
      timeoutMessage: T.batchTimeout,
      signal: options.signal,
      abortMessage: T.batchClosed,
      channel,
      closedMessage: T.batchDisconnected,
      start: () => link.send(row, { type: 'execute_shell', requestId, command }),
      onMessage: (message) =>
        message.type === 'execute_shell_resp' && message.requestId === requestId ? { value: message as ExecuteShellReply } : undefined,
      onChange: () => {
        if (row.onlineStatus !== ONLINE || row._clientId !== clientId) throw new Error(T.batchDisconnected);
        return undefined;
      },
    });
    return { kind: 'reply', reply };
  } catch (error) {
    return { kind: 'failed', message: error instanceof Error ? error.message : String(error) };
  }
}

/** Runs the command on every row; the outcomes come in the rows' order. */
export async function runBatchShell(link: DeviceLink, rows: readonly DeviceRow[], command: string, options: BatchOptions = {}): Promise<BatchOutcome[]> {
  const prefix = batchShellPrefix();
  const outcomes: BatchOutcome[] = new Array(rows.length);
  let next = 0;
  const report = (index: number, outcome: BatchOutcome) => {
    outcomes[index] = outcome;
    options.onResult?.(index, outcome);
  };
  const worker = async () => {
    while (next < rows.length) {
      const index = next;
      next += 1;
      if (options.signal?.aborted) {
        report(index, { kind: 'failed', message: T.batchClosed });
        continue;
      }
      if (options.stop?.aborted) {
        report(index, { kind: 'skipped' });
        continue;
      }
      options.onStart?.(index);
      report(index, await runOne(link, rows[index], command, `${prefix}-${index}`, options));
    }
  };
  await Promise.all(Array.from({ length: Math.min(BATCH_CONCURRENCY, rows.length) }, worker));
  return outcomes;
}
