// The sheet route over xlsx-family workbooks served by `kiv --serve`: a LibreOffice workbook
// answered exactly (formulas in "f", widths, default width), a large sheet streamed in batches
// until "done", sheet choice, and the errors of packages that are not readable.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeZip } from './zip.mjs';
import { startKiv, tempDir, writeTree } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function workbook(sheetXml) {
  return makeZip({
    'xl/workbook.xml': '<workbook xmlns:r="r"><sheets><sheet name="Big" r:id="s1"/></sheets></workbook>',
    'xl/_rels/workbook.xml.rels':
      '<Relationships><Relationship Id="s1" Type="x/worksheet" Target="worksheets/big.xml"/></Relationships>',
    'xl/worksheets/big.xml': sheetXml,
  });
}

describe('xlsx sheets', () => {
  let dir, kiv;
  const ROWS = 60000;

  before(async () => {
    dir = tempDir();
    fs.copyFileSync(path.join(repo, 'tests/fixtures/xlsx/mixed.xlsx'), path.join(dir, 'mixed.xlsx'));
    const rows = [];
    for (let i = 1; i <= ROWS; i++) rows.push(`<row r="${i}"><c><v>${i}</v></c><c t="inlineStr"><is><t>r${i}</t></is></c></row>`);
    writeTree(dir, {
      'big.xlsm': workbook(`<worksheet><dimension ref="A1:B${ROWS}"/><sheetViews><sheetView>` +
        '<pane ySplit="1" state="frozen"/></sheetView></sheetViews>' +
        `<sheetData>${rows.join('')}</sheetData></worksheet>`),
      'locked.xlsx': Buffer.concat([Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]), Buffer.alloc(512)]),
      'bad.xlsx': workbook('<worksheet><sheetData><row></c></sheetData></worksheet>'),
    });
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const sheet = (name, params = {}) => kiv.api('sheet', { p: path.join(dir, name), ...params });

  test('a LibreOffice workbook is answered exactly, formulas in "f"', async () => {
    const r = await sheet('mixed.xlsx');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text,
      '{"sheets":["Data","Second"],"total":3,"cols":4,"done":true,"rows":[' +
      '["name","value","when","sum"],["alpha & beta","1.50","2024-03-01","3"],["gamma","TRUE","","2"]],' +
      '"frozen":[0,0],"defw":76,"widths":[124],"f":[[1,3,"=B2*2"],[2,3,"=B3+1"]]}');
    const second = JSON.parse((await sheet('mixed.xlsx', { sheet: 5 })).text);
    assert.deepEqual(second.rows, [['42']]);
  });

  test('a large sheet streams in until done, windows anywhere in it', async () => {
    let a = JSON.parse((await sheet('big.xlsm', { s: 0, n: 5 })).text);
    assert.deepEqual(a.rows[4], ['5', 'r5']);
    assert.deepEqual(a.frozen, [1, 0]);
    assert.ok(a.total >= ROWS, `total ${a.total}`);
    for (let i = 0; i < 200 && !a.done; i++) a = JSON.parse((await sheet('big.xlsm', { s: ROWS - 2, n: 10 })).text);
    assert.equal(a.done, true);
    assert.equal(a.total, ROWS);
    assert.deepEqual(a.rows, [[String(ROWS - 1), `r${ROWS - 1}`], [String(ROWS), `r${ROWS}`]]);
  });

  test('unreadable packages answer their error', async () => {
    let r = await sheet('locked.xlsx');
    assert.equal(r.status, 422);
    assert.deepEqual(JSON.parse(r.text), { error: 'xlsx: file is password-protected (encrypted Office file)' });
    r = await sheet('bad.xlsx');
    assert.equal(r.status, 422);
    assert.match(JSON.parse(r.text).error, /^xlsx: sheet xml: /);
  });
});
