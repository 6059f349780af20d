// Latency of small documents while LibreOffice runs a full conversion: starts `kiv --serve`
// (KIV_BIN, default build/kiv), asks for the full conversion of a .doc and, while it runs, asks for
// a Markdown file, a docx and a fast RTF (fresh copies each round, so no cache answers), and
// prints each answer's time next to the conversion's own. Needs soffice installed.
//   node bench/convert_lanes.mjs [rounds]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeZip } from '../tests/e2e/zip.mjs';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const fixtures = path.join(repo, 'tests/fixtures/docs');
const rounds = Number(process.argv[2] || 3);

const dir = tempDir('kiv-lanes-');
fs.copyFileSync(path.join(fixtures, 'sample.doc'), path.join(dir, 'report.doc'));
const docx = makeZip({
  '[Content_Types].xml': '<Types/>',
  'word/document.xml': '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
    '<w:p><w:r><w:t>Memo text</w:t></w:r></w:p>'.repeat(200) + '</w:body></w:document>',
});
for (let i = 0; i < rounds; i++) {
  fs.writeFileSync(path.join(dir, `notes${i}.md`), `# Notes ${i}\n\n` + 'Some *text* and a [link](x.md).\n\n'.repeat(200));
  fs.writeFileSync(path.join(dir, `memo${i}.docx`), docx);
  fs.copyFileSync(path.join(fixtures, 'sample.rtf'), path.join(dir, `letter${i}.rtf`));
}

const kiv = await startKiv(dir, { env: { KIV_NO_TEXTUTIL: undefined } });
const timed = async (route, params) => {
  const t0 = performance.now();
  const r = await kiv.api(route, params);
  return { ms: performance.now() - t0, status: r.status };
};
try {
  const t0 = performance.now();
  let fullMs = null;
  const full = kiv.api('doc', { p: path.join(dir, 'report.doc') }).then((r) => { fullMs = performance.now() - t0; return r; });
  const rows = [];
  for (let i = 0; i < rounds && fullMs === null; i++) {
    await new Promise((r) => setTimeout(r, 1000));  // let the conversion get going
    rows.push({
      round: i,
      md: await timed('md', { p: path.join(dir, `notes${i}.md`) }),
      docx: await timed('docx', { p: path.join(dir, `memo${i}.docx`) }),
      rtf: await timed('doc', { p: path.join(dir, `letter${i}.rtf`), fast: '1' }),
      during: fullMs === null,
    });
  }
  const r = await full;
  console.log(`full conversion of report.doc: ${fullMs.toFixed(0)} ms (status ${r.status})`);
  for (const row of rows) {
    console.log(`round ${row.round}${row.during ? '' : ' (conversion had ended)'}: ` +
      `md ${row.md.ms.toFixed(1)} ms, docx ${row.docx.ms.toFixed(1)} ms, rtf (fast) ${row.rtf.ms.toFixed(1)} ms`);
  }
} finally {
  await kiv.stop();
}
