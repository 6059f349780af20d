// Many askers of one Markdown document at once, through `kiv --serve` (KIV_BIN, default
// build/kiv): how long the slowest of them waits, against one render of the same bytes alone,
// and the processor time the viewer and its workers use for them. The document is one long
// paragraph of emphasis and links (300 KB by default), slow for the parser; each round asks for a
// fresh copy, so no cache answers.
//   node bench/shared_render.mjs [--kb SIZE, default 300] [askers..., default 12 50]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';
import { cpuSeconds } from './proc_stats.mjs';

const args = process.argv.slice(2);
let kb = 300;
if (args[0] === '--kb') kb = Number(args.splice(0, 2)[1]);
const counts = args.length ? args.map(Number) : [12, 50];
const dir = tempDir('kiv-shared-render-');
const unit = 'text *em [link](u0) more* and _under [ref][x] text_ ';
const body = unit.repeat(Math.ceil((kb << 10) / unit.length)) + '\n';

function ask(kiv, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: kiv.port, path: kiv.apiTarget('md', { p }), agent: false,
      headers: { Host: kiv.host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

let copy = 0;
// Asks `n` times at once for a fresh copy: { slowest ms, cpu s }.
async function round(kiv, n) {
  const p = path.join(dir, `doc${copy++}.md`);
  fs.writeFileSync(p, body);
  const cpu = cpuSeconds(kiv.proc.pid);
  const start = performance.now();
  const statuses = await Promise.all(Array.from({ length: n }, () => ask(kiv, p)));
  const slowest = performance.now() - start;
  const bad = statuses.filter((s) => s !== 200);
  if (bad.length) throw new Error(`answers other than 200: ${bad.join(', ')}`);
  return { slowest, cpu: cpuSeconds(kiv.proc.pid) - cpu };
}

const kiv = await startKiv(dir);
try {
  const one = await round(kiv, 1);
  console.log(`${kb} KB, one asker: ${one.slowest.toFixed(0)} ms, ${one.cpu.toFixed(2)} s processor`);
  for (const n of counts) {
    const r = await round(kiv, n);
    console.log(`${n} askers at once: slowest ${r.slowest.toFixed(0)} ms (${(r.slowest / one.slowest).toFixed(1)}x one), ` +
      `${r.cpu.toFixed(2)} s processor (${(r.cpu / one.cpu).toFixed(1)}x one)`);
  }
} finally {
  await kiv.stop();
}
