// The cost of a visible, idle window: CPU time of kiv and of its web process over 30 s while the
// window shows a small text file and nothing happens.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/idle_cpu.mjs [SECONDS]
//
// Prints the share of one core each process used; the goal for the web process is under 2 %.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { cpuSeconds, webProcess } from '../tests/e2e/x11.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.dirname(process.env.KIV_BIN || path.join(repo, 'build/kiv'));
const KIV = path.join(build, 'kiv');
const PROBE = path.join(build, 'xprobe');
const seconds = Number(process.argv[2] || 30);
if (!process.env.DISPLAY) { console.error('idle_cpu: needs a display (xvfb-run)'); process.exit(2); }

const box = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-idle-'));
process.on('exit', () => fs.rmSync(box, { recursive: true, force: true }));
fs.writeFileSync(path.join(box, 'hello.txt'), 'hello\n');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const env = { ...process.env, KIV_STATE_DIR: box, KIV_SOCKET: path.join(box, 'kiv.sock'), HOME: box, NO_AT_BRIDGE: '1' };
const kiv = spawn(KIV, [path.join(box, 'hello.txt')], { env, stdio: 'ignore' });
try {
  const end = Date.now() + 60000;
  for (;;) {
    const list = spawnSync(PROBE, ['list'], { encoding: 'utf8' }).stdout || '';
    if (list.includes('"title":"hello.txt — KIV"') && list.includes('"mapped":true')) break;
    if (Date.now() > end) throw new Error('the window did not show');
    await sleep(100);
  }
  const web = webProcess(kiv.pid);
  if (!web) throw new Error('no web process');
  // The first drawing (tiles, fonts, software GL) takes a while on a loaded machine: wait for
  // a second under 5 % of a core, at most a minute, before measuring.
  const settle = Date.now();
  for (;;) {
    const c = cpuSeconds(web);
    await sleep(1000);
    if (cpuSeconds(web) - c < 0.05 || Date.now() - settle > 60000) break;
  }
  console.log(`settled ${((Date.now() - settle) / 1000).toFixed(0)} s after the window showed`);
  const [k0, w0, t0] = [cpuSeconds(kiv.pid), cpuSeconds(web), Date.now()];
  await sleep(seconds * 1000);
  const wall = (Date.now() - t0) / 1000;
  const pct = (v) => `${((v / wall) * 100).toFixed(2)}% of a core`;
  console.log(`idle over ${wall.toFixed(1)} s: web process ${pct(cpuSeconds(web) - w0)}, kiv ${pct(cpuSeconds(kiv.pid) - k0)}`);
} finally {
  kiv.kill('SIGTERM');
}
