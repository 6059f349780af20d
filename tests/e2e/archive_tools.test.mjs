// Archives as other tools write them, through /api/zip and /api/zipentry: sparse files from
// bsdtar and GNU tar, hard links from GNU tar (against what bsdtar extracts), 7z entries without
// a name, coders with an empty id or a method this reader
// does not decode, folder headers that declare a size, and a zip whose central directory
// disagrees with one local header.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir } from './lib.mjs';
import { crc32 } from './zip.mjs';

const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const tools = ['tar', 'bsdtar', 'xz', 'zip', 'unzip'].every(has);
const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/archive');

// ---- small writers for what no tool writes on purpose

function le64(n) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); return b; }
function le32(n) { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; }

// A 7z of one file "a.txt" whose single coder has the method id `method` (bytes) and holds
// `data` as it is (so the id must mean copy for the bytes to come back).
function sevenz(method, data) {
  const names = Buffer.concat([Buffer.from([0]), Buffer.from('a.txt\0', 'utf16le')]);
  const header = Buffer.concat([
    Buffer.from([0x01, 0x04, 0x06, 0x00, 0x01, 0x09, data.length, 0x00]),
    Buffer.from([0x07, 0x0b, 0x01, 0x00, 0x01, method.length]), method,
    Buffer.from([0x0c, data.length, 0x00, 0x00]),
    Buffer.from([0x05, 0x01, 0x11, names.length]), names, Buffer.from([0x00, 0x00]),
  ]);
  const start = Buffer.concat([le64(data.length), le64(header.length), le32(crc32(header))]);
  return Buffer.concat([Buffer.from('377abcaf271c0004', 'hex'), le32(crc32(start)), start, data, header]);
}

// One ustar header block (`link`: the link name field).
function tarHeader(name, size, type, link = '') {
  const b = Buffer.alloc(512);
  b.write(name, 0);
  b.write('0000644\0', 100);
  b.write(size.toString(8).padStart(11, '0') + '\0', 124);
  b.write(type, 156);
  b.write(link, 157);
  b.write('ustar\x0000', 257, 'latin1');
  b.fill(' ', 148, 156);
  let sum = 0;
  for (const x of b) sum += x;
  b.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
  return b;
}

describe('archives written by other tools', () => {
  let kiv;
  let dir;
  const p = (name) => path.join(dir, name);
  before(async () => {
    dir = tempDir();
    for (const f of ['sparse-gnu.tar.gz', 'sparse-bsdtar.tar.gz', 'unnamed.7z', 'arm-filter.7z']) {
      fs.copyFileSync(path.join(fixtures, f), p(f));
    }
    // The same sparse archives unpacked, read by seeking instead of through gzip.
    for (const f of ['sparse-gnu.tar', 'sparse-bsdtar.tar']) {
      fs.writeFileSync(p(f), zlib.gunzipSync(fs.readFileSync(path.join(fixtures, f + '.gz'))));
    }
    fs.writeFileSync(p('empty-id.7z'), sevenz(Buffer.alloc(0), Buffer.from('copied')));
    fs.writeFileSync(p('zstd.7z'), sevenz(Buffer.from('04f71101', 'hex'), Buffer.from('packed')));
    const file = Buffer.alloc(512);
    file.write('hi');
    fs.writeFileSync(p('dirsize.tar'), Buffer.concat([
      tarHeader('d/', 1024, '5'), tarHeader('e/', 1024, '0'), tarHeader('e/after.txt', 2, '0'), file,
      Buffer.alloc(1024),
    ]));
    // nested.zip (made by zip) with the central record of its stored entry declaring one
    // packed byte more than its size.
    const zip = fs.readFileSync(path.join(fixtures, 'nested.zip'));
    const cd = zip.readUInt32LE(zip.length - 22 + 16);
    assert.equal(zip.toString('latin1', cd + 46, cd + 55), 'inner.zip');
    zip.writeUInt32LE(zip.readUInt32LE(cd + 20) + 1, cd + 20);
    fs.writeFileSync(p('odd.zip'), zip);
    kiv = await startKiv(dir);
  });
  after(() => kiv.stop());

  const listing = async (file) => {
    const r = await kiv.api('zip', { p: p(file) });
    assert.equal(r.status, 200, `${file}: ${r.text}`);
    return JSON.parse(r.text);
  };
  const entry = async (file, e) => kiv.api('zipentry', { p: p(file), e });

  test('sparse files from GNU tar and bsdtar show their real name and size and come back whole', async () => {
    const holey = Buffer.alloc(3000004);
    holey.write('head', 0);
    holey.write('tail', 3000000);
    for (const file of ['sparse-gnu.tar.gz', 'sparse-bsdtar.tar.gz', 'sparse-gnu.tar', 'sparse-bsdtar.tar']) {
      const l = await listing(file);
      assert.deepEqual(l.entries.map(([name, size]) => [name, size]),
        [['holey.bin', 3000004], ['regions.bin', 6291456], ['after.txt', 6]], file);
      assert.ok(l.entries[0][2] < 10000, `${file}: packed ${l.entries[0][2]}`);
      const h = await entry(file, 'holey.bin');
      assert.equal(h.status, 200, `${file}: ${h.text.slice(0, 200)}`);
      assert.ok(h.body.equals(holey), file);
      const r = await entry(file, 'regions.bin');
      assert.equal(r.body.length, 6291456, file);
      assert.equal(r.body.toString('latin1', 5 << 20, (5 << 20) + 8), 'block 5\n', file);
      assert.equal((await entry(file, 'after.txt')).text, 'after\n', file);
    }
  });

  test('hard links from GNU tar open with the bytes bsdtar extracts for them, at every level', { skip: !tools && 'GNU tar, bsdtar, xz or zip is missing' }, async () => {
    // A tree where files have second names (short, long, far from the first, with a long
    // link name), written by GNU tar in its own and in the pax format, compressed, and put in
    // a zip.
    const tree = path.join(dir, 'linked');
    const far = `far-${'f'.repeat(100)}`;
    fs.mkdirSync(path.join(tree, far), { recursive: true });
    const files = {
      'a.txt': 'alpha\n', [`${far}/long-first-name.txt`]: 'long\n'.repeat(300), 'lone.txt': 'alone\n',
    };
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(tree, name), text);
    for (const [second, first] of [['b.txt', 'a.txt'], [`${far}/a-again.txt`, 'a.txt'],
      [`${far}/long-second-name.txt`, `${far}/long-first-name.txt`], ['short.txt', `${far}/long-first-name.txt`]])
      fs.linkSync(path.join(tree, first), path.join(tree, second));
    const run = (cmd, args, opts = {}) => {
      const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
      assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
    };
    const made = [];
    for (const format of ['gnu', 'posix']) {
      for (const [ext, flag] of [['tar', []], ['tar.gz', ['-z']], ['tar.xz', ['-J']]]) {
        const name = `linked-${format}.${ext}`;
        run('tar', [`--format=${format}`, ...flag, '--sort=name', '-cf', p(name), '-C', tree, '.']);
        made.push(name);
      }
    }
    run('zip', ['-q', '-j', p('linked.zip'), p('linked-gnu.tar'), p('linked-posix.tar.xz')]);

    const check = async (file, inner, archive) => {
      const out = fs.mkdtempSync(path.join(dir, 'x-'));
      run('bsdtar', ['-xf', archive, '-C', out]);
      const r = await kiv.api('zip', inner ? { p: p(file), e: inner } : { p: p(file) });
      assert.equal(r.status, 200, `${file} ${inner}: ${r.text}`);
      const rows = JSON.parse(r.text).entries.filter((row) => !row[3]);
      assert.equal(rows.length, 7, `${file} ${inner}: ${JSON.stringify(rows)}`);
      for (const [name, size] of rows) {
        const want = fs.readFileSync(path.join(out, name));
        const got = await entry(file, inner ? `${inner}!/${name}` : name);
        assert.equal(got.status, 200, `${file} ${inner} ${name}: ${got.text}`);
        assert.ok(got.body.equals(want), `${file} ${inner} ${name}: ${got.body.length} bytes, bsdtar ${want.length}`);
        assert.equal(size, want.length, `${file} ${inner} ${name}: listed size`);
      }
      const links = rows.filter(([name]) => /b\.txt|again|second|short/.test(name));
      assert.equal(links.length, 4, `${file} ${inner}`);
    };
    for (const name of made) await check(name, '', p(name));
    const unzipped = fs.mkdtempSync(path.join(dir, 'z-'));
    run('unzip', ['-q', p('linked.zip'), '-d', unzipped]);
    await check('linked.zip', 'linked-gnu.tar', path.join(unzipped, 'linked-gnu.tar'));
    await check('linked.zip', 'linked-posix.tar.xz', path.join(unzipped, 'linked-posix.tar.xz'));

    // A link whose target is missing, or comes only after it, says so.
    const a = Buffer.alloc(512);
    a.write('alpha\n');
    fs.writeFileSync(p('forward.tar'), Buffer.concat([tarHeader('b.txt', 0, '1', 'a.txt'), tarHeader('a.txt', 6, '0'), a, Buffer.alloc(1024)]));
    fs.writeFileSync(p('missing.tar'), Buffer.concat([tarHeader('a.txt', 6, '0'), a, tarHeader('b.txt', 0, '1', 'gone.txt'), Buffer.alloc(1024)]));
    for (const [file, error] of [
      ['forward.tar', 'tar: hard link b.txt: its target a.txt comes after it in the archive'],
      ['missing.tar', 'tar: hard link b.txt: its target gone.txt is not in the archive']]) {
      const r = await entry(file, 'b.txt');
      assert.equal(r.status, 422, `${file}: ${r.text}`);
      assert.equal(JSON.parse(r.text).error, error);
      assert.equal((await entry(file, 'a.txt')).text, 'alpha\n');
    }
  });

  test('7z entries without a name are named after the archive, each reachable', async () => {
    const l = await listing('unnamed.7z');
    assert.deepEqual(l.entries, [['unnamed', 6, 0, false], ['unnamed_1', 7, 0, false]]);
    assert.equal((await entry('unnamed.7z', 'unnamed')).text, 'first\n');
    assert.equal((await entry('unnamed.7z', 'unnamed_1')).text, 'second\n');
  });

  test('7z coders: an empty id copies, unsupported methods are named', async () => {
    const copied = await entry('empty-id.7z', 'a.txt');
    assert.equal(copied.status, 200, copied.text);
    assert.equal(copied.text, 'copied');
    for (const [file, error] of [['zstd.7z', '7z: compression method zstd is not supported'],
      ['arm-filter.7z', '7z: compression method ARM is not supported']]) {
      const name = file === 'zstd.7z' ? 'a.txt' : 'docs/readme.txt';
      const r = await entry(file, name);
      assert.equal(r.status, 422, r.text);
      assert.equal(JSON.parse(r.text).error, error);
    }
  });

  test('folder headers with a size hold no data: the entries after them stay listed', async () => {
    assert.deepEqual((await listing('dirsize.tar')).entries,
      [['d/', 0, 0, true], ['e/', 0, 0, true], ['e/after.txt', 2, 2, false]]);
    assert.equal((await entry('dirsize.tar', 'e/after.txt')).text, 'hi');
  });

  test('a zip entry whose headers disagree fails alone; the listing comes from the central directory', async () => {
    assert.deepEqual((await listing('odd.zip')).entries.map((row) => row[0]), ['inner.zip', 'lib/b.tar']);
    const bad = await entry('odd.zip', 'inner.zip');
    assert.equal(bad.status, 422);
    assert.equal(JSON.parse(bad.text).error, 'zip: stored entry inner.zip declares two different sizes');
    assert.equal((await entry('odd.zip', 'lib/b.tar!/c.txt')).text, 'inner c\n');
  });
});
