// The docx route of `kiv --serve`: a Word-style package answered as the fragment the page shows,
// its picture served through the address in the fragment, and damaged packages answering their
// "docx: ..." error.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeZip } from './zip.mjs';
import { startKiv, tempDir, writeTree } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixtures = path.join(repo, 'tests/fixtures/docx');

const doc = (inner) => `<w:document xmlns:w="w"><w:body>${inner}</w:body></w:document>`;

describe('docx documents', () => {
  let dir, kiv;

  before(async () => {
    dir = tempDir();
    fs.copyFileSync(path.join(fixtures, 'sample.docx'), path.join(dir, 'sample.docx'));
    writeTree(dir, {
      'locked.docx': Buffer.concat([Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]), Buffer.alloc(512)]),
      'text.docx': 'just some text, not a package',
      'bad.docx': makeZip({ 'word/document.xml': doc('<w:p><w:r></w:p>') }),
      'nomain.docx': makeZip({ 'word/styles.xml': '<w:styles/>' }),
      'deep.docx': makeZip({ 'word/document.xml': doc('<w:p>'.repeat(100000)) }),
      // A broken footnotes part is skipped: the body shows without note marks.
      'badnotes.docx': makeZip({
        'word/document.xml': doc('<w:p><w:r><w:t>body</w:t><w:footnoteReference w:id="1"/></w:r></w:p>'),
        'word/footnotes.xml': '<w:footnotes><w:footnote w:id="1"></w:footnotes>',
      }),
    });
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const docx = (name) => kiv.api('docx', { p: path.join(dir, name) });

  test('a Word package is answered as its fragment, the picture served from its address', async () => {
    const r = await docx('sample.docx');
    assert.equal(r.status, 200, r.text);
    assert.match(r.headers['content-type'], /^text\/plain; charset=utf-8/);
    const m = r.text.match(/<img src="([^"]+)" width="96" alt="">/);
    assert.ok(m, r.text);
    const src = m[1].replaceAll('&amp;', '&');
    const prefix = src.slice(0, src.indexOf('&e=') + 3);
    const want = fs.readFileSync(path.join(fixtures, 'sample.html'), 'utf8').trimEnd()
      .replaceAll('{PKG}', prefix.replaceAll('&', '&amp;'));
    assert.equal(r.text, want);
    for (const cls of ['p class="empty"', 'p class="li"', 'sup class="fn"', 'sup class="cm"', 'a href="#fnref-1" class="back"',
      'mark class="cm"', 'section class="footnotes"', 'section class="comments"', 'p class="cm-meta"']) {
      assert.ok(r.text.includes(`<${cls}`), cls);
    }
    const pic = await kiv.request(src);
    assert.equal(pic.status, 200, pic.text);
    assert.deepEqual([...pic.body.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    // A second request is answered the same (from the cache).
    assert.equal((await docx('sample.docx')).text, r.text);
  });

  test('damaged packages answer their error', async () => {
    const cases = [
      ['locked.docx', /^docx: file is password-protected \(encrypted Office file\)$/],
      ['text.docx', /^docx: /],
      ['bad.docx', /^docx: bad xml: /],
      ['nomain.docx', /^docx: zip: entry not found: word\/document\.xml$/],
      ['deep.docx', /^docx: bad xml: /],
    ];
    for (const [name, re] of cases) {
      const r = await docx(name);
      assert.equal(r.status, 422, `${name}: ${r.text}`);
      assert.match(JSON.parse(r.text).error, re, name);
    }
    assert.equal((await docx('missing.docx')).status, 404);
    const r = await docx('badnotes.docx');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, '<p>body</p>');
    // The note reaches standard error through a pipe that may be read after the answer.
    const skipped = /docx: skipping word\/footnotes\.xml: docx: bad xml: /;
    for (let i = 0; i < 1200 && !skipped.test(kiv.stderr()); i++) await new Promise((res) => setTimeout(res, 50));
    assert.match(kiv.stderr(), skipped);
    // The server keeps serving after all of them.
    assert.equal((await docx('sample.docx')).status, 200);
  });
});
