// The station's LAN scan reaching a simulated phone, in a namespace of its
// own with a veth pair (the broadcast needs an interface other than loopback
// and must not leave the machine).
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { LAN_ADDRESS, runInLanNamespace } from './lib/index.mjs';

test('a phone listening for "scan_server" connects where the station\'s scan announces it', { timeout: 150000 }, () => {
  const scenario = path.resolve(new URL('./scenarios/scan.mjs', import.meta.url).pathname);
  const r = runInLanNamespace([process.execPath, scenario]);
  const line = r.stdout.trim().split('\n').at(-1) ?? '';
  let result;
  try {
    result = JSON.parse(line);
  } catch {
    assert.fail(`the scenario printed no result (status ${r.status})\n${r.stdout}\n${r.stderr}`);
  }
  assert.equal(result.error, undefined, result.error);
  assert.equal(result.scanStatus, 200);
  assert.equal(result.scanBody, '{"success": true, "message": "UDP 广播发送成功"}');
  assert.equal(result.announced, LAN_ADDRESS);
  assert.equal(result.heardFrom, LAN_ADDRESS);
  assert.equal(result.connectedTo, `${LAN_ADDRESS}:8080`);
  assert.equal(result.registered, true);
});
