// Long converter jobs hold no request thread, through `kiv --serve`: quick requests are answered
// while conversions are held open, every full conversion asked for is carried out in its turn,
// one whose client went away before its turn is dropped unrun, and one whose client only shut its
// sending side is answered.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir, until, within } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixtures = path.join(repo, 'tests/fixtures/docs');
const BOUND = 120000;

// A converter that behaves like soffice but converts only when the test writes a line into
// `gate`; each conversion appends the document it was given to `started`.
function gatedConverter(dir) {
  const gate = path.join(dir, 'gate');
  execFileSync('mkfifo', [gate]);
  const started = path.join(dir, 'started');
  const script = path.join(dir, 'soffice');
  fs.writeFileSync(script, `#!/bin/sh
for a; do last=$a; done
while [ $# -gt 0 ]; do case $1 in --outdir) out=$2; shift;; esac; shift; done
src=$(readlink "$last")
echo "$src" >> "${started}"
read line < "${gate}"
printf '<html><body><p>converted %s by the stand-in</p></body></html>' "$(basename "$src")" > "$out/document.html"
`, { mode: 0o755 });
  const list = () => (fs.existsSync(started) ? fs.readFileSync(started, 'utf8').split('\n').filter(Boolean).map((p) => path.basename(p)) : []);
  // Lets the conversions through one at a time, each once it has started.
  const release = async (count) => {
    for (let i = 1; i <= count; i++) {
      await until(() => list().length >= i, `conversion ${i} to start`, BOUND);
      fs.writeFileSync(gate, 'go\n');
    }
  };
  return { script, list, release };
}

// Sends one request on a raw connection and leaves it open: the returned socket is the client,
// and `answer` is everything the server sends on it until it closes the connection.
function openRequest(port, target, host, extra = '') {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.write(`GET ${target} HTTP/1.1\r\nHost: ${host}\r\n${extra}\r\n`, () => resolve(sock));
    });
    let text = '';
    sock.setEncoding('utf8');
    sock.on('data', (d) => { text += d; });
    sock.answer = new Promise((done) => sock.on('close', () => done(text)));
    sock.on('error', reject);
  });
}

// Whether the server has read all that the client connection from local port `clientPort` sent:
// the server's end of it is established with nothing left in its receive queue.
function serverHasRead(serverPort, clientPort) {
  const hex = (n) => `:${n.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const [, local, remote, state, queues] = line.trim().split(/\s+/);
    if (local?.endsWith(hex(serverPort)) && remote?.endsWith(hex(clientPort)) && state === '01')
      return parseInt(queues.split(':')[1], 16) === 0;
  }
  return false;
}

describe('no request thread waits on a long job', () => {
  // Eight conversions held open: with request threads that wait, meta would wait behind them.
  test('/api/meta is answered while eight held conversions wait', async (t) => {
    const dir = tempDir();
    const conv = gatedConverter(tempDir('kiv-standin-'));
    const docs = [1, 2, 3, 4, 5, 6, 7, 8].map((i) => `held${i}.doc`);
    for (const n of docs) fs.copyFileSync(path.join(fixtures, 'sample.doc'), path.join(dir, n));
    fs.writeFileSync(path.join(dir, 'notes.md'), '# Notes\n');
    const kiv = await startKiv(dir, { env: { KIV_SOFFICE: conv.script, TMPDIR: tempDir('kiv-tmp-'), KIV_NO_TEXTUTIL: undefined } });
    try {
      const asks = await Promise.all(docs.map((n) =>
        openRequest(kiv.port, kiv.apiTarget('doc', { p: path.join(dir, n) }), kiv.host, 'Connection: close\r\n')));
      // Meta is asked for once the server has read all eight, so that request threads that wait
      // would all be taken by then.
      await until(() => asks.every((s) => serverHasRead(kiv.port, s.localPort)), 'the eight requests to be read', BOUND);
      await until(() => conv.list().length === 1, 'the first conversion to start', BOUND);
      const m0 = performance.now();
      const meta = await within(kiv.api('meta', { p: path.join(dir, 'notes.md') }), 5000, '/api/meta beside eight held conversions');
      t.diagnostic(`/api/meta beside eight held conversions: ${(performance.now() - m0).toFixed(1)} ms`);
      assert.equal(meta.status, 200, meta.text);
      // One at a time, in whichever order the eight connections were taken in.
      assert.equal(conv.list().length, 1, conv.list().join(', '));
      await conv.release(docs.length);
      const answers = await within(Promise.all(asks.map((s) => s.answer)), BOUND, 'the eight conversions');
      answers.forEach((text, i) => {
        assert.match(text, /^HTTP\/1\.1 200 /, `${docs[i]}: ${text.slice(0, 200)}`);
        assert.match(text, new RegExp(`converted ${docs[i]} by the stand-in`));
      });
    } finally {
      await kiv.stop();
    }
  });
});

describe('the full converter\'s lane', () => {
  test('every full conversion asked for is carried out in its turn', async () => {
    const dir = tempDir();
    const conv = gatedConverter(tempDir('kiv-standin-'));
    const docs = ['a.doc', 'b.doc', 'c.doc', 'd.doc'];
    for (const n of docs) fs.copyFileSync(path.join(fixtures, 'sample.doc'), path.join(dir, n));
    const kiv = await startKiv(dir, { env: { KIV_SOFFICE: conv.script, TMPDIR: tempDir('kiv-tmp-'), KIV_NO_TEXTUTIL: undefined } });
    try {
      const asks = docs.map((n) => kiv.api('doc', { p: path.join(dir, n) }));
      await until(() => conv.list().length === 1, 'the first conversion to start', BOUND);
      // The quick view of another document answers meanwhile.
      const quick = await within(kiv.api('doc', { p: path.join(dir, 'a.doc'), fast: '1' }), BOUND, 'the quick view');
      assert.equal(quick.status, 200, quick.text);
      await conv.release(docs.length);
      const answers = await within(Promise.all(asks), BOUND, 'the four conversions');
      answers.forEach((r, i) => {
        assert.equal(r.status, 200, `${docs[i]}: ${r.text}`);
        assert.match(r.text, new RegExp(`converted ${docs[i]} by the stand-in`));
      });
      assert.deepEqual([...conv.list()].sort(), docs);
    } finally {
      await kiv.stop();
    }
  });

  test('a conversion whose client went away before its turn is dropped unrun', async () => {
    const dir = tempDir();
    const conv = gatedConverter(tempDir('kiv-standin-'));
    for (const n of ['a.doc', 'gone.doc', 'c.doc']) fs.copyFileSync(path.join(fixtures, 'sample.doc'), path.join(dir, n));
    const kiv = await startKiv(dir, { env: { KIV_SOFFICE: conv.script, TMPDIR: tempDir('kiv-tmp-'), KIV_NO_TEXTUTIL: undefined } });
    try {
      const first = kiv.api('doc', { p: path.join(dir, 'a.doc') });
      await until(() => conv.list().length === 1, 'the first conversion to start', BOUND);
      const gone = await openRequest(kiv.port, kiv.apiTarget('doc', { p: path.join(dir, 'gone.doc') }), kiv.host);
      // Its request is queued behind the running conversion (a quick request on another
      // connection is answered meanwhile), then its client closes the connection.
      assert.equal((await kiv.api('meta', { p: path.join(dir, 'a.doc') })).status, 200);
      // Its request is read first, so that a server that runs it anyway is caught.
      await until(() => serverHasRead(kiv.port, gone.localPort), 'the request to be read', BOUND);
      gone.destroy();
      const last = kiv.api('doc', { p: path.join(dir, 'c.doc') });
      await conv.release(2);
      assert.equal((await within(first, BOUND, 'the first conversion')).status, 200);
      const r = await within(last, BOUND, 'the conversion after the dropped one');
      assert.equal(r.status, 200, r.text);
      assert.match(r.text, /converted c\.doc by the stand-in/);
      assert.deepEqual(conv.list(), ['a.doc', 'c.doc']);
    } finally {
      await kiv.stop();
    }
  });
});

// Sends one HTTP/1.0 request and shuts the sending side at once, as `nc -N` does, then reads
// until the server closes: resolves to everything received.
function halfClosedRequest(port, target, host) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true }, () => {
      sock.end(`GET ${target} HTTP/1.0\r\nHost: ${host}\r\n\r\n`);
    });
    let out = '';
    sock.on('data', (d) => { out += d.toString('utf8'); });
    sock.on('end', () => { sock.destroy(); resolve(out); });
    sock.on('error', reject);
  });
}

describe('a client that only shut its sending side', () => {
  test('gets the answers that jobs give', async () => {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'notes.md'), '# Notes\n\nSome *text*.\n');
    fs.writeFileSync(path.join(dir, 'app.log'), 'first line\nsecond line\n');
    const kiv = await startKiv(dir);
    try {
      const cases = [
        { route: 'md', params: { p: path.join(dir, 'notes.md') }, holds: '<h1>Notes</h1>' },
        { route: 'lines', params: { p: path.join(dir, 'app.log') }, holds: '["first line","second line"]' },
      ];
      for (const c of cases) {
        const got = await within(halfClosedRequest(kiv.port, kiv.apiTarget(c.route, c.params), kiv.host), BOUND, c.route);
        assert.match(got, /^HTTP\/1\.[01] 200 /, `${c.route}: ${got.slice(0, 200)}`);
        assert.ok(got.includes(c.holds), `${c.route}: ${got.slice(-300)}`);
      }
    } finally {
      await kiv.stop();
    }
  });
});

// An open panel that stays open until the test releases it: each one appends its start folder to
// `started`, then waits for the file `release`.
function heldChooser(dir, chosen) {
  const started = path.join(dir, 'started');
  const release = path.join(dir, 'release');
  fs.writeFileSync(path.join(dir, 'zenity'), `#!/bin/sh
echo "$KIV_CHOOSE_DIR" >> "${started}"
while [ ! -e "${release}" ]; do sleep 0.05; done
echo "${chosen}"
`, { mode: 0o755 });
  const count = () => (fs.existsSync(started) ? fs.readFileSync(started, 'utf8').split('\n').filter(Boolean).length : 0);
  return { count, release: () => fs.writeFileSync(release, '') };
}

describe('an open panel holds no request thread', () => {
  test('/api/meta is answered while four open panels stay open', async (t) => {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'notes.txt'), 'notes\n');
    const bin = tempDir('kiv-bin-');
    const chooser = heldChooser(bin, path.join(dir, 'notes.txt'));
    const kiv = await startKiv(dir, { env: { PATH: `${bin}:${process.env.PATH}` } });
    try {
      const panels = [1, 2, 3, 4].map(() => kiv.api('choose', { p: dir }));
      for (const r of panels) r.catch(() => {});
      await until(() => chooser.count() === 4, 'the four panels to open', BOUND);
      const m0 = performance.now();
      const meta = await within(kiv.api('meta', { p: path.join(dir, 'notes.txt') }), 5000, '/api/meta beside four open panels');
      t.diagnostic(`/api/meta beside four open panels: ${(performance.now() - m0).toFixed(1)} ms`);
      assert.equal(meta.status, 200, meta.text);
      chooser.release();
      for (const r of await within(Promise.all(panels), BOUND, 'the four panels')) {
        assert.equal(r.status, 200, r.text);
        assert.equal(r.headers['content-type'], meta.headers['content-type']);
        assert.deepEqual(JSON.parse(r.text), { path: path.join(dir, 'notes.txt') });
      }
    } finally {
      chooser.release();  // no stand-in outlives the test
      await kiv.stop();
    }
  });
});
