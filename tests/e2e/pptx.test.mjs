// The presentation route served by `kiv --serve`: LibreOffice decks in both formats turned into
// slide sections (pictures fetched back through their package links), and damaged or renamed
// files answered with their "pptx: " or "ppt: " texts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir, writeTree } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixture = (rel) => fs.readFileSync(path.join(repo, 'tests/fixtures', rel));
const sections = (html) => html.split('<section class="slide"').length - 1;

describe('slide decks', () => {
  let dir, kiv;

  before(async () => {
    dir = tempDir();
    const deck = fixture('pptx/deck.pptx');
    writeTree(dir, {
      'deck.pptx': deck,
      'deck.ppt': fixture('pptx/deck.ppt'),
      'cut.pptx': deck.subarray(0, deck.length - 200),
      'book.ppt': fixture('xls/book.xls'),
      'notes.pptx': 'just some text\n',
    });
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const pptx = (name) => kiv.api('pptx', { p: path.join(dir, name) });

  test('a PresentationML deck becomes positioned slides with linked pictures', async () => {
    const r = await pptx('deck.pptx');
    assert.equal(r.status, 200, r.text);
    const html = r.text;
    assert.ok(html.startsWith('<style>.deck{'));
    assert.equal(sections(html), 2);
    for (const text of ['<h2 class="num">Slide 1 of 2</h2>', 'First slide title', 'Alpha bullet',
      'Beta &amp; gamma', '<table><tr><td>', 'Cell B2', 'class="box t" style="left:']) {
      assert.ok(html.includes(text), text);
    }
    const src = /<img class="box"[^>]* src="([^"]+)"/.exec(html)[1].replaceAll('&amp;', '&');
    assert.ok(src.startsWith(`/api/zipentry?t=${kiv.token}&`), src);
    const img = await kiv.request(src);
    assert.equal(img.status, 200);
    assert.ok(img.text.startsWith('\x89PNG') || img.text.includes('PNG'));
  });

  test('a PowerPoint 97-2003 deck becomes text slides', async () => {
    const r = await pptx('deck.ppt');
    assert.equal(r.status, 200, r.text);
    assert.equal(sections(r.text), 2);
    for (const text of ['style="aspect-ratio:4/3"><div class="flow">', '<p>First slide title</p>',
      '<p>Alpha bullet</p>', '<p>Cell B2</p>', 'Slide 2 of 2']) {
      assert.ok(r.text.includes(text), text);
    }
  });

  test('damaged and renamed decks answer their error', async () => {
    const cut = await pptx('cut.pptx');
    assert.equal(cut.status, 422);
    assert.match(JSON.parse(cut.text).error, /^pptx: /);
    const book = await pptx('book.ppt');
    assert.equal(book.status, 422);
    assert.deepEqual(JSON.parse(book.text), { error: 'ppt: no PowerPoint Document stream' });
    const text = await pptx('notes.pptx');
    assert.equal(text.status, 422);
    assert.match(JSON.parse(text.text).error, /^pptx: /);
  });
});
