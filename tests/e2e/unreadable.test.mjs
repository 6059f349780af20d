// A path kiv may not read (kiv run as an ordinary user, its folder closed to it) is told apart
// from a missing one: /api/ answers "Permission denied" with 403 instead of "no such file", and
// the watch answers "denied" instead of "gone", then waits at "denied" until the path can be read.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir, writeTree } from './lib.mjs';

// As root, kiv runs as nobody (root reads everything); as an ordinary user, as that user.
const root = process.getuid() === 0;
const via = root ? ['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
const skip = root && !fs.existsSync('/usr/bin/setpriv') ? 'needs setpriv to run kiv as an ordinary user' : false;

describe('a path kiv may not read', { skip }, () => {
  let kiv;
  let dir;
  before(async () => {
    dir = writeTree(tempDir(), { 'shut/f.txt': 'hello\n' });
    if (root) {
      for (const p of [dir, path.join(dir, 'shut'), path.join(dir, 'shut/f.txt')]) fs.chownSync(p, 65534, 65534);
    }
    const state = tempDir('kiv-state-'), home = tempDir('kiv-home-');
    if (root) for (const p of [state, home]) fs.chownSync(p, 65534, 65534);
    kiv = await startKiv(dir, { via, env: { KIV_STATE_DIR: state, HOME: home } });
  });
  after(async () => {
    fs.chmodSync(path.join(dir, 'shut'), 0o755);
    await kiv.stop();
  });

  test('is answered as denied, not missing, and its watch answers once it can be read', async () => {
    const file = path.join(dir, 'shut/f.txt');
    const meta = await kiv.api('meta', { p: file });
    assert.equal(meta.status, 200, meta.text);
    const { v } = JSON.parse(meta.text);

    fs.chmodSync(path.join(dir, 'shut'), 0o000);
    const denied = await kiv.api('meta', { p: file });
    assert.equal(denied.status, 403);
    // Named by the folder that is closed, not the file behind it.
    const shut = path.join(dir, 'shut');
    assert.deepEqual(JSON.parse(denied.text), { error: `stat ${shut}: Permission denied (os error 13)`, closed: shut });
    const missing = await kiv.api('meta', { p: path.join(dir, 'nothing.txt') });
    assert.equal(missing.status, 404);
    assert.equal(JSON.parse(missing.text).error, `no such file: ${path.join(dir, 'nothing.txt')}`);

    const first = JSON.parse((await kiv.api('watch', { p: file, v, c: 'a' })).text);
    assert.deepEqual(first, { p: { v: 'denied', denied: true, closed: shut } });

    // Held while the page holds "denied": answered with the file's version once it is readable.
    const waiting = kiv.api('watch', { p: file, v: 'denied', c: 'a' });
    fs.chmodSync(path.join(dir, 'shut'), 0o755);
    const back = JSON.parse((await waiting).text);
    assert.equal(back.p.v, v);
    assert.equal(back.p.meta.path, file);
  });
});

// A file or folder kiv may see but not open (its own mode closed): every route that reads it
// answers 403 with the permission text naming it, whichever step fails, and the watch holds
// "denied" until it can be opened, not only its status read.
describe('a path kiv may see but not read', { skip }, () => {
  let kiv;
  let dir;
  const files = ['sealed.txt', 'sealed.md', 'sealed.docx', 'sealed.pptx', 'sealed.csv', 'sealed.xlsx',
    'sealed.zip', 'sealed.jpg', 'sealed.gif', 'sealed.doc', 'sealed.pages'];
  const at = (rel) => path.join(dir, rel);
  before(async () => {
    const tree = { 'shutdir/in.txt': 'in\n', 'blind/seen.txt': 'seen\n', 'later.txt': 'later\n' };
    for (const f of files) tree[f] = 'x\n';
    dir = writeTree(tempDir(), tree);
    if (root) for (const p of [dir, ...Object.keys(tree).map(at), at('shutdir'), at('blind')]) fs.chownSync(p, 65534, 65534);
    for (const f of files) fs.chmodSync(at(f), 0o000);
    fs.chmodSync(at('shutdir'), 0o000);
    // Entered but not listed: its files open, its listing does not.
    fs.chmodSync(at('blind'), 0o311);
    const state = tempDir('kiv-state-'), home = tempDir('kiv-home-');
    if (root) for (const p of [state, home]) fs.chownSync(p, 65534, 65534);
    kiv = await startKiv(dir, { via, env: { KIV_STATE_DIR: state, HOME: home } });
  });
  after(async () => {
    for (const p of ['shutdir', 'blind']) fs.chmodSync(at(p), 0o755);
    await kiv.stop();
  });

  const denied = (p) => new RegExp(`^open ${p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: Permission denied \\(os error 13\\)$`);

  test('is 403 with the permission text on every route that reads it', async () => {
    const cases = [
      ['meta', 'sealed.txt'], ['lines', 'sealed.txt'], ['raw', 'sealed.txt'], ['find', 'sealed.txt', { q: 'x' }],
      ['md', 'sealed.md'], ['docx', 'sealed.docx'], ['pptx', 'sealed.pptx'], ['sheet', 'sealed.csv'],
      ['sheet', 'sealed.xlsx'], ['zip', 'sealed.zip'], ['zipentry', 'sealed.zip', { e: 'a.txt' }],
      ['exif', 'sealed.jpg'], ['frames', 'sealed.gif'], ['frame', 'sealed.gif'], ['doc', 'sealed.doc', { fast: '1' }],
      ['iwork', 'sealed.pages'],
      // A folder: its listing is what fails (its status reads fine).
      ['ls', 'shutdir'], ['files', 'shutdir'],
    ];
    for (const [route, rel, extra] of cases) {
      const r = await kiv.api(route, { p: at(rel), ...extra });
      assert.equal(r.status, 403, `${route} ${rel}: ${r.status} ${r.text}`);
      assert.match(JSON.parse(r.text).error, denied(at(rel)), `${route} ${rel}`);
      assert.equal(JSON.parse(r.text).closed, at(rel), `${route} ${rel}`);
    }
    // The listing of a file's folder that may be entered but not listed names that folder.
    const ls = await kiv.api('ls', { p: at('blind/seen.txt') });
    assert.equal(ls.status, 403, ls.text);
    assert.match(JSON.parse(ls.text).error, denied(at('blind')));
    // What needs no reading answers as before: a closed folder's own metadata, a file inside a
    // folder that may not be listed.
    assert.equal((await kiv.api('meta', { p: at('shutdir') })).status, 200);
    assert.equal(JSON.parse((await kiv.api('lines', { p: at('blind/seen.txt') })).text).lines[0], 'seen');
    // Failures that are not about permission keep their own status.
    assert.equal((await kiv.api('zip', { p: at('later.txt') })).status, 422);
  });

  test('its watch answers "denied" and holds it until the file opens', async () => {
    const file = at('later.txt');
    const { v } = JSON.parse((await kiv.api('meta', { p: file })).text);
    fs.chmodSync(file, 0o000);
    try {
      const first = JSON.parse((await kiv.api('watch', { p: file, v, c: 'b' })).text);
      assert.deepEqual(first, { p: { v: 'denied', denied: true, closed: file } });
      // Held: the watcher looks again every second, so two seconds answer nothing while it is closed.
      const answered = [];
      const held = (q, what) => kiv.api('watch', q).then((r) => { answered.push(what); return r; });
      const waiting = held({ p: file, v: 'denied', c: 'b' }, 'the file');
      const folder = held({ d: at('shutdir'), dv: 'denied', c: 'c' }, 'the folder');
      await new Promise((r) => setTimeout(r, 2500));
      assert.deepEqual(answered, [], 'a watch of what cannot be opened answered');
      fs.chmodSync(file, 0o644);
      const back = JSON.parse((await waiting).text);
      assert.match(back.p.v, /^[0-9a-f]+\./);
      assert.equal(back.p.meta.path, file);
      // A folder's watch at "denied" answers once it can be listed.
      fs.chmodSync(at('shutdir'), 0o755);
      const listed = JSON.parse((await folder).text);
      assert.match(listed.d.v, /^[0-9a-f]+\./);
    } finally {
      fs.chmodSync(file, 0o644);
    }
  });
});

// A path behind a folder closed to us names that folder, the deepest on the way whose status
// reads but which may not be entered, in the text and as "closed" (with its bytes when they are
// not UTF-8), on every route and in the watch; a refusal that no folder on the way explains (a
// link leading elsewhere) names the path itself.
describe('the place that is closed', { skip }, () => {
  let kiv;
  let dir;
  const at = (rel) => path.join(dir, rel);
  const latin1 = (s) => Buffer.from(s, 'latin1');
  const pct = (buf) => [...buf].map((b) => (/[A-Za-z0-9\-./_~]/.test(String.fromCharCode(b)) && b < 0x80
    ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0'))).join('');
  const bytesOf = (name) => Buffer.concat([Buffer.from(dir + '/'), latin1(name)]);
  before(async () => {
    dir = writeTree(tempDir(), { 'up/mid/low/f.txt': 'f\n', 'shut/in.txt': 'in\n', 'open/g.txt': 'g\n' });
    fs.symlinkSync(at('up/mid'), at('door'));
    fs.symlinkSync(at('up/mid/low'), at('link'));
    fs.mkdirSync(bytesOf('cl\xe9'));
    fs.writeFileSync(Buffer.concat([bytesOf('cl\xe9'), Buffer.from('/f.txt')]), 'x\n');
    if (root) {
      for (const rel of ['', 'up', 'up/mid', 'up/mid/low', 'up/mid/low/f.txt', 'shut', 'shut/in.txt', 'open', 'open/g.txt'])
        fs.chownSync(at(rel), 65534, 65534);
      fs.chownSync(bytesOf('cl\xe9'), 65534, 65534);
    }
    // Read but not entered: its names list, nothing behind it has a status.
    fs.chmodSync(at('up/mid'), 0o600);
    fs.chmodSync(at('shut'), 0o000);
    fs.chmodSync(bytesOf('cl\xe9'), 0o000);
    const state = tempDir('kiv-state-'), home = tempDir('kiv-home-');
    if (root) for (const p of [state, home]) fs.chownSync(p, 65534, 65534);
    kiv = await startKiv(dir, { via, env: { KIV_STATE_DIR: state, HOME: home } });
  });
  after(async () => {
    fs.chmodSync(at('up/mid'), 0o755);
    fs.chmodSync(at('shut'), 0o755);
    fs.chmodSync(bytesOf('cl\xe9'), 0o755);
    await kiv.stop();
  });

  test('every route and the watch name the closed folder, not what lies behind it', async () => {
    const text = (step, p) => `${step} ${p}: Permission denied (os error 13)`;
    // [route, asked, the refused step, the place named]
    const cases = [
      ['meta', 'up/mid/low/f.txt', 'stat', 'up/mid'],
      ['lines', 'up/mid/low/f.txt', 'stat', 'up/mid'],
      ['ls', 'up/mid/low/f.txt', 'stat', 'up/mid'],
      ['ls', 'up/mid/low', 'stat', 'up/mid'],
      ['meta', 'shut/in.txt', 'stat', 'shut'],
      ['raw', 'shut/in.txt', 'stat', 'shut'],
      ['ls', 'shut', 'open', 'shut'],
      // A link to the closed folder is that folder; a link into it leaves no folder on the way
      // to name (the one holding the link may be entered): the path itself.
      ['meta', 'door/low/f.txt', 'stat', 'door'],
      ['meta', 'link/f.txt', 'stat', 'link/f.txt'],
    ];
    for (const [route, rel, step, closed] of cases) {
      const r = await kiv.api(route, { p: at(rel) });
      assert.equal(r.status, 403, `${route} ${rel}: ${r.text}`);
      assert.deepEqual(JSON.parse(r.text), { error: text(step, at(closed)), closed: at(closed) }, `${route} ${rel}`);
    }
    const watch = JSON.parse((await kiv.api('watch', { p: at('up/mid/low/f.txt'), v: '', d: at('up/mid/low'), dv: '', c: 'w' })).text);
    assert.deepEqual(watch, { p: { v: 'denied', denied: true, closed: at('up/mid') }, d: { v: 'denied', denied: true, closed: at('up/mid') } });
    // The open folder beside them is untouched.
    assert.equal((await kiv.api('meta', { p: at('open/g.txt') })).status, 200);
  });

  test('a closed folder whose name is not UTF-8 is named by its bytes too', async () => {
    const folder = bytesOf('cl\xe9');
    const r = await kiv.request(`/api/meta?t=${kiv.token}&p=${pct(Buffer.concat([folder, Buffer.from('/f.txt')]))}`);
    assert.equal(r.status, 403, r.text);
    assert.deepEqual(JSON.parse(r.text), { error: `stat ${dir}/cl\uFFFD: Permission denied (os error 13)`, closed: `${dir}/cl\uFFFD`, xclosed: pct(folder) });
  });
});
