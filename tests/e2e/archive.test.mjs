// /api/zip and /api/zipentry over real HTTP: listings of every archive kind, entries served with
// their own content type in a sandbox, nested archives through "!/" (which go through a
// converter queue), and the error answers for damaged archives and missing entries.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir } from './lib.mjs';
import { makeZip } from './zip.mjs';

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/archive');

describe('archives', () => {
  let kiv;
  let dir;
  before(async () => {
    dir = tempDir();
    for (const f of ['nested.zip', 'sample.tar.gz', 'lzma2.7z', 'bcj.7z', 'notes.md.xz', 'encrypted.7z']) {
      fs.copyFileSync(path.join(fixtures, f), path.join(dir, f));
    }
    const gz = fs.readFileSync(path.join(fixtures, 'sample.tar.gz'));
    fs.writeFileSync(path.join(dir, 'cut.tar.gz'), gz.subarray(0, 40));
    fs.writeFileSync(path.join(dir, 'notes.bz2'), Buffer.from('BZh91AY&SY'));
    kiv = await startKiv(dir);
  });
  after(() => kiv.stop());

  const p = (name) => path.join(dir, name);

  test('listings of zip, tar.gz, 7z, xz and a nested archive', async () => {
    const cases = [
      ['sample.tar.gz', undefined, [['docs/', 0, 0, true], ['docs/readme.txt', 14, 14, false],
        ['docs/notes.md', 31, 31, false], ['docs/empty.txt', 0, 0, false]]],
      ['notes.md.xz', '', [['notes.md', 31, 88, false]]],
      ['lzma2.7z', undefined, [['docs', 0, 0, true], ['docs/empty.txt', 0, 0, false],
        ['docs/notes.md', 31, 0, false], ['docs/readme.txt', 14, 0, false], ['wave.bin', 6000, 0, false]]],
      ['nested.zip', 'lib/b.tar', [['c.txt', 8, 8, false]]],
    ];
    for (const [file, e, entries] of cases) {
      const params = { p: p(file) };
      if (e !== undefined) params.e = e;
      const r = await kiv.api('zip', params);
      assert.equal(r.status, 200, `${file}: ${r.text}`);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.deepEqual(JSON.parse(r.text), { entries, truncated: false }, file);
    }
    const outer = JSON.parse((await kiv.api('zip', { p: p('nested.zip') })).text);
    assert.deepEqual(outer.entries.map((row) => row[0]), ['inner.zip', 'lib/b.tar']);
  });

  test('entries are served with their type, sandboxed, also from nested archives', async () => {
    const cases = [
      ['sample.tar.gz', 'docs/readme.txt', 'hello archive\n', 'text/plain'],
      ['lzma2.7z', 'docs/notes.md', '# Notes\n\nSome *markdown* here.\n', 'text/plain'],
      ['nested.zip', 'inner.zip!/docs/readme.txt', 'hello archive\n', 'text/plain'],
      ['nested.zip', 'lib/b.tar!/c.txt', 'inner c\n', 'text/plain'],
    ];
    for (const [file, e, body, type] of cases) {
      const r = await kiv.api('zipentry', { p: p(file), e });
      assert.equal(r.status, 200, `${file} ${e}: ${r.text}`);
      assert.equal(r.text, body);
      assert.ok(r.headers['content-type'].startsWith(type), `${e}: ${r.headers['content-type']}`);
      // Opened outside the page an entry may neither run scripts nor fetch anything.
      assert.equal(r.headers['content-security-policy'], "default-src 'none'; sandbox");
    }
    const bcj = await kiv.api('zipentry', { p: p('bcj.7z'), e: 'code.x86' });
    assert.equal(bcj.status, 200, bcj.text);
    assert.equal(bcj.body.length, 8800);
  });

  test('damaged archives, refused formats and missing entries answer 422 with the reason', async () => {
    const cases = [
      ['zip', { p: p('cut.tar.gz') }, /^archive: not a valid compressed stream: /],
      ['zip', { p: p('notes.bz2') }, /^archive: bzip2 is not supported$/],
      ['zip', { p: p('nested.zip'), e: 'missing.zip' }, /^zip: entry not found: missing.zip$/],
      ['zipentry', { p: p('lzma2.7z'), e: 'nope' }, /^archive: entry not found: nope$/],
      ['zipentry', { p: p('lzma2.7z'), e: 'docs' }, /^archive: docs is a folder$/],
      ['zipentry', { p: p('encrypted.7z'), e: 'docs/readme.txt' },
        /^7z: entry is encrypted \(AES\); passwords are not supported$/],
      ['zipentry', { p: p('nested.zip'), e: 'inner.zip!/nope' }, /^zip: entry not found: nope$/],
      // (Where a level ends is the archive's to say, so the ninth is refused once it is reached.)
      ['zip', { p: p('deep.zip'), e: Array(9).fill('a.zip').join('!/') },
        /^archive: nested more than 8 levels deep$/],
    ];
    // Zips nested ten deep, each one a.zip in the one around it.
    let deep = makeZip({ 'x.txt': 'at the bottom\n' });
    for (let i = 0; i < 10; i++) deep = makeZip({ 'a.zip': deep }, { store: true });
    fs.writeFileSync(p('deep.zip'), deep);
    const eight = await kiv.api('zip', { p: p('deep.zip'), e: Array(8).fill('a.zip').join('!/') });
    assert.equal(eight.status, 200, eight.text);
    for (const [route, params, error] of cases) {
      const r = await kiv.api(route, params);
      assert.equal(r.status, 422, `${route} ${JSON.stringify(params)}: ${r.text}`);
      assert.match(JSON.parse(r.text).error, error);
    }
  });
});
