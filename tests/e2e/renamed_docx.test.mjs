// A Word package saved under an old word-processor name (.doc, .rtf, .odt) is converted by the
// Word package reader on both document routes, with its pictures linked like a .docx's.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sample = path.join(repo, 'tests/fixtures/docx/sample.docx');

describe('renamed Word packages', () => {
  let kiv, dir;
  const names = ['report.doc', 'report.rtf', 'report.odt'];
  before(async () => {
    dir = tempDir();
    fs.copyFileSync(sample, path.join(dir, 'report.docx'));
    for (const name of names) fs.copyFileSync(sample, path.join(dir, name));
    // Without the external converter the full route is the own reader's too.
    kiv = await startKiv(dir, { env: { KIV_NO_TEXTUTIL: '1' } });
  });
  after(async () => { await kiv?.stop(); if (dir) fs.rmSync(dir, { recursive: true, force: true }); });

  test('show what the .docx shows', async () => {
    const docx = await kiv.api('docx', { p: path.join(dir, 'report.docx') });
    assert.equal(docx.status, 200, docx.text);
    for (const name of names) {
      for (const fast of [true, false]) {
        const q = fast ? { p: path.join(dir, name), fast: '1' } : { p: path.join(dir, name) };
        const r = await kiv.api('doc', q);
        assert.equal(r.status, 200, `${name}: ${r.text}`);
        // The picture links name the file itself, the rest is the same.
        assert.equal(r.text.replaceAll(path.join(dir, name), 'P'),
          docx.text.replaceAll(path.join(dir, 'report.docx'), 'P'), name);
      }
    }
  });
});
