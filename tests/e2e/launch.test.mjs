// Launching kiv again while a viewer runs (scripts/test runs this file under xvfb-run and
// dbus-run-session): a plain `kiv` raises the running window, `cmd | kiv` streams into it, every
// file named opens as a tab, the desktop's startup id reaches the window, a name that is not
// UTF-8 gets an error tab, and saved frames and large saved windows restore sanely; two launches at
// once, --new and missing files leave one viewer; a minimized window comes back (openbox).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { KIV_BIN, onEnded, startKiv, tempDir, writeTree } from './lib.mjs';
import { probe, until, windowsOf } from './x11.mjs';

const BIN_DIR = path.dirname(KIV_BIN);
const CLI = path.join(BIN_DIR, 'kiv-cli');
const skip = !process.env.DISPLAY ? 'no X display (run under xvfb-run)' : false;

const mapped = (pid) => windowsOf(pid).filter((w) => w.mapped);

// A viewer with windows, its own socket, cache folder and request log.
async function startWindow(target, { env = {}, args } = {}) {
  const box = fs.realpathSync(tempDir('kiv-launch-'));
  const allEnv = { KIV_SOCKET: path.join(box, 'kiv.sock'), TMPDIR: box, XDG_CACHE_HOME: path.join(box, 'cache'), KIV_LOG: '1', ...env };
  const kiv = await startKiv(target, { args: args || [target], env: allEnv });
  kiv.env = { ...process.env, ...allEnv, KIV_STATE_DIR: kiv.stateDir, HOME: kiv.home };
  delete kiv.env.DESKTOP_STARTUP_ID;
  kiv.box = box;
  kiv.requests = (route) => kiv.stderr().split('\n').filter((l) => l.startsWith(`kiv: GET ${route} `));
  await until('the socket', () => fs.existsSync(allEnv.KIV_SOCKET));
  return kiv;
}

function run(bin, args, env, { input, cwd } = {}) {
  return new Promise((resolve) => {
    const p = spawn(bin, args, { env, cwd, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    if (input !== undefined) p.stdin.end(input);
    // A launch that became a second viewer would never end: stopped, and the status says so.
    const limit = setTimeout(() => p.kill('SIGKILL'), 60000);
    onEnded(p, (status) => { clearTimeout(limit); resolve({ status, stdout: out, stderr: err, pid: p.pid }); });
  });
}

const metaOf = (kiv, file) => kiv.requests('/api/meta').some((l) => l.endsWith(` ${file}`));

describe('launching kiv again', { skip, concurrency: false }, () => {
  test('kiv without a path, cmd | kiv, and kiv a b c all go to the running viewer', async () => {
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n', 'b.md': '# B\n', 'c.txt': 'gamma\n' });
    const kiv = await startWindow(dir);
    try {
      await until('a mapped window', () => mapped(kiv.proc.pid).length === 1);
      await until('the folder listing', () => kiv.requests('/api/ls').length > 0);

      // A plain `kiv` (a launcher, a menu entry) with the window closed (kept hidden as the
      // spare): handed over, no second viewer (no ready line), and the window shows again.
      const [first] = mapped(kiv.proc.pid);
      probe('close', String(first.id));
      await until('the window hidden', () => mapped(kiv.proc.pid).length === 0);
      let r = await run(KIV_BIN, [], kiv.env, { cwd: dir });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, '');
      assert.doesNotMatch(r.stderr, /single instance disabled/);
      await until('the window shown again', () => mapped(kiv.proc.pid).length === 1);

      // Every file named opens, each as a tab (as a desktop's Exec=kiv %F hands them).
      const files = ['a.txt', 'b.md', 'c.txt'].map((f) => path.join(dir, f));
      r = await run(KIV_BIN, files, kiv.env);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, files.map((f) => `kiv: opened ${f} in the running KIV window\n`).join(''));
      await until('the last tab in front', () => mapped(kiv.proc.pid).some((w) => w.title === 'c.txt — KIV'));
      await until('every file filed as recent', async () => {
        const rec = JSON.parse((await kiv.api('recent')).text).files;
        return files.every((f) => rec.includes(f));
      });

      // Piped standard input streams into a tab, as `kiv-cli -` does (a shell pipe: node's own
      // pipes are sockets).
      r = await run('sh', ['-c', 'printf "hello from a pipe\\n" | "$0"', KIV_BIN], kiv.env);
      assert.equal(r.status, 0, r.stderr);
      await until('the stream tab', () => mapped(kiv.proc.pid).some((w) => /^stdin.*\.txt — KIV$/.test(w.title)));
      const streams = fs.readdirSync(path.join(kiv.box, 'cache/kiv/stdin'));
      assert.equal(streams.length, 1);
      assert.equal((fs.statSync(path.join(kiv.box, 'cache/kiv/stdin')).mode & 0o777), 0o700);
      assert.equal(fs.readFileSync(path.join(kiv.box, 'cache/kiv/stdin', streams[0]), 'utf8'), 'hello from a pipe\n');
    } finally {
      await kiv.stop();
    }
  });

  test('the desktop startup id reaches the window, on a fresh start and on a hand-off', async () => {
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n', 'b.txt': 'beta\n' });
    const kiv = await startWindow(dir, { env: { DESKTOP_STARTUP_ID: 'kivtest-fresh_TIME100' } });
    try {
      const [w] = await until('a mapped window', () => { const m = mapped(kiv.proc.pid); return m.length ? m : null; });
      // GTK puts a fresh start's id on its client leader window.
      await until('the fresh id', () => windowsOf(kiv.proc.pid).some((x) => x.startup === 'kivtest-fresh_TIME100')
        || probe('list').some((x) => x.pid === kiv.proc.pid && x.startup === 'kivtest-fresh_TIME100'));
      // The desktop entry's StartupWMClass.
      assert.equal(w.class, 'kiv');
      const r = await run(KIV_BIN, [path.join(dir, 'b.txt')], { ...kiv.env, DESKTOP_STARTUP_ID: 'kivtest-again_TIME200' });
      assert.equal(r.status, 0, r.stderr);
      await until('the hand-off id', () => mapped(kiv.proc.pid).some((x) => x.startup === 'kivtest-again_TIME200'));
    } finally {
      await kiv.stop();
    }
  });

  test('every file of a fresh start opens; so does a name that is not UTF-8', async () => {
    const dir = fs.realpathSync(tempDir());
    writeTree(dir, { 'one.txt': '1\n', 'two.txt': '2\n' });
    const bad = Buffer.concat([Buffer.from(dir + '/bad-'), Buffer.from([0xff, 0xfe]), Buffer.from('.txt')]);
    fs.writeFileSync(bad, 'hidden\n');
    const files = [path.join(dir, 'one.txt'), path.join(dir, 'two.txt')];
    const kiv = await startWindow(files[0], { args: files });
    try {
      await until('both files filed as recent', async () => {
        const rec = JSON.parse((await kiv.api('recent')).text).files;
        return files.every((f) => rec.includes(f));
      });
      await until('the last tab in front', () => mapped(kiv.proc.pid).some((w) => w.title === 'two.txt — KIV'));
      // Node would pass the name as UTF-8; the shell passes its bytes.
      const r = await run('sh', ['-c', `exec "$0" "$1/bad-$(printf '\\377\\376').txt"`, CLI, dir], kiv.env);
      assert.equal(r.status, 0, r.stderr);
      // The page asks for the name by its bytes and opens it; the title and the log show it
      // as text.
      const shown = `${dir}/bad-\uFFFD\uFFFD.txt`;
      await until('the tab', () => mapped(kiv.proc.pid).some((w) => w.title === `bad-\uFFFD\uFFFD.txt — KIV`));
      // The request log is written after the answer, which may come after the title.
      await until('the file\'s lines in the request log',
        () => kiv.requests('/api/lines').some((l) => / 200 /.test(l) && l.endsWith(shown)));
      assert.ok(!kiv.requests('/api/meta').some((l) => / 404 /.test(l) && l.endsWith(shown)));
    } finally {
      await kiv.stop();
    }
  });

  test('restore: a damaged frame fits the screen, a thousand tabs come back unloaded, a quit keeps them', async () => {
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n' });
    const state = tempDir('kiv-state-');
    let text = 'kiv-windows 1\nrestore 1\nwindow 0 0 1e308 1e308 7\n';
    for (let i = 0; i < 1000; i++) text += `tab ${dir}/t${i}.txt\n`;
    text += 'window -90000 -90000 700 500 0\n';
    for (let i = 0; i < 1000; i++) text += `tab ${dir}/u${i}.txt\n`;
    fs.writeFileSync(path.join(state, 'windows'), text);
    const kiv = await startWindow(dir, { args: [], env: { KIV_STATE_DIR: state } });
    try {
      const ws = await until('two mapped windows', () => { const m = mapped(kiv.proc.pid); return m.length === 2 ? m : null; });
      const [screen] = probe('screen');
      for (const w of ws) {
        assert.ok(w.x >= 0 && w.y >= 0 && w.x + w.w <= screen.w && w.y + w.h <= screen.h, JSON.stringify({ w, screen }));
      }
      // Only the active tab of each window loaded: t7 and u0, no other.
      await until('the active tabs', () => metaOf(kiv, `${dir}/t7.txt`) && metaOf(kiv, `${dir}/u0.txt`));
      // A file handed over now opens after the restore scripts ran: once its tab is in front,
      // a restored tab that loaded at once would have asked for its metadata too.
      fs.writeFileSync(path.join(dir, 'later.txt'), 'later\n');
      const r = await run(KIV_BIN, [path.join(dir, 'later.txt')], kiv.env);
      assert.equal(r.status, 0, r.stderr);
      await until('the handed-over file in front', () => mapped(kiv.proc.pid).some((w) => w.title === 'later.txt — KIV'));
      assert.ok(!metaOf(kiv, `${dir}/t8.txt`) && !metaOf(kiv, `${dir}/u1.txt`));
    } finally {
      await kiv.stop();
    }
    // The quit wrote every tab back.
    const saved = fs.readFileSync(path.join(state, 'windows'), 'utf8');
    assert.equal((saved.match(/^tab /gm) || []).length, 2001, saved.slice(0, 400));
    // The handed-over file joined the front window as its last tab, and is the active one.
    assert.match(saved, new RegExp(`^window \\S+ \\S+ \\S+ \\S+ 1000\ntab ${dir}/t0\\.txt\n`, 'm'));
    assert.match(saved, new RegExp(`^tab ${dir}/later\\.txt\nwindow `, 'm'));
  });
  test('kiv --new, missing files and two launches at once: one viewer, every file shown', async () => {
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n', 'b.txt': 'beta\n' });
    const box = fs.realpathSync(tempDir('kiv-race-'));
    const env = { ...process.env, KIV_SOCKET: path.join(box, 'kiv.sock'), TMPDIR: box, XDG_CACHE_HOME: path.join(box, 'cache'),
      KIV_STATE_DIR: path.join(box, 'state'), HOME: box, KIV_LOG: '1' };
    delete env.DESKTOP_STARTUP_ID;
    // Two launches at the same moment (a desktop opening two files): one becomes the viewer,
    // the other hands its file over as soon as that one listens.
    const launches = ['a.txt', 'b.txt'].map((f) => {
      const p = spawn(KIV_BIN, [path.join(dir, f)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      p.err = '';
      p.stderr.on('data', (d) => { p.err += d; });
      return p;
    });
    try {
      const handed = await until('one launch to hand over and end', () => launches.find((p) => p.exitCode !== null));
      assert.equal(handed.exitCode, 0, handed.err);
      assert.match(handed.err, /in the running KIV window\n$/);
      const viewer = launches.find((p) => p !== handed);
      assert.equal(viewer.exitCode, null, 'the other one is the viewer');
      assert.doesNotMatch(viewer.err, /single instance disabled/);
      const requests = () => viewer.err.split('\n').filter((l) => l.startsWith('kiv: GET /api/meta '));
      // A file opened is filed in the recent list.
      const recent = () => { try { return fs.readFileSync(path.join(env.KIV_STATE_DIR, 'recent'), 'utf8'); } catch { return ''; } };
      await until('both files shown', () => ['a.txt', 'b.txt'].every((f) => recent().includes(`${dir}/${f}\n`)));

      // --new: a new window of the running viewer, not a second viewer.
      let r = await run(KIV_BIN, ['--new', path.join(dir, 'a.txt')], env);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, '');
      await until('a second window of the viewer', () => mapped(viewer.pid).length === 2);

      // A missing file among others: the others open, the missing one gets its error tab, and the
      // message names it without the system's error number.
      const missing = path.join(dir, 'missing.txt');
      r = await run(KIV_BIN, ['missing.txt', 'b.txt'], env, { cwd: dir });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, `kiv: missing.txt: No such file or directory\nkiv: opened ${dir}/b.txt in the running KIV window\n`);
      await until('the missing-file tab', () => mapped(viewer.pid).some((w) => w.title === 'missing.txt — KIV')
        || requests().some((l) => / 404 /.test(l) && l.endsWith(missing)));

      // SIGHUP (the terminal closed): the windows are kept for the next start and the socket goes.
      viewer.kill('SIGHUP');
      await until('the viewer to end', () => viewer.exitCode !== null || viewer.signalCode !== null);
      assert.equal(viewer.exitCode, 0, viewer.err);
      assert.ok(!fs.existsSync(env.KIV_SOCKET));
      const saved = fs.readFileSync(path.join(env.KIV_STATE_DIR, 'windows'), 'utf8');
      assert.match(saved, /^restore 1$/m);
      assert.match(saved, new RegExp(`^tab ${dir}/b\\.txt$`, 'm'));
    } finally {
      for (const p of launches) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    }
  });

  test('a missing file without a running viewer opens as its error tab, status 0', async () => {
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n' });
    const missing = path.join(dir, 'gone.txt');
    fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling.txt'));
    const kiv = await startWindow(dir, { args: [missing, path.join(dir, 'dangling.txt'), path.join(dir, 'a.txt')] });
    try {
      await until('the missing files asked for', () => metaOf(kiv, missing) && metaOf(kiv, `${dir}/dangling.txt`));
      await until('the file that exists', async () => JSON.parse((await kiv.api('recent')).text).files.includes(`${dir}/a.txt`));
      assert.match(kiv.stderr(), new RegExp(`kiv: ${missing}: No such file or directory\n`));
      assert.doesNotMatch(kiv.stderr(), /os error/);
    } finally {
      await kiv.stop();
    }
  });
});

// With a real window manager: a minimized window, or one on another workspace, comes back when a
// launch hands over to it.
const wm = spawnSync('sh', ['-c', 'command -v openbox && command -v xdotool && command -v xprop']).status === 0;
describe('a minimized window', { skip: skip || (!wm && 'openbox, xdotool or xprop missing'), concurrency: false }, () => {
  test('is shown again by kiv FILE and by a plain kiv', async () => {
    const openbox = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
    const x = (...args) => spawnSync(args[0], args.slice(1), { encoding: 'utf8' }).stdout || '';
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n', 'b.txt': 'beta\n' });
    let kiv;
    try {
      await until('the window manager', () => /window id #/.test(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK')));
      kiv = await startWindow(path.join(dir, 'a.txt'));
      const id = await until('the window', () => x('xdotool', 'search', '--onlyvisible', '--pid', String(kiv.proc.pid), '--name', 'KIV$').trim().split('\n')[0]);
      const state = () => x('xprop', '-id', id, 'WM_STATE', '_NET_WM_STATE');
      const iconic = () => /window state: Iconic/.test(state()) && /_NET_WM_STATE_HIDDEN/.test(state());
      const shown = () => /window state: Normal/.test(state()) && !/_NET_WM_STATE_HIDDEN/.test(state());
      await until('the window shown', shown);
      for (const args of [[path.join(dir, 'b.txt')], []]) {
        x('xdotool', 'windowminimize', id);
        await until('the window minimized', iconic);
        const r = await run(KIV_BIN, args, { ...kiv.env, DESKTOP_STARTUP_ID: `kivtest-min_TIME${Date.now() % 1e9}` }, { cwd: dir });
        assert.equal(r.status, 0, r.stderr);
        await until(`the window shown again after kiv ${args.join(' ')}`, shown);
      }
    } finally {
      if (kiv) await kiv.stop();
      openbox.kill('SIGTERM');
    }
  });

  // A file named from a terminal or a launcher lands where the user is, also under a window
  // manager that keeps applications from switching workspaces.
  test('on another workspace is brought to the current one by kiv FILE', async () => {
    const openbox = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
    const x = (...args) => spawnSync(args[0], args.slice(1), { encoding: 'utf8' }).stdout || '';
    const dir = writeTree(fs.realpathSync(tempDir()), { 'a.txt': 'alpha\n', 'b.txt': 'beta\n', 'c.txt': 'c\n' });
    let kiv;
    try {
      await until('the window manager', () => /window id #/.test(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK')));
      // Asked again until it holds: the window manager sets its own number as it starts.
      await until('two workspaces', () => {
        x('xdotool', 'set_num_desktops', '2');
        return x('xdotool', 'get_num_desktops').trim() === '2';
      });
      kiv = await startWindow(path.join(dir, 'a.txt'));
      const id = await until('the window', () => x('xdotool', 'search', '--onlyvisible', '--pid', String(kiv.proc.pid), '--name', 'KIV$').trim().split('\n')[0]);
      const on = (n) => new RegExp(`_NET_WM_DESKTOP\\(CARDINAL\\) = ${n}$`, 'm').test(x('xprop', '-id', id, '_NET_WM_DESKTOP'));
      const here = () => x('xdotool', 'get_desktop').trim() === '0';
      // From a terminal (no startup id) and from a launcher (one with the time of the click).
      for (const [name, startup] of [['b.txt', undefined], ['c.txt', `kivtest-ws_TIME${Date.now() % 1e9}`]]) {
        x('xdotool', 'set_desktop_for_window', id, '1');
        x('xdotool', 'set_desktop', '0');
        await until('the window on the other workspace', () => on(1) && here());
        const r = await run(KIV_BIN, [path.join(dir, name)], { ...kiv.env, DESKTOP_STARTUP_ID: startup });
        assert.equal(r.status, 0, r.stderr);
        await until(`the window brought with ${name}`, () => on(0) && here() && x('xdotool', 'getactivewindow').trim() === id);
      }
    } finally {
      if (kiv) await kiv.stop();
      openbox.kill('SIGTERM');
    }
  });
});
