// How long a README waits through `kiv --serve` (KIV_BIN, default build/kiv) while Markdown
// documents that are slow for the parser render, and how long a render goes on once no one waits
// for it. Four slow documents (one long paragraph of emphasis and links each: 300 KB, 600 KB,
// 2 MB and 4 MB) are asked for; once they render, a 12 KB README (a fresh file each time, so no
// cache answers) is asked for one request after another; then every slow request is left (its
// connection closed) and the viewer's processor time, its workers' included, is watched until it
// is idle. The in-process companion is bench_markdown_wait.
//   node bench/markdown_wait.mjs [README samples, default 20] [seconds to watch, default 120]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';
import { children, cpuSeconds } from './proc_stats.mjs';

const samples = Number(process.argv[2] || 20);
const watchSeconds = Number(process.argv[3] || 120);
const dir = tempDir('kiv-md-wait-');
const slowSizes = [300 << 10, 600 << 10, 2 << 20, 4 << 20];
const slow = slowSizes.map((bytes, i) => {
  const unit = `text *em [link](u${i}) more* and _under [ref][x] text_ `;
  const p = path.join(dir, `slow${i}.md`);
  fs.writeFileSync(p, unit.repeat(Math.ceil(bytes / unit.length)) + '\n');
  return p;
});
const readme = ('# Project\n\nSome *text* with [a link](https://example.com/) and `code`.\n\n' +
  '- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n').repeat(120);

function ask(kiv, p) {
  let req;
  const answer = new Promise((resolve) => {
    req = http.get({ host: '127.0.0.1', port: kiv.port, path: kiv.apiTarget('md', { p }), agent: false,
      headers: { Host: kiv.host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve('left'));
  });
  return { answer, leave: () => req.destroy() };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const kiv = await startKiv(dir);
try {
  const pid = kiv.proc.pid;
  // The README alone first, for comparison on this machine as loaded now.
  const alone = [];
  for (let i = 0; i < samples; ++i) {
    const p = path.join(dir, `alone${i}.md`);
    fs.writeFileSync(p, readme);
    const s = performance.now();
    await ask(kiv, p).answer;
    alone.push(performance.now() - s);
    await sleep(200);
  }
  alone.sort((a, b) => a - b);
  console.log(`12 KB README alone: ${alone.length} requests, median ${alone[Math.floor(alone.length / 2)].toFixed(1)} ms, worst ${alone[alone.length - 1].toFixed(1)} ms`);
  const asks = slow.map((p) => ask(kiv, p));
  const t0 = cpuSeconds(pid);
  while (cpuSeconds(pid) - t0 < 2) await sleep(50);
  const waits = [];
  for (let i = 0; i < samples; ++i) {
    const p = path.join(dir, `README${i}.md`);
    fs.writeFileSync(p, readme);
    const s = performance.now();
    const r = ask(kiv, p);
    const status = await Promise.race([r.answer, sleep(60000).then(() => 'late')]);
    waits.push(performance.now() - s);
    if (status !== 200) {
      console.log(`README ${i}: ${status} after ${(waits[waits.length - 1] / 1000).toFixed(1)} s; no more samples`);
      r.leave();
      break;
    }
    await sleep(200);
  }
  const answered = await Promise.all(asks.map((a) => Promise.race([a.answer, Promise.resolve('still rendering')])));
  waits.sort((a, b) => a - b);
  console.log(`12 KB README beside four slow documents (${slowSizes.map((b) => `${Math.round(b / 1024)} KB`).join(', ')}): ` +
    `${waits.length} requests, median ${waits[Math.floor(waits.length / 2)].toFixed(1)} ms, worst ${waits[waits.length - 1].toFixed(1)} ms`);
  console.log(`slow documents meanwhile: ${answered.join(', ')}`);
  // Leave them all, then watch until the viewer is idle (under a fifth of a processor over a
  // second).
  const left = performance.now();
  for (const a of asks) a.leave();
  // The workers (when renders run in processes of their own) end first; then the viewer is idle.
  let workers = children(pid).length;
  if (workers > 0) {
    while (children(pid).length > 0 && performance.now() - left < watchSeconds * 1000) await sleep(10);
    console.log(`renders left: ${workers} worker processes, the last ended ${(performance.now() - left).toFixed(0)} ms after the askers left`);
  }
  let last = cpuSeconds(pid);
  let at = performance.now();
  for (;;) {
    await sleep(250);
    const now = performance.now();
    if (now - at < 1000) continue;
    const cpu = cpuSeconds(pid);
    const rate = (cpu - last) / ((now - at) / 1000);
    if (rate < 0.2) {
      console.log(`renders left: the viewer was idle again ${((at - left) / 1000).toFixed(1)} s after the askers left`);
      break;
    }
    if ((now - left) / 1000 > watchSeconds) {
      console.log(`renders left: still running at ${rate.toFixed(1)} processors ${watchSeconds} s after the askers left`);
      break;
    }
    last = cpu;
    at = now;
  }
} finally {
  await kiv.stop();
}
