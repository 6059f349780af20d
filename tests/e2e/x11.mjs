// Shared helpers of the tests and benchmarks that run the real window: an X server of their own,
// the small Xlib probe next to kiv (build/xprobe), waiting for a condition, and the processes
// and CPU time below kiv.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { KIV_BIN } from './lib.mjs';

export const XPROBE = path.join(path.dirname(KIV_BIN), 'xprobe');

// Whether display :n is taken: a lock file, a socket file, or a listening socket in the abstract
// namespace. The last is shared by every program on the machine's network, also those with a
// /tmp of their own (a sandboxed CI), and clients try it first, so a server there would take our
// clients.
export function displayTaken(n) {
  if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) return true;
  let table = '';
  try { table = fs.readFileSync('/proc/net/unix', 'utf8'); } catch { return false; }
  return table.split('\n').some((l) => l.endsWith(` @/tmp/.X11-unix/X${n}`));
}

// Starts Xvfb on a display nobody else uses; resolves to { display, proc, stop, log }.
export async function startXvfb() {
  let last = '';
  for (let attempt = 0; attempt < 20; attempt++) {
    const n = 100 + Math.floor(Math.random() * 800);
    if (displayTaken(n)) continue;
    try {
      return await startOn(n);
    } catch (e) {
      last = e.message;  // most likely another server took the number first
    }
  }
  throw new Error(`no X server could be started: ${last}`);
}

function startOn(n) {
  return new Promise((resolve, reject) => {
    const display = `:${n}`;
    // No reset when the last client leaves: the probe's connection would otherwise make the
    // server start over just as the viewer comes.
    const x = spawn('Xvfb', [display, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    let done = false;
    x.stderr.setEncoding('utf8');
    x.stderr.on('data', (d) => { log = (log + d).slice(-4000); });
    x.on('exit', (code) => {
      if (!done) { done = true; reject(new Error(`Xvfb ${display} exited (${code}): ${log.trim().split('\n').pop()}`)); }
    });
    const end = Date.now() + 40000;
    const tryOnce = () => {
      if (done) return;
      if (spawnSync(XPROBE, ['list'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }).status === 0) {
        done = true;
        resolve({ display, proc: x, stop: () => x.kill('SIGTERM'), log: () => log });
      } else if (Date.now() > end) {
        done = true;
        x.kill('SIGKILL');
        reject(new Error(`Xvfb on ${display} lets no client in`));
      } else setTimeout(tryOnce, 50);
    };
    setTimeout(tryOnce, 50);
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
