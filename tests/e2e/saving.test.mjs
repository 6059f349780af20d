// A document read while it is being saved: a failure on a file that changed under its reader
// says nothing of the file and is answered as changed (409), so the page keeps its view; a file
// that is damaged and stays so is still 422 with the reason. (A .doc saved again and again,
// converted by LibreOffice, is in legacy.test.mjs, which runs alone.)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir } from './lib.mjs';
import { makeZip } from './zip.mjs';

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fixture = (name) => fs.readFileSync(path.join(fixtures, name));

// Each case: a file as an editor leaves it half way through a save (its first half), the route
// that reads it, and the reason a stable half file is refused with.
const CASES = [
  { name: 'a.docx', bytes: fixture('docx/sample.docx'), route: 'docx', refused: /^docx: the file is incomplete/ },
  { name: 'a.pptx', bytes: fixture('pptx/deck.pptx'), route: 'pptx', refused: /^pptx: / },
  { name: 'a.ppt', bytes: fixture('pptx/deck.ppt'), route: 'pptx', refused: /^ppt: / },
  { name: 'a.xlsx', bytes: fixture('xlsx/mixed.xlsx'), route: 'sheet', refused: /^xlsx: / },
  { name: 'a.key', bytes: fixture('iwork/simple-oneslide.key'), route: 'iwork', refused: /^iwork: / },
  { name: 'a.doc', bytes: fixture('docs/sample.doc'), route: 'doc', params: { fast: '1' }, refused: /^doc: / },
  { name: 'a.zip', bytes: makeZip({ 'notes.txt': 'notes\n'.repeat(2000), 'b.txt': 'b\n'.repeat(3000) }), route: 'zip', refused: /^zip: not a valid archive/ },
  { name: 'b.zip', bytes: makeZip({ 'notes.txt': 'notes\n'.repeat(2000), 'b.txt': 'b\n'.repeat(3000) }), route: 'zipentry', params: { e: 'b.txt' }, refused: /^zip: not a valid archive/ },
  {
    name: 'c.zip',
    bytes: makeZip({ 'pad.txt': 'pad\n'.repeat(3000), 'in.zip': makeZip({ 'x.txt': 'x\n' }) }, { store: true }),
    route: 'zipentry', params: { e: 'in.zip!/x.txt' }, refused: /^zip: not a valid archive/,
  },
];

describe('files read while they are saved', () => {
  let kiv;
  let dir;
  const p = (name) => path.join(dir, name);
  before(async () => {
    dir = tempDir();
    kiv = await startKiv(dir);
  });
  after(async () => kiv.stop());
  const ask = (c) => kiv.api(c.route, { p: p(c.name), ...(c.params || {}) });

  test('a half-written file is 409 when the save goes on, 422 only when it stays so', async () => {
    for (const c of CASES) {
      const half = c.bytes.subarray(0, c.bytes.length >> 1);
      // Damaged and still for a while: the reason.
      fs.writeFileSync(p(c.name), half);
      await sleep(400);
      let r = await ask(c);
      assert.equal(r.status, 422, `${c.name} stable: ${r.text}`);
      assert.match(JSON.parse(r.text).error, c.refused, c.name);
      // Just written and then left so: the reason too.
      fs.writeFileSync(p(c.name), half);
      r = await ask(c);
      assert.equal(r.status, 422, `${c.name} just written: ${r.text}`);
      // The save goes on while it is read: never the reason of a file that is gone by (200 when
      // the read came after the save).
      fs.writeFileSync(p(c.name), half);
      const asked = ask(c);
      await sleep(40);
      fs.writeFileSync(p(c.name), c.bytes);
      r = await asked;
      assert.ok(r.status === 409 || r.status === 200, `${c.name} saved meanwhile: ${r.status} ${r.text}`);
      if (r.status === 409) assert.equal(JSON.parse(r.text).error, 'changed: the file changed while it was being read');
      // And the saved file is shown.
      r = await ask(c);
      assert.equal(r.status, 200, `${c.name} saved: ${r.text}`);
    }
  });

  test('failures on files copied just now make no other request wait for them to settle', async () => {
    const zip = makeZip({ 'notes.txt': 'notes\n'.repeat(2000), 'b.txt': 'b\n'.repeat(3000) });
    const half = zip.subarray(0, zip.length >> 1);
    fs.writeFileSync(p('other.txt'), 'another file\n');
    for (let round = 0; round < 2; round++) {
      // Twelve damaged zips, each copied just now: their answers wait until each has been still
      // a moment, as a save may be between two writes. They carry a time 1.5 s ahead, as a copy
      // keeps it from a source whose clock runs a little fast: however late a busy machine gets
      // to reading one, it has not been still long enough yet, so each answer waits the whole
      // settling time from its read, not from its copy.
      const names = Array.from({ length: 12 }, (_, i) => `copied-${round}-${i}.zip`);
      const ahead = new Date(Date.now() + 1500);
      for (const n of names) {
        fs.writeFileSync(p(n), half);
        fs.utimesSync(p(n), ahead, ahead);
      }
      const order = [];
      const zips = names.map((n) => kiv.api('zip', { p: p(n) }).then((r) => { order.push('zip'); return r; }));
      // Asked once the zips are being read, behind them (the four request threads slept through
      // their waits before, and this took as long as three of them).
      await sleep(15);
      const meta = await kiv.api('meta', { p: p('other.txt') });
      order.push('meta');
      assert.equal(meta.status, 200, meta.text);
      for (const r of await Promise.all(zips)) {
        // Still the reason of a damaged file, not the changed-file answer.
        assert.equal(r.status, 422, r.text);
        assert.match(JSON.parse(r.text).error, /^zip: not a valid archive/);
      }
      // Answered while most of the zips still wait: told by the order of the answers, not by
      // seconds. When the four request threads slept through those waits it came after ten or
      // more of them, as a thread was free only once it had waited through three; here a zip
      // goes first only when the machine took the whole settling time from that zip's read to
      // this answer.
      assert.ok(order.indexOf('meta') < names.length / 2, `answers in this order: ${order.join(' ')}`);
    }
  });
});
