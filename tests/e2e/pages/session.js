// The test page's console side. Tests call window.e2e.* through
// page.evaluate; every wait has a time limit.
(() => {
  const state = { ws: null, id: `webClient_${crypto.randomUUID()}`, sessions: new Map(), signals: [] };

  function withTimeout(promise, ms, what) {
    let timer;
    return Promise.race([
      promise.finally(() => clearTimeout(timer)),
      new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timeout: ${what}`)), ms); }),
    ]);
  }

  // A muted, playing video element for a received track, shown on the page.
  function showVideo(ev) {
    const v = document.createElement('video');
    v.muted = true;
    v.autoplay = true;
    v.playsInline = true;
    v.srcObject = ev.streams[0] ?? new MediaStream([ev.track]);
    document.getElementById('videos').append(v);
    v.play().catch(() => {});
    return v;
  }

  function signal(message) {
    state.ws.send(JSON.stringify({ ...message, from: state.id }));
  }

  async function onSignal(m) {
    state.signals.push(m);
    const s = state.sessions.get(m.from);
    if (m.type === 'answer' && s) {
      await s.pc.setRemoteDescription(m.data);
      s.answered = true;
      for (const c of s.pending.splice(0)) await s.pc.addIceCandidate(c);
    } else if (m.type === 'candidate' && s && m.data) {
      if (s.answered) await s.pc.addIceCandidate(m.data);
      else s.pending.push(m.data);
    }
  }

  // Opens the signalling socket with the access token and registers.
  async function connect(token) {
    const ws = new WebSocket(`ws://${location.host}/ws?access_token=${encodeURIComponent(token)}`);
    state.ws = ws;
    ws.onmessage = (e) => onSignal(JSON.parse(e.data)).catch((err) => console.error('signal', err));
    await withTimeout(new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; }), 10000, 'signalling open');
    signal({ type: 'register' });
    return state.id;
  }

  async function listDevices() {
    const before = state.signals.length;
    signal({ type: 'get_ios_clients' });
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      const m = state.signals.slice(before).find((x) => x.type === 'ios_clients_list');
      if (m) return (m.data.clients ?? []).map((c) => c.id).sort();
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error('timeout: ios_clients_list');
  }

  // One session, like the console's: resolves with the device info once the
  // channel is open and the phone has reported.
  async function open(deviceId, { audio = true } = {}) {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const s = { pc, answered: false, pending: [], messages: [], binaries: [], waiters: [], info: null, video: null, audio: null };
    state.sessions.set(deviceId, s);
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) signal({ type: 'candidate', to: deviceId, data: e.candidate.toJSON() });
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    if (audio) pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.ontrack = (e) => {
      if (e.track.kind === 'video') {
        s.video = showVideo(e);
      } else {
        const a = document.createElement('audio');
        a.srcObject = new MediaStream([e.track]);
        a.autoplay = true;
        s.audio = a;
        a.play().catch(() => {});
      }
    };
    const dc = pc.createDataChannel('device_info');
    dc.binaryType = 'arraybuffer';
    s.dc = dc;
    const infoReceived = new Promise((resolve) => {
      dc.onmessage = (e) => {
        if (typeof e.data !== 'string') {
          s.binaries.push(new Uint8Array(e.data));
          return;
        }
        const m = JSON.parse(e.data);
        if (m.uuid) {
          s.info = m;
          resolve(m);
        }
        s.messages.push(m);
        for (const w of s.waiters.slice()) w(m);
      };
    });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    signal({ type: 'offer', to: deviceId, data: { type: 'offer', sdp: pc.localDescription.sdp } });
    return withTimeout(infoReceived, 30000, `device info from ${deviceId}`);
  }

  function session(deviceId) {
    const s = state.sessions.get(deviceId);
    if (!s) throw new Error(`no session with ${deviceId}`);
    return s;
  }

  function send(deviceId, message) {
    session(deviceId).dc.send(JSON.stringify(message));
  }

  // The next message (after `since` messages) that matches `pred`.
  function waitMessage(deviceId, pred, { since = 0, timeoutMs = 30000 } = {}) {
    const s = session(deviceId);
    const found = s.messages.slice(since).find(pred);
    if (found) return Promise.resolve(found);
    let waiter;
    const p = new Promise((resolve) => {
      waiter = (m) => { if (pred(m)) resolve(m); };
      s.waiters.push(waiter);
    });
    return withTimeout(p, timeoutMs, 'device reply').finally(() => s.waiters.splice(s.waiters.indexOf(waiter), 1));
  }

  async function request(deviceId, message, pred, timeoutMs) {
    const since = session(deviceId).messages.length;
    send(deviceId, message);
    return waitMessage(deviceId, pred, { since, timeoutMs });
  }

  async function stats(deviceId) {
    const out = { video: null, audio: null, pair: null };
    const report = await session(deviceId).pc.getStats();
    report.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        out.video = { framesDecoded: r.framesDecoded ?? 0, frameWidth: r.frameWidth ?? 0, frameHeight: r.frameHeight ?? 0, codecId: r.codecId };
      }
      if (r.type === 'inbound-rtp' && r.kind === 'audio') {
        out.audio = { packetsReceived: r.packetsReceived ?? 0, totalAudioEnergy: r.totalAudioEnergy ?? 0 };
      }
      if (r.type === 'codec' && out.video && r.id === out.video.codecId) out.video.mimeType = r.mimeType;
    });
    report.forEach((r) => {
      if (r.type === 'codec' && out.video && r.id === out.video.codecId) out.video.mimeType = r.mimeType;
    });
    return out;
  }

  // Deterministic bytes (xorshift32), so the test can name them by seed.
  function bytesFrom(seed, length) {
    const out = new Uint8Array(length);
    let x = seed >>> 0 || 1;
    for (let i = 0; i < length; i++) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      out[i] = x & 255;
    }
    return out;
  }

  async function sha256(bytes) {
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // An upload as the console does it: "file_req", "file_ack", then 16384-byte
  // binary frames from the acknowledged offset, waiting on bufferedAmount.
  async function upload(deviceId, { name, savePath, seed, size }) {
    const s = session(deviceId);
    const bytes = bytesFrom(seed, size);
    const ack = await request(deviceId, { type: 'file_req', name, size, savePath, overwrite: true }, (m) => m.type === 'file_ack', 30000);
    if (ack.error) throw new Error(ack.error);
    const offset = ack.offset ?? 0;
    if (!Number.isInteger(offset) || offset < 0 || offset > size) throw new Error('设备返回了无效的文件偏移量');
    const frames = [];
    if (size === 0) {
      s.dc.send(new ArrayBuffer(0));
      frames.push(0);
    }
    for (let at = offset; at < size; at += 16384) {
      while (s.dc.bufferedAmount > 1048576) await new Promise((r) => setTimeout(r, 30));
      const frame = bytes.slice(at, Math.min(size, at + 16384));
      s.dc.send(frame);
      frames.push(frame.length);
    }
    const deadline = Date.now() + 30000;
    while (s.dc.bufferedAmount > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 30));
    return { offset, frames, sha256: await sha256(bytes) };
  }

  // A download as the console does it: 12288-byte chunks, each checked.
  async function download(deviceId, path) {
    const requestId = `download-${Date.now()}-${Math.random().toString(36).slice(2)}`;
    const parts = [];
    let received = 0;
    let total = null;
    const chunkSizes = [];
    for (;;) {
      const r = await request(deviceId, { type: 'download_file', path, requestId, offset: received, chunkSize: 12288 },
        (m) => m.type === 'download_file_resp' && m.requestId === requestId, 30000);
      if (r.error) throw new Error(r.error);
      if (r.offset !== received || !Number.isInteger(r.totalSize) || (total !== null && r.totalSize !== total) || typeof r.isEOF !== 'boolean') {
        throw new Error('下载分片不完整或文件大小发生变化，请重新下载');
      }
      total = r.totalSize;
      const chunk = Uint8Array.from(atob(r.content), (c) => c.charCodeAt(0));
      if (received + chunk.length > total || (!r.isEOF && chunk.length === 0)) throw new Error('下载分片长度无效');
      parts.push(chunk);
      chunkSizes.push(chunk.length);
      received += chunk.length;
      if (r.isEOF) break;
    }
    if (received !== total) throw new Error('下载文件不完整，请重新下载');
    const all = new Uint8Array(received);
    let at = 0;
    for (const p of parts) { all.set(p, at); at += p.length; }
    return { size: received, chunkSizes, sha256: await sha256(all) };
  }

  // An interactive shell: opens, types `input`, collects output until
  // `expect` appears; checks the sequence numbers and acknowledges each.
  async function shell(deviceId, { input, expect, timeoutMs = 15000 }) {
    const sessionId = `pty-${Date.now()}-${Math.random().toString(36).slice(2)}`;
    const ready = await request(deviceId, { type: 'shell_open', sessionId, cols: 100, rows: 30 },
      (m) => m.sessionId === sessionId && (m.type === 'shell_ready' || m.type === 'shell_error'), 10000);
    if (ready.type === 'shell_error') throw new Error(ready.message || '终端启动失败');
    send(deviceId, { type: 'shell_resize', sessionId, cols: 100, rows: 30 });
    const s = session(deviceId);
    let text = '';
    let expected = 1;
    const seen = [];
    const done = new Promise((resolve, reject) => {
      const w = (m) => {
        if (m.sessionId !== sessionId) return;
        if (m.type === 'shell_output') {
          if (m.sequence !== expected || typeof m.data !== 'string' || m.data.length > 12000) {
            reject(new Error('终端输出协议异常'));
            return;
          }
          expected++;
          seen.push(m.sequence);
          text += new TextDecoder().decode(Uint8Array.from(atob(m.data), (c) => c.charCodeAt(0)));
          send(deviceId, { type: 'shell_ack', sessionId, sequence: m.sequence });
          if (text.includes(expect)) resolve();
        } else if (m.type === 'shell_exit' || m.type === 'shell_error') {
          reject(new Error(`shell ended: ${m.message ?? ''} ${m.exitCode ?? ''}\n${text}`));
        }
      };
      s.waiters.push(w);
    });
    const bytes = new TextEncoder().encode(input);
    for (let at = 0; at < bytes.length; at += 4096) {
      const piece = bytes.slice(at, at + 4096);
      send(deviceId, { type: 'shell_input', sessionId, data: btoa(String.fromCharCode(...piece)) });
    }
    try {
      await withTimeout(done, timeoutMs, `shell output containing ${expect}\n${text}`);
    } finally {
      send(deviceId, { type: 'shell_close', sessionId });
    }
    return { text, sequences: seen };
  }

  // A screenshot: "snapshot_req", then binary frames between "start" and "end".
  async function snapshot(deviceId, orient = 0) {
    const s = session(deviceId);
    const since = s.messages.length;
    send(deviceId, { type: 'snapshot_req', orient });
    await waitMessage(deviceId, (m) => m.type === 'snapshot_resp' && m.status === 'start', { since, timeoutMs: 30000 });
    const from = s.binaries.length;
    await waitMessage(deviceId, (m) => m.type === 'snapshot_resp' && m.status === 'end', { since, timeoutMs: 30000 });
    const frames = s.binaries.slice(from);
    const total = frames.reduce((n, f) => n + f.length, 0);
    const png = new Uint8Array(total);
    let at = 0;
    for (const f of frames) { png.set(f, at); at += f.length; }
    return Array.from(png);
  }

  function close(deviceId) {
    const s = state.sessions.get(deviceId);
    if (!s) return;
    s.dc.close();
    s.pc.close();
    s.video?.remove();
    s.audio?.remove();
    state.sessions.delete(deviceId);
  }

  // Extra sessions as the console's load test makes them: each with its own
  // signalling socket and identifier, video only, no audio section.
  const extra = [];
  async function stress(token, deviceId, count) {
    const tag = Date.now().toString(36);
    const opened = [];
    for (let q = 1; q <= count; q++) {
      const id = `webClient_stress_${tag}_${q}`;
      const ws = new WebSocket(`ws://${location.host}/ws?access_token=${encodeURIComponent(token)}`);
      const pc = new RTCPeerConnection({ iceServers: [] });
      const e = { id, ws, pc, pending: [], answered: false };
      extra.push(e);
      const send = (m) => ws.send(JSON.stringify({ ...m, from: id }));
      ws.onmessage = async (ev) => {
        const m = JSON.parse(ev.data);
        if (m.from !== deviceId) return;
        if (m.type === 'answer') {
          await pc.setRemoteDescription(m.data);
          e.answered = true;
          for (const c of e.pending.splice(0)) await pc.addIceCandidate(c);
        } else if (m.type === 'candidate' && m.data) {
          if (e.answered) await pc.addIceCandidate(m.data);
          else e.pending.push(m.data);
        }
      };
      await withTimeout(new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; }), 10000, 'stress signalling');
      send({ type: 'register' });
      pc.onicecandidate = (ev) => { if (ev.candidate && ev.candidate.candidate) send({ type: 'candidate', to: deviceId, data: ev.candidate.toJSON() }); };
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.ontrack = (ev) => {
        e.video = showVideo(ev);
      };
      const dc = pc.createDataChannel('device_info');
      opened.push(new Promise((resolve) => { dc.onmessage = (ev) => { if (typeof ev.data === 'string' && JSON.parse(ev.data).uuid) resolve(); }; }));
      await pc.setLocalDescription(await pc.createOffer());
      send({ type: 'offer', to: deviceId, data: { type: 'offer', sdp: pc.localDescription.sdp } });
    }
    await withTimeout(Promise.all(opened), 60000, 'stress sessions');
    return extra.length;
  }

  async function stressFrames() {
    return Promise.all(extra.map(async (e) => {
      let n = 0;
      (await e.pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded ?? 0; });
      return n;
    }));
  }

  function stopStress() {
    for (const e of extra.splice(0)) {
      e.pc.close();
      e.ws.close();
      e.video?.remove();
    }
  }

  window.e2e = {
    stress, stressFrames, stopStress, connect, listDevices, open, send, request, waitMessage, stats, upload, download, shell, snapshot, close, bytesFrom, sha256,
    messages: (id) => session(id).messages, signals: () => state.signals, id: () => state.id };
})();
