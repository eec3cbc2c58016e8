// Headless Debian Chromium through playwright-core, set up for WebRTC on
// loopback: --allow-loopback-in-peer-connection and camera/microphone
// permission (without them Chromium gathers no loopback candidates), a fresh
// profile folder per launch (launchPersistentContext), no sandbox (tests run
// as root).
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { assertLoopbackOnly } from './netns.mjs';

export const CHROMIUM = process.env.ORX_CHROMIUM ?? '/usr/bin/chromium';
export const PAGES_DIR = path.resolve(new URL('../pages', import.meta.url).pathname);
export const TEST_PAGES_PREFIX = '/__e2e__/';

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };

// Options: { origin, args, permissions }. Returns { context, page, close }.
export async function launchBrowser(options = {}) {
  assertLoopbackOnly();
  const profile = mkdtempSync(path.join(tmpdir(), 'orx-e2e-chromium-'));
  const origin = options.origin ?? 'http://127.0.0.1:8080';
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--allow-loopback-in-peer-connection',
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      // Pages fulfilled by the test (below) have no address of their own, so
      // Chromium's local network access checks would count them as public and
      // block their requests to the station on loopback.
      '--disable-features=LocalNetworkAccessChecks',
      ...(options.args ?? []),
    ],
    permissions: options.permissions ?? ['camera', 'microphone'],
    viewport: { width: 1280, height: 800 },
  });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  // Test pages are served under the station's own origin, so that they reach
  // "/api" and "/ws" as the console does (same origin, same Host).
  await context.route(`${origin}${TEST_PAGES_PREFIX}**`, async (route) => {
    const rel = new URL(route.request().url()).pathname.slice(TEST_PAGES_PREFIX.length);
    const file = path.resolve(PAGES_DIR, rel);
    if (!file.startsWith(PAGES_DIR + path.sep)) return route.fulfill({ status: 404, body: 'not found' });
    try {
      return route.fulfill({ status: 200, contentType: MIME[path.extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
    } catch {
      return route.fulfill({ status: 404, body: 'not found' });
    }
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const browser = {
    context,
    page,
    origin,
    consoleLines: [],
    async open(pagePath) {
      await page.goto(`${origin}${TEST_PAGES_PREFIX}${pagePath}`);
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
  page.on('console', (m) => browser.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => browser.consoleLines.push(`pageerror: ${e.message}`));
  return browser;
}
