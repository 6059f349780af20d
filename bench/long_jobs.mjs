// Latency of /api/meta while four long converter jobs run: starts `kiv --serve` (KIV_BIN, default
// build/kiv) at its default settings and keeps four large Markdown renders asked for at all times
// (twelve in all, each of a fresh file, so no cache answers); meanwhile it asks for /api/meta of
// a small file one request after another, and prints the probes' median, p90 and worst time.
//   node bench/long_jobs.mjs [MiB per document, default 20]
import fs from 'node:fs';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';

const mib = Number(process.argv[2] || 20);
const dir = tempDir('kiv-long-jobs-');
const block = '## Section\n\nSome *emphasis*, **strong** text, `code`, a [link](https://example.com/) and words.\n\n' +
  '- item with _markup_\n- second item\n  - nested\n\n```js\nconst x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
const body = block.repeat(Math.ceil((mib << 20) / block.length));
const names = Array.from({ length: 12 }, (_, i) => {
  fs.writeFileSync(path.join(dir, `large${i}.md`), `# Document ${i}\n\n` + body);
  return path.join(dir, `large${i}.md`);
});
fs.writeFileSync(path.join(dir, 'notes.md'), '# Notes\n');

const kiv = await startKiv(dir);
try {
  const t0 = performance.now();
  const queue = [...names];
  const renderMs = [];
  // Each render that ends is followed by the next, so four are always asked for.
  const next = () => {
    const p = queue.shift();
    if (!p) return Promise.resolve();
    return kiv.api('md', { p }).then((r) => {
      renderMs.push(performance.now() - t0);
      if (r.status !== 200) throw new Error(`md: ${r.status} ${r.text.slice(0, 200)}`);
      return next();
    });
  };
  const renders = [next(), next(), next(), next()];
  const probes = [];
  while (queue.length > 0) {
    const s = performance.now();
    const r = await kiv.api('meta', { p: path.join(dir, 'notes.md') });
    if (r.status !== 200) throw new Error(`meta: ${r.status}`);
    probes.push(performance.now() - s);
    await new Promise((r) => setTimeout(r, 100));
  }
  await Promise.all(renders);
  probes.sort((a, b) => a - b);
  const at = (q) => probes[Math.min(probes.length - 1, Math.floor(q * probes.length))].toFixed(1);
  console.log(`twelve ${mib} MiB Markdown renders, four at a time: all answered after ${(renderMs[renderMs.length - 1] / 1000).toFixed(1)} s`);
  console.log(`/api/meta meanwhile: ${probes.length} probes, median ${at(0.5)} ms, p90 ${at(0.9)} ms, worst ${probes[probes.length - 1].toFixed(1)} ms`);
} finally {
  await kiv.stop();
}
