// Request and session ids of the data-channel protocol.

/** A short random base-36 text. */
export function randomBase36(): string {
  return Math.random().toString(36).slice(2, 10) || '0';
}

/** "download-<time in ms>-<random base-36 text>" */
export function downloadRequestId(now = Date.now()): string {
  return `download-${now}-${randomBase36()}`;
}

/** "pty-<time in ms>-<random base-36 text>" */
export function shellSessionId(now = Date.now()): string {
  return `pty-${now}-${randomBase36()}`;
}

/** "batch-shell-<time in ms>-<random base-36 text>"; each device adds "-<index>". */
export function batchShellPrefix(now = Date.now()): string {
  return `batch-shell-${now}-${randomBase36()}`;
}

let counter = 0;

/**
 * A random UUID in the 8-4-4-4-12 form (version 4): the browser's own where
 * it exists, else built from 16 random bytes, else (no random source at all)
 * the time, a counter and a random tail in base 36.
 */
export function randomUUID(source: Partial<Crypto> | null = globalThis.crypto ?? null): string {
  if (source && typeof source.randomUUID === 'function') return source.randomUUID.call(source);
  if (source && typeof source.getRandomValues === 'function') {
    const bytes = source.getRandomValues.call(source, new Uint8Array(16)) as Uint8Array;
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }
  counter += 1;
  return [Date.now().toString(36), counter.toString(36), randomBase36()].join('-');
}
