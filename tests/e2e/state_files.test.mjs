// The state folder as the user may already have it: made open to others (by hand, by a dotfile
// manager or by an older build) with a usage log and a recent list left readable. Under the usual
// umask, every file the viewer writes there is its user's alone, and the folder keeps its mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startKiv, tempDir, until, writeTree } from './lib.mjs';

// Every regular file under `root` with its permission bits, as "name mode".
function fileModes(root) {
  return fs.readdirSync(root, { recursive: true })
    .filter((f) => fs.lstatSync(path.join(root, f)).isFile())
    .map((f) => `${f} ${(fs.lstatSync(path.join(root, f)).mode & 0o7777).toString(8)}`)
    .sort();
}

test('under umask 022, in a state folder open to others, every state file is 0600', async () => {
  const docs = writeTree(tempDir(), { 'viewed.txt': 'what was viewed\n' });
  const state = tempDir('kiv-state-');
  fs.chmodSync(state, 0o755);
  fs.mkdirSync(path.join(state, 'traces'), { mode: 0o755 });
  fs.chmodSync(path.join(state, 'traces'), 0o755);
  const month = new Date().toISOString().slice(0, 7);
  for (const [name, text] of [['recent', '/old/file\n'], [`traces/${month}.jsonl`, '{"ev":"old"}\n']]) {
    fs.writeFileSync(path.join(state, name), text);
    fs.chmodSync(path.join(state, name), 0o644);
  }
  const kiv = await startKiv(docs, {
    env: { KIV_STATE_DIR: state },
    via: ['sh', '-c', 'umask 022 && exec "$0" "$@"'],
  });
  try {
    const viewed = path.join(docs, 'viewed.txt');
    assert.equal((await kiv.api('meta', { p: viewed })).status, 200);
    assert.equal((await kiv.api('settings', { v: '{"theme":"night"}' })).status, 200);
    assert.equal((await kiv.api('mark', { ev: 'open', p: viewed, kind: 'text' })).status, 200);
    await until(() => fs.readFileSync(path.join(state, 'recent'), 'utf8') === `${viewed}\n/old/file\n`, 'the recent list');
    await until(() => kiv.events().some((e) => e.ev !== 'old'), 'a usage event');
  } finally {
    await kiv.stop();
  }
  const files = fileModes(state);
  assert.deepEqual(files.filter((f) => !f.endsWith(' 600')), [], `files open to others: ${files}`);
  for (const name of ['recent', 'settings.json', `traces/${month}.jsonl`])
    assert.ok(files.includes(`${name} 600`), `${name}: ${files}`);
  assert.equal(fs.statSync(state).mode & 0o777, 0o755, 'the folder keeps the mode it was made with');
});
