// Latency of /api/meta while four long converter jobs run: starts `kiv --serve` (KIV_BIN, default
// build/kiv) at its default settings, asks for four large Markdown renders at once (fresh files,
// so no cache answers) and, until the last of them is answered, asks for /api/meta of a small
// file one request after another. Prints the probes' median and worst time and the renders' own.
//   node bench/long_jobs.mjs [MiB per document, default 20]
import fs from 'node:fs';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';

const mib = Number(process.argv[2] || 20);
const dir = tempDir('kiv-long-jobs-');
const block = '## Section\n\nSome *emphasis*, **strong** text, `code`, a [link](https://example.com/) and words.\n\n' +
  '- item with _markup_\n- second item\n  - nested\n\n```js\nconst x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
const body = block.repeat(Math.ceil((mib << 20) / block.length));
const names = [1, 2, 3, 4].map((i) => {
  fs.writeFileSync(path.join(dir, `large${i}.md`), `# Document ${i}\n\n` + body);
  return path.join(dir, `large${i}.md`);
});
fs.writeFileSync(path.join(dir, 'notes.md'), '# Notes\n');

const kiv = await startKiv(dir);
try {
  const t0 = performance.now();
  let left = names.length;
  const renderMs = [];
  const renders = names.map((p) => kiv.api('md', { p }).then((r) => {
    renderMs.push(performance.now() - t0);
    left--;
    if (r.status !== 200) throw new Error(`md: ${r.status} ${r.text.slice(0, 200)}`);
  }));
  const probes = [];
  while (left > 0) {
    const s = performance.now();
    const r = await kiv.api('meta', { p: path.join(dir, 'notes.md') });
    if (r.status !== 200) throw new Error(`meta: ${r.status}`);
    probes.push(performance.now() - s);
    await new Promise((r) => setTimeout(r, 100));
  }
  await Promise.all(renders);
  probes.sort((a, b) => a - b);
  const at = (q) => probes[Math.min(probes.length - 1, Math.floor(q * probes.length))].toFixed(1);
  console.log(`four ${mib} MiB Markdown renders: answered after ${renderMs.map((m) => (m / 1000).toFixed(1)).join(', ')} s`);
  console.log(`/api/meta meanwhile: ${probes.length} probes, median ${at(0.5)} ms, p90 ${at(0.9)} ms, worst ${probes[probes.length - 1].toFixed(1)} ms`);
} finally {
  await kiv.stop();
}
