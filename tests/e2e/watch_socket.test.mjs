// Live reload over a WebSocket (GET /api/watch with Upgrade): the handshake and its refusals
// (Host, token, a page of another site, a bad key or version), the frames a client may send and
// those it may not, and watch requests answered as the long poll answers them. The client here is
// our own, byte by byte; the accept value is checked against Node's SHA-1.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir, writeTree } from './lib.mjs';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const KEY = 'dGhlIHNhbXBsZSBub25jZQ==';

// A client frame: masked unless told, final unless told; `len` declares another length.
function frame(op, payload = '', { mask = true, fin = true, len } = {}) {
  const data = Buffer.from(payload);
  const n = len ?? data.length;
  const head = [(fin ? 0x80 : 0) | op];
  const m = mask ? 0x80 : 0;
  if (n < 126) head.push(m | n);
  else if (n < 65536) head.push(m | 126, n >> 8, n & 0xff);
  else { head.push(m | 127); for (let i = 7; i >= 0; i--) head.push(Number((BigInt(n) >> BigInt(i * 8)) & 0xffn)); }
  if (!mask) return Buffer.concat([Buffer.from(head), data]);
  const key = crypto.randomBytes(4);
  const body = Buffer.from(data.map((b, i) => b ^ key[i % 4]));
  return Buffer.concat([Buffer.from(head), key, body]);
}

// Opens a socket and sends the handshake; resolves to { status, head, body, sock, next(ms) }
// where next() gives the server's next frame { op, data (Buffer), code, text } or null on end.
function connect(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let head = null;
    let ended = false;
    const waiters = [];
    // The server's frames are never masked; a client's must be, so `masked` is checked.
    const parse = () => {
      if (buf.length < 2) return null;
      const b0 = buf[0], masked = !!(buf[1] & 0x80);
      let n = buf[1] & 0x7f, at = 2;
      if (n === 126) { if (buf.length < 4) return null; n = buf.readUInt16BE(2); at = 4; }
      else if (n === 127) { if (buf.length < 10) return null; n = Number(buf.readBigUInt64BE(2)); at = 10; }
      if (buf.length < at + n) return null;
      const data = Buffer.from(buf.subarray(at, at + n));
      buf = buf.subarray(at + n);
      const f = { op: b0 & 0x0f, fin: !!(b0 & 0x80), masked, data, text: data.toString('utf8') };
      if (f.op === 8 && data.length >= 2) f.code = data.readUInt16BE(0);
      return f;
    };
    const next = (ms = 10000) => new Promise((res, rej) => {
      const f = parse();
      if (f || ended) return res(f);
      const timer = setTimeout(() => rej(new Error(`no frame within ${ms} ms`)), ms);
      waiters.push((x) => { clearTimeout(timer); res(x); });
    });
    const drain = () => {
      while (waiters.length) {
        const f = parse();
        if (!f && !ended) return;
        waiters.shift()(f);
      }
    };
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!head) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = buf.subarray(0, end).toString('latin1');
        buf = buf.subarray(end + 4);
        const status = Number(head.split(' ')[1]);
        if (status !== 101) {
          // A refusal: its body follows (Content-Length).
          const len = Number(/content-length: (\d+)/i.exec(head)?.[1] ?? 0);
          const done = () => resolve({ status, head, body: buf.subarray(0, len).toString('utf8'), sock });
          if (buf.length >= len) return done();
          const more = (x) => { buf = Buffer.concat([buf, x]); if (buf.length >= len) { sock.off('data', more); done(); } };
          sock.on('data', more);
          return;
        }
        resolve({ status, head, sock, next, send: (b) => sock.write(b) });
      }
      drain();
    });
    sock.on('end', () => { ended = true; drain(); });
    sock.on('close', () => { ended = true; drain(); });
    sock.on('error', (e) => { if (!head) reject(e); ended = true; drain(); });
    const h = {
      Host: `127.0.0.1:${port}`, Upgrade: 'websocket', Connection: 'Upgrade',
      'Sec-WebSocket-Key': KEY, 'Sec-WebSocket-Version': '13', ...headers,
    };
    let req = `GET ${target} HTTP/1.1\r\n`;
    for (const [k, v] of Object.entries(h)) if (v !== null) req += `${k}: ${v}\r\n`;
    sock.write(req + '\r\n');
  });
}

describe('the watch socket', () => {
  let kiv;
  let dir;
  before(async () => {
    dir = writeTree(tempDir(), { 'log.txt': 'one\n', 'held.txt': 'held\n', 'frag.txt': 'frag\n' });
    kiv = await startKiv(dir);
  });
  after(async () => kiv.stop());

  const target = () => `/api/watch?t=${kiv.token}`;
  const version = async (p) => JSON.parse((await kiv.api('meta', { p })).text).v;
  const query = (o) => new URLSearchParams(o).toString();
  const open = async (headers) => {
    const c = await connect(kiv.port, target(), headers);
    assert.equal(c.status, 101, c.head);
    return c;
  };
  const answer = async (c) => {
    const f = await c.next();
    assert.equal(f?.op, 1, 'a text frame');
    assert.equal(f.masked, false);
    return JSON.parse(f.text);
  };

  test('the handshake is answered, or refused with the reason', async () => {
    const accept = crypto.createHash('sha1').update(KEY + GUID).digest('base64');
    const cases = [
      { name: 'a good one, without Origin', headers: {}, status: 101 },
      { name: 'from the page itself', headers: { Origin: `http://127.0.0.1:${kiv.port}` }, status: 101 },
      { name: 'from the page by its other name', headers: { Origin: `http://localhost:${kiv.port}` }, status: 101 },
      { name: 'from a page of another site', headers: { Origin: 'http://example.com' }, status: 403, error: 'watch: foreign origin' },
      { name: 'from a page of another port', headers: { Origin: `http://127.0.0.1:${kiv.port + 1}` }, status: 403, error: 'watch: foreign origin' },
      { name: 'from an opaque origin', headers: { Origin: 'null' }, status: 403, error: 'watch: foreign origin' },
      { name: 'a wrong token', target: '/api/watch?t=0123', headers: {}, status: 403, error: 'missing or wrong token' },
      { name: 'another Host', headers: { Host: 'evil.example:80' }, status: 403, error: 'bad host' },
      { name: 'a key that is no 16 bytes', headers: { 'Sec-WebSocket-Key': 'c2hvcnQ=' }, status: 400, error: 'watch: bad websocket handshake' },
      { name: 'no key', headers: { 'Sec-WebSocket-Key': null }, status: 400, error: 'watch: bad websocket handshake' },
      { name: 'no Connection: Upgrade', headers: { Connection: 'keep-alive' }, status: 400, error: 'watch: bad websocket handshake' },
      { name: 'another version', headers: { 'Sec-WebSocket-Version': '8' }, status: 426, error: 'watch: websocket version 13 only' },
    ];
    for (const c of cases) {
      const r = await connect(kiv.port, c.target ?? target(), c.headers);
      assert.equal(r.status, c.status, `${c.name}: ${r.head}`);
      if (c.status === 101) {
        assert.match(r.head, new RegExp(`\r\nSec-WebSocket-Accept: ${accept.replace(/[+/]/g, '\\$&')}(\r|$)`), c.name);
        assert.match(r.head, /\r\nUpgrade: websocket(\r|$)/i, c.name);
        assert.doesNotMatch(r.head, /content-length/i, c.name);
      } else {
        assert.equal(JSON.parse(r.body).error, c.error, c.name);
      }
      r.sock.destroy();
    }
  });

  test('watch requests are answered as the long poll answers them, the newest only', async () => {
    const c = await open();
    const p = path.join(dir, 'log.txt');
    const v = await version(p);
    // Nothing to watch, and a relative path: refused at once, with the request's number.
    c.send(frame(1, query({ n: 7 })));
    assert.deepEqual(await answer(c), { n: 7, status: 422, answer: { error: 'watch: nothing to watch' } });
    c.send(frame(1, query({ n: 8, p: 'rel/x' })));
    assert.deepEqual(await answer(c), { n: 8, status: 422, answer: { error: 'watch: not an absolute path: rel/x' } });
    // A request held (the page has the current version) and then replaced by a newer one of the
    // same socket: only the newer is answered.
    c.send(frame(1, query({ n: 1, p, v, c: 'x' })));
    const held = path.join(dir, 'held.txt');
    c.send(frame(1, query({ n: 2, p: held, v: await version(held), c: 'x' })));
    await new Promise((r) => setTimeout(r, 300));
    fs.appendFileSync(held, 'more\n');
    const a = await answer(c);
    assert.equal(a.n, 2);
    assert.equal(a.status, 200);
    assert.equal(a.answer.p.grew, true);
    assert.equal(a.answer.p.v, await version(held));
    assert.equal(a.answer.p.meta.size, 10);
    // The next request follows the file on. It is held before the file grows: a status read
    // while a write is under way can see the write's time with the old size.
    c.send(frame(1, query({ n: 3, p: held, v: a.answer.p.v })));
    await new Promise((r) => setTimeout(r, 300));
    fs.appendFileSync(held, 'again\n');
    const b = await answer(c);
    assert.equal(b.n, 3);
    assert.equal(b.answer.p.grew, true, JSON.stringify({ a, b }));
    c.sock.destroy();
  });

  test('frames: control frames answered, fragments joined, broken frames closed with the reason', async () => {
    const p = path.join(dir, 'frag.txt');
    const text = query({ n: 1, p, v: 'old' });
    const cases = [
      { name: 'a ping', send: [frame(9, 'hi')], expect: { op: 10, text: 'hi' } },
      { name: 'a text message in two fragments', send: [frame(1, text.slice(0, 9), { fin: false }), frame(9, 'between'), frame(0, text.slice(9))], expect: { op: 10, text: 'between' }, then: { op: 1 } },
      { name: 'a close', send: [frame(8, Buffer.from([0x03, 0xe8]))], expect: { op: 8, code: 1000 }, ends: true },
      { name: 'an unmasked frame', send: [frame(1, 'n=1', { mask: false })], expect: { op: 8, code: 1002 }, ends: true },
      { name: 'a frame declaring 1 MiB', send: [frame(1, '', { len: 1 << 20 })], expect: { op: 8, code: 1009 }, ends: true },
      { name: 'a binary message', send: [frame(2, 'n=1')], expect: { op: 8, code: 1003 }, ends: true },
      { name: 'text that is not UTF-8', send: [frame(1, Buffer.from([0x6e, 0x3d, 0xff]))], expect: { op: 8, code: 1007 }, ends: true },
      { name: 'a fragmented ping', send: [frame(9, 'x', { fin: false })], expect: { op: 8, code: 1002 }, ends: true },
      { name: 'a stray continuation', send: [frame(0, 'x')], expect: { op: 8, code: 1002 }, ends: true },
      { name: 'fragments over the size limit', send: [frame(1, 'x'.repeat(40000), { fin: false }), frame(0, 'x'.repeat(40000))], expect: { op: 8, code: 1009 }, ends: true },
    ];
    for (const k of cases) {
      const c = await open();
      for (const b of k.send) c.send(b);
      const f = await c.next();
      assert.ok(f, `${k.name}: a frame`);
      assert.equal(f.op, k.expect.op, k.name);
      if (k.expect.text !== undefined) assert.equal(f.text, k.expect.text, k.name);
      if (k.expect.code !== undefined) assert.equal(f.code, k.expect.code, k.name);
      if (k.then) {
        const g = await c.next();
        assert.equal(g?.op, k.then.op, k.name);
        const a = JSON.parse(g.text);
        assert.equal(a.n, 1, k.name);
        assert.equal(a.answer.p.v, await version(p), k.name);
      }
      if (k.ends) assert.equal(await c.next(), null, `${k.name}: the server closes after its close frame`);
      c.sock.destroy();
    }
  });

  test('a server that stops closes its sockets with "going away"', async () => {
    const other = await startKiv(dir);
    const c = await connect(other.port, `/api/watch?t=${other.token}`);
    assert.equal(c.status, 101);
    await other.stop();
    const f = await c.next();
    assert.equal(f?.op, 8, 'a close frame');
    assert.equal(f.code, 1001);
    c.sock.destroy();
  });

  test('the long poll still works beside it', async () => {
    const p = path.join(dir, 'log.txt');
    const r = await kiv.api('watch', { p, v: 'old' });
    assert.equal(r.status, 200);
    assert.equal(JSON.parse(r.text).p.v, await version(p));
  });
});
