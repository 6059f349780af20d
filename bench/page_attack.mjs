// The page in headless Chromium beside clients without the token, at the server's default
// settings: starts `kiv --serve` (KIV_BIN, default build/kiv), then times, round after round in a
// fresh browser context, a page that shows a Markdown document with maths and a diagram and then
// a PDF drawn by PDF.js (every script of the page fetched anew), first alone, then beside the
// busy clients. Besides the whole page (which on a loaded machine is mostly the browser's own
// work), it gives the longest wait of one of the page's own files (the scripts, the worker and
// the icon), from the request to the last byte of its answer: the part the server decides.
//   node bench/page_attack.mjs [clients] [rounds]   520 keep-alive clients asking /logo.svg
//                                                   every 100-200 ms, 5 rounds
import fs from 'node:fs';
import { busyClients } from '../tests/e2e/attackers.mjs';
import { launchBrowser, startKiv, tempDir } from '../tests/browser/browser.mjs';
import { showAll, writeShowcase } from '../tests/browser/showcase.mjs';

const clients = Number(process.argv[2] || 520);
const rounds = Number(process.argv[3] || 5);
const BOUND = 60000;

const dir = tempDir('kiv-page-attack-');
writeShowcase(dir);
const kiv = await startKiv(dir);
const browser = await launchBrowser();

async function timeRounds() {
  const times = [];
  const waits = [];
  for (let i = 0; i < rounds; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const files = [];
    page.on('requestfinished', (r) => { if (!new URL(r.url()).pathname.startsWith('/api/')) files.push(r); });
    try {
      times.push(await showAll(page, kiv, dir, BOUND));
      waits.push(Math.max(...files.map((r) => r.timing().responseEnd)));
    } catch {
      times.push(null);  // not shown within the bound
    } finally {
      await context.close();
    }
  }
  const got = times.filter((t) => t !== null).sort((a, b) => a - b);
  waits.sort((a, b) => a - b);
  const fmt = (ms) => (ms / 1000).toFixed(2);
  return `${rounds} rounds, ${rounds - got.length} not shown within ${BOUND / 1000} s; ` +
    (got.length ? `page median ${fmt(got[Math.floor(got.length / 2)])} s, worst ${fmt(got[got.length - 1])} s; ` +
      `longest own-file wait median ${fmt(waits[Math.floor(waits.length / 2)])} s, worst ${fmt(waits[waits.length - 1])} s` : '');
}

try {
  console.log(`alone: ${await timeRounds()}`);
  const busy = busyClients(Number(new URL(kiv.origin).port), clients);
  while (busy.answers < 4 * clients) await new Promise((r) => setTimeout(r, 50));
  console.log(`beside ${clients} busy clients: ${await timeRounds()}`);
  busy.stop();
  console.log(`busy clients: ${busy.answers} answers, ${busy.closed} connections closed by the server`);
} finally {
  await browser.close();
  await kiv.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
