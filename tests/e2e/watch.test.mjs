// Live reload over real HTTP: /api/watch long polls answered when the watched file is appended
// to, truncated and rewritten, replaced by rename, deleted and re-created, and when the watched
// folder gains or loses an entry; replacement of a page's older poll; refused polls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir, writeTree } from './lib.mjs';

// A poll must be answered well before the watcher's own 25 s limit.
function answered(promise, ms = 10000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`poll not answered within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

describe('live reload', () => {
  let kiv;
  let dir;
  before(async () => {
    dir = writeTree(tempDir(), {
      'log.txt': 'one\n',
      'saved.md': '# old\n',
      'doomed.txt': 'bye\n',
      'trunc.txt': 'a fairly long first version\n',
      'folder/keep.txt': 'k',
      'folder/leaving.txt': 'l',
      'replace.txt': 'r',
    });
    kiv = await startKiv(dir);
  });
  after(async () => kiv.stop());

  const version = async (p) => JSON.parse((await kiv.api('meta', { p })).text).v;
  const poll = (params) =>
    answered(kiv.api('watch', params)).then((r) => ({ ...r, json: JSON.parse(r.text) }));

  test('an appended file is answered with grew and its metadata', async () => {
    const p = path.join(dir, 'log.txt');
    const v = await version(p);
    const pending = poll({ p, v, c: 'append' });
    fs.appendFileSync(p, 'two\n');
    const r = await pending;
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(r.headers['cache-control'], 'no-store');
    assert.equal(r.headers['x-content-type-options'], 'nosniff');
    assert.equal(r.headers['x-kiv-ms'], undefined);
    assert.equal(r.json.p.grew, true);
    assert.equal(r.json.p.v, await version(p));
    assert.equal(r.json.p.meta.size, 8);
    assert.equal(r.json.d, undefined);
  });

  test('a file emptied and rewritten is answered once, for the rewritten text', async () => {
    const p = path.join(dir, 'trunc.txt');
    const v = await version(p);
    const pending = poll({ p, v, c: 'trunc' });
    fs.truncateSync(p, 0);
    fs.appendFileSync(p, 'a fairly long second version, longer\n');
    const r = await pending;
    assert.ok(r.json.p.meta.size > 0, r.text);
    assert.equal(r.json.p.grew, true, 'same inode, larger than the page version');
  });

  test('a file replaced by rename is answered with the new inode', async () => {
    const p = path.join(dir, 'saved.md');
    const v = await version(p);
    const pending = poll({ p, v, c: 'save' });
    const tmp = path.join(dir, '.saved.md.tmp');
    fs.writeFileSync(tmp, '# new version\n');
    fs.renameSync(tmp, p);
    const r = await pending;
    assert.equal(r.json.p.grew, false);
    assert.equal(r.json.p.v, await version(p));
    assert.notEqual(r.json.p.v.split('.')[1], v.split('.')[1], 'another inode');
    // The next poll with the new version waits again (the watch follows the new file).
    const again = poll({ p, v: r.json.p.v, c: 'save' });
    fs.appendFileSync(p, 'more\n');
    assert.equal((await again).json.p.grew, true);
  });

  test('a deleted file is gone, and a poll for gone waits until it is back', async () => {
    const p = path.join(dir, 'doomed.txt');
    const v = await version(p);
    const pending = poll({ p, v, c: 'del' });
    fs.unlinkSync(p);
    assert.deepEqual((await pending).json, { p: { v: 'gone', gone: true } });
    const back = poll({ p, v: 'gone', c: 'del' });
    fs.writeFileSync(p, 'back\n');
    const r = await back;
    assert.equal(r.json.p.v, await version(p));
    assert.equal(r.json.p.grew, false);
  });

  test('a folder gaining and losing entries is answered for the folder only', async () => {
    const file = path.join(dir, 'folder', 'keep.txt');
    const d = path.join(dir, 'folder');
    let dv = await version(d);
    const gain = poll({ p: file, v: await version(file), d, dv, c: 'folder' });
    fs.writeFileSync(path.join(d, 'new.txt'), 'n');
    let r = await gain;
    assert.equal(r.json.p, undefined);
    assert.equal(r.json.d.v, await version(d));
    assert.equal(r.json.d.meta, undefined);
    dv = r.json.d.v;
    const lose = poll({ d, dv, c: 'folder' });
    fs.unlinkSync(path.join(d, 'leaving.txt'));
    r = await lose;
    assert.equal(r.json.d.v, await version(d));
  });

  test('a newer poll of the same page replaces the older one', async () => {
    const p = path.join(dir, 'replace.txt');
    const v = await version(p);
    // Two polls of one page: whichever reaches the watcher second replaces the other.
    const polls = [poll({ p, v, c: 'same' }), poll({ p, v, c: 'same' })];
    const firstDone = await Promise.race(polls.map((pr, i) => pr.then((r) => ({ i, r }))));
    assert.deepEqual(firstDone.r.json, { replaced: true });
    fs.appendFileSync(p, 'x');
    assert.equal((await polls[1 - firstDone.i]).json.p.grew, true);
  });

  test('refused polls', async () => {
    const cases = [
      [{}, 422, 'watch: nothing to watch'],
      [{ p: 'relative/x' }, 422, 'watch: not an absolute path: relative/x'],
    ];
    for (const [params, status, error] of cases) {
      const r = await kiv.api('watch', params);
      assert.equal(r.status, status);
      assert.deepEqual(JSON.parse(r.text), { error });
    }
  });
});

test('with KIV_LOG=1 each answered poll writes one log line', async () => {
  const dir = writeTree(tempDir(), { 'f.txt': 'x' });
  const kiv = await startKiv(dir, { env: { KIV_LOG: '1' } });
  try {
    const p = path.join(dir, 'f.txt');
    const r = await answered(kiv.api('watch', { p, c: 'log' }));
    assert.equal(r.status, 200);
    // Standard error arrives on its own stream: wait for the line, not for a fixed time.
    const find = () => kiv.stderr().split('\n').find((l) => l.startsWith('kiv: GET /api/watch '));
    if (!find()) {
      await answered(new Promise((resolve) => {
        const check = () => { if (find()) { kiv.proc.stderr.off('data', check); resolve(); } };
        kiv.proc.stderr.on('data', check);
        check();
      }), 5000);
    }
    const line = find();
    assert.match(line ?? '', new RegExp(`^kiv: GET /api/watch 200 \\d+\\.\\d{3}ms ${p}$`));
  } finally {
    await kiv.stop();
  }
});
