// A short run of the page inside the real WebKitGTK window (the page tests use Chromium): boot,
// a text file, a sheet and a Markdown file with maths, each handed over by kiv-cli. The page's
// own beacons (/api/marks) say what it opened and whether a script error happened; the request
// log says which routes and vendor scripts it used. Needs a display (xvfb-run in scripts/test).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { KIV_BIN, startKiv, tempDir, writeTree } from './lib.mjs';

const CLI = path.join(path.dirname(KIV_BIN), 'kiv-cli');

test('the page in WebKitGTK: boot, text, sheet, Markdown with maths', { skip: !process.env.DISPLAY && 'no X display' }, async () => {
  const box = fs.realpathSync(tempDir('kiv-smoke-'));
  const docs = writeTree(path.join(box, 'docs'), {
    'log.txt': Array.from({ length: 3000 }, (_, i) => `line ${i} of the log`).join('\n'),
    'table.csv': 'name,qty,price\napple,3,1.25\npear,5,0.5\n',
    'maths.md': '# Maths\n\nInline $e^{i\\pi}+1=0$ and display:\n\n$$\\int_0^1 x^2\\,dx=\\frac13$$\n',
  });
  const env = { KIV_SOCKET: path.join(box, 'kiv.sock'), TMPDIR: box, KIV_LOG: '1' };
  const kiv = await startKiv(docs, { args: [docs], env });
  const cliEnv = { ...process.env, ...env, KIV_STATE_DIR: kiv.stateDir, HOME: kiv.home };
  const marks = async () => JSON.parse((await kiv.api('marks')).text);
  const until = async (what, check) => {
    const end = Date.now() + 60000;
    for (;;) {
      const v = await check();
      if (v) return v;
      if (Date.now() > end) assert.fail(`timed out waiting for ${what}; marks: ${JSON.stringify(await marks())}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const opened = async (kind) => (await marks()).some((m) => m.ev === 'open' && m.kind === kind);
  try {
    // Boot: the folder overview counts as the first open.
    await until('the boot', () => opened('dir'));
    for (const [file, kind] of [['log.txt', 'text'], ['table.csv', 'csv'], ['maths.md', 'markdown']]) {
      const r = spawnSync(CLI, [path.join(docs, file)], { env: cliEnv, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      await until(`${file} opened`, () => opened(kind));
    }
    assert.match(kiv.stderr(), /kiv: GET \/api\/sheet 200 /);
    // The maths are drawn after the document shows, so the script may come a little later.
    await until('the maths script', () => /kiv: GET \/vendor\/katex\.min\.js 200 /.test(kiv.stderr()));
    const errors = (await marks()).filter((m) => m.ev === 'jserror');
    assert.deepEqual(errors, []);
  } finally {
    await kiv.stop();
  }
});
