// The sheet route over Excel 97-2003 workbooks served by `kiv --serve`: LibreOffice workbooks
// answered exactly (both date systems, sheet choice, windows), and damaged or renamed files
// answered with their "xls: " texts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir, writeTree } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixture = (name) => fs.readFileSync(path.join(repo, 'tests/fixtures/xls', name));

describe('xls sheets', () => {
  let dir, kiv;

  before(async () => {
    dir = tempDir();
    const book = fixture('book.xls');
    // A mini-stream chain that points back at its own mini sector: LibreOffice keeps this small
    // workbook stream in the mini stream, so its first mini FAT entry is made to name itself.
    const looped = Buffer.from(book);
    const sectorOf = (n) => 512 * (n + 1);
    const dirFirst = looped.readUInt32LE(48);
    let workbookFirst = null;
    for (let e = 0; e < 4; e++) {
      const at = sectorOf(dirFirst) + 128 * e;
      const name = looped.toString('utf16le', at, at + Math.max(0, looped.readUInt16LE(at + 64) - 2));
      if (name === 'Workbook') workbookFirst = looped.readUInt32LE(at + 116);
    }
    const miniFat = sectorOf(looped.readUInt32LE(60));
    looped.writeUInt32LE(workbookFirst, miniFat + 4 * workbookFirst);
    writeTree(dir, {
      'book.xls': book,
      'template.XLT': book,
      'book1904.xls': fixture('book1904.xls'),
      'cut.xls': book.subarray(0, 100),
      'looped.xls': looped,
      'page.xls': '<html><body><table><tr><td>1</td></tr></table></body></html>',
      'empty.xls': '',
    });
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const sheet = (name, params = {}) => kiv.api('sheet', { p: path.join(dir, name), ...params });

  test('a LibreOffice workbook is answered exactly', async () => {
    const r = await sheet('book.xls');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text,
      '{"sheets":["Fruit","Second"],"total":4,"cols":6,"done":true,"rows":[' +
      '["name","count","share","picked","label","ratio"],' +
      '["Äpfel €","960","12.5%","2024-02-29","0","#DIV/0!"],' +
      '["Birnen","9.6","50.0%","1999-12-31","TRUE","19.2"],' +
      '["日本語","-1234567.5"]],' +
      '"frozen":[0,0],"defw":64,"widths":[124,76,76,76,76,76],"f":[]}');
  });

  test('1904 dates, templates, windows and sheet choice', async () => {
    const a = JSON.parse((await sheet('book1904.xls')).text);
    assert.deepEqual(a.rows[2], ['Birnen', '9.6', '50.0%', '1999-12-31', 'TRUE', '19.2']);
    const t = JSON.parse((await sheet('template.XLT', { s: 1, n: 1 })).text);
    assert.deepEqual(t.rows, [['Äpfel €', '960', '12.5%', '2024-02-29', '0', '#DIV/0!']]);
    assert.equal(t.total, 4);
    for (const s of ['1', '7']) {
      const b = JSON.parse((await sheet('book.xls', { sheet: s })).text);
      assert.deepEqual(b.sheets, ['Fruit', 'Second']);
      assert.deepEqual(b.rows, [['second sheet']]);
    }
  });

  test('damaged and renamed files answer their error', async () => {
    const cases = [
      ['cut.xls', 'xls: corrupt OLE2 header'],
      ['looped.xls', 'xls: corrupt file (mini chain loops)'],
      ['page.xls', 'xls: not an Excel 97-2003 file (no OLE2 header; it may be HTML or CSV renamed to .xls)'],
      ['empty.xls', 'xls: the file is empty (0 bytes)'],
    ];
    for (const [name, error] of cases) {
      const r = await sheet(name);
      assert.equal(r.status, 422, name);
      assert.deepEqual(JSON.parse(r.text), { error });
    }
  });
});
