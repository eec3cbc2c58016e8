// @vitest-environment node
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { CONSOLE_VERSION } from './version';

const versionFile = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'version.json');

describe('console version', () => {
  it('matches public/version.json', () => {
    const parsed: unknown = JSON.parse(readFileSync(versionFile, 'utf8'));
    expect(parsed).toEqual({ version: CONSOLE_VERSION });
  });

  it('is a dotted three-part number', () => {
    expect(CONSOLE_VERSION).toMatch(/^\d+\.\d+\.\d+$/);
  });
});
