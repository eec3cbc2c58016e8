import { describe, expect, it } from 'vitest';
import { batchShellPrefix, downloadRequestId, randomUUID, shellSessionId } from './ids';

const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('ids', () => {
  const sources: Array<[string, Partial<Crypto> | null, RegExp]> = [
    ['browser UUID', { randomUUID: () => '11111111-2222-4333-8444-555555555555' }, /^11111111-2222-4333-8444-555555555555$/],
    ['random bytes', { getRandomValues: <T extends ArrayBufferView | null>(array: T) => (array as unknown as Uint8Array).fill(0xff) as unknown as T }, V4],
    ['no random source', null, /^[0-9a-z]+-[0-9a-z]+-[0-9a-z]+$/],
  ];
  it.each(sources)('%s', (_name, source, pattern) => {
    expect(randomUUID(source)).toMatch(pattern);
  });

  it('version and variant bits are set on random bytes', () => {
    const zero = { getRandomValues: <T extends ArrayBufferView | null>(array: T) => array };
    expect(randomUUID(zero)).toBe('00000000-0000-4000-8000-000000000000');
  });

  it('request and session ids carry the time', () => {
    expect(downloadRequestId(1738310709123)).toMatch(/^download-1738310709123-[0-9a-z]+$/);
    expect(shellSessionId(5)).toMatch(/^pty-5-[0-9a-z]+$/);
    expect(`${batchShellPrefix(7)}-0`).toMatch(/^batch-shell-7-[0-9a-z]+-0$/);
  });
});
