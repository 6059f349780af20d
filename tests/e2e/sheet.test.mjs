// The sheet route over CSV and TSV files served by `kiv --serve`: exact answers, windows deep in
// a large file, the 2000-row cap, new versions of a file, and workbook types without a reader.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startKiv, tempDir, writeTree } from './lib.mjs';

describe('sheet route', () => {
  let dir, kiv;
  const ROWS = 150000;
  const rowText = (i) => (i % 7 === 0 ? `${i},"q ""${i}""\nline",x` : `${i},v${i}`);

  before(async () => {
    dir = tempDir();
    writeTree(dir, {
      'small.csv': Buffer.concat([
        Buffer.from('name,"a,b"\r\n"multi\nline","say ""hi"""\n\n1,2,3,4\n'),
        Buffer.from([0x62, 0x61, 0x64, 0xff, 0x2c, 0x3c, 0x0a]),
      ]),
      'tabs.tsv': 'a,b\tc\n1\t2\n',
      'commas-only.csv': 'a\tb\n',
      'empty.csv': '',
      'notes.txt': 'hello',
      'old.xls': 'not really',
    });
    const lines = [];
    for (let i = 0; i < ROWS; i++) lines.push(rowText(i));
    fs.writeFileSync(path.join(dir, 'big.csv'), lines.join('\n') + '\n');
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const sheet = (name, params = {}) => kiv.api('sheet', { p: path.join(dir, name), ...params });

  test('a csv answer is exact: quoting, blank lines, ragged rows, invalid UTF-8', async () => {
    const r = await sheet('small.csv');
    assert.equal(r.status, 200, r.text);
    assert.match(r.headers['content-type'], /^application\/json/);
    assert.equal(r.text,
      '{"sheets":["Sheet1"],"total":4,"cols":4,"done":true,"rows":[' +
      '["name","a,b"],["multi\\nline","say \\"hi\\""],["1","2","3","4"],["bad\ufffd","\\u003c"]]}');
  });

  test('tsv splits at tabs only, csv at commas only, an empty file has no rows', async () => {
    assert.deepEqual(JSON.parse((await sheet('tabs.tsv')).text).rows, [['a,b', 'c'], ['1', '2']]);
    assert.deepEqual(JSON.parse((await sheet('commas-only.csv')).text).rows, [['a\tb']]);
    assert.equal((await sheet('empty.csv')).text,
      '{"sheets":["Sheet1"],"total":0,"cols":0,"done":true,"rows":[]}');
  });

  test('windows anywhere in a large file, and at most 2000 rows a request', async () => {
    const expectRow = (i) => (i % 7 === 0 ? [String(i), `q "${i}"\nline`, 'x'] : [String(i), `v${i}`]);
    let a = JSON.parse((await sheet('big.csv', { s: 130001, n: 10 })).text);
    assert.equal(a.total, ROWS);
    assert.equal(a.cols, 3);
    assert.equal(a.done, true);
    assert.deepEqual(a.rows, Array.from({ length: 10 }, (_, k) => expectRow(130001 + k)));
    a = JSON.parse((await sheet('big.csv', { s: ROWS - 3 })).text);
    assert.deepEqual(a.rows, [expectRow(ROWS - 3), expectRow(ROWS - 2), expectRow(ROWS - 1)]);
    a = JSON.parse((await sheet('big.csv', { s: 10, n: 5000 })).text);
    assert.equal(a.rows.length, 2000);
    assert.deepEqual(a.rows[1999], expectRow(2009));
    a = JSON.parse((await sheet('big.csv', { s: ROWS + 5 })).text);
    assert.deepEqual(a.rows, []);
    assert.equal(a.total, ROWS);
  });

  test('a file that grew is indexed again', async () => {
    const p = path.join(dir, 'grow.csv');
    fs.writeFileSync(p, 'a\nb\n');
    assert.equal(JSON.parse((await sheet('grow.csv')).text).total, 2);
    fs.appendFileSync(p, 'c,d\n');
    const a = JSON.parse((await sheet('grow.csv')).text);
    assert.equal(a.total, 3);
    assert.equal(a.cols, 2);
    assert.deepEqual(a.rows[2], ['c', 'd']);
  });

  test('other files are workbooks: an unknown type is an error, a renamed file fails in its reader', async () => {
    let r = await sheet('notes.txt');
    assert.equal(r.status, 422);
    assert.deepEqual(JSON.parse(r.text), { error: 'sheet: unsupported workbook type .txt' });
    r = await sheet('old.xls');
    assert.equal(r.status, 422);
    assert.deepEqual(JSON.parse(r.text), {
      error: 'xls: not an Excel 97-2003 file (no OLE2 header; it may be HTML or CSV renamed to .xls)',
    });
  });
});
