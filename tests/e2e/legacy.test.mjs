// Old word-processor files through `kiv --serve`: /api/doc?fast=1 is the own reader, /api/doc the
// refined conversion through LibreOffice when it is installed (and the own reader without it),
// and /api/meta's "refine" says which. A .doc saved again and again while it is asked for is here
// too: LibreOffice's conversions run alone, away from the other suites' load.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeZip } from './zip.mjs';
import { startKiv, tempDir } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixtures = path.join(repo, 'tests/fixtures/docs');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Asserts that the fragments occur in `text` in this order.
function inOrder(text, fragments, what) {
  let at = 0;
  for (const f of fragments) {
    const i = text.indexOf(f, at);
    assert.ok(i >= 0, `${what}: missing, or out of order: ${f}\n--- in ---\n${text}`);
    at = i + f.length;
  }
}

const table = '<table><tr><td><p>Merged head</p></td>';
// What the own reader shows of each fixture, in order.
const FAST = {
  'sample.doc': [
    '<p>Quarterly report</p>',
    '<p>Plain text with bold, italic and underlined words &amp; signs &lt;like&gt; these.</p>',
    '<p>First point</p><p>Second point</p><p class="empty"></p>',
    // Row ends come from the paragraph properties: the empty middle cell stays in its row.
    table + '<td><p>C1</p></td></tr><tr><td><p>A2</p></td><td></td><td><p>C2</p></td></tr></table>',
    '<p>A commented sentence with an endnote.</p>',
    '<p>The end.</p>',
    // The notes, comments and text boxes follow the main text, each story its own paragraphs.
    '<p>A footnote.</p>', '<p>A comment.</p>', '<p>An endnote.</p>', '<p>Inside the box</p>',
  ],
  'sample.rtf': [
    '<strong>Quarterly report</strong>',
    '<p>Plain text with <strong>bold</strong>, <em>italic</em> and <u>underlined</u> words &amp; signs &lt;like&gt; these.</p>',
    '<strong>Details</strong>', '\u2022\tFirst point</p>',
    table + '<td><p>C1</p></td></tr><tr><td><p>A2</p></td><td></td><td><p>C2</p></td></tr></table>',
    '<p>A commented sentence with an endnote.</p>', '<p>The end.</p>',
  ],
  'sample.odt': [
    '<h1>Quarterly report</h1>',
    '<p>Plain text with <strong>bold</strong>, <em>italic</em> and <u>underlined</u> words &amp; signs &lt;like&gt; these.</p>',
    '<h2>Details</h2>', '<p class="li">\u2022 First point</p><p class="li">\u2022 Second point</p>',
    '<p class="empty"></p>',
    table + '<td></td><td><p>C1</p></td></tr><tr><td><p>A2</p></td><td><p class="empty"></p></td><td><p>C2</p></td></tr></table>',
    '<p>A commented sentence with an endnote.</p>',
    '<p>A picture: <span class="noimg">[image]</span></p>', '<p>Inside the box</p>', '<p>The end.</p>',
  ],
};
const NAMES = Object.keys(FAST);

describe('old word-processor files', () => {
  let dir, kiv, plain;

  before(async () => {
    dir = tempDir();
    for (const f of NAMES) fs.copyFileSync(path.join(fixtures, f), path.join(dir, f));
    fs.mkdirSync(path.join(dir, 'note.rtfd'));
    fs.writeFileSync(path.join(dir, 'note.rtfd/TXT.rtf'), '{\\rtf1 From a package\\par}');
    fs.writeFileSync(path.join(dir, 'page.wordml'), '<w:wordDocument/>');
    // A small package whose text asks for hundreds of megabytes of spaces.
    fs.writeFileSync(path.join(dir, 'spaces.odt'), makeZip({
      'content.xml': Buffer.from('<office:document-content><office:body><office:text><text:p>' +
        '<text:s text:c="1000"/>'.repeat(270000) + '</text:p></office:text></office:body></office:document-content>'),
    }));
    [kiv, plain] = await Promise.all([startKiv(dir), startKiv(dir, { env: { KIV_NO_LIBREOFFICE: '1' } })]);
  });
  after(async () => { await Promise.all([kiv?.stop(), plain?.stop()]); });

  const doc = (server, name, fast) =>
    server.api('doc', fast ? { p: path.join(dir, name), fast: '1' } : { p: path.join(dir, name) });
  const meta = async (server, name) => JSON.parse((await server.api('meta', { p: path.join(dir, name) })).text);

  test('the own reader answers at once', async () => {
    for (const name of NAMES) {
      const r = await doc(kiv, name, true);
      assert.equal(r.status, 200, `${name}: ${r.text}`);
      assert.match(r.headers['content-type'], /^text\/plain; charset=utf-8/);
      inOrder(r.text, FAST[name], name);
    }
    // Notes, comments and pictures' descriptions stay out of RTF and OpenDocument text.
    for (const name of ['sample.rtf', 'sample.odt']) {
      const r = await doc(kiv, name, true);
      for (const hidden of ['A footnote.', 'A comment.', 'An endnote.', 'Red square']) assert.ok(!r.text.includes(hidden), `${name}: ${hidden}`);
    }
    const rtfd = await doc(kiv, 'note.rtfd', true);
    assert.equal(rtfd.text, '<p>From a package</p>');
  });

  test('"refine" follows the converter, and without it the full answer is the own reader\'s', async () => {
    for (const name of [...NAMES, 'note.rtfd']) {
      assert.equal((await meta(kiv, name)).refine, true, name);
      assert.equal((await meta(plain, name)).refine, false, name);
      const fast = await doc(plain, name, true);
      const full = await doc(plain, name, false);
      assert.equal(full.status, 200, full.text);
      assert.equal(full.text, fast.text, name);
    }
    const r = await doc(plain, 'page.wordml', false);
    assert.equal(r.status, 422);
    assert.equal(JSON.parse(r.text).error,
      'doc: .wordml needs LibreOffice (soffice); only .doc, .rtf and .odt convert without it');
  });

  test('the full conversion goes through LibreOffice', async () => {
    const want = {
      'sample.doc': ['Quarterly report', 'Merged head', 'A commented', 'The end.', 'A footnote.'],
      'sample.rtf': ['Quarterly report', 'Merged head', 'The end.', 'A footnote.'],
      'sample.odt': ['Quarterly report', 'Merged head', 'and a text box', 'The end.', 'A footnote.'],
    };
    for (const name of NAMES) {
      const r = await doc(kiv, name, false);
      assert.equal(r.status, 200, `${name}: ${r.text}`);
      assert.match(r.text, /<meta name="generator" content="LibreOffice/, name);
      // LibreOffice wraps its lines anywhere between words.
      inOrder(r.text.replace(/\s+/g, ' '), want[name], name);
    }
    const rtfd = await doc(kiv, 'note.rtfd', false);
    assert.equal(rtfd.status, 200, rtfd.text);
    assert.match(rtfd.text, /From a package/);
    // The converter writes nothing beside the documents, and its profile is private.
    assert.deepEqual(fs.readdirSync(dir).sort(), [...NAMES, 'note.rtfd', 'page.wordml', 'spaces.odt'].sort());
    assert.ok(fs.existsSync(path.join(kiv.stateDir, 'soffice-profile')));
  });

  test('a small file that asks for too much output is refused', async () => {
    const r = await doc(plain, 'spaces.odt', true);
    assert.equal(r.status, 422);
    assert.equal(JSON.parse(r.text).error, 'odt: output exceeds the 268435456 byte limit');
    // The server keeps serving.
    assert.equal((await doc(plain, 'sample.odt', true)).status, 200);
  });

  test('the converter fetches nothing a document links to', async () => {
    const asked = [];
    const web = http.createServer((req, res) => { asked.push(req.url); res.writeHead(404); res.end(); });
    await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
    try {
      const ns = 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" ' +
        'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" ' +
        'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink"';
      fs.writeFileSync(path.join(dir, 'linked.odt'), makeZip({
        mimetype: 'application/vnd.oasis.opendocument.text',
        'META-INF/manifest.xml': '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" ' +
          'manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>' +
          '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>',
        'content.xml': `<office:document-content ${ns} office:version="1.2"><office:body><office:text>` +
          '<text:p>Linked<draw:frame svg:width="2cm" svg:height="2cm"><draw:image xlink:type="simple" ' +
          `xlink:show="embed" xlink:actuate="onLoad" xlink:href="http://127.0.0.1:${web.address().port}/pixel.png"/>` +
          '</draw:frame></text:p></office:text></office:body></office:document-content>',
      }, { store: true }));
      const r = await doc(kiv, 'linked.odt', false);
      assert.equal(r.status, 200, r.text);
      assert.match(r.text, /<meta name="generator" content="LibreOffice/);
      assert.match(r.text, /Linked<span class="noimg">\[image\]<\/span>/);
      assert.deepEqual(asked, []);
    } finally {
      web.close();
      fs.rmSync(path.join(dir, 'linked.odt'));
    }
  });

  test('a .doc saved every 50 ms gets its answers from the full converter at its next save', async () => {
    const bytes = fs.readFileSync(path.join(fixtures, 'sample.doc'));
    const file = path.join(dir, 'saved.doc');
    fs.writeFileSync(file, bytes);
    let writing = true;
    let saves = 0;
    // As an editor saves in place: the file emptied, then written 1 KiB at a time.
    const writer = (async () => {
      while (writing) {
        const fd = fs.openSync(file, 'w');
        for (let at = 0; at < bytes.length; at += 1024) {
          fs.writeSync(fd, bytes, at, Math.min(1024, bytes.length - at));
          await sleep(2);
        }
        fs.closeSync(fd);
        saves++;
        await sleep(50);
      }
    })();
    // Askers together and one after another: none is refused for a version that was being
    // written, and each is answered within a few saves of asking, as the converter is ended
    // once its file changes. (Counted in saves, not seconds, as a busy machine slows the
    // converter's start and the writer alike: a converter left to finish on a half-written
    // version answered after 59 to 127 saves here, or refused it.)
    const askOnce = async () => {
      const from = saves;
      const r = await doc(kiv, 'saved.doc', false);
      const during = saves - from;
      assert.ok(r.status === 409 || r.status === 200, `${r.status} ${r.text}`);
      assert.ok(during <= 10, `answered after ${during} saves: ${r.text}`);
    };
    try {
      await Promise.all([askOnce(), askOnce(), askOnce()]);
      for (let i = 0; i < 4; i++) await askOnce();
    } finally {
      writing = false;
      await writer;
    }
    // Once the saving stops, the document converts.
    try {
      const r = await doc(kiv, 'saved.doc', false);
      assert.equal(r.status, 200, r.text);
      assert.match(r.text, /<meta name="generator" content="LibreOffice/);
    } finally {
      fs.rmSync(file);
    }
  });
});
