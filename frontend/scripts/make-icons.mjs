// Draws the console's icons and writes them into public/:
//   favicon.ico, app-icon.ico  (identical; PNG images at 16, 32 and 48 px)
//   apple-touch-icon.png        (180 x 180)
// The mark is a blue rounded square (corner radius 15% of the side) with a
// white ring in the middle. Only Node's built-in modules are used, so the
// script runs anywhere `node` does. The generated files are committed; the
// build never runs this script.
//
// Usage: node scripts/make-icons.mjs
import { deflateSync } from 'node:zlib';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = join(here, '..', 'public');

const BLUE = [0x22, 0x63, 0xdc];
const WHITE = [0xff, 0xff, 0xff];
const SAMPLES = 4; // sub-samples per axis for anti-aliasing

// Returns 'bg' | 'square' | 'ring' for a point in unit coordinates (0..1).
function classify(x, y) {
  const r = 0.15;
  // Rounded square: distance from the nearest inner corner centre.
  const cx = Math.min(Math.max(x, r), 1 - r);
  const cy = Math.min(Math.max(y, r), 1 - r);
  const dx = x - cx;
  const dy = y - cy;
  if (x < 0 || x > 1 || y < 0 || y > 1 || dx * dx + dy * dy > r * r) return 'bg';
  const d = Math.hypot(x - 0.5, y - 0.5);
  if (d <= 0.3 && d >= 0.185) return 'ring';
  return 'square';
}

// RGBA pixels of one icon of the given size.
function render(size) {
  const px = Buffer.alloc(size * size * 4);
  const n = SAMPLES * SAMPLES;
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      let cover = 0;
      let white = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = (i + (sx + 0.5) / SAMPLES) / size;
          const y = (j + (sy + 0.5) / SAMPLES) / size;
          const c = classify(x, y);
          if (c !== 'bg') cover++;
          if (c === 'ring') white++;
        }
      }
      const o = (j * size + i) * 4;
      if (cover === 0) continue; // fully transparent
      const w = white / cover;
      for (let k = 0; k < 3; k++) px[o + k] = Math.round(BLUE[k] * (1 - w) + WHITE[k] * w);
      px[o + 3] = Math.round((255 * cover) / n);
    }
  }
  return px;
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size) {
  const px = render(size);
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0; // filter: none
    px.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type: RGBA
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ICO container holding one PNG image per size.
function ico(sizes) {
  const images = sizes.map(png);
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0); // reserved
  header.writeUInt16LE(1, 2); // type: icon
  header.writeUInt16LE(images.length, 4);
  const dir = Buffer.alloc(16 * images.length);
  let offset = header.length + dir.length;
  images.forEach((img, i) => {
    const e = i * 16;
    const s = sizes[i];
    dir[e] = s >= 256 ? 0 : s; // width
    dir[e + 1] = s >= 256 ? 0 : s; // height
    dir[e + 2] = 0; // palette size
    dir[e + 3] = 0; // reserved
    dir.writeUInt16LE(1, e + 4); // colour planes
    dir.writeUInt16LE(32, e + 6); // bits per pixel
    dir.writeUInt32LE(img.length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += img.length;
  });
  return Buffer.concat([header, dir, ...images]);
}

mkdirSync(outDir, { recursive: true });
const icon = ico([16, 32, 48]);
writeFileSync(join(outDir, 'favicon.ico'), icon);
writeFileSync(join(outDir, 'app-icon.ico'), icon);
writeFileSync(join(outDir, 'apple-touch-icon.png'), png(180));
console.log('wrote favicon.ico, app-icon.ico, apple-touch-icon.png to', outDir);
