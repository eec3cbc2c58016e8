// A dot-matrix glyph: `height` rows of `width` cells, true = lit.
export type Dots = boolean[][];

export function blank(width: number, height: number): Dots {
  return Array.from({ length: height }, () => new Array<boolean>(width).fill(false));
}

// Each row becomes ceil(width / 8) bytes, leftmost cell in the highest bit.
export function encode(dots: Dots, width: number): number[][] {
  const perRow = Math.ceil(width / 8);
  return dots.map((row) => {
    const bytes = new Array<number>(perRow).fill(0);
    for (let x = 0; x < width; x++) {
      if (row[x]) bytes[x >> 3] |= 0x80 >> (x & 7);
    }
    return bytes;
  });
}

export function toHexText(rows: number[][]): string {
  return rows
    .map((bytes) => bytes.map((b) => '0x' + b.toString(16).toUpperCase().padStart(2, '0')).join(', '))
    .join(',\n');
}

// Reads byte tokens ("0x1F", "1f", separated by commas or spaces) back into a
// glyph of the given size. Missing bytes leave cells dark; extra ones are ignored.
export function fromHexText(text: string, width: number, height: number): Dots {
  const tokens = text.match(/(?:0x)?[0-9a-f]{1,2}\b/gi) ?? [];
  const bytes = tokens.map((t) => Number.parseInt(t.replace(/^0x/i, ''), 16));
  const perRow = Math.ceil(width / 8);
  const dots = blank(width, height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const b = bytes[y * perRow + (x >> 3)] ?? 0;
      dots[y][x] = (b & (0x80 >> (x & 7))) !== 0;
    }
  }
  return dots;
}
