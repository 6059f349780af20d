// Local clients without the token that press on the server's connections, and a timed probe,
// shared by the whole-program tests and bench/server_attack.mjs.
import { fork } from 'node:child_process';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

import { startKiv, tempDir, writeTree } from './lib.mjs';

// Starts `kiv --serve` on a folder holding a.txt with the connection cap lowered to `cap`, so
// that a few hundred clients are enough to fill it: { kiv, dir }.
export async function startCapped(cap) {
  const dir = writeTree(tempDir(), { 'a.txt': 'hello\n' });
  const kiv = await startKiv(dir, { env: { KIV_MAX_CONNECTIONS: String(cap) } });
  return { kiv, dir };
}

const pause = (min, max) => min + Math.random() * (max - min);

// `n` keep-alive connections that each ask `target` every minMs-maxMs and read every answer:
// busy clients, never stalled ones. A connection the server closes comes back after the same
// pause. `answers` counts whole answers, `closed` the connections the server ended.
export function busyClients(port, n, { target = '/logo.svg', minMs = 100, maxMs = 200 } = {}) {
  const state = { answers: 0, closed: 0, stopped: false };
  const request = `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
  const socks = new Set();
  const timers = new Set();
  const later = (fn) => {
    const t = setTimeout(() => { timers.delete(t); if (!state.stopped) fn(); }, pause(minMs, maxMs));
    timers.add(t);
  };
  const open = () => {
    const s = net.connect(port, '127.0.0.1');
    socks.add(s);
    let got = Buffer.alloc(0);
    s.on('connect', () => s.write(request));
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      for (;;) {
        const end = got.indexOf('\r\n\r\n');
        if (end < 0) return;
        const length = Number(/\r\ncontent-length: (\d+)/i.exec(got.subarray(0, end).toString('latin1'))?.[1] || 0);
        if (got.length < end + 4 + length) return;
        got = got.subarray(end + 4 + length);
        state.answers++;
        later(() => { if (!s.destroyed) s.write(request); });
      }
    });
    s.on('error', () => {});
    s.on('close', () => {
      socks.delete(s);
      if (state.stopped) return;
      state.closed++;
      later(open);
    });
  };
  for (let i = 0; i < n; i++) open();
  state.stop = () => {
    state.stopped = true;
    for (const t of timers) clearTimeout(t);
    for (const s of socks) s.destroy();
  };
  return state;
}

// `n` connections that connect and never send; resolves once the system has completed every
// handshake (they may still wait in the listen backlog). `closed` counts those the server ended.
export async function silentClients(port, n) {
  const socks = [];
  const state = { closed: 0 };
  await Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    socks.push(s);
    s.on('connect', resolve);
    s.on('error', resolve);
    s.on('close', () => { state.closed++; });
  })));
  state.stop = () => { for (const s of socks) s.destroy(); };
  return state;
}

// `n` connections that each send `bytes` (the start of a head that never ends) and connect
// again as soon as the server closes them. They run in a process of their own, as another
// program's would: their churn neither delays the caller's own clients nor takes its
// descriptors. `opened` counts connections made, `closed` those the server ended (both as last
// reported); stop() resolves once they are gone.
export function partialHeads(port, n, bytes = 'G') {
  const state = { opened: 0, closed: 0 };
  const child = fork(fileURLToPath(import.meta.url), [], {
    env: { ...process.env, KIV_PARTIAL_HEADS: JSON.stringify({ port, n, bytes }) },
  });
  child.on('message', (m) => Object.assign(state, m));
  const ended = new Promise((resolve) => child.on('exit', resolve));
  state.stop = () => { child.kill('SIGKILL'); return ended; };
  return state;
}

function churnPartialHeads({ port, n, bytes }) {
  const state = { opened: 0, closed: 0 };
  const open = () => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { state.opened++; s.write(bytes); });
    s.on('error', () => {});
    s.on('close', () => { state.closed++; open(); });
  };
  for (let i = 0; i < n; i++) open();
  setInterval(() => process.send(state), 20);
  process.on('disconnect', () => process.exit(0));
}

if (process.env.KIV_PARTIAL_HEADS && process.send) churnPartialHeads(JSON.parse(process.env.KIV_PARTIAL_HEADS));

// `n` keep-alive clients that each send heads of `size` bytes (padding headers; the end of the
// head included) in pieces of `piece` bytes at `rate` bytes per second, and start the next head
// once the answer to the last one is in. They run in processes of their own (at most 75 clients
// each), as other programs' would. `answers` counts the answers with status 200, `refused`
// those with another, `closed` the connections the server ended, `sent` the bytes sent (all as
// last reported); stop() resolves once they are gone.
export function slowHeads(port, n, { size = 128 * 1024, piece = 64, rate = 35000, target = '/logo.svg' } = {}) {
  const state = { answers: 0, refused: 0, closed: 0, sent: 0 };
  const parts = Math.ceil(n / 75);
  const shares = Array.from({ length: parts }, (_, i) => Math.floor(n / parts) + (i < n % parts ? 1 : 0));
  const last = shares.map(() => ({ answers: 0, refused: 0, closed: 0, sent: 0 }));
  const children = shares.map((share, i) => {
    const child = fork(fileURLToPath(import.meta.url), [], {
      env: { ...process.env, KIV_SLOW_HEADS: JSON.stringify({ port, n: share, size, piece, rate, target }) },
    });
    child.on('message', (m) => {
      last[i] = m;
      for (const k of ['answers', 'refused', 'closed', 'sent']) state[k] = last.reduce((sum, s) => sum + s[k], 0);
    });
    return { child, ended: new Promise((resolve) => child.on('exit', resolve)) };
  });
  state.stop = () => Promise.all(children.map(({ child, ended }) => { child.kill('SIGKILL'); return ended; }));
  return state;
}

function sendSlowHeads({ port, n, size, piece, rate, target }) {
  const state = { answers: 0, refused: 0, closed: 0, sent: 0 };
  const start = `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
  const pad = (len) => `X-Pad: ${'p'.repeat(len - 9)}\r\n`;  // a line of `len` bytes
  const lines = [start];
  let left = size - start.length - 2;
  for (; left >= 2000; left -= 1000) lines.push(pad(1000));
  if (left > 0) lines.push(pad(left));
  const bytes = Buffer.from(lines.join('') + '\r\n', 'latin1');
  const clients = new Set();
  const open = () => {
    const c = { sock: net.connect(port, '127.0.0.1'), sent: 0, t0: 0, got: Buffer.alloc(0) };
    c.sock.setNoDelay(true);
    c.sock.on('connect', () => { c.t0 = performance.now(); clients.add(c); });
    c.sock.on('data', (d) => {
      c.got = Buffer.concat([c.got, d]);
      for (;;) {
        const end = c.got.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = c.got.subarray(0, end).toString('latin1');
        const length = Number(/\r\ncontent-length: (\d+)/i.exec(text)?.[1] || 0);
        if (c.got.length < end + 4 + length) return;
        c.got = c.got.subarray(end + 4 + length);
        if (text.startsWith('HTTP/1.1 200 ')) state.answers++;
        else state.refused++;
        c.sent = 0;
        c.t0 = performance.now();
      }
    });
    c.sock.on('error', () => {});
    c.sock.on('close', () => { clients.delete(c); state.closed++; setTimeout(open, 100); });
  };
  for (let i = 0; i < n; i++) open();
  // Each client's pieces go out on their own, as many as its pace has made due.
  setInterval(() => {
    const now = performance.now();
    for (const c of clients) {
      const due = Math.min(bytes.length, Math.floor((now - c.t0) * rate / 1000));
      while (c.sent < bytes.length && c.sent + Math.min(piece, bytes.length - c.sent) <= due) {
        const next = Math.min(c.sent + piece, bytes.length);
        c.sock.write(bytes.subarray(c.sent, next));
        state.sent += next - c.sent;
        c.sent = next;
      }
    }
  }, 2);
  setInterval(() => process.send(state), 20);
  process.on('disconnect', () => process.exit(0));
}

if (process.env.KIV_SLOW_HEADS && process.send) sendSlowHeads(JSON.parse(process.env.KIV_SLOW_HEADS));

// `n` connections that each send a head of `size` bytes (request line and padding fields, never
// ended within the server's limit) and, after that, `drip` bytes one every `dripMs` (when given);
// each connects again as soon as the server closes it (`again`: false to stay closed). They run in
// processes of their own (at most 1,024 clients each), as another program's would. `opened`
// counts connections made, `closed` those the server ended, `refused` the 431 answers read, and
// `gone` the clients closed and not connected again (all as last reported); stop() resolves once
// they are gone.
export function largeHeads(port, n, { size = 200000, drip = 0, dripMs = 200, again = true, perProcess = 1024 } = {}) {
  const counts = ['opened', 'closed', 'refused', 'gone'];
  const state = Object.fromEntries(counts.map((k) => [k, 0]));
  const parts = Math.ceil(n / perProcess);
  const shares = Array.from({ length: parts }, (_, i) => Math.floor(n / parts) + (i < n % parts ? 1 : 0));
  const last = shares.map(() => ({ ...state }));
  const children = shares.map((share, i) => {
    const child = fork(fileURLToPath(import.meta.url), [], {
      env: { ...process.env, KIV_LARGE_HEADS: JSON.stringify({ port, n: share, size, drip, dripMs, again }) },
    });
    child.on('message', (m) => {
      last[i] = m;
      for (const k of counts) state[k] = last.reduce((sum, s) => sum + s[k], 0);
    });
    return { child, ended: new Promise((resolve) => child.on('exit', resolve)) };
  });
  state.stop = () => Promise.all(children.map(({ child, ended }) => { child.kill('SIGKILL'); return ended; }));
  return state;
}

function sendLargeHeads({ port, n, size, drip, dripMs, again }) {
  const state = { opened: 0, closed: 0, refused: 0, gone: 0 };
  const start = `GET /logo.svg HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
  const line = `X-Pad: ${'p'.repeat(991)}\r\n`;  // 1,000 bytes
  const head = Buffer.from(start + line.repeat(Math.ceil((size - start.length) / line.length)), 'latin1')
    .subarray(0, size);
  const dripping = new Set();
  const open = () => {
    // A dripping client goes on sending after the server's answer and the end of its stream.
    const s = net.connect({ port, host: '127.0.0.1', allowHalfOpen: drip > 0 });
    let got = '';
    let left = drip;
    s.on('connect', () => {
      state.opened++;
      s.write(head);
      if (left > 0) dripping.add(s);
    });
    s.on('data', (d) => {
      if (got.length < 12) {
        got += d.toString('latin1');
        if (got.startsWith('HTTP/1.1 431 ')) state.refused++;
      }
    });
    s.on('error', () => {});
    s.on('close', () => {
      dripping.delete(s);
      state.closed++;
      if (again) open();
      else state.gone++;
    });
    s.drip = () => {
      if (left-- <= 0) dripping.delete(s);
      else s.write('d');
    };
  };
  for (let i = 0; i < n; i++) open();
  if (drip > 0) setInterval(() => { for (const s of dripping) s.drip(); }, dripMs);
  setInterval(() => process.send(state), 20);
  process.on('disconnect', () => process.exit(0));
}

if (process.env.KIV_LARGE_HEADS && process.send) sendLargeHeads(JSON.parse(process.env.KIV_LARGE_HEADS));

// One GET on a fresh connection: { status, ms }, or status 0 when no answer came within `bound`.
// The promise's `connected` turns true once the request has been handed to the system.
export function timedGet(port, target, bound) {
  const t0 = performance.now();
  let sent;
  const answer = new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    const finish = (status) => { clearTimeout(timer); sock.destroy(); resolve({ status, ms: performance.now() - t0 }); };
    const timer = setTimeout(() => finish(0), bound);
    sock.on('connect', () => sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`,
      () => { sent = true; }));
    sock.on('data', (d) => { got += d.toString('latin1'); });
    sock.on('end', () => finish(Number(/^HTTP\/1\.1 (\d{3})/.exec(got)?.[1] || 0)));
    sock.on('error', () => finish(0));
  });
  Object.defineProperty(answer, 'connected', { get: () => !!sent });
  return answer;
}
