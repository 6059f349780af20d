// Text jobs of different files side by side: starts `kiv --serve` (KIV_BIN, default build/kiv),
// times an 8 MiB log's first window alone, starts the line index of a huge file (an 8 GiB sparse
// file unless a path is given), and once its scan is reading asks for the first window of another
// 8 MiB log and opens a 5 MiB workbook; then, while a search runs through the huge file, appends a
// line to the log and asks for its window again. Prints each answer's time and whether the huge
// file's job was still running when it came.
//   node bench/text_side_by_side.mjs [huge-file]
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { makeZip } from '../tests/e2e/zip.mjs';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';

const dir = tempDir('kiv-side-');
let huge = process.argv[2];
if (!huge) {
  huge = path.join(dir, 'huge.log');
  fs.closeSync(fs.openSync(huge, 'w'));
  fs.truncateSync(huge, 8 * 1024 ** 3);
}
const log = path.join(dir, 'app.log');
let text = '';
for (let i = 0; text.length < 8 << 20; i++) text += `2026-12-15T12:00:00.${i} INFO request ${i} served in 3 ms\n`;
fs.writeFileSync(log, text);
const alone = path.join(dir, 'alone.log');
fs.writeFileSync(alone, text);
// A one-sheet workbook carrying 5 MiB of picture bytes, so that it counts as a large input.
const book = path.join(dir, 'book.xlsx');
fs.writeFileSync(book, makeZip({
  'xl/workbook.xml': '<workbook xmlns:r="r"><sheets><sheet name="One" r:id="s1"/></sheets></workbook>',
  'xl/_rels/workbook.xml.rels': '<Relationships><Relationship Id="s1" Type="x/worksheet" Target="worksheets/one.xml"/></Relationships>',
  'xl/worksheets/one.xml': '<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>hello</t></is></c></row></sheetData></worksheet>',
  'xl/media/photo.bin': crypto.randomBytes(5 << 20),
}, { store: true }));

const kiv = await startKiv(dir);
// Bytes the server has read so far: the huge file's job shows in it as soon as it reads.
const readBytes = () => Number(/^rchar: (\d+)/m.exec(fs.readFileSync(`/proc/${kiv.proc.pid}/io`, 'utf8'))[1]);
const reading = async (what) => {
  const start = readBytes();
  while (readBytes() - start < 256 << 20) await new Promise((r) => setTimeout(r, 5));
  console.log(`${what}: reading`);
};
const timed = async (params, route = 'lines') => {
  const t0 = performance.now();
  const r = await kiv.api(route, route === 'lines' ? { n: '200', ...params } : params);
  return { ms: (performance.now() - t0).toFixed(1), status: r.status };
};
try {
  const reference = await timed({ p: alone });
  console.log(`first window of an 8 MiB log alone: ${reference.ms} ms (status ${reference.status})`);
  let hugeDone = null;
  const t0 = performance.now();
  const index = kiv.api('lines', { p: huge }).then((r) => { hugeDone = performance.now() - t0; return r; });
  await reading('huge file index');
  const first = await timed({ p: log });
  console.log(`first window of the 8 MiB log: ${first.ms} ms (status ${first.status}), huge index ${hugeDone === null ? 'still running' : 'already done'}`);
  const sheet = await timed({ p: book }, 'sheet');
  console.log(`opening the 5 MiB workbook: ${sheet.ms} ms (status ${sheet.status}), huge index ${hugeDone === null ? 'still running' : 'already done'}`);
  await index;
  console.log(`huge file index: ${hugeDone.toFixed(0)} ms`);

  let findDone = null;
  const f0 = performance.now();
  const find = kiv.api('find', { p: huge, q: 'never there' }).then((r) => { findDone = performance.now() - f0; return r; });
  await reading('huge file search');
  fs.appendFileSync(log, 'an appended line\n');
  const grown = await timed({ p: log, s: '0' });
  console.log(`window of the grown log: ${grown.ms} ms (status ${grown.status}), search ${findDone === null ? 'still running' : 'already done'}`);
  await find;
  console.log(`huge file search: ${findDone.toFixed(0)} ms`);
} finally {
  await kiv.stop();
}
