// The real window as a Linux desktop program, each case on an X server of its own: the colour it
// shows before the page draws, a page whose web process was killed, the idle cost of a visible
// window, printing (margins on paper, a panel that leaves the loop serving) and the display going
// away at logout (windows kept, conversions ended).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { alive, KIV_BIN, request, tempDir, writeTree } from './lib.mjs';
import { cpuSeconds, startXvfb, until, webProcess, XPROBE } from './x11.mjs';

const KIV_CLI = path.join(path.dirname(KIV_BIN), 'kiv-cli');
const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const haveX = has('Xvfb') && fs.existsSync(XPROBE);
const SHOTS = process.env.KIV_SHOTS;  // a folder to keep the screenshots in, when set

describe('the window as a Linux desktop program', { skip: !haveX && 'Xvfb or the X probe is missing' }, () => {
  let root, docs;
  before(() => {
    root = tempDir();
    docs = writeTree(path.join(root, 'docs'), {
      'a.txt': 'alpha\n', 'b.txt': 'beta\n', 'c.txt': 'gamma\n', 'x.txt': 'ex\n',
      'long.txt': Array.from({ length: 200 }, (_, i) => `line ${i + 1} of a text that is printed`).join('\n') + '\n',
    });
  });

  // One viewer on its own X server, state folder and socket; with `wm`, under openbox.
  // With `umask`, the viewer starts under that file-creation mask.
  // With `windows`, the state folder's windows file holds that text before the start.
  async function viewer(args, env = {}, settings, { wm = false, umask, windows } = {}) {
    const x = await startXvfb();
    let openbox = null;
    if (wm) {
      const xenv = { ...process.env, DISPLAY: x.display };
      openbox = spawn('openbox', ['--sm-disable'], { env: xenv, stdio: 'ignore' });
      await until('the window manager', () => /window id #/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: xenv, encoding: 'utf8' }).stdout));
    }
    const stateDir = tempDir('kiv-state-');
    if (settings) fs.writeFileSync(path.join(stateDir, 'settings.json'), settings);
    if (windows) fs.writeFileSync(path.join(stateDir, 'windows'), windows);
    const socket = path.join(stateDir, 'kiv.sock');
    const full = { ...process.env, DISPLAY: x.display, KIV_STATE_DIR: stateDir, KIV_SOCKET: socket, HOME: stateDir, NO_AT_BRIDGE: '1', ...env };
    for (const k of ['KIV_TRACE', 'KIV_LOG', 'KIV_KEYS', 'KIV_MENU_DUMP', 'XDG_STATE_HOME', 'WAYLAND_DISPLAY', 'KIV_PRINT_FILE'])
      if (!(k in env)) delete full[k];
    const proc = umask === undefined
      ? spawn(KIV_BIN, args, { cwd: docs, env: full, stdio: ['ignore', 'pipe', 'pipe'] })
      : spawn('sh', ['-c', `umask ${umask} && exec "$0" "$@"`, KIV_BIN, ...args], { cwd: docs, env: full, stdio: ['ignore', 'pipe', 'pipe'] });
    const v = { x, proc, stateDir, socket, env: full, err: '' };
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (d) => { v.err += d; });
    proc.stdout.setEncoding('utf8');
    v.out = '';
    proc.stdout.on('data', (d) => { v.out += d; });
    v.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    v.probe = (...a) => spawnSync(XPROBE, a, { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });
    v.windows = () => v.probe('list').stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    v.kivWindow = () => v.windows().find((w) => w.mapped && w.title.endsWith('KIV'));
    // On a timeout the windows seen and the end of the viewer's log say where it stood.
    v.titled = (t) => until(`the title ${t}`, () => v.windows().find((w) => w.mapped && w.title === t)).catch((e) => {
      e.message += `; windows ${JSON.stringify(v.windows().map((w) => [w.title, w.mapped]))}; log: ${v.err.slice(-3000)}`;
      throw e;
    });
    v.handoff = (p) => spawnSync(KIV_CLI, [p], { env: full, encoding: 'utf8', timeout: 30000 });
    v.stop = async () => {
      if (proc.exitCode === null && proc.signalCode === null) { proc.kill('SIGTERM'); await v.exited; }
      if (openbox) openbox.kill('SIGTERM');
      x.stop();
    };
    return v;
  }
  const keep = (file, name) => { if (SHOTS) { fs.mkdirSync(SHOTS, { recursive: true }); fs.copyFileSync(file, path.join(SHOTS, name)); } };

  test('a first start under umask 022 makes the state folder, its new parents and every folder in it closed to others', { timeout: 240000 }, async () => {
    // A new user's home, and a state folder named in a tree of which nothing exists yet.
    for (const [name, env, made] of [
      ['home', {}, ['.local', '.local/state', '.local/state/kiv']],
      ['named', { KIV_STATE_DIR: 'new/a/b' }, ['new', 'new/a', 'new/a/b']],
    ]) {
      const home = tempDir('kiv-home-');
      fs.chmodSync(home, 0o755);
      if (env.KIV_STATE_DIR) env.KIV_STATE_DIR = path.join(home, env.KIV_STATE_DIR);
      // A converter that notes the mask it was started with: programs we start keep the user's.
      const soffice = path.join(home, 'soffice');
      fs.writeFileSync(soffice, `#!/bin/sh\numask > "${home}/mask.part" && mv "${home}/mask.part" "${home}/mask"\nexit 1\n`, { mode: 0o755 });
      fs.copyFileSync(path.join(REPO, 'tests/fixtures/docs/sample.doc'), path.join(home, 'report.doc'));
      const v = await viewer([path.join(docs, 'a.txt')],
        { HOME: home, KIV_STATE_DIR: undefined, KIV_SOFFICE: soffice, KIV_NO_LIBREOFFICE: undefined, KIV_NO_TEXTUTIL: undefined, ...env },
        undefined, { umask: '022' });
      try {
        await v.titled('a.txt — KIV');
        assert.equal(v.handoff(path.join(docs, 'b.txt')).status, 0);
        await v.titled('b.txt — KIV');
        const [, port, token] = v.out.match(/^KIV ready http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]+)/m);
        await request(Number(port), `/api/doc?t=${token}&p=${encodeURIComponent(path.join(home, 'report.doc'))}`, { host: `127.0.0.1:${port}` }).catch(() => null);
        const mask = await until('the converter', () => fs.existsSync(path.join(home, 'mask')) && fs.readFileSync(path.join(home, 'mask'), 'utf8').trim());
        assert.equal(mask, '0022', `${name}: the converter's mask`);
      } finally {
        await v.stop();
      }
      const state = path.join(home, made.at(-1));
      // The web engine's folders as well as ours (recent, windows and traces are written by now).
      // The engine's own processes may still be removing their files (a database's -shm) just
      // after the viewer ended: a name gone by the time it is looked at is no folder.
      const isFolder = (f) => { try { return fs.lstatSync(f).isDirectory(); } catch (e) { if (e.code === 'ENOENT') return false; throw e; } };
      const folders = [...made.map((m) => path.join(home, m)),
        ...fs.readdirSync(state, { recursive: true }).map((f) => path.join(state, f)).filter(isFolder)];
      assert.ok(folders.some((f) => f.endsWith('/webkit')) && folders.some((f) => f.endsWith('/traces')), `${name}: ${folders}`);
      const open = folders.filter((f) => (fs.lstatSync(f).mode & 0o777) !== 0o700).map((f) => `${path.relative(home, f)} ${(fs.lstatSync(f).mode & 0o777).toString(8)}`);
      assert.deepEqual(open, [], `${name}: folders open to others`);
      assert.equal(fs.statSync(home).mode & 0o777, 0o755, `${name}: a folder that was there keeps its mode`);
    }
  });

  test('before the page draws, the window shows the page colour; a killed web process comes back with the tabs; idle costs almost nothing', { timeout: 180000 }, async () => {
    const v = await viewer([path.join(docs, 'a.txt')], {}, '{"theme":"night"}');
    try {
      // Hold the web process before it can draw: the window is shown by the 1.5 s fallback
      // with nothing but what the shell paints.
      const web = await until('the web process', () => webProcess(v.proc.pid), 60000);
      process.kill(web, 'SIGSTOP');
      const w = await until('the window', () => v.kivWindow());
      const file = path.join(root, 'first-paint.png');
      const shot = JSON.parse(v.probe('shot', String(w.id), file).stdout);
      keep(file, 'first-paint.png');
      process.kill(web, 'SIGCONT');
      // Everything but the menu bar is the night page's colour, not the toolkit's light grey.
      assert.ok(shot.dark > 0.85, `dark share ${shot.dark}`);

      await v.titled('a.txt — KIV');
      assert.equal(v.handoff(path.join(docs, 'b.txt')).status, 0);
      await v.titled('b.txt — KIV');
      process.kill(web, 'SIGKILL');
      await until('the log line', () => v.err.includes("web process ended"));
      const again = await until('a new web process', () => { const p = webProcess(v.proc.pid); return p && p !== web && p; });
      // Both tabs are back with the second one shown, and hand-offs open again.
      await v.titled('b.txt — KIV');
      assert.equal(v.handoff(path.join(docs, 'c.txt')).status, 0);
      await v.titled('c.txt — KIV');

      // Idle: once the last opening has settled (a second under 5 % of a core), the shown
      // window's web process over 10 s. An endless animation never lets it settle.
      await until('the page to settle', async () => {
        const c0 = cpuSeconds(again);
        await new Promise((r) => setTimeout(r, 1000));
        return cpuSeconds(again) - c0 < 0.05;
      }, 60000);
      const start = cpuSeconds(again);
      const t0 = Date.now();
      await new Promise((r) => setTimeout(r, 10000));
      const used = cpuSeconds(again) - start;
      const share = used / ((Date.now() - t0) / 1000);
      console.log(`idle web process: ${(share * 100).toFixed(2)}% of a core over 10 s`);
      assert.ok(share < 0.1, `the idle web process used ${(share * 100).toFixed(1)}% of a core`);
    } finally {
      await v.stop();
    }
  });

  // Kills the window's web process, each time once it has asked for the page (a process killed
  // while it starts is started again without a word), until `done()` or `times` ends have been
  // logged.
  async function killAtEveryLoad(v, times, done = () => false) {
    const count = (re) => (v.err.match(re) || []).length;
    for (let i = 1; i <= times && !done(); i++) {
      const ends = count(/web process ended/g);
      const web = await until(`page load ${i}`, () => count(/^kiv: GET \/ 200 /gm) > (v.loadsAtKill ?? 0) && webProcess(v.proc.pid));
      v.loadsAtKill = count(/^kiv: GET \/ 200 /gm);
      process.kill(web, 'SIGKILL');
      await until(`the end logged ${i} times`, () => count(/web process ended/g) > ends);
    }
  }
  // Kills at every load until the window gives up and shows its error (four ends within 30 s;
  // more on a slow machine, where earlier ends age out).
  async function stopPage(v) {
    const errors = () => (v.err.match(/its page is not loaded again until Reload\n/g) || []).length;
    const before = errors();
    await killAtEveryLoad(v, 40, () => errors() > before);
    assert.ok(errors() > before, v.err);
    return v.titled('KIV');
  }

  test('a window whose web process ends at every load shows its error, and still reloads, takes files, closes and quits', { skip: (!has('xdotool') || !has('openbox')) && 'xdotool or openbox is missing', timeout: 300000 }, async () => {
    const file = (n) => path.join(docs, n);
    const v = await viewer([file('a.txt'), file('b.txt'), file('c.txt')], { KIV_LOG: '1' }, undefined, { wm: true });
    const key = (k) => assert.equal(spawnSync('xdotool', ['key', k], { env: { ...process.env, DISPLAY: v.x.display } }).status, 0);
    const saved = () => fs.readFileSync(path.join(v.stateDir, 'windows'), 'utf8');
    const tabsSaved = () => saved().split('\n').filter((l) => l.startsWith('tab ')).map((l) => path.basename(l));
    try {
      await v.titled('c.txt — KIV');
      const w = await stopPage(v);
      assert.match(v.err, /ended \(crashed\) \d+ times within 30 s; its page is not loaded again until Reload\n/);
      // Saved before every reload, so a crash of the whole viewer keeps the windows.
      assert.match(saved(), /^restore 1\nlast .*\nwindow .*\ntab .*a\.txt\ntab .*b\.txt\ntab .*c\.txt\n/m);
      const shot = path.join(root, 'error.png');
      v.probe('shot', String(w.id), shot);
      keep(shot, 'error.png');

      // F5 loads the page again, with its tabs.
      key('F5');
      await v.titled('c.txt — KIV');

      // A file handed to the window while it shows its error opens in it: the page loads again
      // with the window's tabs once, and the file after them.
      await stopPage(v);
      const handed = v.handoff(file('x.txt'));
      assert.equal(handed.status, 0, handed.stderr);
      await v.titled('x.txt — KIV');
      await killAtEveryLoad(v, 1);
      assert.deepEqual(tabsSaved(), ['a.txt', 'b.txt', 'c.txt', 'x.txt']);

      // Ctrl+Shift+W closes it for good; the next file comes in a window of its own.
      await stopPage(v);
      key('ctrl+shift+w');
      await until('the window closed', () => !v.windows().some((x) => x.mapped && x.title.endsWith('KIV')));
      assert.equal(v.handoff(file('b.txt')).status, 0);
      await v.titled('b.txt — KIV');

      // Ctrl+Q quits from the error too.
      await stopPage(v);
      key('ctrl+q');
      const { code } = await v.exited;
      assert.equal(code, 0, v.err);
    } finally {
      await v.stop();
    }
  });

  // Windows drift with use, so the frame remembered for the next window may sit near the
  // screen's foot: new windows from it still open where they can be seen, never one exactly over
  // another, under a window manager and without one.
  test('four windows from a frame remembered near the screen\'s foot stand at four places on the screen', { skip: (!has('openbox') || !has('xprop')) && 'openbox or xprop is missing', timeout: 240000 }, async () => {
    for (const wm of [true, false]) {
      const v = await viewer([path.join(docs, 'a.txt')], {}, undefined,
        { wm, windows: 'kiv-windows 1\nrestore 0\nlast 276 136 1100 825\n' });
      try {
        const names = ['a.txt', 'b.txt', 'c.txt', 'x.txt'];
        const shown = () => v.windows().filter((w) => w.mapped && w.title.endsWith('KIV'));
        await v.titled('a.txt — KIV');
        for (const [i, name] of names.slice(1).entries()) {
          const r = spawnSync(KIV_BIN, ['--new', path.join(docs, name)], { cwd: docs, env: v.env, encoding: 'utf8', timeout: 30000 });
          assert.equal(r.status, 0, r.stderr);
          await v.titled(`${name} — KIV`);
          await until(`${i + 2} windows`, () => shown().length === i + 2);
        }
        // Placed once mapped; a window manager may still be settling the last one.
        await new Promise((r) => setTimeout(r, 500));
        const ws = shown().map(({ title, x, y, w, h }) => ({ title, x, y, w, h }));
        const where = `${wm ? 'openbox' : 'no window manager'}: ${JSON.stringify(ws)}`;
        assert.equal(ws.length, 4, where);
        for (const w of ws) assert.ok(w.x >= 0 && w.y >= 0 && w.x + w.w <= 1600 && w.y + w.h <= 1000, `off the screen, ${where}`);
        for (const [i, a] of ws.entries())
          for (const b of ws.slice(i + 1))
            assert.ok(Math.abs(a.x - b.x) >= 4 || Math.abs(a.y - b.y) >= 4, `${a.title} over ${b.title}, ${where}`);
      } finally {
        await v.stop();
      }
    }
    // Four windows that an earlier run saved on one spot come back at four places.
    const names = ['a.txt', 'b.txt', 'c.txt', 'x.txt'];
    const saved = names.map((n) => `window 276 111 1100 825 0\ntab ${path.join(docs, n)}\n`).join('');
    const v = await viewer([], {}, undefined, { wm: true, windows: `kiv-windows 1\nrestore 1\nlast 276 136 1100 825\n${saved}` });
    try {
      const shown = () => v.windows().filter((w) => w.mapped && w.title.endsWith('KIV'));
      const titles = names.map((n) => `${n} — KIV`).join();
      await until('4 restored windows', () => shown().map((w) => w.title).sort().join() === titles);
      await new Promise((r) => setTimeout(r, 500));
      const ws = shown().map(({ title, x, y, w, h }) => ({ title, x, y, w, h }));
      for (const [i, a] of ws.entries())
        for (const b of ws.slice(i + 1))
          assert.ok(Math.abs(a.x - b.x) >= 4 || Math.abs(a.y - b.y) >= 4, `${a.title} over ${b.title}: ${JSON.stringify(ws)}`);
    } finally {
      await v.stop();
    }
  });

  // (Full screen needs a window manager to act on the request; Xvfb alone has none.)
  test('Ctrl+Tab and Ctrl+Page Down switch tabs in WebKitGTK', { timeout: 120000 }, async () => {
    const v = await viewer([path.join(docs, 'a.txt')], { KIV_KEYS: 'cmd+t, cmd+tab, cmd+pagedown, cmd+shift+tab, cmd+pageup, cmd+q' });
    try {
      const { code } = await v.exited;
      assert.equal(code, 0, v.err);
      // The page logged each command it ran from a key (the usage log is complete at exit).
      const traces = path.join(v.stateDir, 'traces');
      const ids = fs.readdirSync(traces).flatMap((f) => fs.readFileSync(path.join(traces, f), 'utf8')
        .split('\n').filter(Boolean).map((l) => JSON.parse(l))).filter((e) => e.ev === 'cmd' && e.via === 'key').map((e) => e.id);
      assert.deepEqual(ids, ['new-tab', 'next-tab', 'next-tab', 'prev-tab', 'prev-tab']);
    } finally {
      await v.stop();
    }
  });

  // A document frame runs no script: its chords reach the page through the shell.
  test('tab chords work after a click inside a Markdown document', { skip: !has('xdotool') && 'xdotool is missing', timeout: 120000 }, async () => {
    fs.writeFileSync(path.join(docs, 'frame.md'), '# Frame\n\n' + 'Text inside the frame. '.repeat(60) + '\n');
    const v = await viewer([path.join(docs, 'a.txt'), path.join(docs, 'frame.md')]);
    try {
      const w = await v.titled('frame.md — KIV');
      const xd = (...a) => spawnSync('xdotool', a, { env: { ...process.env, DISPLAY: v.x.display }, encoding: 'utf8' });
      const shown = (t) => v.windows().some((x) => x.mapped && x.title === t);
      // The page tells the shell that the focus went into the frame a moment after the click:
      // a chord pressed before that is the frame's, so it is pressed again until the tab moves.
      const press = async (keys, title) => {
        for (let i = 0; i < 10 && !shown(title); i++) {
          xd('key', keys);
          await until(title, () => shown(title), 5000).catch(() => {});
        }
        assert.ok(shown(title), `${keys} shows ${title}`);
      };
      assert.equal(xd('mousemove', String(w.x + Math.round(w.w / 3)), String(w.y + Math.round(w.h / 3)), 'click', '1').status, 0);
      await press('ctrl+Tab', 'a.txt — KIV');
      await press('ctrl+shift+Tab', 'frame.md — KIV');
    } finally {
      await v.stop();
    }
  });

  // The frame's key mode hands only the page's chords over: the shell's own shortcuts work
  // inside a document, and showing another tab ends the mode, so single keys reach the page.
  test('every shortcut works inside a document frame and after leaving it', { skip: (!has('xdotool') || !has('openbox') || !has('xprop')) && 'xdotool, openbox or xprop is missing', timeout: 180000 }, async () => {
    for (const [name, title] of [['one.md', 'One'], ['two.md', 'Two']])
      fs.writeFileSync(path.join(docs, name), `# ${title}\n\n` + 'Text inside the frame. '.repeat(60) + '\n');
    const v = await viewer([path.join(docs, 'a.txt'), path.join(docs, 'two.md'), path.join(docs, 'one.md')], {}, '{"theme":"night"}', { wm: true });
    try {
      const w = await v.titled('one.md — KIV');
      const xd = (...a) => spawnSync('xdotool', a, { env: { ...process.env, DISPLAY: v.x.display }, encoding: 'utf8' });
      const shown = (t) => v.windows().some((x) => x.mapped && x.title === t);
      const kivWindows = () => v.windows().filter((x) => x.mapped && x.title.endsWith('KIV'));
      assert.equal(xd('mousemove', String(w.x + Math.round(w.w / 3)), String(w.y + Math.round(w.h / 3)), 'click', '1').status, 0);
      // Until the page has told the shell that the focus is in the frame, Ctrl+Shift+Tab is
      // the frame's and does nothing: pressed again until the tab moves.
      for (let i = 0; i < 10 && !shown('two.md — KIV'); i++) {
        xd('key', 'ctrl+shift+Tab');
        await until('two.md', () => shown('two.md — KIV'), 5000).catch(() => {});
      }
      assert.ok(shown('two.md — KIV'));
      // The focus is in the second document's frame now: New Window from there.
      xd('key', 'ctrl+n');
      await until('a second window', () => kivWindows().length === 2, 30000);
      xd('key', 'ctrl+shift+w');
      await until('the second window closed', () => kivWindows().length === 1, 30000);
      // To the text tab: single keys are the page's again (t: the next theme, light).
      xd('windowactivate', '--sync', String(w.id));
      xd('key', 'ctrl+shift+Tab');
      await v.titled('a.txt — KIV');
      const dark = () => JSON.parse(v.probe('shot', String(w.id), path.join(root, 'after-frame.png')).stdout).dark;
      assert.ok(dark() > 0.5, 'night before t');
      xd('key', 't');
      await until('the light theme', () => dark() < 0.3, 30000);
      keep(path.join(root, 'after-frame.png'), 'after-frame.png');
      xd('key', 'ctrl+q');
      const { code } = await v.exited;
      assert.equal(code, 0, v.err);
    } finally {
      await v.stop();
    }
  });

  // The toolkit's dark setting is the window's own, matched to the theme shown (the menu bar, and
  // the engine's colour scheme with it): Follow System takes the desktop's preference, whatever
  // the window showed before, in this window and in a new one.
  test('Follow System after another theme shows the desktop\'s light or dark, in the window, its menu bar and a new window', { skip: (!has('xdotool') || !has('openbox') || !has('xprop')) && 'xdotool, openbox or xprop is missing', timeout: 300000 }, async () => {
    for (const { desktop, other, index } of [
      { desktop: 'light', other: 'Night', index: 1 },
      { desktop: 'dark', other: 'Light', index: 2 },
    ]) {
      // A desktop that prefers dark says so in the toolkit's settings file.
      const home = tempDir('kiv-home-');
      if (desktop === 'dark') writeTree(path.join(home, '.config/gtk-3.0'), { 'settings.ini': '[Settings]\ngtk-application-prefer-dark-theme=1\n' });
      const v = await viewer([path.join(docs, 'a.txt')], { HOME: home, GTK_THEME: undefined, XDG_CONFIG_HOME: undefined }, '{"theme":"system"}', { wm: true });
      try {
        const w = await v.titled('a.txt — KIV');
        const xd = (...a) => spawnSync('xdotool', a, { env: { ...process.env, DISPLAY: v.x.display }, encoding: 'utf8' });
        const popups = () => v.windows().filter((x) => x.mapped && x.title === 'kiv').length;
        const shot = (id) => JSON.parse(v.probe('shot', String(id), path.join(root, `theme-${desktop}.png`)).stdout);
        // Light: the page (and the menu bar, 16 of its rows) all light; dark: nearly all dark.
        const shows = (s, theme) => theme === 'light' ? s.dark < 0.01 && s.top < 0.1 : s.dark > 0.9 && s.top > 0.9;
        const settled = (id, theme, what) => until(`${what}: ${theme}`, () => shows(shot(id), theme), 30000)
          .catch((e) => { keep(path.join(root, `theme-${desktop}.png`), `theme-${desktop}-${what.replaceAll(' ', '-')}.png`); e.message += ` (${JSON.stringify(shot(id))})`; throw e; });
        // View ▸ Theme ▸ the item at `item` (0 Follow System, 1 Night, 2 Light, 3 Mono), by keys:
        // View is the fourth menu, Theme the fifth item from its end.
        // Keys pressed before the first menu is up are lost; once it is, they go to the menus in
        // order.
        const choose = async (item) => {
          xd('windowactivate', '--sync', String(w.id));
          xd('key', 'F10');
          await until('the first menu', () => popups() === 1, 10000);
          await new Promise((r) => setTimeout(r, 200));
          xd('key', '--delay', '80', 'Right', 'Right', 'Right', 'Up', 'Up', 'Up', 'Up', 'Up', 'Right');
          await until('the Theme menu', () => popups() === 2, 10000);
          xd('key', '--delay', '80', ...Array(item).fill('Down'), 'Return');
          await until('the menus closed', () => popups() === 0, 10000);
        };
        const theme = desktop === 'dark' ? 'dark' : 'light', opposite = theme === 'dark' ? 'light' : 'dark';
        await settled(w.id, theme, 'at the start');
        await choose(index);
        await settled(w.id, opposite, other);
        await choose(0);
        await settled(w.id, theme, `${other} then Follow System`);

        // A new window opens in the desktop's colours.
        const r = spawnSync(KIV_BIN, ['--new', path.join(docs, 'b.txt')], { cwd: docs, env: v.env, encoding: 'utf8', timeout: 30000 });
        assert.equal(r.status, 0, r.stderr);
        const added = await v.titled('b.txt — KIV');
        await settled(added.id, theme, 'the new window');
      } finally {
        await v.stop();
      }
    }
  });

  // A desktop that states its colour scheme through the portal: its word comes before the
  // toolkit's from the first paint, and each change shows at once, with no restart.
  const FAKE_PORTAL = path.join(path.dirname(KIV_BIN), 'fake_portal');
  const noPortal = (!process.env.DBUS_SESSION_BUS_ADDRESS || !fs.existsSync(FAKE_PORTAL)) && 'no session bus or no fake portal';
  // The stand-in portal started with `args` and owning its name; `said` is what it printed.
  async function fakePortal(args) {
    const portal = spawn(FAKE_PORTAL, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    portal.said = '';
    portal.stdout.on('data', (d) => { portal.said += d; });
    // Ended and waited for, so that the next one can own the name.
    const exited = new Promise((resolve) => portal.on('exit', resolve));
    portal.end = async () => {
      portal.stdin.end();
      if (portal.exitCode === null && portal.signalCode === null) portal.kill('SIGTERM');
      await exited;
    };
    try {
      await until('the portal', () => portal.said.includes('ready'), 10000);
    } catch (e) {
      await portal.end();
      throw e;
    }
    return portal;
  }
  // Viewer `v`'s window `w` dark (the page and the menu bar nearly all) or light (all), waited for.
  const themeShot = (v, w) => JSON.parse(v.probe('shot', String(w.id), path.join(root, 'portal.png')).stdout);
  const shadeOf = (s) => s.dark > 0.9 && s.top > 0.9 ? 'dark' : s.dark < 0.01 && s.top < 0.1 ? 'light' : 'mixed';
  const shaded = (v, w, dark, what, wait = 30000) => until(what, () => shadeOf(themeShot(v, w)) === (dark ? 'dark' : 'light'), wait)
    .catch((e) => { e.message += ` (${JSON.stringify(themeShot(v, w))})`; throw e; });
  const followSystem = (args) => viewer(args, { GTK_THEME: undefined, XDG_CONFIG_HOME: undefined }, '{"theme":"system"}', { wm: true });

  test('the desktop portal\'s colour scheme is followed from the start and on each change', { skip: noPortal, timeout: 180000 }, async () => {
    const portal = await fakePortal(['1']);
    let v;
    try {
      v = await followSystem([path.join(docs, 'a.txt')]);
      const w = await v.titled('a.txt — KIV');
      await shaded(v, w, true, 'dark, as the portal says over the light toolkit');
      // 2 prefers light, 0 leaves it to the toolkit (light here), 1 prefers dark.
      for (const [scheme, dark] of [[2, false], [1, true], [0, false], [1, true]]) {
        portal.stdin.write(`${scheme}\n`);
        await shaded(v, w, dark, `colour scheme ${scheme}`);
      }
    } finally {
      await portal.end();
      if (v) await v.stop();
    }
  });

  // A portal busy at login answers after the viewer stopped waiting for it: its answer is taken
  // when it comes. A change it signals while an answer is on its way is newer than that answer.
  test('a desktop portal that answers late is followed once it answers', { skip: noPortal, timeout: 600000 }, async () => {
    for (const [what, args] of [
      ['dark, answering after 600 ms', ['1', '600']],
      ['dark, answering after 3 s', ['1', '3000']],
      ['light, turned dark just before its answers that say light', ['2', '3000', '1']],
    ]) {
      const portal = await fakePortal(args);
      let v;
      try {
        v = await followSystem([path.join(docs, 'a.txt')]);
        const w = await v.titled('a.txt — KIV');
        await shaded(v, w, true, `${what}: dark`, 60000);
        // Every question answered, then a hand-off shown: the answers have been read by now, and
        // an old one taken would have turned the window light for good.
        const count = (word) => portal.said.split('\n').filter((l) => l === word).length;
        await until(`${what}: every question answered`, () => count('read') > 0 && count('answered') === count('read'), 60000);
        assert.equal(v.handoff(path.join(docs, 'b.txt')).status, 0);
        await v.titled('b.txt — KIV');
        await shaded(v, w, true, `${what}: dark after every answer`);
      } finally {
        await portal.end();
        if (v) await v.stop();
      }
    }
  });

  // Another X client may destroy a window outright (not a close through the window manager):
  // the viewer drops it as a closed one and touches nothing of it, so the next launch shows a
  // window, whether the destroyed one was shown or the hidden spare.
  test('a window destroyed by another program is dropped and the next launch shows a new one', { skip: (!has('xdotool') || !has('openbox') || !has('xprop')) && 'xdotool, openbox or xprop is missing', timeout: 180000 }, async () => {
    const v = await viewer([path.join(docs, 'a.txt')], {}, undefined, { wm: true });
    try {
      const xd = (...a) => spawnSync('xdotool', a, { env: { ...process.env, DISPLAY: v.x.display }, encoding: 'utf8' });
      const destroy = async (w) => {
        assert.equal(xd('windowclose', String(w.id)).status, 0);
        await until(`window ${w.id} destroyed`, () => !v.windows().some((x) => x.id === w.id));
      };
      const launch = (args) => spawnSync(KIV_BIN, args, { cwd: docs, env: v.env, encoding: 'utf8', timeout: 30000 });
      const shownBesides = (gone) => until('a new window', () => v.windows().find((x) => x.mapped && x.title.endsWith('KIV') && !gone.includes(x.id)))
        .catch((e) => { e.message += `; windows ${JSON.stringify(v.windows().map((w) => [w.id, w.title, w.mapped]))}; log: ${v.err.slice(-3000)}`; throw e; });

      // The shown window destroyed, then a file handed over.
      const first = await v.titled('a.txt — KIV');
      await destroy(first);
      const b = v.handoff(path.join(docs, 'b.txt'));
      assert.equal(b.status, 0, b.stderr);
      const second = await shownBesides([first.id]);
      await v.titled('b.txt — KIV');

      // Destroyed again, then a plain `kiv`, which shows the viewer again.
      await destroy(second);
      const plain = launch([]);
      assert.equal(plain.status, 0, plain.stderr);
      const third = await shownBesides([first.id, second.id]);

      // Closed through the window manager it becomes the hidden spare; destroyed then, it is
      // not reused: the next file gets a window of its own.
      v.probe('close', String(third.id));
      await until('the spare hidden', () => v.windows().some((x) => x.id === third.id && !x.mapped));
      await destroy(third);
      const c = v.handoff(path.join(docs, 'c.txt'));
      assert.equal(c.status, 0, c.stderr);
      await shownBesides([first.id, second.id, third.id]);
      await v.titled('c.txt — KIV');

      assert.doesNotMatch(v.err, /CRITICAL|invalid unclassed pointer|assertion .* failed/, v.err);
      assert.equal(v.proc.exitCode, null, 'the viewer runs on');
    } finally {
      await v.stop();
    }
  });

  // A file handed over in the instant another program destroys the window: the requests that
  // reach the dead window are no fault of the viewer's, and the file shows in a new window.
  test('hand-offs racing a window destroyed by another program never end the viewer, and every file shows', { skip: (!has('xdotool') || !has('openbox') || !has('xprop')) && 'xdotool, openbox or xprop is missing', timeout: 300000 }, async () => {
    const v = await viewer([path.join(docs, 'a.txt')], {}, undefined, { wm: true });
    try {
      const launch = (file) => new Promise((resolve) => {
        const p = spawn(KIV_BIN, [file], { cwd: docs, env: v.env, stdio: ['ignore', 'ignore', 'pipe'] });
        let err = '';
        p.stderr.on('data', (d) => { err += d; });
        p.on('exit', (code) => resolve({ code, err }));
      });
      const alive = () => assert.ok(v.proc.exitCode === null && v.proc.signalCode === null, `the viewer ended: ${v.err.slice(-3000)}`);
      // The window is destroyed from 0 to 240 ms after the launch starts: before the file
      // arrives, while it is being shown, and after.
      let w = await v.titled('a.txt — KIV');
      for (const [i, delay] of [0, 240, 30, 60, 90, 120, 160, 200].entries()) {
        const file = path.join(docs, `race${i}.txt`);
        fs.writeFileSync(file, `race ${i}\n`);
        const handed = launch(file);
        await new Promise((r) => setTimeout(r, delay));
        spawnSync('xdotool', ['windowclose', String(w.id)], { env: { ...process.env, DISPLAY: v.x.display } });
        const r = await handed;
        assert.equal(r.code, 0, r.err);
        await until(`window ${w.id} destroyed`, () => !v.windows().some((x) => x.id === w.id) || (alive(), false));
        const gone = w.id;
        w = await until(`race${i}.txt in a window`, () => { alive(); return v.windows().find((x) => x.mapped && x.id !== gone && x.title === `race${i}.txt — KIV`); })
          .catch((e) => { e.message += ` (try ${i}, ${delay} ms); windows ${JSON.stringify(v.windows().map((x) => [x.id, x.title, x.mapped]))}; log: ${v.err.slice(-3000)}`; throw e; });
      }
      assert.doesNotMatch(v.err, /X Window System error|CRITICAL/, v.err);
    } finally {
      await v.stop();
    }
  });

  // Pasted into a rich-text editor, HTML of the box that holds the selected lines out of sight
  // would paste text out of sight too.
  test('Select All and Ctrl+C in a text tab give both selections the text, and no HTML that hides it', { skip: (!has('xdotool') || !has('openbox') || !has('xprop')) && 'xdotool, openbox or xprop is missing', timeout: 120000 }, async () => {
    const v = await viewer([path.join(docs, 'long.txt')], {}, '{"theme":"night"}', { wm: true });
    try {
      const w = await v.titled('long.txt — KIV');
      const xd = (...a) => spawnSync('xdotool', a, { env: { ...process.env, DISPLAY: v.x.display }, encoding: 'utf8' });
      xd('windowactivate', '--sync', String(w.id));
      const want = fs.readFileSync(path.join(docs, 'long.txt'), 'utf8').trimEnd();
      const read = (sel, target) => { const r = v.probe('clipboard', sel, target); return r.status === 0 ? r.stdout : null; };
      // A key pressed before the page has the focus is lost: pressed again until the
      // middle-click selection holds the lines.
      const selected = () => read('PRIMARY', 'UTF8_STRING') === want;
      for (let i = 0; i < 5 && !selected(); i++) {
        xd('key', 'ctrl+a');
        await until('the selected lines', selected, 10000).catch(() => {});
      }
      assert.ok(selected(), 'Select All gave the middle-click selection the lines');
      xd('key', 'ctrl+c');
      await until('the copied lines', () => read('CLIPBOARD', 'UTF8_STRING') === want);
      assert.equal(read('CLIPBOARD', 'text/html'), null, 'no HTML on the clipboard');
      // HTML, if any, that shows on paper-white editors: dark text on white, in sight.
      const html = read('PRIMARY', 'text/html');
      if (html !== null) {
        const head = html.slice(0, 600);
        assert.doesNotMatch(head, /position:\s*fixed|-100000px/, head);
        assert.match(head, /(^|[^-])color:\s*rgb\(0, 0, 0\)/, head);
        assert.match(head, /background-color:\s*rgb\(255, 255, 255\)|^(?![\s\S]*background-color)/, head);
        assert.match(html, /line 1 of a text/);
      }
    } finally {
      await v.stop();
    }
  });

  // Every window is one page with its watch of its file: eight windows of one viewer each show
  // their file at once and each follow it (a held poll per window once kept the seventh and
  // eighth waiting behind the others' polls, the engine opening six connections to one host).
  test('eight windows of one viewer each show their file at once and follow it', { skip: !has('openbox') && 'openbox is missing', timeout: 300000 }, async () => {
    const files = Array.from({ length: 8 }, (_, i) => path.join(docs, `w${i + 1}.txt`));
    files.forEach((f, i) => fs.writeFileSync(f, `window ${i + 1} first line\n`));
    const v = await viewer([files[0]], { KIV_LOG: '1' }, undefined, { wm: true });
    // The viewer's request log: a file shows once its lines are answered.
    const linesOf = (f) => v.err.split('\n').filter((l) => l.startsWith('kiv: GET /api/lines 200 ') && l.endsWith(` ${f}`)).length;
    try {
      const shown = [];
      for (const [i, f] of files.entries()) {
        const t0 = Date.now();
        if (i > 0) assert.equal(spawnSync(KIV_BIN, ['--new', f], { env: v.env, encoding: 'utf8', timeout: 30000 }).status, 0);
        // Each is waited for in turn, and one that does not show counts as its wait: the times
        // of the others are still measured.
        const ok = await until(`window ${i + 1} showing its file`, () => linesOf(f) > 0, 60000).then(() => v.titled(`w${i + 1}.txt — KIV`)).then(() => true, () => false);
        shown.push(ok ? Date.now() - t0 : Infinity);
      }
      const sockets = v.err.split('\n').filter((l) => l.startsWith('kiv: GET /api/watch 101 ')).length;
      console.log(`windows 1-8 showed their files after (ms): ${shown.join(', ')}; watch sockets opened: ${sockets}`);
      for (const [i, ms] of shown.entries()) assert.ok(ms < 60000, `window ${i + 1} did not show its file within 60 s`);
      assert.equal(v.windows().filter((w) => w.mapped && w.title.endsWith('KIV')).length, 8);
      // The first window starts the viewer itself; the others are new windows of a running one.
      for (const [i, ms] of shown.entries()) if (i > 0) assert.ok(ms < 8000, `window ${i + 1} showed its file after ${ms} ms`);

      const before = files.map(linesOf);
      files.forEach((f, i) => fs.appendFileSync(f, `window ${i + 1} second line\n`));
      const t0 = Date.now();
      const followed = [];
      await Promise.all(files.map(async (f, i) => {
        await until(`window ${i + 1} following its file`, () => linesOf(f) > before[i], 90000);
        followed[i] = Date.now() - t0;
      }));
      console.log(`windows 1-8 read the appended line after (ms): ${followed.join(', ')}`);
      for (const [i, ms] of followed.entries()) assert.ok(ms < 8000, `window ${i + 1} read the appended line after ${ms} ms`);
    } finally {
      await v.stop();
    }
  });

  test('Ctrl+C on selected sheet cells puts them on the clipboard', { timeout: 120000 }, async () => {
    fs.writeFileSync(path.join(docs, 'cells.csv'), 'n,m\n1,2\n3,4\n5,6\n');
    // The arrow moves the selection to row "3,4"; shift extends it a column right and a row down.
    const v = await viewer([path.join(docs, 'cells.csv')], { KIV_KEYS: 'down, shift+right, shift+down, cmd+c' });
    try {
      const text = await until('the copied cells', () => {
        const r = v.probe('clipboard');
        return r.status === 0 && r.stdout;
      });
      assert.equal(text, '3\t4\n5\t6');
      assert.ok(!v.err.includes('refused'), v.err);
    } finally {
      await v.stop();
    }
  });

  // Prints `file` into a PDF (KIV_PRINT_FILE, Ctrl+P replayed) and reads its first page back:
  // the page size and the word boxes, in points.
  async function printed(file, env = {}) {
    const pdf = path.join(root, `printed-${path.basename(file)}-${Object.keys(env).join('-') || 'plain'}.pdf`);
    fs.rmSync(pdf, { force: true });
    const v = await viewer([file], { KIV_PRINT_FILE: pdf, KIV_KEYS: 'cmd+p', ...env });
    try {
      const words = await until(`the printed words of ${path.basename(file)}`, () => {
        if (!fs.existsSync(pdf)) return null;
        const r = spawnSync('pdftotext', ['-bbox', '-f', '1', '-l', '1', pdf, '-'], { encoding: 'utf8' });
        if (r.status !== 0) return null;
        const ws = [...r.stdout.matchAll(/<page width="([\d.]+)" height="([\d.]+)"|<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</g)];
        // A PDF prints as pictures of its pages: no words, only the page.
        return ws.some((m) => m[7]) || (ws.length && file.endsWith('.pdf')) ? ws : null;
      });
      const page = words.find((m) => m[1]);
      if (SHOTS && has('pdftoppm')) spawnSync('pdftoppm', ['-png', '-r', '60', '-f', '1', '-l', '1', pdf, path.join(SHOTS, path.basename(pdf, '.pdf'))]);
      return {
        width: Number(page[1]), height: Number(page[2]),
        boxes: words.filter((m) => m[3]).map((m) => m.slice(3, 7).map(Number)),
        text: words.filter((m) => m[7]).map((m) => m[7]).join(' '),
        err: v.err,
      };
    } finally {
      await v.stop();
    }
  }

  test('every view prints through our panel with its margins', { skip: !has('pdftotext') && 'pdftotext is missing', timeout: 600000 }, async () => {
    const md = path.join(docs, 'notes.md');
    fs.writeFileSync(md, '# Printed heading\n\nA paragraph of the printed Markdown document.\n');
    fs.copyFileSync(path.join(REPO, 'tests/fixtures/docx/sample.docx'), path.join(docs, 'sample.docx'));
    fs.copyFileSync(path.join(REPO, 'tests/fixtures/page/two.pdf'), path.join(docs, 'two.pdf'));
    const mm = 72 / 25.4;
    for (const [name, word] of [['long.txt', 'line'], ['notes.md', 'Printed'], ['sample.docx', 'Plain,'], ['two.pdf', null]]) {
      const p = await printed(path.join(docs, name));
      const { width: pw, height: ph, boxes } = p;
      if (!word) continue;
      assert.ok(p.text.split(' ').includes(word), `${name}: ${p.text.slice(0, 200)}`);
      const left = Math.min(...boxes.map((b) => b[0])), top = Math.min(...boxes.map((b) => b[1]));
      const right = pw - Math.max(...boxes.map((b) => b[2])), bottom = ph - Math.max(...boxes.map((b) => b[3]));
      console.log(`${name}: printed page ${(pw / mm).toFixed(0)}x${(ph / mm).toFixed(0)} mm; text from ${(left / mm).toFixed(1)} mm left, ${(top / mm).toFixed(1)} mm top, ${(right / mm).toFixed(1)} mm right, ${(bottom / mm).toFixed(1)} mm bottom`);
      for (const [side, gap] of [['left', left], ['top', top], ['right', right], ['bottom', bottom]])
        assert.ok(gap >= 13 * mm, `${name}: ${side} margin ${(gap / mm).toFixed(1)} mm`);
      assert.ok(!p.err.includes('print:'), p.err);
    }
  });

  // The window shows a document under the page's policy, which loads nothing from elsewhere; its
  // printed copy is laid out under the same rules.
  test('printing a document asks no other server for its pictures', { skip: !has('pdftotext') && 'pdftotext is missing', timeout: 120000 }, async () => {
    const asked = [];
    const other = http.createServer((req, res) => { asked.push(req.url); res.writeHead(404); res.end(); });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    const at = `http://127.0.0.1:${other.address().port}`;
    const md = path.join(docs, 'tracked.md');
    fs.writeFileSync(md, `# Tracked heading\n\nA picture ![](${at}/track.png) and a raw one:\n\n<img src="${at}/raw.png">\n`);
    try {
      const p = await printed(md);
      assert.ok(p.text.includes('Tracked'), p.text);
      assert.deepEqual(asked, []);
    } finally {
      other.close();
    }
  });

  // The desktop's paper comes from LC_PAPER (en_US: Letter), built into a folder of our own when
  // the system has no such locale.
  test('the paper follows LC_PAPER', { skip: (!has('pdftotext') || !has('localedef')) && 'pdftotext or localedef is missing', timeout: 300000 }, async () => {
    const locales = path.join(root, 'locales');
    fs.mkdirSync(locales, { recursive: true });
    const made = spawnSync('localedef', ['-i', 'en_US', '-f', 'UTF-8', path.join(locales, 'en_US.UTF-8')], { encoding: 'utf8' });
    assert.ok(fs.existsSync(path.join(locales, 'en_US.UTF-8')), made.stderr);
    const mm = 72 / 25.4;
    const us = await printed(path.join(docs, 'long.txt'), { LOCPATH: locales, LC_PAPER: 'en_US.UTF-8' });
    assert.deepEqual([us.width, us.height].map(Math.round), [612, 792]);  // Letter, in points
    assert.ok(Math.min(...us.boxes.map((b) => b[0])) >= 13 * mm);
  });

  test('the print panel leaves the loop serving hand-offs', { timeout: 120000 }, async () => {
    const v = await viewer([path.join(docs, 'a.txt')], { KIV_KEYS: 'cmd+p' });
    try {
      await until('the print panel', () => v.windows().find((w) => w.mapped && w.title === 'Print'));
      assert.equal(v.handoff(path.join(docs, 'b.txt')).status, 0);
      await v.titled('b.txt — KIV');
      assert.ok(v.windows().some((w) => w.mapped && w.title === 'Print'), 'the panel stays open');
    } finally {
      await v.stop();
    }
  });

  test('losing the display keeps the windows for the next start, ends a running conversion and removes the socket', { timeout: 120000 }, async () => {
    // A converter that holds its conversion open, with a helper of its own, as soffice does.
    const work = tempDir('kiv-standin-');
    const tmp = tempDir('kiv-tmp-');
    const script = path.join(work, 'soffice');
    fs.writeFileSync(script, `#!/bin/sh\nsleep 600 & echo $! > "${work}/helper"\necho $$ > "${work}/started"\nwait\n`, { mode: 0o755 });
    fs.copyFileSync(path.join(REPO, 'tests/fixtures/docs/sample.doc'), path.join(docs, 'report.doc'));
    const v = await viewer([path.join(docs, 'a.txt')], { KIV_SOFFICE: script, TMPDIR: tmp, KIV_NO_LIBREOFFICE: undefined, KIV_NO_TEXTUTIL: undefined });
    try {
      await v.titled('a.txt — KIV');
      assert.ok(fs.existsSync(v.socket));
      assert.equal(v.handoff(path.join(docs, 'b.txt')).status, 0);
      await v.titled('b.txt — KIV');
      const [, port, token] = v.out.match(/^KIV ready http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]+)/m);
      request(Number(port), `/api/doc?t=${token}&p=${encodeURIComponent(path.join(docs, 'report.doc'))}`, { host: `127.0.0.1:${port}` }).catch(() => null);
      const pidIn = (f) => { try { return Number(fs.readFileSync(path.join(work, f), 'utf8')) || 0; } catch { return 0; } };
      await until('the converter and its helper', () => pidIn('started') && pidIn('helper'));
      assert.equal(fs.readdirSync(tmp).filter((n) => n.startsWith('kiv-convert-')).length, 1);

      v.x.proc.kill('SIGKILL');
      const { code, signal } = await v.exited;
      assert.equal(signal, null);
      assert.equal(code, 0, v.err);
      assert.ok(!fs.existsSync(v.socket), 'socket removed');
      assert.deepEqual(fs.readdirSync(tmp).filter((n) => n.startsWith('kiv-convert-')), [], 'conversion folder removed');
      await until('the converter\'s processes to end', () => ![pidIn('started'), pidIn('helper')].some(alive));
      // A logout keeps the windows: the next start shows them again.
      const saved = fs.readFileSync(path.join(v.stateDir, 'windows'), 'utf8');
      assert.match(saved, /^restore 1$/m);
      assert.match(saved, /^window .*\ntab .*a\.txt\ntab .*b\.txt\n/m);
    } finally {
      await v.stop();
    }
  });
});
