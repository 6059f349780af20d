// kiv-cli against a fake viewer: a node unix-socket server on a temporary KIV_SOCKET that records
// each launch message and answers "ok\n" (or something else). Also the viewer's own hand-off
// (`kiv PATH` with a running viewer) and piping into a live stream file.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { KIV_BIN, tempDir } from './lib.mjs';

const CLI = path.join(path.dirname(KIV_BIN), 'kiv-cli');

// A launch message as the viewer reads it: 0x02, then NUL-ended items.
const launchMessage = (...items) => `\x02${items.map((i) => `${i}\0`).join('')}`;

// A listener that records every request's bytes and answers `reply` (a string or a function of
// the request's index).
async function fakeViewer(sock, reply = 'ok\n') {
  const requests = [];
  const waiters = [];
  const server = net.createServer((c) => {
    const chunks = [];
    // A viewer's probe of the socket connects and goes at once.
    c.on('error', () => {});
    c.on('data', (d) => chunks.push(d));
    c.on('end', () => {
      const i = requests.length;
      requests.push(Buffer.concat(chunks));
      c.end(typeof reply === 'function' ? reply(i) : reply);
      for (const w of waiters.splice(0)) w();
    });
  });
  await new Promise((resolve) => server.listen(sock, resolve));
  return {
    requests,
    // Resolves once `n` requests have come in.
    until: (n) => new Promise((resolve) => {
      const check = () => (requests.length >= n ? resolve() : waiters.push(check));
      check();
    }),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Runs a program to its end without blocking this process's event loop (the fake viewer lives
// here). Resolves to { status, stdout, stderr }.
let inputDir;
let inputCount = 0;

// `input` becomes standard input as a regular file; `stdin` is a descriptor or 'ignore'.
// (Node's own 'pipe' is a socket pair, which the client rightly does not stream from.)
function run(bin, args, { env = {}, cwd, input, stdin = 'ignore', timeout = 20000 } = {}) {
  if (input !== undefined) {
    inputDir ??= setup().dir;
    const file = path.join(inputDir, `input-${inputCount++}`);
    fs.writeFileSync(file, input);
    stdin = fs.openSync(file, 'r');
  }
  return new Promise((resolve, reject) => {
    const fullEnv = { ...process.env, ...env };
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete fullEnv[k];
    const p = spawn(bin, args, { env: fullEnv, cwd, timeout, stdio: [stdin, 'pipe', 'pipe'] });
    if (typeof stdin === 'number') fs.closeSync(stdin);
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('error', reject);
    p.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

// A real pipe (a FIFO) for standard input: { fd (the read end, for the child), write, end }.
function fifoInput(dir) {
  const fifo = path.join(dir, 'in.fifo');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const w = fs.openSync(fifo, fs.constants.O_RDWR); // does not wait for a reader
  const fd = fs.openSync(fifo, 'r');
  return { fd, write: (text) => fs.writeSync(w, text), end: () => fs.closeSync(w) };
}

// Waits (polling) until `check()` is true or 60 s have passed.
async function eventually(check) {
  for (const end = Date.now() + 60000; Date.now() < end && !check();) await new Promise((r) => setTimeout(r, 10));
}

// A folder with a socket path, a TMPDIR, a cache folder (streams go to its kiv/stdin) and files
// a, b, c.
let root;
function setup() {
  root ??= fs.realpathSync(tempDir('kiv-cli-'));
  const dir = fs.mkdtempSync(path.join(root, 't-'));
  for (const f of ['a', 'b', 'c']) fs.writeFileSync(path.join(dir, f), f);
  fs.mkdirSync(path.join(dir, 'tmp'));
  return {
    dir,
    sock: path.join(dir, 's.sock'),
    env: { KIV_SOCKET: path.join(dir, 's.sock'), TMPDIR: path.join(dir, 'tmp'), XDG_CACHE_HOME: path.join(dir, 'cache') },
    p: (f) => path.join(dir, f),
  };
}

// kiv-cli copied next to a fake `kiv` that logs its arguments and KIV_DETACHED.
function fakeInstall(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.copyFileSync(CLI, path.join(bin, 'kiv-cli'));
  fs.chmodSync(path.join(bin, 'kiv-cli'), 0o755);
  const log = path.join(dir, 'fake-kiv.log');
  fs.writeFileSync(path.join(bin, 'kiv'), `#!${process.execPath}
const fs = require('fs');
fs.appendFileSync(${JSON.stringify(log)}, JSON.stringify({ argv: process.argv.slice(2), detached: process.env.KIV_DETACHED }) + '\\n');
`);
  fs.chmodSync(path.join(bin, 'kiv'), 0o755);
  // Whole lines only: a viewer started in the background may have made the file and not yet
  // written its line.
  const entries = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').slice(0, -1).map((l) => JSON.parse(l)) : []);
  return { cli: path.join(bin, 'kiv-cli'), entries };
}

describe('kiv-cli with a running viewer', () => {
  test('one launch message carries every path, in order; --new marks it', async () => {
    const s = setup();
    const v = await fakeViewer(s.sock);
    try {
      let r = await run(CLI, [s.p('a'), s.p('b'), s.p('c')], { env: s.env });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, '');
      assert.equal(r.stdout, '');
      r = await run(CLI, ['--new', s.p('a'), path.relative(process.cwd(), s.p('b'))], { env: s.env });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(v.requests.map((b) => b.toString('latin1')),
        [launchMessage(s.p('a'), s.p('b'), s.p('c')), launchMessage('new', s.p('a'), s.p('b'))]);
    } finally {
      await v.close();
    }
  });

  test('a missing path fails before anything is sent; no path opens the current folder', async () => {
    const s = setup();
    const v = await fakeViewer(s.sock);
    try {
      const missing = s.p('nope');
      let r = await run(CLI, [s.p('a'), missing], { env: s.env });
      assert.equal(r.status, 1);
      assert.match(r.stderr, new RegExp(`^kiv: ${missing}: .+ \\(os error 2\\)\\n$`));
      assert.equal(v.requests.length, 0);

      // Standard input is /dev/null here: no stream, the current folder in a new window.
      r = await run(CLI, [], { env: s.env, cwd: s.dir });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(v.requests.map((b) => b.toString('latin1')), [launchMessage('new', s.dir)]);
    } finally {
      await v.close();
    }
  });

  test('the viewer hands a PATH to a running viewer and ends', async () => {
    const s = setup();
    const v = await fakeViewer(s.sock);
    try {
      let r = await run(KIV_BIN, [s.p('a')], { env: s.env });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, `kiv: opened ${s.p('a')} in the running KIV window\n`);
      assert.equal(r.stdout, '');
      // --new hands off too, as a new window in the running viewer: no second viewer.
      r = await run(KIV_BIN, ['--new', s.p('a')], { env: s.env, timeout: 15000 });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, `kiv: opened ${s.p('a')} in the running KIV window\n`);
      assert.deepEqual(v.requests.map((b) => b.toString('latin1')),
        [launchMessage(s.p('a')), launchMessage('new', s.p('a'))]);
    } finally {
      await v.close();
    }
    // An answer that is not exactly "ok\n": the viewer goes on by itself.
    const w = await fakeViewer(s.sock, 'ok');
    try {
      const r = await run(KIV_BIN, [s.p('a')], { env: s.env, timeout: 15000 });
      assert.doesNotMatch(r.stderr, /running KIV window/);
      // The one launch message; the viewer's probe of the socket sends nothing.
      assert.equal(w.requests.filter((b) => b.length > 0).length, 1);
    } finally {
      await w.close();
    }
  });
});

describe('kiv-cli without a running viewer', () => {
  test('starts the viewer next to it, detached, with every path', async () => {
    const s = setup();
    const fake = fakeInstall(s.dir);
    const r = await run(fake.cli, [s.p('a'), s.p('b')], { env: s.env });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    await eventually(() => fake.entries().length > 0); // the client does not wait for the viewer
    assert.deepEqual(fake.entries(), [{ argv: [s.p('a'), s.p('b')], detached: '1' }]);
  });

  test('a socket path too long to use starts the viewer with --new and the path', async () => {
    const s = setup();
    const fake = fakeInstall(s.dir);
    const long = `/${'x'.repeat(103)}`;
    const r = await run(fake.cli, ['--new', s.p('c')], { env: { ...s.env, KIV_SOCKET: long } });
    assert.equal(r.status, 0, r.stderr);
    await eventually(() => fake.entries().length > 0); // the client does not wait for the viewer
    assert.deepEqual(fake.entries(), [{ argv: ['--new', s.p('c')], detached: '1' }]);
  });

  test('any other option hands the whole command line to the viewer', async () => {
    const s = setup();
    const fake = fakeInstall(s.dir);
    const r = await run(fake.cli, ['a b', '--version', '-'], { env: s.env });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(fake.entries(), [{ argv: ['a b', '--version', '-'] }]);
  });

  test('--help prints kiv-cli\'s own usage to standard output', async () => {
    const s = setup();
    const fake = fakeInstall(s.dir);
    for (const flag of ['--help', '-h']) {
      const r = await run(fake.cli, ['a', flag], { env: s.env });
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, /^usage: kiv-cli \[--new\] \[PATH\.\.\.\]/);
      assert.equal(r.stderr, '');
    }
    assert.deepEqual(fake.entries(), []);
  });

  test('no viewer binary next to the client', async () => {
    const s = setup();
    const lone = path.join(s.dir, 'kiv-cli');
    fs.copyFileSync(CLI, lone);
    fs.chmodSync(lone, 0o755);
    const r = await run(lone, [s.p('a')], { env: s.env });
    assert.equal(r.status, 1);
    assert.equal(r.stderr, `kiv: no KIV app binary next to ${lone}\n`);
  });
});

describe('kiv-cli streaming standard input', () => {
  test('piped output grows the stream file while the client runs', async () => {
    const s = setup();
    const v = await fakeViewer(s.sock);
    const input = fifoInput(s.dir);
    const done = run(CLI, [], { env: s.env, stdin: input.fd });
    const file = path.join(s.env.XDG_CACHE_HOME, 'kiv/stdin', 'stdin.txt');
    let finished = false;
    done.then(() => { finished = true; });
    try {
      input.write('first line\n');
      await v.until(1);
      assert.equal(v.requests[0].toString('latin1'), launchMessage(file), 'the stream file, not new');
      input.write('second line\n');
      // The writer appends while the client is still running.
      await eventually(() => fs.readFileSync(file, 'utf8') === 'first line\nsecond line\n');
      assert.equal(fs.readFileSync(file, 'utf8'), 'first line\nsecond line\n');
      assert.equal(finished, false, 'still streaming');
      input.write('end\n');
      input.end();
      const r = await done;
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, '', 'no status line when standard error is not a terminal');
      assert.equal(fs.readFileSync(file, 'utf8'), 'first line\nsecond line\nend\n');
    } finally {
      await v.close();
    }
  });

  test('kinds from the start of the input, numbering, and empty input', async () => {
    const s = setup();
    const v = await fakeViewer(s.sock);
    try {
      const folder = path.join(s.env.XDG_CACHE_HOME, 'kiv/stdin');
      const big = 'x'.repeat(200000);
      const cases = [
        ['\n\ndiff --git a/x b/x\n', [], 'stdin.diff'],
        ['{"a":1}', ['-'], 'stdin.json'],
        ['[1, 2]', ['-', s.p('a')], 'stdin.txt'],
        [big, [], 'stdin-2.txt'],
      ];
      for (const [input, args, name] of cases) {
        const before = v.requests.length;
        const r = await run(CLI, args, { env: s.env, input });
        assert.equal(r.status, 0, r.stderr);
        const sent = v.requests.slice(before).map((b) => b.toString('latin1'));
        assert.ok(sent.at(-1).endsWith(`\0${path.join(folder, name)}\0`) || sent.at(-1) === launchMessage(path.join(folder, name)),
          `${name}: the stream file comes last`);
        assert.equal(fs.readFileSync(path.join(folder, name), 'utf8'), input);
      }
      // Explicit "-" with nothing on stdin is an error; an implied stream falls back to the folder.
      let r = await run(CLI, ['-'], { env: s.env, input: '' });
      assert.equal(r.status, 1);
      assert.equal(r.stderr, 'kiv: nothing on stdin\n');
      const before = v.requests.length;
      r = await run(CLI, [], { env: s.env, input: '', cwd: s.dir });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(v.requests.slice(before).map((b) => b.toString('latin1')), [launchMessage('new', s.dir)]);
    } finally {
      await v.close();
    }
  });
});
