// Line windows and find over a sparse file of several gigabytes served by `kiv --serve`: the
// index is built from positioned reads, a window deep in the file costs one read, a file that
// grows keeps its earlier windows valid, and another file's first window never waits for the
// index of a huge one.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startKiv, tempDir, until, within } from './lib.mjs';

const GiB = 1024 ** 3;
const SIZE = 4 * GiB + 12345; // offsets past 2^32

describe('text windows of a multi-gigabyte file', () => {
  let dir, kiv, big;
  const headLines = 100;
  const json = (r) => JSON.parse(r.text);

  before(async () => {
    dir = tempDir();
    big = path.join(dir, 'big.sh');
    // 100 short lines, then a hole of zero bytes (one enormous line), then three lines at the end.
    let head = '';
    for (let i = 0; i < headLines; i++) head += `echo line ${i} # c\n`;
    const tail = '\nend 1\nend 2 "q"\n';
    const fd = fs.openSync(big, 'w');
    fs.writeSync(fd, head, 0);
    fs.writeSync(fd, tail, SIZE - Buffer.byteLength(tail));
    fs.closeSync(fd);
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  test('windows at the start, in the hole and at the end', async () => {
    let r = await kiv.api('lines', { p: big, s: 0, n: 3 });
    assert.equal(r.status, 200, r.text);
    let a = json(r);
    assert.equal(a.total, headLines + 3);
    assert.equal(a.start, 0);
    assert.deepEqual(a.lines, ['echo line 0 # c', 'echo line 1 # c', 'echo line 2 # c']);
    assert.match(a.v, /^[0-9a-f]+\.[0-9a-f]+\.[0-9a-f]+\.-?\d+\.-?\d+$/);
    assert.equal(a.v.split('.')[2], SIZE.toString(16));

    // The hole is one line of zero bytes, cut to 10,000 characters.
    a = json(await kiv.api('lines', { p: big, s: headLines, n: 3 }));
    assert.equal(a.start, headLines);
    assert.equal(a.lines.length, 3);
    assert.equal(a.lines[0], '\0'.repeat(10000) + ' \u2026[line truncated by kiv]');
    assert.deepEqual(a.lines.slice(1), ['end 1', 'end 2 "q"']);

    // Past the end: empty.
    a = json(await kiv.api('lines', { p: big, s: 1e9, n: 10 }));
    assert.equal(a.start, headLines + 3);
    assert.deepEqual(a.lines, []);
  });

  test('highlighted windows', async () => {
    const a = json(await kiv.api('lines', { p: big, s: 5, n: 1, hl: '1' }));
    assert.deepEqual(a.html, ['<span class="k">echo</span> line <span class="n">5</span> <span class="c"># c</span>']);
    const end = json(await kiv.api('lines', { p: big, s: headLines + 2, n: 5, hl: '1' }));
    assert.deepEqual(end.html, ['<span class="k">end</span> <span class="n">2</span> <span class="s">&quot;</span><span class="s">q&quot;</span>']);
  });

  test('find across the hole, forwards and backwards', async () => {
    let a = json(await kiv.api('find', { p: big, q: 'end 2' }));
    assert.deepEqual(a, { line: headLines + 2, wrapped: false, count: null });
    a = json(await kiv.api('find', { p: big, q: 'line 7 ', s: 50, rev: '1' }));
    assert.deepEqual(a, { line: 7, wrapped: false, count: null });
    a = json(await kiv.api('find', { p: big, q: 'end 1', s: headLines + 2 }));
    assert.deepEqual(a, { line: headLines + 1, wrapped: true, count: null });
  });

  test('a growing file keeps earlier windows valid', async () => {
    const before = json(await kiv.api('lines', { p: big, s: 0, n: 1 }));
    fs.appendFileSync(big, 'end 3\n');
    const r = json(await kiv.api('lines', { p: big, s: headLines + 2, n: 5, pv: before.v }));
    assert.equal(r.grew, true);
    assert.equal(r.total, headLines + 4);
    assert.deepEqual(r.lines, ['end 2 "q"', 'end 3']);
    const stale = json(await kiv.api('lines', { p: big, s: 0, n: 1, pv: 'made.up' }));
    assert.equal(stale.stale, true);
  });

  test('small files: counts, smart case and errors', async () => {
    const small = path.join(dir, 'notes.txt');
    fs.writeFileSync(small, 'Foo\nfoo\r\nFOO\n');
    assert.deepEqual(json(await kiv.api('find', { p: small, q: 'foo' })), { line: 0, wrapped: false, count: 3 });
    assert.deepEqual(json(await kiv.api('find', { p: small, q: 'Foo', s: 1 })), { line: 0, wrapped: true, count: 1 });
    assert.deepEqual(json(await kiv.api('find', { p: small, q: 'fOO', case: '1' })), { line: null, count: 0 });
    assert.deepEqual(json(await kiv.api('lines', { p: small })).lines, ['Foo', 'foo', 'FOO']);
    const d = await kiv.api('lines', { p: dir });
    assert.equal(d.status, 422);
    assert.match(json(d).error, /^lines: index: /);
  });
});

describe('text jobs of different files', () => {
  test('a log\'s first window is answered while a huge file is being indexed', async () => {
    const dir = tempDir();
    const huge = path.join(dir, 'huge.log');
    fs.closeSync(fs.openSync(huge, 'w'));
    fs.truncateSync(huge, 8 * GiB);
    const log = path.join(dir, 'app.log');
    let text = '';
    for (let i = 0; text.length < 8 << 20; i++) text += `${i} INFO request served in 3 ms\n`;
    fs.writeFileSync(log, text);
    const kiv = await startKiv(dir);
    try {
      // Bytes the server has read: the huge file's index scan shows there once it runs.
      const read = () => Number(/^rchar: (\d+)/m.exec(fs.readFileSync(`/proc/${kiv.proc.pid}/io`, 'utf8'))[1]);
      const start = read();
      let indexed = false;
      const index = kiv.api('lines', { p: huge }).then((r) => { indexed = true; return r; });
      index.catch(() => {});  // cut off by the stop
      await until(() => read() - start > 256 << 20, 'the huge file\'s scan to read', 60000);
      const r = await within(kiv.api('lines', { p: log, n: 2 }), 120000, 'the log\'s first window');
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(JSON.parse(r.text).lines, ['0 INFO request served in 3 ms', '1 INFO request served in 3 ms']);
      assert.equal(indexed, false, 'the log\'s window came only after the huge file\'s index');
    } finally {
      await kiv.stop();
    }
  });
});
