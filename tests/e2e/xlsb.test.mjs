// The sheet route over Excel binary workbooks served by `kiv --serve`: a workbook written by
// tests/fixtures/xlsb/make_book.py answered exactly (numbers through their formats, shared
// strings, booleans, errors, layout), the second sheet, and packages that are not readable.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir, writeTree } from './lib.mjs';
import { makeStoredZip } from './zip.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

describe('xlsb sheets', () => {
  let dir, kiv;

  before(async () => {
    dir = tempDir();
    fs.copyFileSync(path.join(repo, 'tests/fixtures/xlsb/book.xlsb'), path.join(dir, 'book.xlsb'));
    writeTree(dir, {
      // A workbook part whose only record claims more bytes than the part holds.
      'nosheets.xlsb': makeStoredZip({ 'xl/workbook.bin': Buffer.from([0x9c, 0x01, 0xff, 0x7f, 1, 2]) }),
      'text.xlsb': 'not a zip at all',
    });
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const sheet = (name, params = {}) => kiv.api('sheet', { p: path.join(dir, name), ...params });

  test('a workbook is answered exactly', async () => {
    const r = await sheet('book.xlsb');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text,
      '{"sheets":["One","Two"],"total":2,"cols":5,"done":true,"rows":[["shared","7.00%","1.5"],' +
      '["first","TRUE","#N/A","rich","2"]],"frozen":[1,1],"defw":68,"widths":[87,87],"f":[]}');
    const second = JSON.parse((await sheet('book.xlsb', { sheet: 1 })).text);
    assert.deepEqual(second.rows[1], ['second', 'TRUE', '#N/A', 'rich', '2']);
  });

  test('unreadable packages answer their error', async () => {
    let r = await sheet('nosheets.xlsb');
    assert.equal(r.status, 422, r.text);
    assert.deepEqual(JSON.parse(r.text), { error: 'xlsb: workbook has no sheets' });
    r = await sheet('text.xlsb');
    assert.equal(r.status, 422, r.text);
    assert.match(JSON.parse(r.text).error, /^xlsb: zip: /);
  });
});
