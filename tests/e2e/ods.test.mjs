// The sheet route over OpenDocument spreadsheets served by `kiv --serve`: a LibreOffice workbook
// answered exactly (texts as LibreOffice shows them, formulas in "f", widths), sheet choice past
// the end, frozen panes from settings.xml, and files that must be refused with a clear error.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir, writeTree } from './lib.mjs';
import { makeStoredZip } from './zip.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const content = (rows) =>
  '<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body>' +
  `<office:spreadsheet><table:table table:name="S">${rows}</table:table></office:spreadsheet>` +
  '</office:body></office:document-content>';
const cell = (t) => `<table:table-cell><text:p>${t}</text:p></table:table-cell>`;

describe('ods sheets', () => {
  let dir, kiv;

  before(async () => {
    dir = tempDir();
    fs.copyFileSync(path.join(repo, 'tests/fixtures/ods/book.ods'), path.join(dir, 'book.ods'));
    writeTree(dir, {
      'frozen.ots': makeStoredZip({
        'content.xml': content(`<table:table-row>${cell('a')}${cell('b')}</table:table-row>` +
          '<table:table-row table:number-rows-repeated="1048576"/>'),
        'settings.xml': '<s xmlns:config="c"><config:config-item-map-entry config:name="S">' +
          '<config:config-item config:name="VerticalSplitMode">2</config:config-item>' +
          '<config:config-item config:name="VerticalSplitPosition">1</config:config-item>' +
          '</config:config-item-map-entry></s>',
      }),
      'bomb.ods': makeStoredZip({
        'content.xml': content('<table:table-row table:number-rows-repeated="1048576">' +
          `<table:table-cell table:number-columns-repeated="10"><text:p>x</text:p></table:table-cell></table:table-row>`),
      }),
      'locked.ods': makeStoredZip({
        'META-INF/manifest.xml': '<manifest:encryption-data/>',
        'content.xml': content(''),
      }),
      'broken.ods': makeStoredZip({ 'content.xml': content('<table:table-row></table:table-cell>') }),
    });
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const sheet = (name, params = {}) => kiv.api('sheet', { p: path.join(dir, name), ...params });

  test('a LibreOffice workbook is answered exactly, formulas in "f"', async () => {
    const r = await sheet('book.ods');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text,
      '{"sheets":["Data","Other"],"total":10,"cols":3,"done":true,"rows":[["Name","Value","Kind"],' +
      '["float","1234.5","2469"],["percent","25%","123575.00%"],["date","2024-03-15","top;x"],' +
      '["currency","$12.50"],["time","12:30"],["boolean","TRUE"],["two  lines\\nsecond","merged"],' +
      '["rep","rep"],["rep","rep"]],"frozen":[0,0],"defw":0,"widths":[94,96,96],' +
      '"f":[[1,2,"=B2*2"],[2,2,"=SUM(B2:B3,1)"],[3,2,"=Other!A1&\\";x\\""]]}');
    const last = JSON.parse((await sheet('book.ods', { sheet: 7 })).text);
    assert.deepEqual(last.sheets, ['Data', 'Other']);
    assert.deepEqual(last.rows, [['top']]);
  });

  test('frozen rows from settings; a million trailing empty rows cost nothing', async () => {
    const r = JSON.parse((await sheet('frozen.ots')).text);
    assert.equal(r.total, 1);
    assert.deepEqual(r.rows, [['a', 'b']]);
    assert.deepEqual(r.frozen, [1, 0]);
  });

  test('hostile and damaged files answer their error', async () => {
    for (const [name, error] of [
      ['bomb.ods', /^ods: sheet expands to more than 10000000 cells through repeated rows; refusing to load it$/],
      ['locked.ods', /^ods: file is password-protected$/],
      ['broken.ods', /^ods: bad content\.xml: /],
    ]) {
      const r = await sheet(name);
      assert.equal(r.status, 422, `${name}: ${r.text}`);
      assert.match(JSON.parse(r.text).error, error);
    }
  });
});
