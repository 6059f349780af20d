// The real window under Xvfb: the menu dump, key chords replayed through GTK (new tab, Open
// Quickly, Quit and Keep Windows), the windows file written once at quit, and the next start
// rebuilding the window at the same frame with its tabs. The test starts its own X server, so it
// runs wherever Xvfb and the probe are built.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { KIV_BIN, tempDir, writeTree } from './lib.mjs';
import { startXvfb, until, XPROBE } from './x11.mjs';

const haveX = spawnSync('sh', ['-c', 'command -v Xvfb'], { encoding: 'utf8' }).status === 0 &&
  fs.existsSync(XPROBE);

describe('the window with its menu bar', { skip: !haveX && 'Xvfb or the X probe is missing' }, () => {
  let x;
  let root;
  let docs;
  let stateDir;
  let home;
  before(async () => {
    x = await startXvfb();
    root = tempDir();
    docs = writeTree(path.join(root, 'docs'), { 'notes.md': '# Notes\n\nHello.\n', 'a.txt': 'one\ntwo\n' });
    stateDir = tempDir('kiv-state-');
    home = tempDir('kiv-home-');
  });
  after(() => x && x.stop());

  const probe = (...args) => spawnSync(XPROBE, args, { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });
  const windows = () => probe('list').stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const kivWindow = () => windows().find((w) => w.mapped && w.title.endsWith('KIV'));

  function launch(args, env) {
    // A socket of its own: another viewer of this user (another test run) must not take the
    // hand-over.
    const full = { ...process.env, DISPLAY: x.display, KIV_STATE_DIR: stateDir, KIV_SOCKET: path.join(root, 'kiv.sock'),
      HOME: home, NO_AT_BRIDGE: '1', ...env };
    for (const k of ['KIV_TRACE', 'KIV_LOG', 'KIV_KEYS', 'KIV_MENU_DUMP', 'XDG_STATE_HOME', 'WAYLAND_DISPLAY'])
      if (!(k in env)) delete full[k];
    const proc = spawn(KIV_BIN, args, { cwd: docs, env: full, stdio: ['ignore', 'pipe', 'pipe'] });
    const run = { proc, out: '', err: '' };
    proc.stdout.setEncoding('utf8');
    proc.stderr.setEncoding('utf8');
    proc.stdout.on('data', (d) => { run.out += d; });
    proc.stderr.on('data', (d) => { run.err += d; });
    run.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    return run;
  }

  let first;  // the frame of the first run's window as X reports it
  const windowsFile = () => fs.readFileSync(path.join(stateDir, 'windows'), 'utf8');

  test('menu dump, replayed keys and quit keeping the windows', { timeout: 120000 }, async () => {
    // Count the replacements of the windows file (each is a rename onto "windows").
    let writes = 0;
    const watcher = fs.watch(stateDir, (ev, name) => { if (name === 'windows') writes++; });
    const run = launch([path.join(docs, 'notes.md')], {
      KIV_MENU_DUMP: '1',
      KIV_KEYS: 'cmd+t, cmd+shift+o, esc, opt+cmd+q',
    });
    first = await until('the window', async () => kivWindow() || (run.proc.exitCode !== null && {}));
    const { code } = await run.exited;
    await new Promise((r) => setImmediate(r));
    watcher.close();
    assert.equal(code, 0, `${run.err}\nXvfb ${x.display} ${x.proc.exitCode === null ? 'running' : `ended ${x.proc.exitCode}`}:\n${x.log()}`);

    // The dump: one line per item, tab-separated, two spaces per level, the tables' symbols.
    assert.match(run.out, /^KIV\t\t\n {2}About KIV\t\torderFrontStandardAboutPanel:\n/m);
    for (const line of ['File\t\t', '  Open Quickly…\t⇧⌘o\tkivCommand:', '  Open Recent\t\t',
      '    No Recent Files\t\t', '  Quit and Keep Windows\t⌥⌘q\tkivCommand:', '    Mono\t\tkivCommand:',
      '  Enter Full Screen\tF11\ttoggleFullScreen:', '  Show Previous Tab\t⌘PageUp\tkivCommand:']) {
      assert.ok(run.out.includes(`\n${line}\n`), line);
    }
    assert.ok(!run.out.includes('Services'));

    // The window is as big as the default web view plus the menu bar. (Whether it was drawn is
    // checked on the restored window below, which can be waited for: this one quits as soon as
    // its keys are replayed, maybe before a loaded machine has drawn it.)
    assert.equal(first.w, 1180);
    assert.ok(first.h > 800 && first.h < 860, `height ${first.h}`);

    // The page took its own keys (logged as "key"); Ctrl+Alt+Q, which it leaves, reached the menu.
    const traces = path.join(stateDir, 'traces');
    const cmds = fs.readdirSync(traces).flatMap((f) => fs.readFileSync(path.join(traces, f), 'utf8')
      .split('\n').filter(Boolean).map((l) => JSON.parse(l))).filter((e) => e.ev === 'cmd');
    assert.deepEqual(cmds.filter((e) => e.via === 'key').map((e) => e.id), ['new-tab', 'open-quickly']);

    // Quit and Keep Windows wrote the file once: restore on, the web view's frame, both tabs
    // (the new tab shows the file's folder) and the active one.
    assert.equal(writes, 1);
    assert.equal(windowsFile(),
      `kiv-windows 1\nrestore 1\nlast ${first.x} ${first.y} 1180 800\n` +
      `window ${first.x} ${first.y} 1180 800 1\ntab ${path.join(docs, 'notes.md')}\ntab ${docs}\n`);
  });

  test('the next start rebuilds the window at the same frame with its tabs', { timeout: 120000 }, async () => {
    assert.ok(first, 'the first run made a window');
    const run = launch([], {});
    const w = await until('the restored window', async () => {
      const found = kivWindow();
      return found && found.title === 'docs — KIV' ? found : run.proc.exitCode !== null && {};
    });
    assert.deepEqual([w.x, w.y, w.w, w.h], [first.x, first.y, first.w, first.h]);
    // Disarmed at once: a crash now would not restore again.
    assert.equal(windowsFile(), `kiv-windows 1\nrestore 0\nlast ${first.x} ${first.y} 1180 800\n`);
    // The page draws after the title is set: wait for a picture with the page in it.
    await until('the restored page drawn', () => {
      const shot = probe('shot', String(w.id), path.join(root, 'restored.png'));
      return shot.status === 0 && JSON.parse(shot.stdout).colors > 8;
    });

    // Ended by the system (a logout): saved once more, with the restored tabs, and restored at the
    // next start as Quit and Keep Windows would.
    run.proc.kill('SIGTERM');
    const { code } = await run.exited;
    assert.equal(code, 0, run.err);
    assert.equal(windowsFile(),
      `kiv-windows 1\nrestore 1\nlast ${first.x} ${first.y} 1180 800\n` +
      `window ${first.x} ${first.y} 1180 800 1\ntab ${path.join(docs, 'notes.md')}\ntab ${docs}\n`);
  });
});
