// Every listed archive member opens, whatever its name holds: members under folders whose names
// end in "!" (the levels of an address are joined with "!/"), also inside nested archives, in
// archives written by zip, bsdtar, 7zz and Python; zip names flagged UTF-8 that are not; hard
// links whose target is spelled another way than its own header. Each member is compared byte
// for byte with what bsdtar (or, for names bsdtar refuses, unzip) extracts, and listed at that
// size.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ARCHIVES, DEEP, NESTED, TOP, exactAddr, makeLevelArchives, peer } from './level_names.mjs';
import { startKiv, tempDir } from './lib.mjs';

const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const pct = (buf) => [...buf].map((b) => (/[A-Za-z0-9\-./_~]/.test(String.fromCharCode(b)) && b < 0x80
  ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0'))).join('');
const unpct = (text) => Buffer.from(text.replace(/%([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
const run = (cmd, args, cwd) => {
  const r = spawnSync(cmd, args, { cwd, encoding: 'buffer' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};
// (sh hands a name's bytes over: node's own arguments are text.)
const byBytes = (tool, archive, name) => {
  const esc = [...name].map((b) => (b >= 0x80 ? '\\0' + b.toString(8) : String.fromCharCode(b))).join('');
  const r = spawnSync('sh', ['-c', `exec ${tool} "$0" "$(printf "%b" "$1")"`, archive, esc]);
  assert.equal(r.status, 0, `${tool} ${archive} ${esc}: ${r.stderr}`);
  return r.stdout;
};
const python = (script, cwd) => run('python3', ['-c', script], cwd);

describe('archive members whatever their names hold', { skip: !['bsdtar', 'zip', 'unzip', '7zz', 'python3'].every(has) && 'bsdtar, zip, unzip, 7zz or python3 is missing' }, () => {
  let kiv;
  let dir;
  const p = (name) => path.join(dir, name);
  before(async () => {
    dir = tempDir();
    kiv = await startKiv(dir);
  });
  after(async () => kiv.stop());

  const request = (route, file, e, key = 'e') => kiv.request(`/api/${route}?t=${kiv.token}&p=${pct(Buffer.from(file))}${e == null ? '' : `&${key}=${pct(Buffer.from(e))}`}`);
  // The file rows of a listing: [name bytes, listed size].
  async function files(file, inner) {
    const r = await request('zip', file, inner);
    assert.equal(r.status, 200, `${file} ${inner}: ${r.text}`);
    return JSON.parse(r.text).entries.filter((row) => !row[3])
      .map((row) => [typeof row[4] === 'string' ? unpct(row[4]) : Buffer.from(row[0]), row[1]]);
  }
  // Opens every file row of the archive `file` (at the address `inner` inside it) and compares it
  // with what `peer` gives for that name; answers the names.
  async function openAll(file, inner, peer) {
    const rows = await files(file, inner);
    for (const [name, size] of rows) {
      const e = inner ? Buffer.concat([inner, Buffer.from('!/'), name]) : name;
      const got = await request('zipentry', file, e);
      assert.equal(got.status, 200, `${file} ${e.toString('latin1')}: ${got.text}`);
      const want = peer(name);
      assert.ok(got.body.equals(want), `${file} ${e.toString('latin1')}: ${JSON.stringify(got.text)}, the peer ${JSON.stringify(want.toString())}`);
      assert.equal(size, want.length, `${file} ${e.toString('latin1')}: listed size`);
    }
    return rows.map(([name]) => name.toString('latin1')).sort();
  }

  test('names under folders ending in "!", at every level, from zip, bsdtar, 7zz and Python', async () => {
    const tree = p('tree');
    const put = (name, text) => {
      fs.mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
      fs.writeFileSync(path.join(tree, name), text);
    };
    put('Hello!/readme.txt', 'hello, readme\n');
    put('notes.zip!/x.txt', 'a folder named like an archive\n');
    put('a!/b!/c.txt', 'two such folders\n');
    put('!/top.txt', 'a folder named "!"\n');
    put('plain.txt', 'plain\n');
    const sub = p('sub');
    fs.mkdirSync(path.join(sub, 'Hi!'), { recursive: true });
    fs.writeFileSync(path.join(sub, 'Hi!', 'deep.txt'), 'deep in a nested zip\n');
    fs.writeFileSync(path.join(sub, 'x.txt'), 'x of the nested zip\n');
    run('zip', ['-qr', path.join(tree, 'in.zip'), 'Hi!', 'x.txt'], sub);
    const top = ['Hello!', 'notes.zip!', 'a!', '!', 'plain.txt', 'in.zip'];
    run('zip', ['-qr', p('names.zip'), ...top], tree);
    run('bsdtar', ['-cf', p('names.tar'), ...top], tree);
    run('bsdtar', ['-czf', p('names.tar.gz'), ...top], tree);
    run('7zz', ['a', '-bd', '-bso0', p('names.7z'), ...top], tree);
    python(`import zipfile
with zipfile.ZipFile(${JSON.stringify(p('py.zip'))}, 'w', zipfile.ZIP_DEFLATED) as z:
    for n in ['Hello!/readme.txt', 'notes.zip!/x.txt', 'a!/b!/c.txt', '!/top.txt', 'plain.txt', 'in.zip']:
        z.write(n)`, tree);
    // The tar again, under a folder ending in "!" of a zip.
    fs.mkdirSync(p('outer/l!'), { recursive: true });
    fs.copyFileSync(p('names.tar'), p('outer/l!/names.tar'));
    run('zip', ['-qr', p('outer.zip'), 'l!'], p('outer'));

    const want = ['!/top.txt', 'Hello!/readme.txt', 'a!/b!/c.txt', 'in.zip', 'notes.zip!/x.txt', 'plain.txt'];
    const bsdtar = (archive) => (name) => byBytes('bsdtar -xOf', archive, name);
    for (const name of ['names.zip', 'names.tar', 'names.tar.gz', 'names.7z', 'py.zip']) {
      assert.deepEqual(await openAll(p(name), null, bsdtar(p(name))), want, name);
      assert.deepEqual(await openAll(p(name), Buffer.from('in.zip'), bsdtar(path.join(tree, 'in.zip'))), ['Hi!/deep.txt', 'x.txt'], name);
    }
    const nested = Buffer.from('l!/names.tar');
    assert.deepEqual(await openAll(p('outer.zip'), nested, bsdtar(p('names.tar'))), want);
    assert.deepEqual(await openAll(p('outer.zip'), Buffer.from('l!/names.tar!/in.zip'), bsdtar(path.join(tree, 'in.zip'))), ['Hi!/deep.txt', 'x.txt']);
  });

  test('zip names flagged UTF-8 that are not: two rows, each opening its own entry', async () => {
    // Python writes the entries; their names then take Latin-1 bytes under the UTF-8 flag, as
    // some writers leave them (same lengths, so nothing else moves).
    python(`import struct, zipfile
path = ${JSON.stringify(p('flagged.zip'))}
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('cafX.txt', 'acute\\n')
    z.writestr('cafY.txt', 'grave, the other one\\n')
    z.writestr('d/ok.txt', 'valid\\n')
b = bytearray(open(path, 'rb').read())
for sig, flags, name, length in [(b'PK\\x03\\x04', 6, 30, 26), (b'PK\\x01\\x02', 8, 46, 28)]:
    i = b.find(sig)
    while i >= 0:
        struct.pack_into('<H', b, i + flags, struct.unpack_from('<H', b, i + flags)[0] | 0x800)
        n = struct.unpack_from('<H', b, i + length)[0]
        b[i + name:i + name + n] = bytes(b[i + name:i + name + n]).replace(b'X', b'\\xe9').replace(b'Y', b'\\xe8')
        i = b.find(sig, i + 4)
open(path, 'wb').write(b)`, dir);
    // bsdtar refuses such names ("cannot be converted from UTF-8"); unzip keeps their bytes.
    const names = await openAll(p('flagged.zip'), null, (name) => byBytes('unzip -p', p('flagged.zip'), name));
    assert.deepEqual(names, ['caf\xe8.txt', 'caf\xe9.txt', 'd/ok.txt']);
    // Nested, the same.
    run('zip', ['-q', p('holds-flagged.zip'), 'flagged.zip'], dir);
    assert.deepEqual(await openAll(p('holds-flagged.zip'), Buffer.from('flagged.zip'), (name) => byBytes('unzip -p', p('flagged.zip'), name)), names);
  });

  test('hard links naming their target in another spelling are listed at its size', async () => {
    python(`import io, tarfile
for path, mode in [(${JSON.stringify(p('links.tar'))}, 'w'), (${JSON.stringify(p('links.tar.gz'))}, 'w:gz')]:
    with tarfile.open(path, mode, format=tarfile.GNU_FORMAT) as t:
        data = b'the target\\n' * 3
        ti = tarfile.TarInfo('d/x.txt'); ti.size = len(data); t.addfile(ti, io.BytesIO(data))
        for name, target in [('l1', 'd//x.txt'), ('l2', 'd/./x.txt'), ('l3', './d//x.txt'), ('l4', './l2'), ('l5', './/l1')]:
            ti = tarfile.TarInfo(name); ti.type = tarfile.LNKTYPE; ti.linkname = target; t.addfile(ti)`, dir);
    for (const name of ['links.tar', 'links.tar.gz']) {
      // bsdtar -xO gives nothing for a link: the file -x leaves on disk is the peer.
      const x = fs.mkdtempSync(p('x-'));
      run('bsdtar', ['-xf', p(name), '-C', x]);
      const names = await openAll(p(name), null, (n) => fs.readFileSync(path.join(x, n.toString())));
      assert.deepEqual(names, ['d/x.txt', 'l1', 'l2', 'l3', 'l4', 'l5'], name);
    }
  });

  test('an exact address names every level: each member opens with its own bytes, and joined addresses read as before', async () => {
    makeLevelArchives(dir);
    fs.mkdirSync(p('wrap/l!'), { recursive: true });
    fs.copyFileSync(p('levels.tar'), p('wrap/l!/levels.tar'));
    run('zip', ['-q', '-X', '-r', p('wrap.zip'), 'l!'], p('wrap'));
    const exact = async (route, file, names) => {
      const r = await request(route, file, exactAddr(names), 'm');
      assert.equal(r.status, 200, `${route} ${file} ${JSON.stringify(names)}: ${r.text}`);
      return r;
    };
    const listed = async (file, names) => JSON.parse((await exact('zip', file, names)).text).entries
      .filter((row) => !row[3]).map((row) => row[0]).sort();
    const want = [...Object.keys(TOP), ...Object.keys(NESTED)].sort();
    // The archive, and the same under a folder ending in "!" of a zip: every file row, and every
    // member of the nested archives, compared with bsdtar's.
    const places = [...ARCHIVES.map((a) => [p(a), [], p(a)]), [p('wrap.zip'), ['l!/levels.tar'], p('levels.tar')]];
    for (const [file, above, made] of places) {
      assert.deepEqual(await listed(file, above), want, file);
      for (const name of want) {
        const got = await exact('zipentry', file, [...above, name]);
        assert.ok(got.body.equals(peer(made, [name])), `${file} ${name}: ${JSON.stringify(got.text.slice(0, 80))}`);
      }
      for (const [archive, members] of Object.entries(NESTED)) {
        assert.deepEqual(await listed(file, [...above, archive]), Object.keys(members), `${file} ${archive}`);
        for (const name of Object.keys(members)) {
          const got = await exact('zipentry', file, [...above, archive, name]);
          assert.ok(got.body.equals(peer(made, [archive, name])), `${file} ${archive} ${name}: ${got.text}`);
        }
      }
      // Typed by the entry's own name.
      assert.equal((await exact('zipentry', file, [...above, 'Hello!/dot.png'])).headers['content-type'], 'image/png');
      assert.equal((await exact('zipentry', file, [...above, DEEP])).text, 'the 39th level\n');
    }
    // The joined form (links, saved addresses, other programs) as before: "!/" ends a level where
    // the text before it names a member holding bytes.
    for (const [file, above] of [[p('levels.zip'), ''], [p('levels.7z'), ''], [p('wrap.zip'), 'l!/levels.tar!/']]) {
      for (const [e, text] of [['inner.zip!/other.txt', 'INNER\n'], ['n!.zip!/hi!.txt', 'hi from n!.zip\n'], ['two!!/x!.txt', 'doubled\n'], ['plain', null]]) {
        const r = await request('zipentry', file, above + e);
        if (text === null) assert.equal(r.status, 422, `${file} ${above + e}`);
        else assert.equal(r.text, text, `${file} ${above + e}`);
      }
      const inner = await request('zip', file, above + 'inner.zip');
      assert.deepEqual(JSON.parse(inner.text).entries.map((row) => row[0]), ['other.txt'], `${file} ${above}`);
    }
  });
});
