// Markdown documents that are slow for the parser (one long paragraph of emphasis and links takes
// it minutes at 2 MB): a small document asked for meanwhile is answered while they still render,
// and a render that no one waits for any more ends and gives its processor back.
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
    // Idle again: under a fifth of a processor over a second, and no helper left running.
    let last = cpuSeconds(kiv.proc.pid);
    let at = Date.now();
    await until(() => {
      if (Date.now() - at < 1000) return false;
      const now = cpuSeconds(kiv.proc.pid);
      const rate = (now - last) / ((Date.now() - at) / 1000);
      last = now;
      at = Date.now();
      return rate < 0.2;
    }, 'the render of the document no one waits for ends', 30000);
    assert.deepEqual(children(kiv.proc.pid), []);
    // The viewer goes on serving the same document to the next asker.
    const again = ask(kiv, path.join(dir, 'slow.md'));
    await busyFor(kiv.proc.pid, 0.5, 'the document renders again');
    again.leave();
  } finally {
    await kiv.stop();
  }
});
