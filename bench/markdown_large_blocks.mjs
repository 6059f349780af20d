// Markdown documents of one large block through `kiv --serve` (KIV_BIN, default build/kiv): a
// paragraph of ordinary lines, the same text as one line, and (asked by name) as the text of a
// footnote. For each, a fresh viewer renders it
// once; the peak memory of the viewer (VmHWM less its size before) and of its worker processes
// (the largest VmHWM seen while they ran) are printed with the bytes they take per input byte,
// and the answer (the HTML's size, or the error text).
//   node bench/markdown_large_blocks.mjs [--mb SIZE, default 50] [paragraph|line|note ...]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';
import { children } from './proc_stats.mjs';

const args = process.argv.slice(2);
let mb = 50;
if (args[0] === '--mb') mb = Number(args.splice(0, 2)[1]);
const shapes = args.length ? args : ['paragraph', 'line'];
const dir = tempDir('kiv-large-blocks-');
const unit = 'lorem ipsum *dolor* sit [amet]';

function text(shape, bytes) {
  const sep = shape === 'line' ? ' ' : '\n';
  const body = (unit + sep).repeat(Math.ceil(bytes / (unit.length + 1))) + '\n';
  // A note holding it all: its text goes on in the note's definition across every piece.
  return shape === 'note' ? 'See the note[^1].\n\n[^1]: ' + body + '\nAfter.\n' : body;
}

function kib(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

function ask(kiv, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: kiv.port, path: kiv.apiTarget('md', { p }), agent: false,
      headers: { Host: kiv.host } }, (res) => {
      let size = 0;
      const parts = [];
      res.on('data', (d) => { size += d.length; if (parts.length < 4) parts.push(d); });
      res.on('end', () => resolve({ status: res.statusCode, size, head: Buffer.concat(parts).toString('utf8', 0, 200) }));
    }).on('error', reject);
  });
}

const mib = (b) => `${(b / 1048576).toFixed(0)} MB`;

for (const shape of shapes) {
  const p = path.join(dir, `${shape}.md`);
  const bytes = mb * 1e6;
  fs.writeFileSync(p, text(shape, bytes));
  const size = fs.statSync(p).size;
  const kiv = await startKiv(dir);
  try {
    const base = kib(kiv.proc.pid, 'VmRSS');
    const workers = new Map();
    const poll = setInterval(() => {
      for (const c of children(kiv.proc.pid)) workers.set(c, Math.max(workers.get(c) || 0, kib(c, 'VmHWM')));
    }, 10);
    const start = performance.now();
    const answer = await ask(kiv, p);
    const ms = performance.now() - start;
    clearInterval(poll);
    const viewer = kib(kiv.proc.pid, 'VmHWM') - base;
    const worker = Math.max(0, ...workers.values());
    const what = answer.status === 200 ? `HTML of ${mib(answer.size)}` : `${answer.status} ${answer.head}`;
    console.log(`${shape} of ${mib(size)}: ${what} in ${(ms / 1000).toFixed(1)} s; ` +
      `viewer ${mib(viewer)} + worker ${mib(worker)} = ${((viewer + worker) / size).toFixed(1)} bytes per input byte`);
  } finally {
    await kiv.stop();
    fs.rmSync(p);
  }
}
