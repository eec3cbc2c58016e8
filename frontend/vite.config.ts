import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const root = fileURLToPath(new URL('.', import.meta.url));

// The station serves index.html for every path it does not know (/dashboard,
// /devices/…), so built pages must load their bundles from the absolute
// /assets/ folder, never relative to the current URL. The site root is always
// the console root, so the same absolute paths also work for the pages in
// picker/.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        index: resolve(root, 'index.html'),
        designer: resolve(root, 'designer.html'),
        'picker-color': resolve(root, 'picker/color.html'),
        'picker-dict': resolve(root, 'picker/dict.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});
