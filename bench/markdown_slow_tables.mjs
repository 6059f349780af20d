// How long a plain Markdown document waits through `kiv --serve` (KIV_BIN, default build/kiv)
// beside documents the parser is slow on, and when those are answered. Two scenes, each on a
// fresh viewer:
//   tables: two 200 KB files of a 50,000-cell header row over a delimiter row and 100 one-cell
//           rows, and a plain 100 KB document asked right after them (one pool of workers);
//   paragraphs: two 2 MB paragraphs of emphasis and links, and a plain 1 MB document asked once
//           they have used three seconds of processor (the larger documents' pool).
// The plain document alone first, for comparison on this machine as loaded now.
//   node bench/markdown_slow_tables.mjs [seconds to wait for an answer at most, default 400]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';
import { cpuSeconds } from './proc_stats.mjs';

const most = Number(process.argv[2] || 400) * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function plainDocument(bytes) {
  const unit = '## Section\n\nSome *text* with [a link](https://example.com/) and `code`, and more ' +
    'words in a sentence that goes on.\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
  return unit.repeat(Math.ceil(bytes / unit.length));
}
function slowParagraph(bytes, seed) {
  const unit = `text *em [link](u${seed}) more* and _under [ref][x] text_ `;
  return unit.repeat(Math.ceil(bytes / unit.length)) + '\n';
}

// Asks for `p`: { answer: Promise<{ status, text, ms }> } timed from `start`, given up after `most`.
function ask(kiv, p, start) {
  let req;
  const answer = new Promise((resolve) => {
    req = http.get({ host: '127.0.0.1', port: kiv.port, path: kiv.apiTarget('md', { p }), agent: false,
      headers: { Host: kiv.host } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text, ms: performance.now() - start }));
    });
    req.on('error', () => resolve({ status: 'left', text: '', ms: performance.now() - start }));
  });
  const timer = setTimeout(() => req.destroy(), most);
  answer.then(() => clearTimeout(timer));
  return answer;
}

function show(what, r) {
  const why = r.status === 200 ? '' : ` ${r.text.slice(0, 140)}`;
  console.log(`  ${what}: ${(r.ms / 1000).toFixed(3)} s, ${r.status}${why}`);
}

async function scene(name, slowFiles, plainBytes, before) {
  const dir = tempDir('kiv-md-slow-');
  const slow = slowFiles.map((text, i) => {
    const p = path.join(dir, `slow${i}.md`);
    fs.writeFileSync(p, text);
    return p;
  });
  const kiv = await startKiv(dir);
  try {
    const alone = [];
    for (let i = 0; i < 5; ++i) {
      const p = path.join(dir, `alone${i}.md`);
      fs.writeFileSync(p, plainDocument(plainBytes));
      alone.push((await ask(kiv, p, performance.now())).ms);
      await sleep(200);
    }
    alone.sort((a, b) => a - b);
    console.log(`${name}: plain ${plainBytes >> 10} KB alone, median of 5: ${(alone[2] / 1000).toFixed(3)} s`);
    const plainPath = path.join(dir, 'plain.md');
    fs.writeFileSync(plainPath, plainDocument(plainBytes));
    const start = performance.now();
    const answers = slow.map((p) => ask(kiv, p, start));
    await before(kiv);
    const asked = performance.now();
    const plain = await ask(kiv, plainPath, asked);
    show(`plain ${plainBytes >> 10} KB, from its asking`, plain);
    for (const [i, r] of (await Promise.all(answers)).entries()) show(`slow ${i}, from its asking`, r);
  } finally {
    await kiv.stop();
  }
}

const header = 'a|'.repeat(50000) + '\n' + '-|'.repeat(50000) + '\n';
await scene('tables', [0, 1].map((i) => header + `x${i}\n`.repeat(100)), 100 << 10, () => sleep(50));
await scene('paragraphs', [0, 1].map((i) => slowParagraph(2 << 20, i)), 1 << 20, async (kiv) => {
  const t0 = cpuSeconds(kiv.proc.pid);
  while (cpuSeconds(kiv.proc.pid) - t0 < 3) await sleep(50);
});
