// A path kiv may not read (kiv run as an ordinary user, its folder closed to it) is told apart
// from a missing one: /api/ answers "Permission denied" with 403 instead of "no such file", and
// the watch answers "denied" instead of "gone", then waits at "denied" until the path can be read.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir, writeTree } from './lib.mjs';

// As root, kiv runs as nobody (root reads everything); as an ordinary user, as that user.
const root = process.getuid() === 0;
const via = root ? ['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
const skip = root && !fs.existsSync('/usr/bin/setpriv') ? 'needs setpriv to run kiv as an ordinary user' : false;

describe('a path kiv may not read', { skip }, () => {
  let kiv;
  let dir;
  before(async () => {
    dir = writeTree(tempDir(), { 'shut/f.txt': 'hello\n' });
    if (root) {
      for (const p of [dir, path.join(dir, 'shut'), path.join(dir, 'shut/f.txt')]) fs.chownSync(p, 65534, 65534);
    }
    const state = tempDir('kiv-state-'), home = tempDir('kiv-home-');
    if (root) for (const p of [state, home]) fs.chownSync(p, 65534, 65534);
    kiv = await startKiv(dir, { via, env: { KIV_STATE_DIR: state, HOME: home } });
  });
  after(async () => {
    fs.chmodSync(path.join(dir, 'shut'), 0o755);
    await kiv.stop();
  });

  test('is answered as denied, not missing, and its watch answers once it can be read', async () => {
    const file = path.join(dir, 'shut/f.txt');
    const meta = await kiv.api('meta', { p: file });
    assert.equal(meta.status, 200, meta.text);
    const { v } = JSON.parse(meta.text);

    fs.chmodSync(path.join(dir, 'shut'), 0o000);
    const denied = await kiv.api('meta', { p: file });
    assert.equal(denied.status, 403);
    assert.match(JSON.parse(denied.text).error, new RegExp(`^stat ${file}: Permission denied \\(os error 13\\)$`));
    const missing = await kiv.api('meta', { p: path.join(dir, 'nothing.txt') });
    assert.equal(missing.status, 404);
    assert.equal(JSON.parse(missing.text).error, `no such file: ${path.join(dir, 'nothing.txt')}`);

    const first = JSON.parse((await kiv.api('watch', { p: file, v, c: 'a' })).text);
    assert.deepEqual(first, { p: { v: 'denied', denied: true } });

    // Held while the page holds "denied": answered with the file's version once it is readable.
    const waiting = kiv.api('watch', { p: file, v: 'denied', c: 'a' });
    fs.chmodSync(path.join(dir, 'shut'), 0o755);
    const back = JSON.parse((await waiting).text);
    assert.equal(back.p.v, v);
    assert.equal(back.p.meta.path, file);
  });
});
