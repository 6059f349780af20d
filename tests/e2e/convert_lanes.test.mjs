// The external converter's lane and the readers' opens, through `kiv --serve`: a full conversion
// held open by a stand-in converter (KIV_SOFFICE) leaves every other document answering, ends
// with kiv on SIGTERM (its process group and private folder too), and a named pipe in a
// document's place gets an error instead of holding the server. Empty files say they are empty.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeZip } from './zip.mjs';
import { alive, startKiv, tempDir, until, within } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixtures = path.join(repo, 'tests/fixtures/docs');
const BOUND = 60000;

// A converter that behaves like soffice but holds the conversion open until the test writes a
// line into `gate`; it records its pid, and the pid of a helper it starts, in `dir`.
function standIn(dir) {
  const gate = path.join(dir, 'gate');
  execFileSync('mkfifo', [gate]);
  const script = path.join(dir, 'soffice');
  fs.writeFileSync(script, `#!/bin/sh
while [ $# -gt 0 ]; do case $1 in --outdir) out=$2; shift;; esac; shift; done
sleep 600 & echo $! > "${dir}/helper"
echo $$ > "${dir}/started"
read line < "${gate}"
printf '<html><body><p>converted by the stand-in</p></body></html>' > "$out/document.html"
`, { mode: 0o755 });
  return { script, gate, started: path.join(dir, 'started'), helper: path.join(dir, 'helper') };
}

const conversionFolders = (tmp) => fs.readdirSync(tmp).filter((n) => n.startsWith('kiv-convert-'));

function documents(dir) {
  fs.writeFileSync(path.join(dir, 'notes.md'), '# Notes\n\nSome *text*.\n');
  fs.copyFileSync(path.join(fixtures, 'sample.doc'), path.join(dir, 'report.doc'));
  fs.copyFileSync(path.join(fixtures, 'sample.rtf'), path.join(dir, 'letter.rtf'));
  fs.writeFileSync(path.join(dir, 'memo.docx'), makeZip({
    '[Content_Types].xml': '<Types/>',
    'word/document.xml': '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Memo text</w:t></w:r></w:p></w:body></w:document>',
  }));
}

describe('the external converter has a lane of its own', () => {
  test('other documents answer while a full conversion runs, which then completes', async (t) => {
    const dir = tempDir();
    const work = tempDir('kiv-standin-');
    const tmp = tempDir('kiv-tmp-');
    documents(dir);
    const s = standIn(work);
    const kiv = await startKiv(dir, { env: { KIV_SOFFICE: s.script, TMPDIR: tmp, KIV_NO_TEXTUTIL: undefined } });
    try {
      assert.equal(JSON.parse((await kiv.api('meta', { p: path.join(dir, 'report.doc') })).text).refine, true);
      const full = kiv.api('doc', { p: path.join(dir, 'report.doc') });
      await until(() => fs.existsSync(s.started), 'the stand-in converter to start');

      // The converter now holds its conversion open: everything else answers meanwhile.
      const asks = [
        ['md', { p: path.join(dir, 'notes.md') }, 'Some <em>text</em>'],
        ['docx', { p: path.join(dir, 'memo.docx') }, 'Memo text'],
        ['doc', { p: path.join(dir, 'letter.rtf'), fast: '1' }, 'Quarterly report'],
        ['doc', { p: path.join(dir, 'report.doc'), fast: '1' }, 'Quarterly report'],
      ];
      for (const [route, params, want] of asks) {
        const t0 = performance.now();
        const r = await within(kiv.api(route, params), BOUND, `${route} ${params.p} during a conversion`);
        t.diagnostic(`${route} ${path.basename(params.p)} during a conversion: ${(performance.now() - t0).toFixed(1)} ms`);
        assert.equal(r.status, 200, r.text);
        assert.ok(r.text.includes(want), `${route}: ${r.text}`);
      }
      assert.ok(alive(Number(fs.readFileSync(s.started, 'utf8'))), 'the conversion was still running');

      fs.writeFileSync(s.gate, 'go\n');
      const r = await within(full, BOUND, 'the full conversion');
      assert.equal(r.status, 200, r.text);
      assert.match(r.text, /converted by the stand-in/);
      await until(() => conversionFolders(tmp).length === 0, 'the private folder to go');
    } finally {
      await kiv.stop();
    }
  });

  test('SIGTERM ends the converter\'s group and removes its folder; stale folders go at start', async () => {
    const dir = tempDir();
    const work = tempDir('kiv-standin-');
    const tmp = tempDir('kiv-tmp-');
    documents(dir);
    // Left behind by a kiv that was killed: old, and locked by nobody.
    const stale = path.join(tmp, 'kiv-convert-AbC123');
    fs.mkdirSync(stale);
    fs.writeFileSync(path.join(stale, 'document.html'), 'old');
    const hourAgo = new Date(Date.now() - 3600e3);
    fs.utimesSync(stale, hourAgo, hourAgo);
    const s = standIn(work);
    const kiv = await startKiv(dir, { env: { KIV_SOFFICE: s.script, TMPDIR: tmp } });
    await until(() => !fs.existsSync(stale), 'the stale folder to be removed');

    const full = kiv.api('doc', { p: path.join(dir, 'report.doc') }).catch(() => null);
    await until(() => fs.existsSync(s.started) && fs.existsSync(s.helper) &&
      fs.readFileSync(s.helper, 'utf8').trim() !== '', 'the stand-in converter to start');
    const pids = [s.started, s.helper].map((f) => Number(fs.readFileSync(f, 'utf8')));
    assert.equal(conversionFolders(tmp).length, 1);

    await kiv.stop();
    await full;
    await until(() => !pids.some(alive), `the converter's processes ${pids} to end`);
    assert.deepEqual(conversionFolders(tmp), []);
  });
});

describe('an empty document', () => {
  test('is answered by both routes without starting the converter', async () => {
    const dir = tempDir();
    const work = tempDir('kiv-standin-');
    // A converter that must not run: it leaves a mark and fails.
    const called = path.join(work, 'called');
    const script = path.join(work, 'soffice');
    fs.writeFileSync(script, `#!/bin/sh\ntouch "${called}"\nexit 1\n`, { mode: 0o755 });
    for (const name of ['empty.doc', 'empty.rtf', 'empty.odt']) fs.writeFileSync(path.join(dir, name), '');
    const kiv = await startKiv(dir, { env: { KIV_SOFFICE: script, KIV_NO_TEXTUTIL: undefined } });
    try {
      for (const name of ['empty.doc', 'empty.rtf', 'empty.odt']) {
        const p = path.join(dir, name);
        assert.equal(JSON.parse((await kiv.api('meta', { p })).text).refine, true, name);
        for (const params of [{ p, fast: '1' }, { p }]) {
          const r = await within(kiv.api('doc', params), BOUND, `${name} ${params.fast ? 'fast' : 'full'}`);
          assert.equal(r.status, 422, r.text);
          assert.equal(JSON.parse(r.text).error, `${name.slice(6)}: the file is empty (0 bytes)`);
        }
      }
      assert.ok(!fs.existsSync(called), 'the converter was started');
    } finally {
      await kiv.stop();
    }
  });
});

describe('an empty package', () => {
  test('of every zip-based kind says the file is empty', async () => {
    const dir = tempDir();
    const cases = [
      ['empty.docx', 'docx', 'docx'],
      ['empty.xlsx', 'sheet', 'xlsx'],
      ['empty.xlsb', 'sheet', 'xlsb'],
      ['empty.ods', 'sheet', 'ods'],
      ['empty.numbers', 'sheet', 'iwork'],
      ['empty.numbers', 'iwork', 'iwork'],
      ['empty.key', 'iwork', 'iwork'],
      ['empty.pages', 'iwork', 'iwork'],
      ['empty.zip', 'zip', 'zip'],
    ];
    for (const [name] of cases) fs.writeFileSync(path.join(dir, name), '');
    const kiv = await startKiv(dir);
    try {
      for (const [name, route, area] of cases) {
        const r = await within(kiv.api(route, { p: path.join(dir, name) }), BOUND, `${name} by ${route}`);
        assert.equal(r.status, 422, `${name} by ${route}: ${r.text}`);
        assert.equal(JSON.parse(r.text).error, `${area}: the file is empty (0 bytes)`, `${name} by ${route}`);
      }
    } finally {
      await kiv.stop();
    }
  });
});

describe('a named pipe in a document\'s place', () => {
  test('swapped in after the request\'s checks, it gets an error and the server goes on answering', async () => {
    const dir = tempDir();
    const work = tempDir('kiv-standin-');
    documents(dir);
    fs.copyFileSync(path.join(fixtures, 'sample.doc'), path.join(dir, 'swapped.doc'));
    const s = standIn(work);
    const kiv = await startKiv(dir, { env: { KIV_SOFFICE: s.script, TMPDIR: tempDir('kiv-tmp-') } });
    try {
      // The first conversion holds the lane; the second passes its checks and waits behind it.
      const first = kiv.api('doc', { p: path.join(dir, 'report.doc') });
      await until(() => fs.existsSync(s.started), 'the stand-in converter to start');
      const second = kiv.api('doc', { p: path.join(dir, 'swapped.doc') });
      const fifo = path.join(work, 'fifo');
      execFileSync('mkfifo', [fifo]);
      fs.renameSync(fifo, path.join(dir, 'swapped.doc'));
      fs.writeFileSync(s.gate, 'go\n');
      assert.equal((await within(first, BOUND, 'the first conversion')).status, 200);
      const r = await within(second, BOUND, 'the conversion of the swapped file');
      assert.equal(r.status, 422, r.text);
      // Refused by the request's own check when the swap came first, else by the reader's open.
      assert.match(JSON.parse(r.text).error, /^(doc: .*not a regular file|not a regular file \(a fifo\): .*)$/);
      const meta = await within(kiv.api('meta', { p: path.join(dir, 'notes.md') }), BOUND, 'meta');
      assert.equal(meta.status, 200, meta.text);
    } finally {
      await kiv.stop();
    }
  });
});
