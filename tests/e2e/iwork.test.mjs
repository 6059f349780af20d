// The iWork route served by `kiv --serve`: real Numbers, Keynote and Pages files in each package
// form (one zip file, the unzipped folder, a folder holding Index.zip, and a zip of that folder)
// give their tables and texts, with the words that libetonyek-tools read from them in the same
// order; the road follows the extension; damaged and older files answer with their "iwork: "
// texts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir, writeTree } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixtures = path.join(repo, 'tests/fixtures/iwork');

// Lower-case runs of letters; the "e" of a number in exponent form (3.4e+06) is no word.
const words = (text) => (text.replace(/\d(\.\d+)?e[+-]\d+/g, ' ').match(/\p{L}+/gu) || [])
  .map((w) => w.toLowerCase());
const htmlText = (html) => html.replace(/<br>/g, '\n').replace(/<[^>]+>/g, ' ')
  .replaceAll('&lt;', '<').replaceAll('&gt;', '>').replaceAll('&amp;', '&');

// Every oracle word, in order, inside the run of our letters (the tools join lines of a cell
// that kiv keeps apart, so word borders are not compared).
function assertWordsInOrder(html, oracle, label) {
  const ours = words(htmlText(html)).join('');
  let at = 0;
  for (const w of words(oracle)) {
    const found = ours.indexOf(w, at);
    assert.ok(found >= 0, `${label}: "${w}" missing after position ${at}`);
    at = found + w.length;
  }
}

function run(cmd, args, cwd) {
  const r = spawnSync(cmd, args, { cwd, encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
}

// Each fixture with what its answer must hold beyond the oracle's words.
const files = {
  'test-1.numbers': ['<h2>ZZZ_Table_1</h2><table><tr><td></td><td>YYY_COL_1</td>',
    '<tr><td>XXX_ROW_2</td><td>XXX_2_1</td><td>XXX_2_2</td><td></td><td>XXX_2_4</td>'],
  'test-2.numbers': ['<td>Debit to Marlon Computing</td><td>250</td><td></td><td>2021.5</td>'],
  'test-formats.numbers': ['<table>'],
  'issue-10.numbers': ['<tr><td>Date and Time</td><td>2021-04-03</td>',
    '<td>Duration 3</td><td>124:03:20</td>', '<td>Checked</td><td>TRUE</td>'],
  'mapping.numbers': ['<tr><td>shopco petrol</td><td>Fuel</td></tr>'],
  // Numbers 3 keeps its cells in the storage older than version 5.
  'numbers3-file.numbers': ['<h2>Table 1</h2><table><tr><td></td>',
    '<tr><td></td><td>automatic</td><td>1</td><td>22</td><td>0.57</td>',
    '<td>2012-01-03</td><td>82944:00:00</td><td>TRUE</td>'],
  'simple-oneslide.key': ['<h2>Slide 1</h2>\n<p>Example Presentation</p>\n<p>This is a subtitle.</p>\n'],
  // One slide whose title and body are empty: the theme's placeholder texts are on no slide.
  'keynote6-file.key': ['<h2>Slide 1</h2>\n'],
  'pages5-file.pages': ['<p>My hovercraft is full of eels.</p>\n<p>Mé vznášedlo je plné úhořů.</p>\n'],
};

describe('iWork documents', () => {
  let dir, kiv;

  before(async () => {
    dir = tempDir();
    for (const name of Object.keys(files)) {
      fs.copyFileSync(path.join(fixtures, name), path.join(dir, name));
      // The folder form: the package unzipped.
      const folder = path.join(dir, 'folder', name);
      fs.mkdirSync(folder, { recursive: true });
      run('unzip', ['-q', path.join(fixtures, name), '-d', folder]);
      // The folder form whose Index is zipped into Index.zip.
      const zipped = path.join(dir, 'indexzip', name);
      fs.mkdirSync(zipped, { recursive: true });
      run('unzip', ['-q', path.join(fixtures, name), '-d', zipped]);
      run('zip', ['-q', '-r', '../Index.zip', '.'], path.join(zipped, 'Index'));
      fs.rmSync(path.join(zipped, 'Index'), { recursive: true });
      // That folder compressed whole, as the Finder or `zip -r` leaves it: Name/Index.zip, ...
      fs.mkdirSync(path.join(dir, 'zipfolder'), { recursive: true });
      run('zip', ['-q', '-r', path.join(dir, 'zipfolder', name), name], path.join(dir, 'indexzip'));
    }
    fs.copyFileSync(path.join(fixtures, 'test-1.numbers'), path.join(dir, 'report.Numbers'));
    fs.copyFileSync(path.join(fixtures, 'test-1.numbers'), path.join(dir, 'report.numbers.zip'));
    writeTree(dir, {
      'plain.numbers': 'not a zip\n',
      'old.pages/index.xml.gz': 'x',
      'old.pages/QuickLook/Thumbnail.jpg': 'x',
    });
    fs.writeFileSync(path.join(dir, 'cut.key'),
      fs.readFileSync(path.join(fixtures, 'simple-oneslide.key')).subarray(0, 100000));
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const iwork = (p) => kiv.api('iwork', { p });

  for (const [form, base] of [['file', ''], ['folder', 'folder'], ['Index.zip', 'indexzip'],
    ['zipped folder with Index.zip', 'zipfolder']]) {
    test(`tables and texts from the ${form} form, in the oracle's word order`, async () => {
      for (const [name, parts] of Object.entries(files)) {
        const r = await iwork(path.join(dir, base, name));
        assert.equal(r.status, 200, `${name}: ${r.text}`);
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
        for (const part of parts) assert.ok(r.text.includes(part), `${name}: ${part}`);
        if (name === 'keynote6-file.key') assert.equal(r.text, parts[0]);
        assertWordsInOrder(r.text, fs.readFileSync(path.join(fixtures, `${name}.oracle.txt`), 'utf8'), name);
      }
    });
  }

  test('the extension alone picks the Numbers road', async () => {
    const numbers = await iwork(path.join(dir, 'report.Numbers'));
    assert.equal(numbers.status, 200);
    assert.ok(numbers.text.startsWith('<h2>ZZZ_Table_1</h2><table>'), numbers.text.slice(0, 80));
    const zip = await iwork(path.join(dir, 'report.numbers.zip'));
    assert.equal(zip.status, 200);
    assert.ok(!zip.text.includes('<table>'));
    assert.ok(!zip.text.includes('<h2>'));
  });

  test('damaged and older packages answer 422 with their texts', async () => {
    const cases = [
      ['plain.numbers', /^iwork: zip: not a valid archive: .*EOCD/],
      ['cut.key', /^iwork: zip: not a valid archive/],
      ['old.pages', /^iwork: index\.xml\.gz marks the older XML-based iWork format \(before 2013\), which is not supported$/],
      [path.join('folder', 'pages5-file.pages', 'Index'), /^iwork: zip: open: /],
    ];
    for (const [name, re] of cases) {
      const r = await iwork(path.join(dir, name));
      assert.equal(r.status, 422, `${name}: ${r.text}`);
      assert.match(JSON.parse(r.text).error, re, name);
    }
  });
});
