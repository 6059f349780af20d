// Shared helpers of the tests and benchmarks that run the real window: an X server of their own,
// the small Xlib probe next to kiv (build/xprobe), waiting for a condition, and the processes
// and CPU time below kiv.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { KIV_BIN } from './lib.mjs';

export const XPROBE = path.join(path.dirname(KIV_BIN), 'xprobe');

// Starts Xvfb on a free display; resolves to { display, proc, stop }.
export function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let out = '';
    let ready = false;
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 40000);
    x.stdio[3].on('data', (d) => {
      out += d;
      if (!out.includes('\n') || ready) return;
      ready = true;
      // The display is named once its socket listens; a client is still refused now and then
      // right after (seen beside other X servers starting), so one is let in before it counts.
      const display = `:${out.trim()}`;
      const end = Date.now() + 20000;
      const tryOnce = () => {
        if (spawnSync(XPROBE, ['list'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }).status === 0) {
          clearTimeout(timer);
          resolve({ display, proc: x, stop: () => x.kill('SIGTERM') });
        } else if (Date.now() > end) reject(new Error(`Xvfb on ${display} lets no client in`));
        else setTimeout(tryOnce, 50);
      };
      tryOnce();
    });
    x.on('exit', () => reject(new Error('Xvfb exited')));
  });
}

// The probe's JSON lines on the current display; a failing probe fails the test.
export function probe(...args) {
  const r = spawnSync(XPROBE, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The KIV windows of one process.
export const windowsOf = (pid) => probe('list').filter((w) => w.pid === pid && w.title.endsWith('KIV'));

// Resolves to fn()'s first true value (fn may be async), asked every 50 ms for up to `ms`.
export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Every process below `pid`, by the kernel's children lists.
export function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${p}/task`); } catch { return; }
    for (const t of tasks) {
      let kids = '';
      try { kids = fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8'); } catch { continue; }
      for (const k of kids.split(/\s+/).filter(Boolean).map(Number)) { out.push(k); walk(k); }
    }
  };
  walk(pid);
  return out;
}
export const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } };
// The web process of the kiv `pid`, once there is one.
export const webProcess = (pid) => descendants(pid).find((p) => comm(p).startsWith('WebKitWebProces'));

const TICKS = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;
// User and system CPU seconds of a process.
export function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICKS;
}
