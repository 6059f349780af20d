// The viewer's command line: exit statuses and texts, and the start-up failures of the run step.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { runKiv, startKiv, tempDir, writeTree } from './lib.mjs';

const usageFirstLine = 'usage: kiv [--new] [PATH...]         open files as tabs (a folder: browse it)\n';

test('version, help and usage errors', () => {
  const cases = [
    [['--version'], 0, 'kiv 0.5.0\n', ''],
    [['--version', '--bogus'], 0, 'kiv 0.5.0\n', ''],
    [['--bogus', '--version'], 2, '', 'kiv: unknown flag --bogus\n'],
    [['--port', '70000', '--serve', '.'], 2, '', 'kiv: --port must be 0-65535\n'],
    [['--port', '-1'], 2, '', 'kiv: --port must be 0-65535\n'],
    [['--serve', '--port'], 2, '', 'kiv: --port needs a value\n'],
    [['--'], 2, '', 'kiv: unknown flag --\n'],
  ];
  for (const [args, status, stdout, stderrStart] of cases) {
    const r = runKiv(args);
    assert.equal(r.status, status, args.join(' '));
    assert.equal(r.stdout, stdout, args.join(' '));
    assert.ok(r.stderr.startsWith(stderrStart), `${args.join(' ')}: ${r.stderr}`);
    if (status === 2) assert.ok(r.stderr.endsWith('instantly.\n'), 'usage text follows');
  }
  // Help is asked for, not an error: on standard output (`kiv --help | less`), status 0.
  for (const flag of ['-h', '--help']) {
    const r = runKiv([flag]);
    assert.equal(r.status, 0, flag);
    assert.ok(r.stdout.startsWith(usageFirstLine) && r.stdout.endsWith('instantly.\n'), r.stdout);
    assert.equal(r.stderr, '');
  }
});

test('a PATH that does not exist fails before anything is bound', () => {
  const missing = path.join(tempDir(), 'nope');
  const r = runKiv(['--serve', '--port', '0', missing]);
  assert.equal(r.status, 1);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, new RegExp(`^kiv: ${missing}: .+ \\(os error 2\\)\\n$`));
  // -x is a PATH too.
  const dash = runKiv(['--serve', '-x']);
  assert.equal(dash.status, 1);
  assert.match(dash.stderr, /^kiv: -x: .+ \(os error 2\)\n$/);
});

test('SIGHUP and SIGINT end the server unless they were ignored when it started', async () => {
  const dir = writeTree(tempDir(), { 'a.txt': 'hello\n' });
  // A shell's background job ignores SIGINT, so the terminal's Ctrl-C ends only the foreground.
  const ignoring = (sig) => ['sh', '-c', `trap '' ${sig}; exec "$0" "$@"`];
  const cases = [
    [['nohup'], 'SIGHUP', false],
    [[], 'SIGHUP', true],
    [ignoring('INT'), 'SIGINT', false],
    [[], 'SIGINT', true],
  ];
  for (const [via, sig, ends] of cases) {
    const what = `${sig} after ${via.join(' ') || 'a plain start'}`;
    const kiv = await startKiv(dir, { via });
    const ended = new Promise((resolve) => kiv.proc.once('exit', (code, signal) => resolve(signal)));
    kiv.proc.kill(sig);
    if (!ends) {
      // Still serving; then a SIGTERM ends it, so the signal it ended by says which one it took.
      assert.equal((await kiv.api('meta', { p: path.join(dir, 'a.txt') })).status, 200, what);
      kiv.proc.kill('SIGTERM');
    }
    assert.equal(await ended, ends ? sig : 'SIGTERM', what);
  }
});

test('a busy port is a bind error', async () => {
  const dir = tempDir();
  const first = await startKiv(dir);
  try {
    const r = runKiv(['--serve', '--port', String(first.port), dir]);
    assert.equal(r.status, 1);
    assert.match(r.stderr, new RegExp(`^kiv: bind 127\\.0\\.0\\.1:${first.port}: .+ \\(os error 98\\)\\n$`));
  } finally {
    await first.stop();
  }
});

test('without --serve and without a display the window error is reported', () => {
  const dir = tempDir();
  const r = runKiv([dir], { env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, KIV_SOCKET: `${dir}/s.sock` } });
  assert.equal(r.status, 1);
  assert.match(r.stdout, /^KIV ready http:\/\/127\.0\.0\.1:\d+\//);
  assert.match(r.stderr, /kiv: window: cannot open display\n$/);
  // The instance was claimed before the display was tried: its socket goes with it.
  assert.ok(!fs.existsSync(`${dir}/s.sock`));
});

test('--report without a state folder', () => {
  const r = runKiv(['--report'], { env: { KIV_STATE_DIR: undefined, HOME: undefined } });
  assert.equal(r.status, 0);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, 'kiv: no state directory ($HOME unset)\n');
});
