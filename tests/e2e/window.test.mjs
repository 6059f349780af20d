// The real window: kiv on an X display (scripts/test runs this file under xvfb-run and
// dbus-run-session), looked at through the small Xlib probe next to kiv (build/xprobe). Skipped
// when there is no display.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { KIV_BIN, alive, onEnded, startKiv, tempDir, writeTree } from './lib.mjs';
import { probe, until, windowsOf } from './x11.mjs';

const BIN_DIR = path.dirname(KIV_BIN);
const CLI = path.join(BIN_DIR, 'kiv-cli');
const skip = !process.env.DISPLAY ? 'no X display (run under xvfb-run)' : false;

// A viewer with windows: its own socket, temporary folder and request log.
async function startWindow(target, env = {}) {
  const box = fs.realpathSync(tempDir('kiv-win-'));
  const tmp = path.join(box, 'tmp');
  fs.mkdirSync(tmp);
  const allEnv = { KIV_SOCKET: path.join(box, 'kiv.sock'), TMPDIR: tmp, KIV_LOG: '1', ...env };
  const kiv = await startKiv(target, { args: [target], env: allEnv });
  kiv.env = { ...process.env, ...allEnv, KIV_STATE_DIR: kiv.stateDir, HOME: kiv.home };
  kiv.sock = allEnv.KIV_SOCKET;
  // The request log lines for one route.
  kiv.requests = (route) => kiv.stderr().split('\n').filter((l) => l.startsWith(`kiv: GET ${route} `));
  return kiv;
}

function run(bin, args, env, input) {
  return new Promise((resolve) => {
    const p = spawn(bin, args, { env, stdio: [input ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    if (input) input(p.stdin);
    onEnded(p, (status) => resolve({ status, stdout: out, stderr: err }));
  });
}

async function recent(kiv) {
  const r = await kiv.api('recent');
  return JSON.parse(r.text).files;
}

describe('the real window', { skip, concurrency: false }, () => {
  test('kiv DIR maps one centred window titled after the folder and draws the page', async () => {
    const dir = writeTree(fs.realpathSync(tempDir()), { 'notes.md': '# Notes\n\nSome $x^2$ maths.\n', 'a.txt': 'one\ntwo\n' });
    const kiv = await startWindow(dir);
    try {
      const [w] = await until('a mapped window', () => {
        const ws = windowsOf(kiv.proc.pid).filter((x) => x.mapped);
        return ws.length ? ws : null;
      });
      assert.equal(windowsOf(kiv.proc.pid).filter((x) => x.mapped).length, 1);
      // The page's own title ("KIV" while it loads) gives way to the folder's once it is open.
      await until('the folder title', () =>
        windowsOf(kiv.proc.pid).find((x) => x.mapped && x.title === `${path.basename(dir)} — KIV`));
      const [screen] = probe('screen');
      assert.ok(Math.abs(w.x + w.w / 2 - screen.w / 2) <= 2, JSON.stringify(w));
      assert.ok(Math.abs(w.y + w.h / 2 - screen.h / 2) <= 40, JSON.stringify(w));
      // The web view is 1180 × 800; the menu bar sits above it.
      assert.equal(w.w, 1180);
      assert.ok(w.h > 800 && w.h < 860, JSON.stringify(w));
      // Drawn, not blank: the folder overview has text and a sidebar.
      const shot = process.env.KIV_SHOT_DIR ? path.join(process.env.KIV_SHOT_DIR, 'window.png')
        : path.join(tempDir(), 'window.png');
      const pixels = await until('a drawn page', () => {
        const [p] = probe('shot', String(w.id), shot);
        return p.colors >= 8 ? p : null;
      });
      assert.ok(pixels.colors >= 8, JSON.stringify(pixels));
      assert.ok(fs.statSync(shot).size > 1000);
    } finally {
      await kiv.stop();
    }
  });

  test('hand-offs: kiv FILE, kiv-cli a b, a piped stream, close and reuse, SIGTERM', async () => {
    const dir = writeTree(fs.realpathSync(tempDir()), {
      'notes.md': '# Notes\n\nhello\n', 'a.txt': 'alpha\n', 'b.md': '# B\n',
    });
    const kiv = await startWindow(dir);
    try {
      const [w] = await until('a mapped window', () => {
        const ws = windowsOf(kiv.proc.pid).filter((x) => x.mapped);
        return ws.length ? ws : null;
      });
      // Wait for the page to be up before counting its requests.
      await until('the folder listing', () => kiv.requests('/api/ls').length > 0);

      // A second kiv hands the file over and ends.
      const notes = path.join(dir, 'notes.md');
      let r = await run(KIV_BIN, [notes], kiv.env);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, `kiv: opened ${notes} in the running KIV window\n`);
      await until('the tab title', () => windowsOf(kiv.proc.pid).some((x) => x.title === 'notes.md — KIV'));
      // Preloaded: the page asked no metadata of its own for it.
      assert.equal(kiv.requests('/api/meta').filter((l) => l.endsWith(` ${notes}`)).length, 0);
      assert.ok((await recent(kiv)).includes(notes));

      // kiv-cli with two paths: both open (both filed as recent), the last one in front.
      r = await run(CLI, [path.join(dir, 'a.txt'), path.join(dir, 'b.md')], kiv.env);
      assert.equal(r.status, 0, r.stderr);
      await until('the last tab', () => windowsOf(kiv.proc.pid).some((x) => x.title === 'b.md — KIV'));
      const rec = await recent(kiv);
      assert.ok(rec.includes(path.join(dir, 'a.txt')) && rec.includes(path.join(dir, 'b.md')), JSON.stringify(rec));

      // A piped stream shows as a text tab that grows.
      r = await run(CLI, ['-'], kiv.env, (stdin) => {
        const seq = spawn('seq', ['1', '200000'], { stdio: ['ignore', 'pipe', 'ignore'] });
        seq.stdout.pipe(stdin);
      });
      assert.equal(r.status, 0, r.stderr);
      await until('the stream tab', () => windowsOf(kiv.proc.pid).some((x) => /^stdin.*\.txt — KIV$/.test(x.title)));
      await until('lines of the stream', () => kiv.requests('/api/lines').some((l) => /stdin[^/]*\.txt$/.test(l)));

      // A close request hides the window; the next hand-off shows the same one again, with no
      // new page load.
      const pages = kiv.requests('/').length;
      probe('close', String(w.id));
      await until('the hidden window', () => windowsOf(kiv.proc.pid).every((x) => !x.mapped));
      r = await run(CLI, [path.join(dir, 'a.txt')], kiv.env);
      assert.equal(r.status, 0, r.stderr);
      const back = await until('the window again', () => windowsOf(kiv.proc.pid).find((x) => x.mapped));
      assert.equal(back.id, w.id);
      await until('its title', () => windowsOf(kiv.proc.pid).some((x) => x.title === 'a.txt — KIV'));
      assert.equal(kiv.requests('/').length, pages);
      assert.equal(windowsOf(kiv.proc.pid).length, 1);

      // SIGTERM: status 0 and the socket is gone.
      assert.ok(fs.existsSync(kiv.sock));
      const exited = new Promise((resolve) => kiv.proc.once('exit', (code, sig) => resolve([code, sig])));
      kiv.proc.kill('SIGTERM');
      assert.deepEqual(await exited, [0, null]);
      assert.ok(!fs.existsSync(kiv.sock));
    } finally {
      await kiv.stop();
    }
  });

  test('no display: the window error, and --serve works all the same', async () => {
    const dir = fs.realpathSync(tempDir());
    const env = { ...process.env, DISPLAY: '', WAYLAND_DISPLAY: '', KIV_SOCKET: path.join(dir, 's.sock') };
    const r = await run(KIV_BIN, [dir], env);
    assert.equal(r.status, 1);
    assert.match(r.stderr, /kiv: window: cannot open display\n$/);
    const kiv = await startKiv(dir, { env: { DISPLAY: undefined } });
    assert.equal((await kiv.api('meta', { p: dir })).status, 200);
    await kiv.stop();
  });
});

// With a window manager placing windows as on a desktop: before any window was closed (nothing
// remembered), each further window steps down and right of the one in front instead of opening
// exactly over it.
const wm = spawnSync('sh', ['-c', 'command -v openbox && command -v xdotool && command -v xprop']).status === 0;
describe('windows on a desktop', { skip: skip || (!wm && 'openbox, xdotool or xprop missing'), concurrency: false }, () => {
  test('kiv --new and Ctrl+N cascade from the second window on', async () => {
    const openbox = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
    const x = (...args) => spawnSync(args[0], args.slice(1), { encoding: 'utf8' }).stdout || '';
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n', 'x.txt': 'x\n', 'y.txt': 'y\n' });
    let kiv;
    try {
      await until('the window manager', () => /window id #/.test(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK')));
      kiv = await startWindow(path.join(dir, 'a.txt'));
      // Client windows in the order they were made, with their places on the screen.
      const shown = () => x('xdotool', 'search', '--onlyvisible', '--pid', String(kiv.proc.pid), '--name', 'KIV$')
        .trim().split('\n').filter(Boolean).map(Number).sort((a, b) => a - b)
        .map((id) => {
          const g = Object.fromEntries(x('xdotool', 'getwindowgeometry', '--shell', String(id))
            .trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
          return { id, x: g.X, y: g.Y, w: g.WIDTH, h: g.HEIGHT };
        });
      const [first] = await until('the first window', () => { const ws = shown(); return ws.length === 1 && ws; });
      // Centred, 825 pixels high, on a screen 1000 high: moved up, so that four steps fit below.
      x('xdotool', 'windowmove', '--sync', String(first.id), '100', '60');
      await until('the first window moved', () => shown()[0].y < first.y);
      for (const [n, name] of [[2, 'x.txt'], [3, 'y.txt']]) {
        const r = await run(KIV_BIN, ['--new', path.join(dir, name)], kiv.env);
        assert.equal(r.status, 0, r.stderr);
        await until(`window ${n}`, () => shown().length === n);
      }
      const third = shown()[2].id;
      x('xdotool', 'windowactivate', '--sync', String(third));
      await until('the third window focused', () => x('xdotool', 'getactivewindow').trim() === String(third));
      x('xdotool', 'key', '--clearmodifiers', 'ctrl+n');
      await until('window 4', () => shown().length === 4);
      const ws = shown();
      for (let i = 1; i < ws.length; i++) {
        const [a, b] = [ws[i - 1], ws[i]];
        assert.deepEqual([b.x - a.x, b.y - a.y, b.w, b.h], [22, 22, a.w, a.h], JSON.stringify(ws));
      }
    } finally {
      if (kiv) await kiv.stop();
      openbox.kill('SIGTERM');
    }
  });

  // Full screen is a passing state: the frame kept for the next start is the window's own, not
  // the screen's.
  test('quitting from full screen keeps the window\'s frame from before', async () => {
    const openbox = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
    const x = (...args) => spawnSync(args[0], args.slice(1), { encoding: 'utf8' }).stdout || '';
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n' });
    let kiv;
    try {
      await until('the window manager', () => /window id #/.test(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK')));
      kiv = await startWindow(path.join(dir, 'a.txt'));
      const [w] = await until('the window', () => {
        const ws = windowsOf(kiv.proc.pid).filter((v) => v.mapped && v.title === 'a.txt — KIV');
        return ws.length === 1 && ws;
      });
      const id = String(w.id);
      x('xdotool', 'windowsize', '--sync', id, '900', '600');
      x('xdotool', 'windowmove', '--sync', id, '100', '80');
      const normal = await until('the window moved and sized', () => {
        const v = windowsOf(kiv.proc.pid).find((v) => String(v.id) === id);
        return v && v.w === 900 && v.h === 600 && v.x !== w.x && v;
      });
      x('xdotool', 'windowactivate', '--sync', id);
      x('xdotool', 'key', '--clearmodifiers', 'F11');
      await until('full screen', () => /_NET_WM_STATE_FULLSCREEN/.test(x('xprop', '-id', id, '_NET_WM_STATE')) &&
        windowsOf(kiv.proc.pid).find((v) => String(v.id) === id).w === 1600);
      x('xdotool', 'key', '--clearmodifiers', 'ctrl+q');
      await until('the viewer to quit', () => !alive(kiv.proc.pid));
      const saved = fs.readFileSync(path.join(kiv.stateDir, 'windows'), 'utf8');
      const [, wx, wy, ww, wh] = saved.match(/^window (-?\d+) (-?\d+) (\d+) (\d+) /m).map(Number);
      // The kept frame holds the page below the menu bar, placed where the window's frame was.
      assert.equal(ww, normal.w, saved);
      assert.ok(wh < normal.h && wh > normal.h - 60, saved);
      assert.ok(Math.abs(wx - normal.x) < 40 && Math.abs(wy - normal.y) < 60, `${saved} ${JSON.stringify(normal)}`);
    } finally {
      if (kiv) await kiv.stop();
      openbox.kill('SIGTERM');
    }
  });
});
