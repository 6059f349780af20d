// The server under connection pressure from a local client without the token: hundreds of
// trickling heads, a burst of simultaneous requests, and header values too large for the HTTP
// library. Ordinary clients keep being answered, and a bad request is never a panic.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { rawExchange, startKiv, tempDir, writeTree } from './lib.mjs';

// Opens `n` connections that each send the start of a head and then trickle one more byte
// every half second; resolves when all are connected. `closed` counts those the server ended.
async function slowClients(port, n) {
  const socks = [];
  const state = { closed: 0, socks, stop: () => {} };
  await Promise.all(Array.from({ length: n }, () => new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    socks.push(s);
    s.on('connect', () => { s.write('GET /logo.svg HTTP/1.1\r\nX-Slow: '); resolve(); });
    s.on('close', () => { state.closed++; });
    s.on('error', () => {});
    s.setTimeout(60000, () => reject(new Error('connect timed out')));
  })));
  const timer = setInterval(() => { for (const s of socks) if (!s.destroyed) s.write('s'); }, 500);
  state.stop = () => { clearInterval(timer); for (const s of socks) s.destroy(); };
  return state;
}

// One GET on a fresh connection: { status, ms }.
function timedGet(port, target) {
  const t0 = performance.now();
  return rawExchange(port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`,
    { idleMs: 60000 }).then((text) => ({ status: Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1]), ms: performance.now() - t0 }));
}

// One GET that keeps its connection open afterwards (keep-alive, as browsers do): resolves
// with { status, ms, sock, closed() } once the whole answer is in, or status 0 when the server
// closed the connection without one; closed() tells whether the server has closed it since.
function keepAliveGet(port, target) {
  const t0 = performance.now();
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    let done = false;
    let ended = false;
    sock.on('end', () => { ended = true; });
    const finish = (status) => {
      if (!done) { done = true; resolve({ status, ms: performance.now() - t0, sock, closed: () => ended }); }
    };
    sock.on('connect', () => sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
    sock.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const text = got.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const length = Number(/\r\ncontent-length: (\d+)/i.exec(text)?.[1]);
      if (end >= 0 && got.length >= end + 4 + length) finish(Number(text.slice(9, 12)));
    });
    sock.on('close', () => finish(0));
    sock.on('error', () => {});
  });
}

describe('connection pressure', () => {
  let kiv;
  before(async () => {
    kiv = await startKiv(writeTree(tempDir(), { 'a.txt': 'hello\n' }));
  });
  after(() => kiv?.stop());

  test('600 trickling heads leave room for a normal client, answered long before a head times out', async (t) => {
    const slow = await slowClients(kiv.port, 600);
    try {
      // The first answer comes once the server has taken in the slow connections queued before
      // it (the backlog is first in, first out); its time is mostly the start of 512 threads.
      const first = await timedGet(kiv.port, '/logo.svg');
      assert.equal(first.status, 200);
      const times = [];
      for (let i = 0; i < 5; i++) {
        const r = await timedGet(kiv.port, '/logo.svg');
        assert.equal(r.status, 200);
        times.push(r.ms);
      }
      t.diagnostic(`beside 600 trickling connections: first answer ${first.ms.toFixed(1)} ms, then ` +
        `${times.map((m) => m.toFixed(1)).join(', ')} ms; slow connections closed by the server: ${slow.closed}`);
      // Starved, a client would wait for a trickling head's 10 s limit; a loaded machine can take
      // over a second to answer, so the bound sits between the two.
      for (const ms of times) assert.ok(ms < 5000, `answered after ${ms} ms`);
    } finally {
      slow.stop();
    }
  });

  test('a burst of 2,000 simultaneous keep-alive clients is answered in full', async (t) => {
    // Every client keeps its connection after its answer, so 2,000 are open at once, far more
    // than the pool of connections without the token. An idle one costs no place there: none is
    // closed to make room (before, each held its place for a while and was then closed).
    const t0 = performance.now();
    const all = await Promise.all(Array.from({ length: 2000 }, () => keepAliveGet(kiv.port, '/logo.svg')));
    const ms = performance.now() - t0;
    // Still open afterwards: one more request on each of a few is answered.
    const again = await Promise.all(all.slice(0, 20).map((r) => new Promise((resolve) => {
      if (r.closed()) { resolve('closed'); return; }
      r.sock.once('data', (d) => resolve(d.toString('latin1').slice(0, 12)));
      r.sock.once('end', () => resolve('closed'));
      r.sock.write(`GET /logo.svg HTTP/1.1\r\nHost: 127.0.0.1:${kiv.port}\r\n\r\n`);
    })));
    const closed = all.filter((r) => r.closed()).length;
    for (const r of all) r.sock.destroy();
    const statuses = {};
    for (const r of all) statuses[r.status] = (statuses[r.status] || 0) + 1;
    t.diagnostic(`2,000 requests answered in ${ms.toFixed(0)} ms; ` +
      `slowest ${Math.max(...all.map((r) => r.ms)).toFixed(0)} ms; closed by the server ${closed}`);
    assert.deepEqual(statuses, { 200: 2000 });
    assert.equal(closed, 0, 'answered keep-alive connections closed by the server');
    assert.deepEqual(again, Array(20).fill('HTTP/1.1 200'));
  });

  test('header values past the library\'s field size answer 431; none is a panic', async () => {
    for (const n of [65534, 100000, 128 * 1024 - 200]) {
      const text = await rawExchange(kiv.port,
        `GET / HTTP/1.1\r\nHost: ${kiv.host}\r\nX-Big: ${'b'.repeat(n)}\r\n\r\n`, { idleMs: 5000 });
      assert.match(text, /^HTTP\/1\.1 431 /, `${n} bytes`);
      assert.match(text, /\{"error":"http: request head too large"\}$/);
    }
    // The server still serves, and the usage log holds no panic.
    const r = await kiv.request('/logo.svg');
    assert.equal(r.status, 200);
    assert.deepEqual(kiv.events().filter((e) => e.ev === 'panic'), []);
  });
});
