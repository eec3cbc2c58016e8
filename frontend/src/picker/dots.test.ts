import { describe, expect, it } from 'vitest';
import { blank, encode, fromHexText, toHexText } from './dots';

describe('dot-matrix encoding', () => {
  it('puts the leftmost cell in the high bit', () => {
    const d = blank(10, 2);
    d[0][0] = true;
    d[0][9] = true;
    d[1][7] = true;
    expect(encode(d, 10)).toEqual([
      [0x80, 0x40],
      [0x01, 0x00],
    ]);
  });

  it('round-trips through the hex text', () => {
    const d = blank(12, 3);
    d[0][3] = d[1][8] = d[2][11] = d[2][0] = true;
    const text = toHexText(encode(d, 12));
    expect(text).toBe('0x10, 0x00,\n0x00, 0x80,\n0x80, 0x10');
    expect(fromHexText(text, 12, 3)).toEqual(d);
  });

  it('accepts bare bytes and tolerates short input', () => {
    const d = fromHexText('ff', 8, 2);
    expect(d[0].every(Boolean)).toBe(true);
    expect(d[1].some(Boolean)).toBe(false);
  });
});
