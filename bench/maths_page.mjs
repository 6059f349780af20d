// A Markdown document full of maths (a mermaid diagram at its top, then thousands of sections of
// inline and display maths) in the page: how soon its first formula and its diagram are drawn
// after its text shows, and the memory and processor time of the web process meanwhile.
//
//   node bench/maths_page.mjs [MB] [SECONDS]              headless Chromium: its renderer processes
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/maths_page.mjs --window [MB] [SECONDS]
//                                                          the real window: its WebKit web process
//
// MB defaults to 2, SECONDS (how long the process is watched once the text shows) to 60.
// The window cannot be asked what it draws: there the request log says when the maths and diagram
// scripts were fetched, and the web process's processor time says how long it stayed busy.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, startKiv, tempDir, KIV_BIN } from '../tests/browser/browser.mjs';
import { mathsDoc, WATCH } from '../tests/browser/maths_doc.mjs';
import { descendants, comm, cpuSeconds, probe } from '../tests/e2e/x11.mjs';

const args = process.argv.slice(2);
const windowed = args[0] === '--window';
if (windowed) args.shift();
const mb = Number(args[0] || 2), seconds = Number(args[1] || 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMb = (pid) => {
  try { return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024; } catch { return 0; }
};
const cmdline = (pid) => { try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { return ''; } };
const secs = (ms) => (ms === null ? `not within ${seconds} s` : `${(ms / 1000).toFixed(2)} s`);

const box = tempDir('kiv-maths-bench-');
process.on('exit', () => fs.rmSync(box, { recursive: true, force: true }));
const file = path.join(box, 'notes.md');
fs.writeFileSync(file, mathsDoc(mb * (1 << 20)));
const doc = fs.readFileSync(file, 'utf8');
console.log(`document: ${(doc.length / (1 << 20)).toFixed(2)} MB, ${(doc.match(/^## /gm) || []).length} sections, ` +
  `${doc.split('\n').filter((l) => l.includes('$')).length} lines with $`);

// Samples the processes `pids()` names every 250 ms until `stop` settles: peak and last RSS (of
// all of them together) and their processor time.
function watch(pids) {
  let peak = 0, last = 0, cpu0 = null, cpu = 0, on = true;
  const cpuOf = (list) => list.reduce((s, p) => { try { return s + cpuSeconds(p); } catch { return s; } }, 0);
  const seen = new Map();
  const loop = (async () => {
    while (on) {
      const list = pids();
      for (const p of list) { try { seen.set(p, cpuSeconds(p)); } catch { /* gone */ } }
      last = list.reduce((s, p) => s + rssMb(p), 0);
      peak = Math.max(peak, last);
      if (cpu0 === null) cpu0 = cpuOf(list);
      await sleep(250);
    }
    cpu = [...seen.values()].reduce((a, b) => a + b, 0) - cpu0;
  })();
  return { async stop() { on = false; await loop; return { peak, last, cpu }; } };
}

if (!windowed) {
  const kiv = await startKiv(box);
  const browser = await launchBrowser();
  const renderers = () => descendants(process.pid).filter((p) => cmdline(p).includes('--type=renderer'));
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await context.addInitScript(WATCH);
    const page = await context.newPage();
    const w = watch(renderers);
    const t0 = Date.now();
    await page.goto(kiv.pageUrl(file));
    // The page's own clock: when the text was painted, and its first formula and diagram drawn.
    let at = {};
    let textAt = null;
    while (Date.now() - t0 < (seconds + 120) * 1000) {
      at = await page.evaluate(() => window.__seen['notes.md'] || {}).catch(() => ({}));
      if (at.text !== undefined && textAt === null) textAt = Date.now();
      if (textAt !== null && Date.now() - textAt > seconds * 1000) break;
      await sleep(250);
    }
    const r = await w.stop();
    const drawn = await page.evaluate(() => {
      const d = document.querySelector('.tv:not([hidden]) iframe.doc').contentDocument;
      return { all: d.querySelectorAll('span.math').length, drawn: d.querySelectorAll('span.math math').length };
    }).catch(() => ({}));
    const after = (k) => secs(at[k] === undefined || at.text === undefined ? null : at[k] - at.text);
    console.log(`chromium: text painted at ${secs(at.text === undefined ? null : at.text)}; after it: first formula ${after('math')}, diagram ${after('diagram')}`);
    console.log(`renderer processes over ${seconds} s after the text: peak RSS ${r.peak.toFixed(0)} MB, last ${r.last.toFixed(0)} MB, ` +
      `processor ${r.cpu.toFixed(1)} s; formulas drawn ${drawn.drawn} of ${drawn.all}`);
  } finally {
    await browser.close();
    await kiv.stop();
  }
} else {
  if (!process.env.DISPLAY) { console.error('maths_page: --window needs a display (xvfb-run)'); process.exit(2); }
  const env = { ...process.env, KIV_STATE_DIR: box, KIV_SOCKET: path.join(box, 'kiv.sock'), HOME: box, NO_AT_BRIDGE: '1', KIV_LOG: '1' };
  const t0 = Date.now();
  const kiv = spawn(KIV_BIN, [file], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const log = [];
  let buf = '';
  kiv.stderr.on('data', (d) => {
    buf += d;
    const lines = buf.split('\n');
    buf = lines.pop();
    for (const l of lines) log.push([Date.now() - t0, l]);
  });
  const web = () => descendants(kiv.pid).filter((p) => comm(p).startsWith('WebKitWebProces'));
  try {
    for (;;) {
      const list = probe('list');
      if (list.some((x) => x.pid === kiv.pid && x.mapped)) break;
      if (Date.now() - t0 > 60000) throw new Error('the window did not show');
      await sleep(100);
    }
    const w = watch(web);
    const when = (re) => { const hit = log.find(([, l]) => re.test(l)); return hit ? hit[0] : null; };
    for (;;) {
      if (when(/GET \/api\/md /) !== null && Date.now() - t0 - when(/GET \/api\/md /) > seconds * 1000) break;
      if (Date.now() - t0 > (seconds + 120) * 1000) break;
      await sleep(250);
    }
    const r = await w.stop();
    const md = when(/GET \/api\/md /);
    const after = (re) => { const t = when(re); return t === null || md === null ? 'never' : `${((t - md) / 1000).toFixed(2)} s`; };
    console.log(`window: the Markdown answered at ${secs(md)}; after it, katex fetched ${after(/GET \/vendor\/katex\.min\.js/)}, ` +
      `mermaid fetched ${after(/GET \/vendor\/mermaid\.min\.js/)}`);
    console.log(`web process over ${seconds} s after it: peak RSS ${r.peak.toFixed(0)} MB, last ${r.last.toFixed(0)} MB, processor ${r.cpu.toFixed(1)} s`);
  } finally {
    kiv.kill('SIGTERM');
  }
}
