// Real files of many programs through the viewer, as a user opening them would: starts
// `kiv --serve` (KIV_BIN, default build/kiv), picks files of every extension found under the
// folders below (a few per extension and folder tree), adds damaged copies of some (cut at a
// third, bytes flipped at a few offsets; written to a temporary folder, the originals only read),
// then for each asks /api/meta and the routes the page would use for its kind (lines, md, sheet,
// docx/pptx/doc/iwork, zip and zipentry of a few entries and nested archives, exif/frames, raw
// ranges). It records every 5xx, crash (server gone, restarted), hang (no answer within the
// timeout), error text not of the form "area: detail", 200 with broken JSON, and shown file
// whose mtime changed, and prints the viewer's peak memory (VmHWM).
//   node bench/sweep_real_files.mjs [--per N] [--damaged N] [--rand N] [--renamed N] [--big N]
//                                   [--no-special] [--timeout MS] [--jobs N] [--json FILE]
//                                   [--keep DIR] [DIR...]
// Defaults: 6 files per extension per folder tree and its 4 largest files, damaged copies of 2
// files per extension (a cut, flips at fixed offsets, and 2 with flips at seeded random
// offsets), 20 s per request (an answer over 5 s is reported as slow), 4 files at once, and the
// folders listed in `defaultRoots`. Findings go to stdout, one line each, then a summary; with
// --json FILE the whole record is written there; with --keep DIR the damaged copies are written
// to DIR and left there, to be looked at again. --renamed N adds copies of N files per extension
// under the names of other formats (a workbook called .docx, a picture called .zip). Last come a
// few special files (/proc and /sys pseudo-files, devices, a pipe) unless --no-special. A nightly run:
//   node bench/sweep_real_files.mjs --per 30 --damaged 6 --rand 4 --big 6
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const defaultRoots = [
  '/usr/share/doc', '/usr/share/pixmaps', '/usr/share/icons', '/usr/share/fonts', '/usr/share/man',
  '/usr/share/locale', '/usr/share/mime', '/usr/share/zoneinfo', '/usr/share/javascript',
  '/usr/share/backgrounds', '/usr/share', '/usr/lib/libreoffice/share', '/usr/lib', '/etc',
  '/usr/share/java', path.join(repo, 'node_modules'), '/work/shared/corpus', path.join(repo, 'tests/fixtures'),
  path.join(repo, 'fuzz/corpus'),
];

const args = process.argv.slice(2);
const opt = { per: 6, damaged: 2, rand: 2, renamed: 0, special: true, big: 4, timeout: 20000, jobs: 4, json: '', keep: '' };
const roots = [];
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--per') opt.per = Number(args[++i]);
  else if (a === '--damaged') opt.damaged = Number(args[++i]);
  else if (a === '--rand') opt.rand = Number(args[++i]);
  else if (a === '--renamed') opt.renamed = Number(args[++i]);
  else if (a === '--no-special') opt.special = false;
  else if (a === '--big') opt.big = Number(args[++i]);
  else if (a === '--timeout') opt.timeout = Number(args[++i]);
  else if (a === '--jobs') opt.jobs = Number(args[++i]);
  else if (a === '--keep') opt.keep = path.resolve(args[++i]);
  else if (a === '--json') opt.json = args[++i];
  else roots.push(path.resolve(a));
}
if (!roots.length) roots.push(...defaultRoots.filter((r) => fs.existsSync(r)));

// --- Picking files ------------------------------------------------------------------------

// The extension a file is grouped by: its last suffix, with ".tar.gz" and the like kept whole.
function extOf(name) {
  const m = name.toLowerCase().match(/(\.tar)?\.([a-z0-9_+-]{1,12})$/);
  return m ? m[0].slice(1) : '(none)';
}

// Breadth first, so that a tree's many folders each give a few files; bounded in entries seen.
function pick(root, seenFiles) {
  const taken = new Map();
  const out = [];
  const big = [];  // [size, path], the largest files seen

  const queue = [root];
  let visited = 0;
  while (queue.length && visited < 400000) {
    const dir = queue.shift();
    let names;
    try { names = fs.readdirSync(dir, { withFileTypes: true }); } catch { continue; }
    names.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const d of names) {
      visited++;
      const p = path.join(dir, d.name);
      if (d.isDirectory()) { queue.push(p); continue; }
      if (!d.isFile()) continue;
      if (opt.big > 0) {
        try {
          const size = fs.statSync(p).size;
          if (big.length < opt.big || size > big[big.length - 1][0]) {
            big.push([size, p]);
            big.sort((a, b) => b[0] - a[0]);
            big.length = Math.min(big.length, opt.big);
          }
        } catch { /* gone */ }
      }
      const ext = extOf(d.name);
      const n = taken.get(ext) || 0;
      if (n >= opt.per || seenFiles.has(p)) continue;
      try { fs.accessSync(p, fs.constants.R_OK); } catch { continue; }
      taken.set(ext, n + 1);
      seenFiles.add(p);
      out.push(p);
    }
  }
  for (const [, p] of big) {
    if (seenFiles.has(p)) continue;
    try { fs.accessSync(p, fs.constants.R_OK); } catch { continue; }
    seenFiles.add(p);
    out.push(p);
  }
  return out;
}

const seen = new Set();
const originals = [];
for (const r of roots) originals.push(...pick(r, seen));

// A small seeded generator (mulberry32), so that a run can be repeated.
let seed = 0x6b6976;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

// Damaged copies of the first few files of each extension (over 64 bytes).
const dmgDir = opt.keep || tempDir('kiv-sweep-damaged-');
fs.mkdirSync(dmgDir, { recursive: true });
const damaged = [];
const perExt = new Map();
for (const p of originals) {
  const ext = extOf(p);
  if ((perExt.get(ext) || 0) >= opt.damaged) continue;
  let st;
  try { st = fs.statSync(p); } catch { continue; }
  if (st.size < 64 || st.size > 64 << 20) continue;
  let body;
  try { body = fs.readFileSync(p); } catch { continue; }
  perExt.set(ext, (perExt.get(ext) || 0) + 1);
  const base = path.basename(p);
  const i = damaged.length;
  const cut = path.join(dmgDir, `${i}-cut-${base}`);
  fs.writeFileSync(cut, body.subarray(0, Math.floor(body.length / 3)));
  const flipped = Buffer.from(body);
  for (const at of [8, 0.25, 0.5, 0.75, -20]) {
    const o = at < 0 ? flipped.length + at : at < 1 ? Math.floor(flipped.length * at) : at;
    if (o >= 0 && o < flipped.length) flipped[o] ^= 0xff;
  }
  const flip = path.join(dmgDir, `${i}-flip-${base}`);
  fs.writeFileSync(flip, flipped);
  damaged.push(cut, flip);
  // More with ten bytes each at seeded random offsets, the same on every run.
  for (let variant = 1; variant <= opt.rand; variant++) {
    const b = Buffer.from(body);
    for (let k = 0; k < 10; k++) b[Math.floor(random() * b.length)] ^= 1 + Math.floor(random() * 255);
    const q = path.join(dmgDir, `${i}-rand${variant}-${base}`);
    fs.writeFileSync(q, b);
    damaged.push(q);
  }
}
// Copies under the names of other formats: the readers chosen by name meet bytes of another kind.
const RENAMED_EXTS = ['txt', 'md', 'csv', 'docx', 'pptx', 'xlsx', 'xlsb', 'xls', 'ods', 'odt', 'doc',
  'rtf', 'pages', 'numbers', 'key', 'zip', 'tar', 'tar.gz', 'gz', 'xz', '7z', 'png', 'jpg', 'gif',
  'webp', 'heic', 'tiff', 'pdf'];
const renamedCount = new Map();
for (const p of originals) {
  const ext = extOf(p);
  if ((renamedCount.get(ext) || 0) >= opt.renamed) continue;
  let st;
  try { st = fs.statSync(p); } catch { continue; }
  if (st.size > 16 << 20) continue;
  renamedCount.set(ext, (renamedCount.get(ext) || 0) + 1);
  const i = damaged.length;
  for (const other of RENAMED_EXTS) {
    if (other === ext) continue;
    const q = path.join(dmgDir, `${i}-as-${path.basename(p)}.${other}`);
    try { fs.copyFileSync(p, q); } catch { continue; }
    damaged.push(q);
  }
}
const files = [...originals, ...damaged];
const damagedSet = new Set(damaged);
const mtimes = new Map();
for (const p of files) {
  try { mtimes.set(p, fs.statSync(p).mtimeMs); } catch { /* gone */ }
}
console.log(`${originals.length} files from ${roots.length} folders, ${damaged.length} damaged copies`);

// --- The viewer -----------------------------------------------------------------------------

let kiv = await startKiv('/');
let peak = 0;  // KiB, the highest VmHWM over all servers started
const watchMem = () => {
  try {
    const s = fs.readFileSync(`/proc/${kiv.proc.pid}/status`, 'utf8');
    const kb = Number((s.match(/VmHWM:\s+(\d+)/) || [])[1] || 0);
    if (kb > peak) peak = kb;
  } catch { /* ended */ }
};
const memTimer = setInterval(watchMem, 100);

const findings = [];
const counts = { files: 0, requests: 0, byRoute: {}, byKind: {} };
const errorTexts = {};
const found = (kind, p, route, detail) => {
  findings.push({ kind, p, route, detail });
  console.log(`${kind}\t${route}\t${p}\t${String(detail).slice(0, 300)}`);
};

const JSON_ROUTES = new Set(['meta', 'lines', 'find', 'sheet', 'zip', 'exif', 'frames', 'ls']);
// "area: detail": a short head without a line break or colon, then the detail.
const AREA = /^[^:\n]{1,60}: \S/;
const alive = () => kiv.proc.exitCode === null && kiv.proc.signalCode === null;

// One request: its answer checked against the documented forms; the parsed JSON when it is one.
async function ask(p, route, params = {}, headers = {}) {
  counts.requests++;
  counts.byRoute[route] = (counts.byRoute[route] || 0) + 1;
  const target = kiv.apiTarget(route, { p, ...params });
  const server = kiv;
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), opt.timeout); });
  let r;
  const started = Date.now();
  try {
    r = await Promise.race([server.request(target, { headers }), late]);
  } catch (e) {
    clearTimeout(timer);
    await new Promise((res) => setTimeout(res, 200));
    if (server === kiv && !alive()) {
      found('crash', p, route, `${JSON.stringify(params)} ${kiv.proc.signalCode || kiv.proc.exitCode} ${kiv.stderr().slice(-4000)}`);
      kiv = await startKiv('/');
    } else {
      found('reset', p, route, `${JSON.stringify(params)} ${e.message}`);
    }
    return null;
  }
  clearTimeout(timer);
  const ms = Date.now() - started;
  if (r !== 'late' && ms > 5000) found('slow', p, route, `${ms} ms ${JSON.stringify(params)}`);
  if (r === 'late') { found('hang', p, route, JSON.stringify(params)); return null; }
  if (r.status >= 500) { found('5xx', p, route, `${r.status} ${JSON.stringify(params)} ${r.text.slice(0, 200)}`); return null; }
  if (r.status < 200 || r.status > 299) {
    let msg;
    try { msg = JSON.parse(r.text).error; } catch { /* not JSON */ }
    if (typeof msg !== 'string' || !AREA.test(msg) || /\n/.test(msg)) found('bad-error', p, route, `${r.status} ${JSON.stringify(params)} ${r.text.slice(0, 200)}`);
    else {
      counts.errors = (counts.errors || 0) + 1;
      // Grouped by route and text, the file's own path and numbers taken out.
      const key = `${route} ${r.status} ${msg.split(p).join('<p>').replace(/\d+/g, 'N').slice(0, 90)}`;
      errorTexts[key] = (errorTexts[key] || 0) + 1;
    }
    return null;
  }
  if (JSON_ROUTES.has(route)) {
    try { return JSON.parse(r.text); } catch (e) {
      found('bad-json', p, route, `${JSON.stringify(params)} ${e.message} ${r.text.slice(0, 120)}`);
      return null;
    }
  }
  return r;
}

const ARCHIVE = /\.(zip|jar|tar|tgz|tar\.gz|tar\.xz|tar\.bz2|gz|xz|7z|odt|ods|odp|ott|ots|oxt|docx|xlsx|pptx|whl|epub|apk)$/i;

async function zipRoutes(p, inner) {
  const list = await ask(p, 'zip', inner ? { e: inner } : {});
  if (!list || !Array.isArray(list.entries)) return;
  const files = list.entries.filter((row) => !row[3]);
  // A damaged archive has all its entries asked (up to 40), a whole one three of them.
  const some = damagedSet.has(p) ? files.slice(0, 40)
    : [files[0], files[Math.floor(files.length / 2)], files[files.length - 1]].filter(Boolean);
  for (const row of new Set(some)) {
    const e = inner ? `${inner}!/${row[0]}` : row[0];
    await ask(p, 'zipentry', { e });
  }
  if (!inner) {
    const nested = files.filter((row) => ARCHIVE.test(row[0])).slice(0, 2);
    for (const row of nested) await zipRoutes(p, row[0]);
  }
}

async function sweepOne(p) {
  counts.files++;
  const meta = await ask(p, 'meta');
  if (!meta) return;
  counts.byKind[meta.kind] = (counts.byKind[meta.kind] || 0) + 1;
  const size = Number(meta.size) || 0;
  switch (meta.kind) {
    case 'text': case 'markdown': {
      const first = await ask(p, 'lines', { s: 0, n: 200, hl: 1 });
      if (first && first.total > 1) await ask(p, 'lines', { s: first.total - 1, n: 200, hl: 1 });
      await ask(p, 'find', { q: 'the', s: 0 });
      if (meta.kind === 'markdown') await ask(p, 'md');
      break;
    }
    case 'docx': case 'pptx': case 'doc':
      await ask(p, meta.kind);
      if (meta.kind === 'doc') await ask(p, 'doc', { fast: 1 });
      break;
    case 'iwork':
      if (/\.(numbers|nmbtemplate)$/i.test(p)) await ask(p, 'sheet', { s: 0, n: 200 });
      else await ask(p, 'iwork');
      await zipRoutes(p);
      break;
    case 'sheet': case 'csv': {
      const a = await ask(p, 'sheet', { s: 0, n: 1 });
      await ask(p, 'sheet', { s: 0, n: 200 });
      if (a && Array.isArray(a.sheets) && a.sheets.length > 1) await ask(p, 'sheet', { sheet: a.sheets.length - 1, s: 0, n: 200 });
      break;
    }
    case 'zip': await zipRoutes(p); break;
    case 'image':
      await ask(p, 'exif');
      if (/\.(gif|webp)$/i.test(p)) {
        const fr = await ask(p, 'frames');
        const n = fr && Array.isArray(fr.frames) ? fr.frames.length : 0;
        if (n > 1) for (const i of new Set([1, n - 1])) await ask(p, 'frame', { i });
      }
      await ask(p, 'raw', {}, { Range: 'bytes=0-65535' });
      break;
    case 'dir': await ask(p, 'ls'); break;
    default:
      await ask(p, 'raw', {}, { Range: 'bytes=0-65535' });
      if (size > 1 << 20) await ask(p, 'raw', {}, { Range: `bytes=${Math.floor(size / 2)}-${Math.floor(size / 2) + 65535}` });
  }
  // The page offers every file as text too (x): the lines route reads any bytes.
  if (meta.kind !== 'text' && meta.kind !== 'markdown' && meta.kind !== 'dir') {
    const first = await ask(p, 'lines', { s: 0, n: 200, hl: 1 });
    if (first && first.total > 1) await ask(p, 'lines', { s: first.total - 1, n: 200, hl: 1 });
  }
}

// Files that are not plain documents: pseudo-files whose size says 0 or 4096 whatever they hold,
// devices that never end, and a pipe no one writes to. Every route must answer them at once.
async function sweepSpecial() {
  const fifo = path.join(dmgDir, 'sweep.fifo');
  try { fs.rmSync(fifo, { force: true }); execFileSync('mkfifo', [fifo]); } catch { /* no mkfifo */ }
  const special = ['/proc/cpuinfo', '/proc/self/status', '/sys/kernel/mm/transparent_hugepage/enabled',
    '/dev/zero', '/dev/urandom', '/dev/null', fifo].filter((p) => fs.existsSync(p));
  for (const p of special) {
    counts.files++;
    for (const [route, params, headers] of [['meta', {}], ['lines', { s: 0, n: 200, hl: 1 }],
      ['find', { q: 'the' }], ['raw', {}, { Range: 'bytes=0-65535' }], ['md', {}], ['sheet', { s: 0, n: 1 }],
      ['zip', {}], ['exif', {}], ['docx', {}]]) await ask(p, route, params, headers);
  }
}

const t0 = Date.now();
let next = 0;
const inFlight = new Set();
// A file is named when the peak grew by over 100 MiB since the last one named (or the start).
watchMem();
let lastPeak = peak;
async function worker() {
  while (next < files.length) {
    const p = files[next++];
    inFlight.add(p);
    await sweepOne(p);
    watchMem();
    if (peak - lastPeak > 100 * 1024) {
      lastPeak = peak;
      console.log(`memory\t-\t${p}\tpeak now ${(peak / 1024).toFixed(0)} MiB (with ${[...inFlight].filter((q) => q !== p).join(', ') || 'nothing else'} in flight)`);
    }
    inFlight.delete(p);
    if (counts.files % 200 === 0) console.error(`... ${counts.files}/${files.length} files, ${counts.requests} requests, ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  }
}
await Promise.all(Array.from({ length: opt.jobs }, worker));
if (opt.special) await sweepSpecial();
clearInterval(memTimer);
watchMem();

for (const p of files) {
  let now;
  try { now = fs.statSync(p).mtimeMs; } catch { continue; }
  if (mtimes.has(p) && now !== mtimes.get(p)) found('written', p, '-', `mtime ${mtimes.get(p)} -> ${now}`);
}
await kiv.stop();

const byKind = {};
for (const f of findings) byKind[f.kind] = (byKind[f.kind] || 0) + 1;
const summary = {
  files: counts.files, originals: originals.length, damaged: damaged.length, requests: counts.requests,
  errorAnswers: counts.errors || 0, failures: byKind, routes: counts.byRoute, kinds: counts.byKind,
  errorTexts: Object.fromEntries(Object.entries(errorTexts).sort((a, b) => b[1] - a[1])),
  peakMiB: Math.round(peak / 1024), seconds: Math.round((Date.now() - t0) / 1000),
};
console.log(JSON.stringify(summary, null, 1));
if (opt.json) fs.writeFileSync(opt.json, JSON.stringify({ summary, findings }, null, 1));
