// Screenshots: "snapshot_req", then "snapshot_resp" "start", the PNG's bytes
// as binary frames, and "snapshot_resp" "end".

import type { DeviceLink, DeviceRow } from '../store/types';
import { T } from './texts';
import { waitForDevice } from './wait';

export const SNAPSHOT_TIMEOUT_MS = 30000;

/** 0 home button at the bottom, 1 at the right, 2 at the left, 3 at the top. */
export type SnapshotOrient = 0 | 1 | 2 | 3;

export class SnapshotCollector {
  private frames: ArrayBuffer[] = [];

  start(): void {
    this.frames = [];
  }

  add(frame: ArrayBuffer): void {
    this.frames.push(frame);
  }

  /** The joined frames as a PNG blob; fails with "截图为空" without frames. */
  end(): Blob {
    if (this.frames.length === 0) throw new Error(T.snapshotEmpty);
    return new Blob(this.frames, { type: 'image/png' });
  }
}

export function takeSnapshot(
  link: DeviceLink,
  row: DeviceRow,
  orient: SnapshotOrient,
  options: { signal?: AbortSignal; timeoutMs?: number } = {},
): Promise<Blob> {
  link.channel(row);
  const collector = new SnapshotCollector();
  return waitForDevice<Blob>(link, row._clientId as string, {
    timeoutMs: options.timeoutMs ?? SNAPSHOT_TIMEOUT_MS,
    timeoutMessage: T.snapshotTimeout,
    signal: options.signal,
    start: () => link.send(row, { type: 'snapshot_req', orient }),
    onBinary: (frame) => {
      collector.add(frame);
      return undefined;
    },
    onMessage: (message) => {
      if (message.type !== 'snapshot_resp') return undefined;
      if (message.status === 'start') collector.start();
      else if (message.status === 'end') return { value: collector.end() };
      return undefined;
    },
  });
}
