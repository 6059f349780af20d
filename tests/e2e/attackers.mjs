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

// One GET on a fresh connection: { status, ms }, or status 0 when no answer came within `bound`.
export function timedGet(port, target, bound) {
  const t0 = performance.now();
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    const finish = (status) => { clearTimeout(timer); sock.destroy(); resolve({ status, ms: performance.now() - t0 }); };
    const timer = setTimeout(() => finish(0), bound);
    sock.on('connect', () => sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    sock.on('data', (d) => { got += d.toString('latin1'); });
    sock.on('end', () => finish(Number(/^HTTP\/1\.1 (\d{3})/.exec(got)?.[1] || 0)));
    sock.on('error', () => finish(0));
  });
}
