export interface Rgb {
  r: number;
  g: number;
  b: number;
}

// Parses "#rgb", "#rrggbb" (with or without '#'); returns null for anything else.
export function parseHex(text: string): Rgb | null {
  let s = text.trim().replace(/^#/, '');
  if (/^[0-9a-f]{3}$/i.test(s)) s = s.replace(/./g, (c) => c + c);
  if (!/^[0-9a-f]{6}$/i.test(s)) return null;
  const n = Number.parseInt(s, 16);
  return { r: (n >> 16) & 0xff, g: (n >> 8) & 0xff, b: n & 0xff };
}

export function toHex({ r, g, b }: Rgb): string {
  return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase();
}

// 0xRRGGBB as a plain integer, the form device scripts compare against.
export function toInt({ r, g, b }: Rgb): number {
  return (r << 16) | (g << 8) | b;
}
