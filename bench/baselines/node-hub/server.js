'use strict';
// Baseline relay for bench/hub: the routing of the station's "/ws" hub,
// written the plain Node way (ws), so the same load tool can drive both and
// the figures can be compared in one run. It is a benchmark baseline, not
// the product: any non-empty access_token is accepted as a console.
//
// What it does, as the hub does it:
//   - a device connects with the "X-ORX-Device-Key" header (64 lower-case
//     hex; when DEVICE_KEY is set it must match), a console with
//     "?access_token=..."; every message is one JSON object
//     {"type","from","to","data"}, parsed and serialised again per message;
//   - "register" claims an identifier (iosClient_ for devices, webClient_ or
//     webShare_ for consoles); the first holder keeps it; a device's arrival
//     is announced to every console ("ios_client_connected");
//   - offer/answer/candidate are relayed with "from" set to the sender: a
//     console may send offer and candidate to a device, the offer opening the
//     way; a device may send answer and candidate to a console that offered
//     to it;
//   - "get_ios_clients" answers the list of devices;
//   - each connection has an outgoing queue of 256 messages: a relayed
//     message to a full queue is dropped, an announcement to a full queue
//     closes the receiver;
//   - pings every 54 s (one timer for all); a connection that has not
//     answered a ping for a ping period plus 60 s is closed;
//   - on leaving: its offers are forgotten, a device's departure is announced
//     to consoles, a console's to devices ("peer_disconnected").
//
// Listens on 127.0.0.1:$PORT (default 18081).

const http = require('http');
const { WebSocketServer, WebSocket } = require('ws');

const PORT = Number(process.env.PORT || 18081);
const DEVICE_KEY = process.env.DEVICE_KEY || '';
const QUEUE_CAPACITY = 256;
const PING_MS = 54000;
const READ_TIMEOUT_MS = 60000;
const READ_LIMIT = 65536;

const DEVICE = 'iosClient_';
const WEB = 'webClient_';
const SHARE = 'webShare_';
const isWebId = (id) => id.startsWith(WEB) || id.startsWith(SHARE);

/** @type {Map<string, Client>} */
const clients = new Map();
/** console id -> Set of device ids it has offered to */
const sessions = new Map();

class Client {
  constructor(ws, role, ip) {
    this.ws = ws;
    this.role = role; // 'admin' | 'device'
    this.ip = ip;
    this.id = '';
    this.pending = 0;
    this.lastPong = Date.now();
    this.sent = () => { this.pending--; };
  }

  // Non-blocking put: false when the queue is full or the socket not open.
  put(text) {
    if (this.ws.readyState !== WebSocket.OPEN || this.pending >= QUEUE_CAPACITY) return false;
    this.pending++;
    this.ws.send(text, this.sent);
    return true;
  }
}

function serverMessage(type, to, data) {
  const m = { type, from: 'server' };
  if (to) m.to = to;
  m.data = data;
  return JSON.stringify(m);
}

function notifyWebClients(type, device) {
  const data = { id: device.id, ip: device.ip };
  for (const [id, client] of clients) {
    if (!isWebId(id)) continue;
    if (!client.put(serverMessage(type, id, data))) client.ws.terminate();
  }
}

function register(c, from) {
  if (c.id && from !== c.id) return;
  const allowed = c.role === 'device' ? from.startsWith(DEVICE) : isWebId(from);
  if (!allowed || from.length > 200) {
    c.ws.terminate();
    return;
  }
  c.id = from;
  const holder = clients.get(from);
  if (holder) {
    if (holder !== c) c.ws.terminate();
    return;
  }
  clients.set(from, c);
  if (from.startsWith(DEVICE)) notifyWebClients('ios_client_connected', c);
}

function remove(c) {
  if (!c.id || clients.get(c.id) !== c) return;
  const id = c.id;
  clients.delete(id);
  sessions.delete(id);
  for (const devices of sessions.values()) devices.delete(id);
  if (id.startsWith(DEVICE)) notifyWebClients('ios_client_disconnected', c);
  if (isWebId(id)) {
    const message = serverMessage('peer_disconnected', '', { peerId: id });
    for (const [other, client] of clients) {
      if (other.startsWith(DEVICE) && !client.put(message)) client.ws.terminate();
    }
  }
}

function route(sender, m) {
  if (!sender.id || clients.get(sender.id) !== sender) return;
  if (!m.to) return;
  const target = clients.get(m.to);
  if (!target) return;
  const targetIsDevice = target.role === 'device';
  if (sender.role === 'device') {
    if (m.type === 'offer' || targetIsDevice) return;
    const s = sessions.get(m.to);
    if (!s || !s.has(sender.id)) return;
  } else {
    if (!targetIsDevice || m.type === 'answer') return;
    if (m.type === 'offer') {
      let s = sessions.get(sender.id);
      if (!s) sessions.set(sender.id, (s = new Set()));
      s.add(m.to);
    } else {
      const s = sessions.get(sender.id);
      if (!s || !s.has(m.to)) return;
    }
  }
  m.from = sender.id;
  // A full queue loses the message; nobody is told.
  target.put(JSON.stringify(m));
}

function deviceList(asker) {
  const list = [];
  for (const [id, client] of clients) if (id.startsWith(DEVICE)) list.push({ id, ip: client.ip });
  if (!asker.put(serverMessage('ios_clients_list', asker.id, { clients: list.length ? list : null }))) {
    asker.ws.terminate();
  }
}

function onMessage(c, data, isBinary) {
  let m;
  try {
    m = JSON.parse(isBinary ? data.toString() : data);
  } catch {
    return;
  }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return;
  const type = typeof m.type === 'string' ? m.type : '';
  if (type === 'offer' || type === 'answer' || type === 'candidate') {
    route(c, m);
  } else if (type === 'register') {
    register(c, typeof m.from === 'string' ? m.from : '');
  } else if (type === 'get_ios_clients') {
    if (c.id && c.role !== 'device') deviceList(c);
  }
}

const server = http.createServer((req, res) => {
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('404 page not found\n');
});
const wss = new WebSocketServer({ noServer: true, maxPayload: READ_LIMIT, perMessageDeflate: false, clientTracking: false });

function reject(socket, status, text) {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ${text.length + 1}\r\n\r\n${text}\n`);
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname !== '/ws') return reject(socket, 404, 'Not Found');
  const key = req.headers['x-orx-device-key'];
  let role = '';
  if (typeof key === 'string' && /^[0-9a-f]{64}$/.test(key) && (!DEVICE_KEY || key === DEVICE_KEY)) role = 'device';
  else if (url.searchParams.get('access_token')) role = 'admin';
  if (!role) return reject(socket, 401, 'Unauthorized');
  wss.handleUpgrade(req, socket, head, (ws) => {
    const c = new Client(ws, role, req.socket.remoteAddress);
    ws.on('message', (data, isBinary) => onMessage(c, data, isBinary));
    ws.on('pong', () => { c.lastPong = Date.now(); });
    ws.on('error', () => {});
    ws.on('close', () => remove(c));
    all.add(c);
    ws.once('close', () => all.delete(c));
  });
});

/** every open connection, registered or not, for pings */
const all = new Set();
const pinger = setInterval(() => {
  const now = Date.now();
  for (const c of all) {
    if (now - c.lastPong > READ_TIMEOUT_MS + PING_MS) {
      c.ws.terminate();
      continue;
    }
    if (c.ws.readyState === WebSocket.OPEN) c.ws.ping();
  }
}, PING_MS);

function stop() {
  clearInterval(pinger);
  for (const c of all) c.ws.terminate();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

server.listen(PORT, '127.0.0.1', 4096, () => {
  console.log(`node-hub listening on 127.0.0.1:${PORT} (pid ${process.pid})`);
});
