import './picker.css';
import { blank, encode, fromHexText, toHexText, type Dots } from './dots';

const MAX_SIZE = 64;

const widthInput = document.getElementById('dict-width') as HTMLInputElement | null;
const heightInput = document.getElementById('dict-height') as HTMLInputElement | null;
const grid = document.getElementById('dict-grid');
const hexArea = document.getElementById('dict-hex') as HTMLTextAreaElement | null;
const clearButton = document.getElementById('dict-clear');
const loadButton = document.getElementById('dict-load');

function readSize(el: HTMLInputElement | null): number {
  const n = Math.round(Number(el?.value));
  return Number.isFinite(n) ? Math.min(Math.max(n, 1), MAX_SIZE) : 16;
}

let width = readSize(widthInput);
let height = readSize(heightInput);
let dots: Dots = blank(width, height);

function updateHex(): void {
  if (hexArea) hexArea.value = toHexText(encode(dots, width));
}

function draw(): void {
  if (!grid) return;
  grid.style.gridTemplateColumns = `repeat(${width}, 16px)`;
  const cells: HTMLElement[] = [];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const cell = document.createElement('div');
      cell.className = dots[y][x] ? 'cell on' : 'cell';
      cell.addEventListener('click', () => {
        dots[y][x] = !dots[y][x];
        cell.classList.toggle('on', dots[y][x]);
        updateHex();
      });
      cells.push(cell);
    }
  }
  grid.replaceChildren(...cells);
  updateHex();
}

function resize(): void {
  width = readSize(widthInput);
  height = readSize(heightInput);
  dots = blank(width, height);
  draw();
}

widthInput?.addEventListener('change', resize);
heightInput?.addEventListener('change', resize);
clearButton?.addEventListener('click', resize);
loadButton?.addEventListener('click', () => {
  dots = fromHexText(hexArea?.value ?? '', width, height);
  draw();
});

draw();
