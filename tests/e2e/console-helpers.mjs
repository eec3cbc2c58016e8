// Helpers of the console's end-to-end tests: JSON calls with the
// administrator's token, logging in through the real login form, and a
// watch on the page's peer connections so tests can read decoding stats.
import { login } from './lib/index.mjs';

/** A JSON client for the station with the administrator's token. */
export async function adminApi(station) {
  const token = await login(station);
  return async function api(path, body, method) {
    const res = await fetch(station.origin + path, {
      method: method ?? (body === undefined ? 'GET' : 'POST'),
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    try {
      return JSON.parse(text);
    } catch {
      return { status: res.status, text };
    }
  };
}

/** Uploads a file into the server's working folders (the server file manager). */
export async function uploadServerFile(station, token, folder, relativePath, content) {
  const form = new FormData();
  form.append('path', folder);
  form.append('relativePath', relativePath);
  form.append('file', new Blob([content]), relativePath.split('/').pop());
  const res = await fetch(`${station.origin}/api/server_files`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form });
  const answer = await res.json();
  if (!answer.success) throw new Error(`upload of ${relativePath} failed: ${JSON.stringify(answer)}`);
}

/** Logs in through the console's own form and waits for the main page. */
export async function loginThroughForm(page, station) {
  await page.goto(`${station.origin}/`);
  await page.waitForSelector('form.login-card');
  const notice = page.getByRole('alertdialog');
  if (await notice.count()) await notice.getByRole('button', { name: '我知道了' }).click();
  await page.getByLabel('用户名').fill(station.admin.username);
  await page.getByLabel('密码').fill(station.admin.password);
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForURL(`${station.origin}/dashboard`);
}

/**
 * Installed before the console loads: keeps every peer connection the page
 * makes, so a test can ask how many video frames each one decoded.
 */
export function watchPeerConnections() {
  const list = [];
  window.__orxPeers = list;
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      list.push(this);
    }
  };
}

/** Decoded video frames of each open peer connection of the page. */
export function framesDecoded(page) {
  return page.evaluate(async () => {
    const out = [];
    for (const pc of window.__orxPeers ?? []) {
      if (pc.connectionState === 'closed') continue;
      let frames = 0;
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') frames += s.framesDecoded ?? 0;
      });
      out.push(frames);
    }
    return out;
  });
}
