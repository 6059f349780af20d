// `kiv --report [DAYS]`: the Markdown summary of the usage log, over a prepared log and over a
// log written by a real `kiv --serve` run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { pathHash, runKiv, startKiv, tempDir, writeTree } from './lib.mjs';

const DAY = 86_400_000;

function monthFile(ms) {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${String(d.getUTCMonth() + 1).padStart(2, '0')}.jsonl`;
}

test('--report 7 summarises the last seven days of a prepared log', () => {
  const state = tempDir('kiv-report-');
  const now = Date.now();
  const recent = now - DAY;
  const old = now - 10 * DAY;
  const line = (t, ev, fields) => JSON.stringify({ t, ev, ...fields });
  const lines = [
    line(recent, 'open', { kind: 'markdown', ext: 'md', ms: '10', p: 'aaaaaaaaaaaa' }),
    line(recent, 'open', { kind: 'markdown', ext: 'md', ms: '30' }),
    line(recent, 'open', { kind: 'markdown', ext: 'md', ms: '20' }),
    line(recent, 'open', { kind: 'text', ext: 'log', ms: '10' }),
    line(recent, 'open', { kind: 'text', ext: 'log', ms: '20' }),
    line(recent, 'reload', { how: 'grew' }),
    line(recent, 'reload', { how: 'render', kind: 'text', ms: '8.5' }),
    line(recent, 'launch', { content_ms: 420.4, page_ms: 80, phases: { 'server ready': 3.1 } }),
    line(recent, 'cmd', { id: 'find', via: 'key' }),
    line(recent, 'cmd', { id: 'find', via: 'button' }),
    line(recent, 'cmd', { id: 'toggle-sidebar', via: 'menu' }),
    line(recent, 'error', { route: 'zip', ext: 'zip', msg: 'zip: not a valid archive', p: 'bbbbbbbbbbbb' }),
    line(recent, 'error', { route: 'zip', ext: 'zip', msg: 'zip: not a valid archive', p: 'bbbbbbbbbbbb' }),
    line(recent, 'slow', { route: 'lines', ext: 'log', ms: 180.2, p: 'cccccccccccc' }),
    line(recent, 'panic', { msg: 'boom at src/x.cpp:1', thread: 'kiv-watch' }),
    line(recent, 'jserror', { msg: 'x', at: 'page.js:1' }),
    line(old, 'open', { kind: 'pdf', ext: 'pdf', ms: '5' }),
  ];
  const traces = path.join(state, 'traces');
  writeTree(traces, { [monthFile(recent)]: lines.join('\n') + '\n' });

  const r = runKiv(['--report', '7'], { env: { KIV_STATE_DIR: state } });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, [
    '# KIV usage report',
    '',
    `16 events in ${traces}`,
    '',
    '## Opens (page: asked → content shown)',
    '',
    '| kind (ext) | opens | p50 ms | p95 ms | max ms |',
    '|---|---:|---:|---:|---:|',
    '| markdown (md) | 3 | 20.0 | 30.0 | 30.0 |',
    '| text (log) | 2 | 20.0 | 20.0 | 20.0 |',
    '',
    '## Live reloads',
    '',
    '2 reloads; page time p50 8.5 ms, p95 8.5 ms.',
    '',
    '## Launches',
    '',
    '1 launches; process start → first content p50 420 ms, p95 420 ms.',
    '',
    '## Commands',
    '',
    '| command | by key | by menu |',
    '|---|---:|---:|',
    '| find | 2 | 0 |',
    '| toggle-sidebar | 0 | 1 |',
    '',
    '## Refused or failed (most common first)',
    '',
    '- 2 × zip zip — zip: not a valid archive  (bbbbbbbbbbbb)',
    '',
    '## Slow requests (> 100 ms): 1',
    '',
    '- lines log: 1 × p50 180 ms max 180 ms',
    '',
    '## Panics: 1',
    '',
    '- boom at src/x.cpp:1',
    '',
  ].join('\n'));

  // The default of 30 days takes the older open too.
  const all = runKiv(['--report'], { env: { KIV_STATE_DIR: state } });
  assert.match(all.stdout, /^17 events in /m);
  assert.match(all.stdout, /^\| pdf \(pdf\) \| 1 \| 5\.0 \| 5\.0 \| 5\.0 \|$/m);
});

test('--report on an empty log, and without a state directory', () => {
  const state = tempDir('kiv-report-');
  const r = runKiv(['--report', '7'], { env: { KIV_STATE_DIR: state } });
  assert.equal(r.status, 0);
  assert.equal(r.stdout,
    `# KIV usage report\n\n0 events in ${path.join(state, 'traces')}\n\nNothing logged yet.\n`);

  const none = runKiv(['--report'], { env: { KIV_STATE_DIR: undefined, HOME: undefined } });
  assert.equal(none.status, 0);
  assert.equal(none.stdout, '');
  assert.equal(none.stderr, 'kiv: no state directory ($HOME unset)\n');

  // A folder that was refused says why, not that HOME is unset.
  const shared = tempDir('kiv-report-');
  fs.chmodSync(shared, 0o777);
  const refused = runKiv(['--report'], { env: { KIV_STATE_DIR: shared } });
  assert.equal(refused.status, 0);
  assert.equal(refused.stdout, '');
  assert.equal(refused.stderr, `kiv: state folder ${shared}: writable by others\n`);
});

test('--report reads the log a real run wrote', async () => {
  const docs = writeTree(tempDir(), { 'a.md': '# hello\n', 'notes.txt': 'text\n' });
  const server = await startKiv(docs, { env: { KIV_PANIC_ON: 'converter' } });
  try {
    const mark = (params) => server.api('mark', params);
    assert.equal((await mark({ ev: 'open', kind: 'markdown', ext: 'md', ms: '12', p: path.join(docs, 'a.md') })).status, 200);
    assert.equal((await mark({ ev: 'open', kind: 'markdown', ext: 'md', ms: '30', p: path.join(docs, 'a.md') })).status, 200);
    assert.equal((await mark({ ev: 'cmd', id: 'find', via: 'menu' })).status, 200);
    assert.equal((await mark({ ev: 'reload', how: 'grew', v: '1.2' })).status, 200);
    assert.equal((await server.api('ready', { ms: '55' })).status, 200);
    // A folder listing of a file fails: an "error" event with the path hashed.
    assert.equal((await server.api('files', { p: path.join(docs, 'notes.txt') })).status, 422);
    // The converter's test panic: a "panic" event from the converter thread, then the error.
    const md = await server.api('md', { p: path.join(docs, 'a.md') });
    assert.equal(md.status, 422);
    assert.equal(JSON.parse(md.text).error, 'converter panicked on this file');
  } finally {
    await server.stop();
  }
  const panic = server.events().find((e) => e.ev === 'panic');
  assert.equal(panic.thread, 'kiv-convert-md');

  const r = runKiv(['--report', '7'], { env: { KIV_STATE_DIR: server.stateDir } });
  assert.equal(r.status, 0, r.stderr);
  const out = r.stdout;
  assert.match(out, new RegExp(`^\\d+ events in ${path.join(server.stateDir, 'traces')}$`, 'm'));
  assert.match(out, /^\| markdown \(md\) \| 2 \| 30\.0 \| 30\.0 \| 30\.0 \|$/m);
  assert.match(out, /^1 reloads; page time p50 0\.0 ms, p95 0\.0 ms\.$/m);
  assert.match(out, /^1 launches; process start → first content p50 \d+ ms, p95 \d+ ms\.$/m);
  assert.match(out, /^\| find \| 0 \| 1 \|$/m);
  const notes = pathHash(path.join(docs, 'notes.txt'));
  assert.match(out, new RegExp(`^- 1 × files txt — files: \\\\u003cfile>: .+ \\(os error 20\\)  \\(${notes}\\)$`, 'm'));
  assert.match(out, new RegExp(`^- 1 × md md — converter panicked on this file  \\(${pathHash(path.join(docs, 'a.md'))}\\)$`, 'm'));
  assert.match(out, /^## Panics: 1\n\n- KIV_PANIC_ON=converter: test panic at \S+:\d+\n/m);
});
