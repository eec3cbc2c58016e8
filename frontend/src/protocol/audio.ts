// Switching a device's sound on and off: "audio_control" with a new
// "requestId"; switching on is answered by "audio_state".

import type { DeviceLink, DeviceRow } from '../store/types';
import { randomUUID } from './ids';
import { T } from './texts';
import { waitForDevice } from './wait';

export const AUDIO_TIMEOUT_MS = 8000;

export interface AudioResult {
  /** whether the sound is on now */
  enabled: boolean;
  /** the device's reason when it could not switch on */
  error?: string;
}

/**
 * Sends "audio_control". Switching off needs no reply; switching on waits
 * for "audio_state" and is on only with "success" and "enabled" both true.
 */
export async function setDeviceAudio(
  link: DeviceLink,
  row: DeviceRow,
  enabled: boolean,
  options: { signal?: AbortSignal; timeoutMs?: number } = {},
): Promise<AudioResult> {
  const requestId = randomUUID();
  if (!enabled) {
    link.send(row, { type: 'audio_control', enabled: false, requestId });
    return { enabled: false };
  }
  link.channel(row);
  const reply = await waitForDevice<Record<string, unknown>>(link, row._clientId as string, {
    timeoutMs: options.timeoutMs ?? AUDIO_TIMEOUT_MS,
    timeoutMessage: T.audioTimeout,
    signal: options.signal,
    start: () => link.send(row, { type: 'audio_control', enabled: true, requestId }),
    onMessage: (message) => (message.type === 'audio_state' && message.requestId === requestId ? { value: message } : undefined),
  });
  if (reply.success === true && reply.enabled === true) return { enabled: true };
  return typeof reply.error === 'string' && reply.error !== '' ? { enabled: false, error: reply.error } : { enabled: false };
}
