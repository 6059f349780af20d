// /api/md over real HTTP: the forms the page relies on (table, footnote, task list, maths,
// mermaid block), local images turned into /api/raw addresses that serve the picture, links
// left as written, and a 10 MB document.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir, writeTree } from './lib.mjs';

const png = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082',
  'hex');

describe('markdown', () => {
  let kiv;
  let dir;
  before(async () => {
    dir = writeTree(tempDir(), {
      'docs/readme.md': [
        '# Title',
        '',
        '| name | value |',
        '|------|------:|',
        '| a    | 1     |',
        '',
        'A claim[^src].',
        '',
        '- [x] written',
        '- [ ] tested',
        '',
        'Inline $x^2$ and display $$\\int_0^1 x\\,dx$$.',
        '',
        '```mermaid',
        'graph TD; A-->B',
        '```',
        '',
        '![local](img/a%20b.png "Pic") ![outside](../secret.png) ![web](https://example.com/w.png)',
        '',
        '<img src="img/a b.png" alt="raw">',
        '',
        '[other](other.md)',
        '',
        '[^src]: The source.',
        '',
      ].join('\n'),
      'docs/img/a b.png': png,
    });
    kiv = await startKiv(dir);
  });
  after(async () => kiv.stop());

  test('the page gets its forms', async () => {
    const r = await kiv.api('md', { p: path.join(dir, 'docs/readme.md') });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
    const html = r.text;
    assert.match(html, /<h1>Title<\/h1>/);
    assert.match(html, /<table>\n<thead>\n<tr>\n<th>name<\/th>/);
    assert.match(html, /<tbody>/);
    assert.match(html, /<sup class="footnote-ref"><a href="#fn-src" id="fnref-src"/);
    assert.match(html, /<li id="fn-src">/);
    assert.match(html, /<li><input type="checkbox" checked="" disabled="" \/> written<\/li>/);
    assert.match(html, /<li><input type="checkbox" disabled="" \/> tested<\/li>/);
    assert.match(html, /<span class="math math-inline">x\^2<\/span>/);
    assert.match(html, /<span class="math math-display">\\int_0\^1 x\\,dx<\/span>/);
    assert.match(html, /<pre><code class="language-mermaid">graph TD; A--&gt;B\n<\/code><\/pre>/);
    assert.match(html, /<a href="other.md">other<\/a>/);
    assert.match(html, /src="\.\.\/secret\.png"/);
    assert.match(html, /src="https:\/\/example\.com\/w\.png"/);
  });

  test('local images become /api/raw addresses that serve the picture', async () => {
    const html = (await kiv.api('md', { p: path.join(dir, 'docs/readme.md') })).text;
    const img = path.join(dir, 'docs/img/a b.png');
    const want = `/api/raw?t=${kiv.token}&amp;p=${encodeURI(img).replace(/%20/g, '%20')}`;
    const srcs = [...html.matchAll(/src="(\/api\/raw[^"]*)"/g)].map((m) => m[1]);
    assert.equal(srcs.length, 2, html);
    for (const src of srcs) {
      assert.equal(src, want);
      const r = await kiv.request(src.replace(/&amp;/g, '&'));
      assert.equal(r.status, 200);
      assert.deepEqual(r.body, png);
    }
    assert.match(html, /alt="local" title="Pic"/);
    assert.match(html, /alt="raw">/);
  });

  test('a 10 MB document renders', async () => {
    const p = path.join(dir, 'big.md');
    const section = (i) =>
      `## Part ${i}\n\nSome *text* with [a link][ref] and $y_${i}$.\n\n- item\n- item\n\n` +
      '| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n\n';
    const parts = ['[ref]: https://example.com/ref\n\n'];
    let size = parts[0].length;
    let i = 0;
    while (size < 10 * 1000 * 1000) {
      const s = section(i++);
      parts.push(s);
      size += s.length;
    }
    fs.writeFileSync(p, parts.join(''));
    const r = await kiv.api('md', { p });
    assert.equal(r.status, 200, r.text.slice(0, 200));
    assert.match(r.text, new RegExp(`<h2>Part ${i - 1}</h2>`));
    // The definition at the top serves the references at the very end.
    const last = r.text.slice(r.text.lastIndexOf('<h2>'));
    assert.match(last, /<a href="https:\/\/example.com\/ref">a link<\/a>/);
    assert.match(last, new RegExp(`<span class="math math-inline">y_${i - 1}</span>`));
  });

  test('a folder cannot be read as Markdown', async () => {
    const r = await kiv.api('md', { p: path.join(dir, 'docs') });
    assert.equal(r.status, 422);
    assert.match(JSON.parse(r.text).error, /^markdown: read: .* \(os error 21\)$/);
  });
});
