// Names that are not UTF-8 (a Latin-1 "été" as old archives and other systems leave it): listed
// as text with their bytes beside, and reached by those bytes, percent-encoded in p, from every
// route that takes a path; answers stay valid UTF-8 JSON, and valid names are answered as ever.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir } from './lib.mjs';
import { makeZip } from './zip.mjs';

// Latin-1 bytes of a name, and its form in a query (the server's percent-encoding).
const latin1 = (s) => Buffer.from(s, 'latin1');
const pct = (buf) => [...buf].map((b) => (/[A-Za-z0-9\-./_~]/.test(String.fromCharCode(b)) && b < 0x80
  ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0'))).join('');

describe('names that are not UTF-8', () => {
  let kiv;
  let dir;
  const at = (name) => Buffer.concat([Buffer.from(dir + '/'), latin1(name)]);
  before(async () => {
    dir = tempDir();
    fs.writeFileSync(at('latin1-été.txt'), 'caf\xe9 line one\nline two\n', 'latin1');
    fs.writeFileSync(at('note-é.md'), '# Titre\n\nSome *text*.\n');
    fs.writeFileSync(at('arch-é.zip'), makeZip({ 'inside.txt': 'zipped bytes\n' }));
    fs.mkdirSync(at('dossier-é'));
    fs.writeFileSync(Buffer.concat([at('dossier-é'), Buffer.from('/inner.txt')]), 'in\n');
    fs.writeFileSync(path.join(dir, 'été.txt'), 'valid name\n');
    kiv = await startKiv(dir);
  });
  after(async () => kiv.stop());

  // GET /api/<route> with p given as the path's bytes; a JSON answer must be valid UTF-8.
  async function api(route, p, extra = '') {
    const r = await kiv.request(`/api/${route}?t=${kiv.token}&p=${pct(p)}${extra}`);
    if (/json/.test(r.headers['content-type'] || ''))
      assert.ok(Buffer.from(r.text, 'utf8').equals(r.body), `${route}: the answer is valid UTF-8`);
    return r;
  }
  const json = (r) => { assert.equal(r.status, 200, r.text); return JSON.parse(r.text); };

  test('the listing gives each such name as text and as its bytes; a valid name is unchanged', async () => {
    const ls = json(await api('ls', Buffer.from(dir)));
    const row = (n) => ls.entries.find((e) => e[0] === n);
    const size = fs.statSync(at('latin1-été.txt')).size;
    assert.deepEqual(row('latin1-\uFFFDt\uFFFD.txt'), ['latin1-\uFFFDt\uFFFD.txt', false, size, 'latin1-%E9t%E9.txt']);
    assert.deepEqual(row('dossier-\uFFFD'), ['dossier-\uFFFD', true, fs.statSync(at('dossier-é')).size, 'dossier-%E9']);
    assert.deepEqual(row('été.txt'), ['été.txt', false, 11]);
    assert.equal(ls.xdir, undefined);

    // A folder whose own name is not UTF-8.
    const inner = json(await api('ls', at('dossier-é')));
    assert.equal(inner.dir, `${dir}/dossier-\uFFFD`);
    assert.equal(inner.xdir, pct(at('dossier-é')));
    assert.equal(inner.xparent, undefined);
    assert.deepEqual(inner.entries, [['inner.txt', false, 3]]);
  });

  test('the search of a folder gives such paths as text and as their bytes at the same places', async () => {
    const files = json(await api('files', Buffer.from(dir)));
    const i = files.files.indexOf('latin1-\uFFFDt\uFFFD.txt');
    const j = files.files.indexOf('dossier-\uFFFD/inner.txt');
    assert.ok(i >= 0 && j >= 0, JSON.stringify(files));
    assert.equal(files.xfiles.length, files.files.length);
    assert.equal(files.xfiles[i], 'latin1-%E9t%E9.txt');
    assert.equal(files.xfiles[j], 'dossier-%E9/inner.txt');
    assert.equal(files.xfiles[files.files.indexOf('été.txt')], null);
    assert.equal(files.xroot, undefined);
  });

  test('meta, lines, raw, documents and archives reach the exact file', async () => {
    const file = at('latin1-été.txt');
    const meta = json(await api('meta', file));
    assert.equal(meta.kind, 'text');
    assert.equal(meta.name, 'latin1-\uFFFDt\uFFFD.txt');
    assert.equal(meta.path, `${dir}/latin1-\uFFFDt\uFFFD.txt`);
    assert.equal(meta.xpath, pct(file));
    assert.equal(meta.xparent, undefined);
    assert.equal(meta.size, fs.statSync(file).size);

    const lines = json(await api('lines', file, '&s=0&n=10'));
    assert.match(JSON.stringify(lines), /caf\uFFFD line one/);
    assert.match(JSON.stringify(lines), /line two/);

    const raw = await api('raw', file);
    assert.equal(raw.status, 200);
    assert.ok(raw.body.equals(fs.readFileSync(file)));

    const md = await api('md', at('note-é.md'));
    assert.equal(md.status, 200, md.text);
    assert.match(md.text, /<h1[^>]*>Titre<\/h1>/);

    const zip = json(await api('zip', at('arch-é.zip')));
    assert.deepEqual(zip.entries.map((e) => e[0]), ['inside.txt']);
    const entry = await api('zipentry', at('arch-é.zip'), '&e=inside.txt');
    assert.equal(entry.status, 200, entry.text);
    assert.equal(entry.text, 'zipped bytes\n');

    // A valid name's answer has no byte members.
    const valid = json(await api('meta', Buffer.from(path.join(dir, 'été.txt'))));
    assert.equal(valid.name, 'été.txt');
    assert.equal(valid.xpath, undefined);
  });

  test('a missing such name is a 404 in valid JSON, never another file', async () => {
    const r = await api('meta', at('latin1-\xe9t\xe8.txt'));
    assert.equal(r.status, 404);
    assert.equal(JSON.parse(r.text).error, `no such file: ${dir}/latin1-\uFFFDt\uFFFD.txt`);
  });

  test('the watch follows the exact file and gives its bytes in the new metadata', async () => {
    const file = at('latin1-été.txt');
    const { v } = json(await api('meta', file));
    // Grown after the version the poll holds: answered whenever the watcher takes the poll.
    const poll = api('watch', file, `&v=${encodeURIComponent(v)}&c=bytes`);
    fs.appendFileSync(file, 'line three\n');
    const answer = json(await poll);
    assert.equal(answer.p.grew, true);
    assert.equal(answer.p.meta.xpath, pct(file));
    assert.equal(answer.p.meta.size, fs.statSync(file).size);

    // A folder target by its bytes, too.
    const folder = at('dossier-é');
    const dv = json(await api('ls', folder)).v;
    const dpoll = kiv.request(`/api/watch?t=${kiv.token}&d=${pct(folder)}&dv=${encodeURIComponent(dv)}&c=bytes-d`);
    fs.writeFileSync(Buffer.concat([folder, Buffer.from('/new.txt')]), 'n');
    const d = JSON.parse((await dpoll).text);
    assert.ok(d.d && d.d.v && d.d.v !== dv, JSON.stringify(d));
  });
});
