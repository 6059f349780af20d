// The desktop entry: valid, installed by `cmake --install`, and a file opened through the desktop
// (`gio open` with kiv as the default for text/plain) reaches the running window as a hand-off.
// The last case needs a display; scripts/test runs this file under xvfb-run and dbus-run-session.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { KIV_BIN, startKiv, tempDir, writeTree } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const entry = path.join(repo, 'data/kiv.desktop');
const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

test('the desktop entry is valid and opens files with kiv', { skip: !has('desktop-file-validate') && 'no desktop-file-validate' }, () => {
  const r = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.equal(r.stdout + r.stderr, '');
  const text = fs.readFileSync(entry, 'utf8');
  assert.match(text, /^Exec=kiv %F$/m);
  for (const mime of ['text/plain', 'text/markdown', 'application/pdf', 'image/png',
    'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'])
    assert.ok(text.includes(`${mime};`), mime);
  // Not the folder handler (a reveal would come back to kiv), and no image type the web view
  // cannot draw.
  for (const mime of ['inode/directory', 'image/tiff', 'image/heic', 'image/heif'])
    assert.ok(!text.includes(`${mime};`), mime);
});

test('cmake --install puts the programs, the entry and the icon under the prefix', () => {
  const prefix = tempDir('kiv-prefix-');
  const r = spawnSync('cmake', ['--install', path.dirname(KIV_BIN), '--prefix', prefix], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  for (const f of ['bin/kiv', 'bin/kiv-cli', 'libexec/kiv/kiv-viewer', 'libexec/kiv/kiv-markdown', 'share/applications/kiv.desktop',
    'share/icons/hicolor/scalable/apps/kiv.svg'])
    assert.ok(fs.existsSync(path.join(prefix, f)), f);
  // The installed launcher finds the installed viewer (the report is the viewer's own).
  const env = { ...process.env };
  delete env.HOME;
  delete env.KIV_STATE_DIR;
  delete env.XDG_STATE_HOME;
  const report = spawnSync(path.join(prefix, 'bin/kiv'), ['--report', '1'], { encoding: 'utf8', env });
  assert.equal(report.status, 0, report.stderr);
  assert.equal(report.stderr, 'kiv: no state directory ($HOME unset)\n');
});

test('gio open of a text file reaches the running window', { skip: (!process.env.DISPLAY || !has('gio')) && 'needs a display and gio' }, async () => {
  const box = fs.realpathSync(tempDir('kiv-gio-'));
  const docs = writeTree(path.join(box, 'docs'), { 'readme.txt': 'opened from the desktop\n' });
  const data = path.join(box, 'data');
  const config = path.join(box, 'config');
  fs.mkdirSync(path.join(data, 'applications'), { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(data, 'applications/kiv.desktop'),
    fs.readFileSync(entry, 'utf8').replace(/^Exec=kiv %F$/m, `Exec=${KIV_BIN} %F`));
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\ntext/plain=kiv.desktop\n');
  const env = { KIV_SOCKET: path.join(box, 'kiv.sock'), KIV_LOG: '1', XDG_DATA_HOME: data, XDG_CONFIG_HOME: config };
  const kiv = await startKiv(docs, { args: [docs], env });
  try {
    // The ready line comes before the window shell binds the socket.
    for (let i = 0; i < 400 && !fs.existsSync(env.KIV_SOCKET); i++) await new Promise((res) => setTimeout(res, 50));
    assert.ok(fs.existsSync(env.KIV_SOCKET));
    const file = path.join(docs, 'readme.txt');
    // No pipes: the program gio starts would hold them open for as long as it runs.
    const r = spawnSync('gio', ['open', file], {
      env: { ...process.env, ...env, KIV_STATE_DIR: kiv.stateDir, HOME: kiv.home }, stdio: 'ignore', timeout: 20000,
    });
    assert.equal(r.status, 0);
    // The hand-off files the path in the recent list.
    const end = Date.now() + 20000;
    let files = [];
    while (Date.now() < end) {
      files = JSON.parse((await kiv.api('recent')).text).files;
      if (files.includes(file)) break;
      await new Promise((res) => setTimeout(res, 50));
    }
    assert.ok(files.includes(file), JSON.stringify(files));
  } finally {
    await kiv.stop();
  }
});
