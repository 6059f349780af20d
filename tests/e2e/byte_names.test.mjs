// Names that are not UTF-8 (a Latin-1 "été" as old archives and other systems leave it): listed
// as text with their bytes beside, and reached by those bytes, percent-encoded in p, from every
// route that takes a path; answers stay valid UTF-8 JSON, and valid names are answered as ever.
// So are tar members (by e), entries of the recent list, and pictures a document names.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir } from './lib.mjs';
import { makeZip } from './zip.mjs';

// Latin-1 bytes of a name, and its form in a query (the server's percent-encoding).
const latin1 = (s) => Buffer.from(s, 'latin1');
const pct = (buf) => [...buf].map((b) => (/[A-Za-z0-9\-./_~]/.test(String.fromCharCode(b)) && b < 0x80
  ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0'))).join('');
// The bytes a percent-encoded text stands for.
const unpct = (text) => Buffer.from(text.replace(/%([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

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

describe('names that are not UTF-8 inside archives, in the recent list and in documents', () => {
  let kiv;
  let dir;
  const at = (name) => Buffer.concat([Buffer.from(dir + '/'), latin1(name)]);
  before(async () => {
    dir = tempDir();
    kiv = await startKiv(dir);
  });
  after(async () => kiv.stop());
  const get = (route, p, extra = '') => kiv.request(`/api/${route}?t=${kiv.token}&p=${pct(p)}${extra}`);
  const json = (r) => { assert.equal(r.status, 200, r.text); return JSON.parse(r.text); };

  test('tar members that differ only in such a byte are listed, opened and linked by their bytes, as bsdtar extracts them',
    { skip: !['tar', 'bsdtar', 'xz'].every(has) && 'GNU tar, bsdtar or xz is missing' }, async () => {
      // As a Latin-1 system leaves them: two names one byte apart, a second name of the first.
      const tree = path.join(dir, 'tree');
      fs.mkdirSync(tree);
      const inTree = (name) => Buffer.concat([Buffer.from(tree + '/'), latin1(name)]);
      fs.writeFileSync(inTree('mèmber.txt'), 'grave\n');
      fs.writeFileSync(inTree('mémber.txt'), 'acute, the other file\n');
      fs.linkSync(inTree('mèmber.txt'), inTree('zè.txt'));
      const made = [];
      for (const [tool, args] of [['tar', ['--format=gnu', '--sort=name']], ['bsdtar', []]]) {
        for (const [ext, flag] of [['tar', []], ['tar.gz', ['-z']], ['tar.xz', ['-J']]]) {
          const name = `${tool}.${ext}`;
          const r = spawnSync(tool, [...args, ...flag, '-cf', path.join(dir, name), '.'], { cwd: tree, encoding: 'latin1' });
          assert.equal(r.status, 0, `${tool} ${name}: ${r.stderr}`);
          made.push(name);
        }
      }
      fs.writeFileSync(path.join(dir, 'nested.zip'), makeZip({ 'gnu.tar': fs.readFileSync(path.join(dir, 'tar.tar')) }, { store: true }));

      // What bsdtar gives for a member named by its bytes: -xO for a file; for the hard link,
      // which -xO leaves empty, the file -x leaves on disk.
      const bsdtar = (archive, name) => {
        if (name.equals(latin1('./zè.txt'))) {
          const x = fs.mkdtempSync(path.join(dir, 'x-'));
          assert.equal(spawnSync('bsdtar', ['-xf', archive, '-C', x]).status, 0);
          return fs.readFileSync(Buffer.concat([Buffer.from(x + '/'), name]));
        }
        // (sh hands the name's bytes over: node's own arguments are text.)
        const esc = [...name].map((b) => (b >= 0x80 ? '\\0' + b.toString(8) : String.fromCharCode(b))).join('');
        const out = spawnSync('sh', ['-c', 'exec bsdtar -xOf "$0" "$(printf "%b" "$1")"', archive, esc]);
        assert.equal(out.status, 0, `bsdtar -xOf ${archive} ${esc}: ${out.stderr}`);
        return out.stdout;
      };
      const check = async (file, inner, archive) => {
        const e = inner ? `&e=${pct(Buffer.from(inner))}` : '';
        const listed = json(await get('zip', Buffer.from(path.join(dir, file)), e));
        const rows = listed.entries.filter((row) => !row[3]);
        assert.equal(rows.length, 3, `${file}: ${JSON.stringify(rows)}`);
        const names = rows.map((row) => (typeof row[4] === 'string' ? unpct(row[4]) : Buffer.from(row[0])));
        assert.deepEqual(names.map((n) => n.toString('latin1')).sort(), ['./mèmber.txt', './mémber.txt', './zè.txt'], file);
        for (const [i, name] of names.entries()) {
          assert.equal(rows[i][0], name.toString('utf8'), 'the text beside the bytes');
          const level = inner ? Buffer.concat([Buffer.from(inner + '!/'), name]) : name;
          const got = await kiv.request(`/api/zipentry?t=${kiv.token}&p=${pct(Buffer.from(path.join(dir, file)))}&e=${pct(level)}`);
          assert.equal(got.status, 200, `${file} ${name.toString('latin1')}: ${got.text}`);
          const want = bsdtar(archive, name);
          assert.ok(got.body.equals(want), `${file} ${name.toString('latin1')}: ${JSON.stringify(got.text)}, bsdtar ${JSON.stringify(want.toString())}`);
          assert.equal(rows[i][1], want.length, `${file} ${name.toString('latin1')}: listed size`);
        }
      };
      for (const name of made) await check(name, '', path.join(dir, name));
      await check('nested.zip', 'gnu.tar', path.join(dir, 'tar.tar'));
    });

  test('the recent list keeps the bytes of the file opened: answered beside its text, saved as they are', async () => {
    const file = at('récent-é.txt');
    fs.writeFileSync(file, 'latin-1 name\n');
    // A file whose name is the other one's text: it was never opened.
    const lookalike = path.join(dir, 'r\uFFFDcent-\uFFFD.txt');
    fs.writeFileSync(lookalike, 'replacement marks\n');
    json(await get('meta', file));
    let recent = json(await kiv.api('recent'));
    assert.deepEqual(recent, { files: [lookalike], xfiles: [pct(file)] });
    assert.ok(fs.readFileSync(path.join(kiv.stateDir, 'recent')).equals(Buffer.concat([file, Buffer.from('\n')])));

    // Now the lookalike too: two entries, told apart by the bytes.
    json(await get('meta', Buffer.from(lookalike)));
    recent = json(await kiv.api('recent'));
    assert.deepEqual(recent, { files: [lookalike, lookalike], xfiles: [null, pct(file)] });

    // A new start reads them back as they were saved.
    const again = await startKiv(dir, { env: { KIV_STATE_DIR: kiv.stateDir } });
    try {
      assert.deepEqual(JSON.parse((await again.api('recent')).text), recent);
    } finally {
      await again.stop();
    }
  });

  test('a picture whose target escapes such a byte is asked for by those bytes', async () => {
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000'
      + '1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082', 'hex');
    fs.writeFileSync(at('pic-é.png'), png);
    fs.writeFileSync(path.join(dir, 'pictures.md'), '![one](pic-%E9.png)\n\n<img src="pic-%E9.png" alt="two">\n');
    const md = await get('md', Buffer.from(path.join(dir, 'pictures.md')));
    assert.equal(md.status, 200, md.text);
    const srcs = [...md.text.matchAll(/<img src="([^"]*)"/g)].map((m) => m[1].replace(/&amp;/g, '&'));
    assert.equal(srcs.length, 2, md.text);
    for (const src of srcs) {
      assert.ok(src.endsWith(`&p=${pct(at('pic-é.png'))}`), src);
      const r = await kiv.request(src);
      assert.equal(r.status, 200, `${src}: ${r.text}`);
      assert.ok(r.body.equals(png), src);
    }
  });
});
