// What a second `kiv FILE` (a double-click, Open With) costs against `kiv-cli FILE`, both handing
// a file to the running window: from spawn to exit, alternated, median of ROUNDS each, and the
// ratio. The goal: kiv no dearer than 1.5x kiv-cli, since the launcher hands over before any
// windowing library is loaded.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/launch_handoff.mjs [ROUNDS]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.dirname(process.env.KIV_BIN || path.join(repo, 'build/kiv'));
const KIV = path.join(build, 'kiv');
const CLI = path.join(build, 'kiv-cli');
const VIEWER = path.join(build, 'kiv-viewer');  // the whole viewer handing over itself: the old kiv
const rounds = Number(process.argv[2] || 20);
if (!process.env.DISPLAY) { console.error('launch_handoff: needs a display (xvfb-run)'); process.exit(2); }

const box = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-launch-bench-'));
process.on('exit', () => { try { fs.rmSync(box, { recursive: true, force: true, maxRetries: 3 }); } catch { /* the viewer's last writes */ } });
const docs = path.join(box, 'docs');
fs.mkdirSync(docs);
const env = {
  ...process.env, KIV_SOCKET: path.join(box, 'kiv.sock'), KIV_STATE_DIR: path.join(box, 'state'),
  HOME: box, XDG_CACHE_HOME: path.join(box, 'cache'), KIV_TRACE: '0',
};
delete env.DESKTOP_STARTUP_ID;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function timed(bin, args) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const p = spawn(bin, args, { env, stdio: 'ignore' });
    p.on('error', reject);
    p.on('exit', (code) => (code === 0 ? resolve(performance.now() - t0) : reject(new Error(`${bin} exited ${code}`))));
  });
}

const viewer = spawn(KIV, [docs], { env, stdio: 'ignore' });
try {
  for (let i = 0; i < 600 && !fs.existsSync(env.KIV_SOCKET); i++) await sleep(50);
  if (!fs.existsSync(env.KIV_SOCKET)) throw new Error('the viewer did not bind its socket');
  await sleep(1500);
  // One of each first: the page cache and the programs' pages warm up.
  const file = (i) => { const p = path.join(docs, `f${i}.txt`); fs.writeFileSync(p, `file ${i}\n`); return p; };
  await timed(KIV, [file('w1')]);
  await timed(CLI, [file('w2')]);
  const kiv = [];
  const cli = [];
  const whole = [];
  for (let i = 0; i < rounds; i++) {
    kiv.push(await timed(KIV, [file(`k${i}`)]));
    cli.push(await timed(CLI, [file(`c${i}`)]));
    whole.push(await timed(VIEWER, [file(`v${i}`)]));
  }
  const k = median(kiv);
  const c = median(cli);
  const v = median(whole);
  console.log(`hand-off of one file to the running window, spawn to exit, alternated, median of ${rounds}`);
  console.log(`kiv FILE      ${k.toFixed(2).padStart(8)} ms`);
  console.log(`kiv-cli FILE  ${c.toFixed(2).padStart(8)} ms`);
  console.log(`kiv-viewer FILE${v.toFixed(2).padStart(8)} ms   (GTK and WebKitGTK loaded before the hand-off)`);
  console.log(`ratio kiv / kiv-cli: ${(k / c).toFixed(2)}x (goal: at most 1.5x); kiv-viewer / kiv-cli: ${(v / c).toFixed(2)}x`);
} finally {
  viewer.kill('SIGTERM');
  await new Promise((r) => viewer.once('exit', r));
}
process.exit(0);
