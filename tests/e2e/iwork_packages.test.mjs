// iWork packages as people and tools leave them, served by `kiv --serve`: a package folder
// rewritten in place (an .iwa file of its Index, or its Index.zip) is converted again and live
// reload sees it; a pipe among its .iwa files holds up nothing; a zip of the whole package folder
// (as `zip -r` makes it) reads; an encrypted package says so.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKiv, tempDir, writeTree } from './lib.mjs';
import { padZip } from './zip.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixtures = path.join(repo, 'tests/fixtures/iwork');

function run(cmd, args, cwd) {
  const r = spawnSync(cmd, args, { cwd, encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
}

// The Index folder of a fixture zipped into an Index.zip, as a package folder may hold it.
function indexZip(fixture) {
  const d = tempDir();
  run('unzip', ['-q', path.join(fixtures, fixture), '-d', d]);
  run('zip', ['-q', '-r', '-X', '../Index.zip', '.'], path.join(d, 'Index'));
  return fs.readFileSync(path.join(d, 'Index.zip'));
}

// An answer must come well within this bound, however loaded the machine.
function answered(promise, ms = 60000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`not answered within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

describe('iWork packages', () => {
  let dir, kiv;

  before(async () => {
    dir = tempDir();
    for (const [name, fixture] of [['live.key', 'simple-oneslide.key'], ['piped.key', 'simple-oneslide.key'],
      ['Zipped.pages', 'pages5-file.pages'], ['Locked.pages', 'pages5-file.pages']]) {
      fs.mkdirSync(path.join(dir, name));
      run('unzip', ['-q', path.join(fixtures, fixture), '-d', path.join(dir, name)]);
    }
    spawnSync('mkfifo', [path.join(dir, 'piped.key', 'Index', 'Pipe.iwa')]);
    // Zips of the package folders themselves, the way `zip -r Name.pages.zip Name.pages` does.
    fs.writeFileSync(path.join(dir, 'Locked.pages', '.iwpv2'), 'key material');
    run('zip', ['-q', '-r', 'zipped.pages', 'Zipped.pages'], dir);
    run('zip', ['-q', '-r', 'locked.pages', 'Locked.pages'], dir);
    writeTree(dir, { 'after.md': '# After the pipe\n' });
    // Package folders read from their Index.zip.
    for (const [name, fixture] of [['Saved.key', 'simple-oneslide.key'], ['Saved.numbers', 'test-1.numbers']]) {
      fs.mkdirSync(path.join(dir, name));
      fs.writeFileSync(path.join(dir, name, 'Index.zip'), indexZip(fixture));
    }
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv?.stop(); });

  const iwork = (p) => answered(kiv.api('iwork', { p }));

  test('a package folder rewritten in place is converted again and live reload sees it', async () => {
    const p = path.join(dir, 'live.key');
    const first = await iwork(p);
    assert.equal(first.status, 200, first.text);
    assert.ok(first.text.includes('<p>Example Presentation</p>'), first.text);
    const v = JSON.parse((await kiv.api('meta', { p })).text).v;

    const poll = answered(kiv.api('watch', { p, v, c: 'iwork-live' }));
    // Another document's objects written over the deck's Document.iwa, in place.
    const doc = path.join(p, 'Index', 'Document.iwa');
    const pages = path.join(dir, 'Zipped.pages', 'Index', 'Document.iwa');
    fs.writeFileSync(doc, fs.readFileSync(pages));
    const change = JSON.parse((await poll).text);
    assert.ok(change.p, JSON.stringify(change));
    assert.notEqual(change.p.v, v);
    assert.equal(change.p.v, JSON.parse((await kiv.api('meta', { p })).text).v);

    const second = await iwork(p);
    assert.equal(second.status, 200, second.text);
    assert.notEqual(second.text, first.text, 'the cached answer of the old version');
    assert.ok(second.text.includes('My hovercraft is full of eels.'), second.text);
  });

  test('a package folder read from its Index.zip follows that zip written in place, same size', async () => {
    const cases = [
      ['Saved.key', 'pages5-file.pages', (p, v) => kiv.api('iwork', { p, ...v }),
        '<p>Example Presentation</p>', '<p>My hovercraft is full of eels.</p>'],
      // The sheet view's rows come from the cache of loaded tables.
      ['Saved.numbers', 'test-2.numbers', (p) => kiv.api('sheet', { p, sheet: 0, s: 0, n: 20 }),
        'YYY_1_1', 'Debit to Marlon Computing'],
    ];
    for (const [name, next, read, before, after] of cases) {
      const p = path.join(dir, name);
      const zip = path.join(p, 'Index.zip');
      const first = await answered(read(p, {}));
      assert.equal(first.status, 200, `${name}: ${first.text}`);
      assert.ok(first.text.includes(before), `${name}: ${first.text.slice(0, 300)}`);
      const meta = async () => JSON.parse((await kiv.api('meta', { p })).text).v;
      const v = await meta();

      const poll = answered(kiv.api('watch', { p, v, c: `zip-${name}` }));
      const ino = fs.statSync(zip).ino;
      fs.writeFileSync(zip, padZip(indexZip(next), fs.statSync(zip).size));
      assert.equal(fs.statSync(zip).ino, ino, 'written in place');
      const change = JSON.parse((await poll).text);
      assert.ok(change.p, `${name}: ${JSON.stringify(change)}`);
      assert.notEqual(change.p.v, v, name);
      const now = await meta();
      assert.equal(change.p.v, now, name);

      const second = await answered(read(p, { v: now }));
      assert.equal(second.status, 200, `${name}: ${second.text}`);
      assert.ok(second.text.includes(after), `${name}: the old version's answer: ${second.text.slice(0, 300)}`);
      assert.ok(!second.text.includes(before), name);
      if (name.endsWith('.key')) {
        const old = await answered(read(p, { v }));
        assert.equal(old.status, 409, `${name}: the old version is not there any more: ${old.text.slice(0, 300)}`);
      }
    }
  });

  test('a pipe named .iwa holds up neither its document nor the next one', async () => {
    const r = await iwork(path.join(dir, 'piped.key'));
    assert.equal(r.status, 200, r.text);
    assert.ok(r.text.includes('<p>Example Presentation</p>'), r.text);
    const md = await answered(kiv.api('md', { p: path.join(dir, 'after.md') }));
    assert.equal(md.status, 200, md.text);
    assert.ok(md.text.includes('After the pipe'), md.text);
  });

  test('a zip of the package folder reads; an encrypted package says it is password-protected', async () => {
    const zipped = await iwork(path.join(dir, 'zipped.pages'));
    assert.equal(zipped.status, 200, zipped.text);
    assert.ok(zipped.text.includes('<p>My hovercraft is full of eels.</p>'), zipped.text);
    for (const p of [path.join(dir, 'locked.pages'), path.join(dir, 'Locked.pages')]) {
      const locked = await iwork(p);
      assert.notEqual(locked.status, 200, locked.text);
      assert.match(JSON.parse(locked.text).error, /^iwork: the document is password-protected/, p);
    }
  });
});
