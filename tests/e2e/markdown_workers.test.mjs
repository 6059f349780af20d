// Markdown documents that are slow for the parser (one long paragraph of emphasis and links takes
// it minutes at 2 MB): a small document asked for meanwhile is answered while they still render,
// askers of one document at once share one render, and a render that no one waits for any more
// ends and gives its processor back. A table the parser would take minutes over is answered at
// once with why, and a render that runs long holds up no other document and ends once it has had
// its limit of processor time (KIV_MARKDOWN_LIMIT_MS shortens the minute), however long a busy
// machine takes to give it that.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { startKiv, tempDir, until, within } from './lib.mjs';

function slowParagraph(bytes, seed) {
  const unit = `text *em [link](u${seed}) more* and _under [ref][x] text_ `;
  return unit.repeat(Math.ceil(bytes / unit.length)) + '\n';
}

const readme = ('# Project\n\nSome *text* with [a link](https://example.com/) and `code`.\n\n' +
  '- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n').repeat(120);

// GET /api/md of `p` on a connection of its own: { answer, leave() }; leave() closes the
// connection, as a page that has moved on does.
function ask(kiv, p) {
  let req;
  const answer = new Promise((resolve, reject) => {
    req = http.get({ host: '127.0.0.1', port: kiv.port, path: kiv.apiTarget('md', { p }), agent: false,
      headers: { Host: kiv.host } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
  });
  answer.catch(() => {});
  return { answer, leave: () => req.destroy() };
}

// Processor seconds used by process `pid`, its reaped children and those still running.
function cpuSeconds(pid) {
  const ticks = (stat, fields) => {
    const after = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields.reduce((sum, f) => sum + Number(after[f - 3]), 0);
  };
  let total = 0;
  try { total += ticks(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'), [14, 15, 16, 17]); } catch { return 0; }
  for (const child of children(pid)) {
    try { total += ticks(fs.readFileSync(`/proc/${child}/stat`, 'utf8'), [14, 15]); } catch { /* gone */ }
  }
  return total / 100;
}

function children(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try { out.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean)); } catch { /* gone */ }
  }
  return out;
}

// Waits until `pid` and its children have used `seconds` of processor time more than now.
async function busyFor(pid, seconds, what) {
  const start = cpuSeconds(pid);
  await until(() => cpuSeconds(pid) - start >= seconds, what);
}

// Waits until `pid` uses under a fifth of a processor over a second, and runs no helper.
async function untilIdle(pid, what) {
  let last = cpuSeconds(pid);
  let at = Date.now();
  await until(() => {
    if (Date.now() - at < 1000) return false;
    const now = cpuSeconds(pid);
    const rate = (now - last) / ((Date.now() - at) / 1000);
    last = now;
    at = Date.now();
    return rate < 0.2;
  }, what, 30000);
  assert.deepEqual(children(pid), []);
}

// Asks `n` times at once for `p`. answered(stay) waits for the answers of `stay` (all askers by
// default), each a 200: { texts, ms (the slowest, from the asking), cpu (seconds used since) }.
function askAtOnce(kiv, p, n) {
  const pid = kiv.proc.pid;
  const cpu = cpuSeconds(pid);
  const start = Date.now();
  const asks = Array.from({ length: n }, () => ask(kiv, p));
  return {
    asks,
    async answered(stay = asks) {
      const answers = await Promise.all(stay.map((a) => a.answer));
      for (const a of answers) assert.equal(a.status, 200, a.text.slice(0, 200));
      return { texts: answers.map((a) => a.text), ms: Date.now() - start, cpu: cpuSeconds(pid) - cpu };
    },
  };
}

// The shape of the document: 300 KB that the parser takes most of a second for.
const shared = slowParagraph(300 << 10, 's');

test('askers of one document at once share one render and its answer', { timeout: 600000 }, async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'one.md'), shared);
  fs.writeFileSync(path.join(dir, 'many.md'), shared);
  const kiv = await startKiv(dir);
  try {
    const one = await askAtOnce(kiv, path.join(dir, 'one.md'), 1).answered();
    const many = await askAtOnce(kiv, path.join(dir, 'many.md'), 12).answered();
    for (const text of many.texts) assert.equal(text, one.texts[0]);
    // Rendered twelve times, one after another, they took about ten times one render.
    const figures = `one render ${one.ms} ms, ${one.cpu.toFixed(2)} s; twelve askers ${many.ms} ms, ${many.cpu.toFixed(2)} s`;
    assert.ok(many.cpu < 3 * one.cpu, `processor time: ${figures}`);
    assert.ok(many.ms < 5 * one.ms, `the slowest asker: ${figures}`);
  } finally {
    await kiv.stop();
  }
});

// Lets `pid`'s children run a tenth of the time, as a machine busy with many others might, until
// stop() lets them run freely again.
function starve(pid) {
  let on = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const signal = (sig) => {
    for (const child of children(pid)) try { process.kill(Number(child), sig); } catch { /* gone */ }
  };
  const loop = (async () => {
    while (on) {
      signal('SIGSTOP');
      await sleep(900);
      signal('SIGCONT');
      await sleep(100);
    }
  })();
  return { async stop() { on = false; await loop; signal('SIGCONT'); } };
}

test('a render a busy machine gives little processor time is not given up for the time it takes', { timeout: 180000 }, async () => {
  const dir = tempDir();
  const doc = slowParagraph(100 << 10, 'p');
  fs.writeFileSync(path.join(dir, 'one.md'), doc);
  fs.writeFileSync(path.join(dir, 'starved.md'), doc);
  // A limit of two seconds of processor time, which the document takes a fraction of.
  const kiv = await startKiv(dir, { env: { KIV_MARKDOWN_LIMIT_MS: '2000' } });
  const pid = kiv.proc.pid;
  try {
    const one = await askAtOnce(kiv, path.join(dir, 'one.md'), 1).answered();
    assert.ok(one.cpu < 1, `one render took ${one.cpu.toFixed(2)} s of processor time`);
    const start = Date.now();
    const starved = ask(kiv, path.join(dir, 'starved.md'));
    await until(() => children(pid).length > 0, 'the worker starts');
    const pauses = starve(pid);
    const r = await starved.answer.finally(() => pauses.stop());
    const took = (Date.now() - start) / 1000;
    assert.equal(r.status, 200, `after ${took} s: ${r.text.slice(0, 200)}`);
    assert.equal(r.text, one.texts[0]);
    assert.ok(took > 2, `the starved render took ${took} s`);
  } finally {
    await kiv.stop();
  }
});

test('askers who leave leave the render to those who stay; the last to leave ends it', { timeout: 600000 }, async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'one.md'), shared);
  fs.writeFileSync(path.join(dir, 'half.md'), shared);
  fs.writeFileSync(path.join(dir, 'slow.md'), slowParagraph(2 << 20, 'x'));
  const kiv = await startKiv(dir);
  const pid = kiv.proc.pid;
  try {
    const one = await askAtOnce(kiv, path.join(dir, 'one.md'), 1).answered();
    // Six of twelve leave while the render is under way; the six who stay get its answer.
    const half = askAtOnce(kiv, path.join(dir, 'half.md'), 12);
    await busyFor(pid, one.cpu / 4, 'the shared document renders');
    for (const a of half.asks.slice(0, 6)) a.leave();
    const stayed = await half.answered(half.asks.slice(6));
    for (const text of stayed.texts) assert.equal(text, one.texts[0]);
    assert.ok(stayed.cpu < 2.5 * one.cpu,
      `one render ${one.cpu.toFixed(2)} s; twelve askers of whom six left ${stayed.cpu.toFixed(2)} s`);

    // A render that takes minutes goes on while one of its askers waits, and ends with the last.
    const slow = [0, 1, 2, 3].map(() => ask(kiv, path.join(dir, 'slow.md')));
    await busyFor(pid, 1, 'the slow document renders');
    for (const a of slow.slice(0, 3)) a.leave();
    await busyFor(pid, 1, 'the render goes on for the asker who stays');
    assert.equal(children(pid).length, 1);
    slow[3].leave();
    await untilIdle(pid, 'the render ends once its last asker has gone');
  } finally {
    await kiv.stop();
  }
});

test('a small document is answered while slow ones render', { timeout: 180000 }, async () => {
  const dir = tempDir();
  const slow = [0, 1, 2, 3].map((i) => {
    const p = path.join(dir, `slow${i}.md`);
    fs.writeFileSync(p, slowParagraph(2 << 20, i));
    return p;
  });
  fs.writeFileSync(path.join(dir, 'README.md'), readme);
  const kiv = await startKiv(dir);
  const asks = slow.map((p) => ask(kiv, p));
  try {
    await busyFor(kiv.proc.pid, 2, 'the slow documents render');
    const small = ask(kiv, path.join(dir, 'README.md'));
    const first = await within(Promise.race([
      small.answer.then((r) => ({ who: 'README', ...r })),
      ...asks.map((a, i) => a.answer.then((r) => ({ who: `slow${i}`, ...r }))),
    ]), 90000, 'the README while four slow documents render');
    assert.equal(first.who, 'README');
    assert.equal(first.status, 200, first.text.slice(0, 200));
    assert.match(first.text, /^<h1>Project<\/h1>/);
  } finally {
    for (const a of asks) a.leave();
    await kiv.stop();
  }
});

test('a render that no one waits for ends', { timeout: 120000 }, async () => {
  const dir = tempDir();
  const p = path.join(dir, 'slow.md');
  fs.writeFileSync(p, slowParagraph(2 << 20, 'x'));
  const kiv = await startKiv(dir);
  try {
    const left = ask(kiv, p);
    await busyFor(kiv.proc.pid, 1, 'the slow document renders');
    left.leave();
    await untilIdle(kiv.proc.pid, 'the render of the document no one waits for ends');
    // The viewer goes on serving the same document to the next asker.
    const again = ask(kiv, path.join(dir, 'slow.md'));
    await busyFor(kiv.proc.pid, 0.5, 'the document renders again');
    again.leave();
  } finally {
    await kiv.stop();
  }
});

// A plain document of about `bytes` (headings, prose, lists, a small table).
function plainDocument(bytes) {
  const unit = '## Section\n\nSome *text* with [a link](https://example.com/) and `code`, and more ' +
    'words in a sentence that goes on.\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
  return unit.repeat(Math.ceil(bytes / unit.length));
}

test('two 50,000-cell table headers are answered at once and hold up no other document', { timeout: 120000 }, async () => {
  const dir = tempDir();
  const wide = [0, 1].map((i) => {
    const p = path.join(dir, `wide${i}.md`);
    fs.writeFileSync(p, 'a|'.repeat(50000) + '\n' + '-|'.repeat(50000) + '\n' + `x${i}\n`.repeat(100));
    return p;
  });
  fs.writeFileSync(path.join(dir, 'plain.md'), plainDocument(100 << 10));
  const kiv = await startKiv(dir);
  try {
    const start = Date.now();
    const timed = (a) => a.answer.then((r) => ({ ms: Date.now() - start, ...r }));
    const slow = wide.map((p) => timed(ask(kiv, p)));
    for (const s of slow) s.catch(() => {});
    const plain = await within(timed(ask(kiv, path.join(dir, 'plain.md'))), 30000, 'the plain document');
    assert.equal(plain.status, 200, plain.text.slice(0, 200));
    assert.match(plain.text, /^<h2>Section<\/h2>/);
    // Generous for a loaded machine; alone it takes a tenth of a second, and waited two minutes.
    assert.ok(plain.ms < 5000, `the plain document after ${plain.ms} ms`);
    for (const r of await within(Promise.all(slow), 30000, 'the wide tables')) {
      assert.equal(r.status, 422);
      assert.match(r.text, /markdown: too slow to render: line 1 is a table row of 50000 cells/);
    }
    // The file's text view remains.
    const lines = await kiv.api('lines', { p: wide[0], s: 0, n: 10 });
    assert.equal(lines.status, 200, lines.text.slice(0, 200));
    assert.match(lines.text, /a\|a\|a\|/);
  } finally {
    await kiv.stop();
  }
});

test('renders that run long hold up no other document and are given up after their processor limit', { timeout: 600000 }, async () => {
  const dir = tempDir();
  // Past the middle size, in the larger documents' pool of two workers, with a plain document of
  // that pool beside them. One line of 16 MB: cut into pieces, each of which the library is slow
  // on, it takes minutes (2 MB take some 10 s).
  const slow = [0, 1].map((i) => {
    const p = path.join(dir, `slow${i}.md`);
    fs.writeFileSync(p, slowParagraph(16 << 20, `l${i}`));
    return p;
  });
  fs.writeFileSync(path.join(dir, 'plain.md'), plainDocument(1 << 20));
  // Eight seconds of processor time each rather than a minute.
  const limit = 8;
  const kiv = await startKiv(dir, { env: { KIV_MARKDOWN_LIMIT_MS: String(limit * 1000) } });
  const cpu = cpuSeconds(kiv.proc.pid);
  const start = Date.now();
  const asks = slow.map((p) => ask(kiv, p));
  try {
    await busyFor(kiv.proc.pid, 3, 'the slow documents render');
    const plain = ask(kiv, path.join(dir, 'plain.md'));
    const first = await within(Promise.race([
      plain.answer.then((r) => ({ who: 'plain', ...r })),
      ...asks.map((a, i) => a.answer.then((r) => ({ who: `slow${i}`, ...r }))),
    ]), 50000, 'the plain document while two slow ones render');
    assert.equal(first.who, 'plain');
    assert.equal(first.status, 200, first.text.slice(0, 200));
    // The slow ones get a clear answer once each has used its limit, however long a busy machine
    // takes to give them that, and not much later.
    for (const r of await within(Promise.all(asks.map((a) => a.answer)), 480000, 'the slow documents')) {
      assert.equal(r.status, 422);
      assert.match(r.text, /markdown: too slow to render: no answer from the Markdown library after 8 s of processor time/);
    }
    const took = (Date.now() - start) / 1000;
    const used = cpuSeconds(kiv.proc.pid) - cpu;
    assert.ok(used >= 2 * limit && used < 2 * limit + 8,
      `the slow documents used ${used.toFixed(1)} s of processor time in ${took.toFixed(1)} s`);
    await untilIdle(kiv.proc.pid, 'the workers of the slow documents end');
  } finally {
    for (const a of asks) a.leave();
    await kiv.stop();
  }
});
