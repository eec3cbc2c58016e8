import './picker.css';
import { parseHex, toHex, toInt, type Rgb } from './colors';

const input = document.getElementById('color-input') as HTMLInputElement | null;
const hex = document.getElementById('color-hex') as HTMLInputElement | null;
const rgb = document.getElementById('color-rgb');
const int = document.getElementById('color-int');
const swatch = document.getElementById('color-swatch');

function show(c: Rgb, from?: HTMLInputElement): void {
  const h = toHex(c);
  if (input && from !== input) input.value = h.toLowerCase();
  if (hex && from !== hex) hex.value = h;
  if (rgb) rgb.textContent = `${c.r}, ${c.g}, ${c.b}`;
  if (int) int.textContent = `0x${toInt(c).toString(16).toUpperCase().padStart(6, '0')}`;
  if (swatch) swatch.style.backgroundColor = h;
}

input?.addEventListener('input', () => {
  const c = parseHex(input.value);
  if (c) show(c, input);
});

hex?.addEventListener('input', () => {
  const c = parseHex(hex.value);
  hex.classList.toggle('invalid', c === null);
  if (c) show(c, hex);
});

show(parseHex(input?.value ?? '') ?? { r: 0x22, g: 0x63, b: 0xdc });
