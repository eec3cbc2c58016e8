// Run by device-sim-discovery.test.mjs inside runInLanNamespace: the
// station's LAN scan ("/api/scan", a limited broadcast to UDP 52612) reaches
// a phone that listens for it, and the phone registers. Prints one JSON line.
import { LAN_ADDRESS, login, startDevices, startStation, waitFor } from '../lib/index.mjs';

const station = await startStation();
let sim;
const result = {};
try {
  sim = await startDevices(station, { fleet: 'scan', connect: false, args: ['--discovery'] });
  const [phone] = sim.devices();
  const token = await login(station);
  const r = await fetch(`${station.origin}/api/scan`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
  result.scanStatus = r.status;
  result.scanBody = await r.text();
  const heard = await sim.waitForObservation((o) => o.event === 'scan_server', 'the datagram');
  result.heardFrom = heard.from;
  result.announced = heard.ip;
  const connected = await sim.waitForObservation((o) => o.device === phone.id && o.event === 'connected', 'the connection');
  result.connectedTo = connected.station;
  await waitFor(() => station.process.output.includes(`客户端已注册: ${phone.id}`), { timeoutMs: 10000, what: 'the registration' });
  result.registered = true;
  result.lan = LAN_ADDRESS;
} catch (e) {
  result.error = e.message;
} finally {
  await sim?.stop();
  await station.stop();
}
console.log(JSON.stringify(result));
