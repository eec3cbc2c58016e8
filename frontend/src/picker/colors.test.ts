import { describe, expect, it } from 'vitest';
import { parseHex, toHex, toInt } from './colors';

describe('colour helpers', () => {
  it('parses long and short hex', () => {
    expect(parseHex('#2263dc')).toEqual({ r: 0x22, g: 0x63, b: 0xdc });
    expect(parseHex('fff')).toEqual({ r: 255, g: 255, b: 255 });
  });

  it('rejects malformed input', () => {
    expect(parseHex('#12345')).toBeNull();
    expect(parseHex('zzzzzz')).toBeNull();
    expect(parseHex('')).toBeNull();
  });

  it('formats hex and integer', () => {
    const c = { r: 0x22, g: 0x63, b: 0xdc };
    expect(toHex(c)).toBe('#2263DC');
    expect(toInt(c)).toBe(0x2263dc);
    expect(toHex({ r: 0, g: 5, b: 0 })).toBe('#000500');
  });
});
