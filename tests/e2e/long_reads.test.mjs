// Long reads of small files hold up no one, through `kiv --serve`: a quick view or nested entry
// asked for while another small file's reading takes seconds (a package whose text inflates to
// tens of megabytes, a member of hundreds asked for as an archive level) is answered first; a
// member that is no archive is refused from its first bytes, without its bytes in memory; and a
// reading whose client has gone stops.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { startKiv, tempDir, until, within } from './lib.mjs';
import { writeInflatingOdt, writeNestedZip, writeRtf, writeZipWithLargeMember } from './long_reads.mjs';

const BOUND = 120000;
const MiB = 1 << 20;

// Processor seconds the process has used so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}

// The process's highest resident set so far, in bytes.
function peakResident(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m)[1]) * 1024;
}

// Waits until the server has used no processor time for 300 ms, twice over.
async function settle(pid) {
  for (let quiet = 0, last = cpuSeconds(pid); quiet < 2;) {
    await new Promise((r) => setTimeout(r, 300));
    const now = cpuSeconds(pid);
    quiet = now === last ? quiet + 1 : 0;
    last = now;
  }
}

// GET /api/<route>: `head` is called when the answer's head comes (its work is done then; a long
// body may follow), and the promise resolves to the whole answer.
function ask(kiv, [route, params], head) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: kiv.port, path: kiv.apiTarget(route, params), headers: { Host: kiv.host }, agent: false }, (res) => {
      head();
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        resolve({ status: res.statusCode, body, text: body.length < MiB ? body.toString('utf8') : '' });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

// Asks `long` of a settled server and, once it has spent a tenth of a second of processor time
// on it, asks `small`: resolves to the answers and the order in which they began. A small answer
// that waited for the long one begins just after it; one that did not, well before it: the small
// one counts as first only when it began before the last quarter of the long one's time (two
// answers that come together may be taken in either order by a busy test process).
async function answeredInOrder(kiv, long, small) {
  const at = {};
  await settle(kiv.proc.pid);
  const cpu0 = cpuSeconds(kiv.proc.pid);
  const t0 = performance.now();
  const big = ask(kiv, long, () => { at.long = performance.now(); });
  await until(() => cpuSeconds(kiv.proc.pid) - cpu0 >= 0.1 || at.long, 'the long read to start', BOUND);
  assert.equal(at.long, undefined, 'the long read ended before the small one was asked for');
  const quick = ask(kiv, small, () => { at.small = performance.now(); });
  const [longAnswer, smallAnswer] = await within(Promise.all([big, quick]), BOUND, 'both answers');
  const order = at.small < at.long - (at.long - t0) / 4 ? ['small', 'long'] : ['long', 'small'];
  const times = `small at ${(at.small - t0).toFixed(0)} ms, long at ${(at.long - t0).toFixed(0)} ms`;
  return { order, times, longAnswer, smallAnswer };
}

describe('a small document beside another one\'s long read', () => {
  test('an RTF\'s quick view is answered while an ODT\'s quick view makes 60 MiB of text', async (t) => {
    const dir = tempDir();
    writeInflatingOdt(path.join(dir, 'long.odt'), 60);
    writeRtf(path.join(dir, 'letter.rtf'), 60, 'Dear reader');
    const kiv = await startKiv(dir);
    try {
      const { order, times, longAnswer, smallAnswer } = await answeredInOrder(kiv,
        ['doc', { p: path.join(dir, 'long.odt'), fast: '1' }],
        ['doc', { p: path.join(dir, 'letter.rtf'), fast: '1' }]);
      t.diagnostic(`answers began: ${times}`);
      assert.equal(smallAnswer.status, 200, smallAnswer.text);
      assert.ok(smallAnswer.text.startsWith('<p>Dear reader</p>'), smallAnswer.text.slice(0, 200));
      assert.equal(longAnswer.status, 200, longAnswer.text.slice(0, 200));
      assert.ok(longAnswer.body.length > 50 * MiB, `${longAnswer.body.length} bytes`);
      assert.deepEqual(order, ['small', 'long']);
    } finally {
      await kiv.stop();
    }
  });

  test('an ODT\'s quick view whose client has gone stops', async (t) => {
    const dir = tempDir();
    writeInflatingOdt(path.join(dir, 'long.odt'), 60);
    fs.copyFileSync(path.join(dir, 'long.odt'), path.join(dir, 'again.odt'));
    const kiv = await startKiv(dir);
    const pid = kiv.proc.pid;
    try {
      // What the whole reading costs, answered.
      await settle(pid);
      const c0 = cpuSeconds(pid);
      const whole = await within(kiv.api('doc', { p: path.join(dir, 'long.odt'), fast: '1' }), BOUND, 'the whole reading');
      assert.equal(whole.status, 200);
      await settle(pid);
      const full = cpuSeconds(pid) - c0;

      // The same reading of a copy, its client gone once it is under way.
      const c1 = cpuSeconds(pid);
      const sock = net.connect(kiv.port, '127.0.0.1');
      await new Promise((resolve) => sock.on('connect', resolve));
      sock.on('error', () => {});
      sock.write(`GET ${kiv.apiTarget('doc', { p: path.join(dir, 'again.odt'), fast: '1' })} HTTP/1.1\r\nHost: ${kiv.host}\r\n\r\n`);
      await until(() => cpuSeconds(pid) - c1 >= full / 10, 'the reading to get under way', BOUND);
      sock.destroy();
      await settle(pid);
      const given = cpuSeconds(pid) - c1;
      t.diagnostic(`whole reading ${full.toFixed(2)} s of processor time, given up ${given.toFixed(2)} s`);
      assert.ok(given < full * 0.4, `the reading went on: ${given.toFixed(2)} s of ${full.toFixed(2)} s`);
    } finally {
      await kiv.stop();
    }
  });
});

describe('a nested entry beside another zip\'s large member', () => {
  test('a member that is no archive is refused as a level without its bytes in memory', async () => {
    const dir = tempDir();
    writeZipWithLargeMember(path.join(dir, 'logs.zip'), 'big.log', 160);
    const kiv = await startKiv(dir);
    try {
      const before = peakResident(kiv.proc.pid);
      for (const [route, e] of [['zip', 'big.log'], ['zipentry', 'big.log!/x']]) {
        const r = await within(kiv.api(route, { p: path.join(dir, 'logs.zip'), e }), BOUND, `${route} ${e}`);
        assert.equal(r.status, 422, r.text);
        assert.equal(JSON.parse(r.text).error, 'archive: not a recognised archive (zip, tar, gz, xz or 7z)');
      }
      const grown = peakResident(kiv.proc.pid) - before;
      assert.ok(grown < 40 * MiB, `the viewer's peak grew by ${(grown / MiB).toFixed(0)} MiB`);
    } finally {
      await kiv.stop();
    }
  });

  test('a small nested entry is answered while a large member named as an archive is read', async (t) => {
    const dir = tempDir();
    // Its name says zip, so it is read whole before it shows it is none.
    writeZipWithLargeMember(path.join(dir, 'logs.zip'), 'huge.zip', 200);
    writeNestedZip(path.join(dir, 'nested.zip'), 'small entry\n');
    const kiv = await startKiv(dir);
    try {
      const { order, times, longAnswer, smallAnswer } = await answeredInOrder(kiv,
        ['zip', { p: path.join(dir, 'logs.zip'), e: 'huge.zip' }],
        ['zipentry', { p: path.join(dir, 'nested.zip'), e: 'inner.zip!/small.txt' }]);
      t.diagnostic(`answers began: ${times}`);
      assert.equal(smallAnswer.status, 200, smallAnswer.text);
      assert.equal(smallAnswer.text, 'small entry\n');
      assert.equal(longAnswer.status, 422, longAnswer.text);
      assert.match(JSON.parse(longAnswer.text).error, /^zip: not a valid archive/);
      assert.deepEqual(order, ['small', 'long']);
    } finally {
      await kiv.stop();
    }
  });
});
