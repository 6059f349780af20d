// The headless server over real HTTP: page, icon, vendor, Host and token checks, the API
// dispatcher's small routes and its file routes (meta, ls, files, raw), the common headers and
// the usage-log events.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { KIV_BIN, pathHash, rawExchange, startKiv, tempDir, until, writeTree } from './lib.mjs';

const json = (r) => JSON.parse(r.text);

// A desktop whose folder handlers are `apps` ([desktop id, command]), the first the default.
function desktop(apps) {
  const xdg = writeTree(tempDir(), {
    'data/applications/mimeinfo.cache': `[MIME Cache]\ninode/directory=${apps.map(([id]) => `${id};`).join('')}\n`,
    'config/mimeapps.list': `[Default Applications]\ninode/directory=${apps[0][0]}\n`,
    ...Object.fromEntries(apps.map(([id, command]) => [`data/applications/${id}`,
      `[Desktop Entry]\nType=Application\nName=${id}\nExec=${command} %F\nMimeType=inode/directory;\n`])),
  });
  return { XDG_DATA_HOME: path.join(xdg, 'data'), XDG_CONFIG_HOME: path.join(xdg, 'config'),
    XDG_DATA_DIRS: path.join(xdg, 'none'), XDG_CONFIG_DIRS: path.join(xdg, 'none'), XDG_CURRENT_DESKTOP: undefined };
}

function assertCommonHeaders(r, what) {
  assert.match(r.headers['x-kiv-ms'] ?? '', /^\d+\.\d{3}$/, `${what}: X-KIV-Ms`);
  assert.equal(r.headers['x-content-type-options'], 'nosniff', `${what}: nosniff`);
  assert.ok(r.headers.date, `${what}: Date`);
  assert.ok(r.headers.server, `${what}: Server`);
}

describe('kiv --serve', () => {
  let kiv;
  let dir;
  let bin;
  before(async () => {
    dir = writeTree(tempDir(), {
      'a.txt': 'hello world\n',
      'hundred.bin': Buffer.alloc(100, 7),
      'empty.log': '',
      'page.html': '<b>x</b>',
      'Report.PDF': '%PDF-1.4\n',
      'sub/b.md': '# b\n',
      'node_modules/skip.js': 'x',
      '.hidden': 'x',
    });
    execFileSync('mkfifo', [path.join(dir, 'pipe')]);
    // A stand-in for the desktop's link opener: records its arguments, takes 150 ms (so the
    // request is slow), and fails for links that ask it to.
    bin = tempDir();
    fs.writeFileSync(path.join(bin, 'gio'),
      // A URL with "fail" in it fails to open.
      `#!/bin/sh\nprintf '%s\\n' "$@" > "${bin}/gio.args"\nsleep 0.15\ncase "$2" in *fail*) exit 3;; esac\nexit 0\n`,
      { mode: 0o755 });
    // The desktop knows a folder handler (kiv asks GIO, which reads these folders).
    const folders = desktop([['files.desktop', 'true']]);
    // No file manager on the bus, and an archive tool that records what it was asked (reveal and
    // extract look for their programs in KIV_TOOLS_DIR only, never in PATH).
    fs.writeFileSync(path.join(bin, 'gdbus'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
    fs.writeFileSync(path.join(bin, 'file-roller'),
      `#!/bin/sh\nprintf '%s\\n' "$@" > "${bin}/roller.args"\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(dir, 'a.zip'), Buffer.from('504b0506' + '00'.repeat(18), 'hex'));
    fs.writeFileSync(path.join(dir, 'b.7Z'), Buffer.from('377abcaf271c0004', 'hex'));
    kiv = await startKiv(dir, { env: { PATH: `${bin}:${process.env.PATH}`, KIV_TOOLS_DIR: bin, ...folders } });
    // Every answer of this suite carries the common headers (the watch answers have no timing).
    const plain = kiv.request;
    kiv.request = async (target, opts) => {
      const r = await plain(target, opts);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', target);
      assert.equal(r.headers['cache-control'],
        target.startsWith('/vendor/') ? 'private, max-age=31536000, immutable' : 'no-store', target);
      if (!target.startsWith('/api/watch?')) assert.match(r.headers['x-kiv-ms'] ?? '', /^\d+\.\d{3}$/, target);
      return r;
    };
  });
  after(() => kiv?.stop());

  test('ready line carries port, token and the target', () => {
    const u = new URL(kiv.url);
    assert.equal(u.hostname, '127.0.0.1');
    assert.match(kiv.token, /^[0-9a-f]{32}$/);
    assert.equal(u.searchParams.get('p'), fs.realpathSync(dir));
    assert.equal(u.searchParams.get('d'), null);
  });

  test('page, icon and vendor files', async () => {
    const page = await kiv.request('/');
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    // Script runs only by the run's nonce, which the page's one script carries.
    const csp = page.headers['content-security-policy'];
    const nonce = /'nonce-([0-9a-f]{32})'/.exec(csp)?.[1];
    assert.ok(nonce, csp);
    const directives = csp.split(';').map((d) => d.trim());
    assert.equal(directives.find((d) => d.startsWith('script-src ')), `script-src 'self' 'nonce-${nonce}'`);
    for (const d of ["base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"]) assert.ok(csp.includes(d), d);
    assert.deepEqual(page.text.match(/<script[^>]*>/g).filter((t) => !t.includes('application/json')),
      [`<script nonce="${nonce}">`]);
    assert.equal(page.headers['cache-control'], 'no-store');
    assert.ok(page.text.includes('<script type="application/json" id="kiv-s">{}</script>'
      + `<script type="application/json" id="kiv-h">${JSON.stringify(kiv.home)}</script></head>`));
    assertCommonHeaders(page, '/');

    for (const p of ['/favicon.ico', '/logo.svg']) {
      const icon = await kiv.request(p);
      assert.equal(icon.status, 200);
      assert.equal(icon.headers['content-type'], 'image/svg+xml');
      assert.match(icon.text, /viewBox="0 0 64 64"/);
    }
    const vendor = await kiv.request('/vendor/other.js');
    assert.equal(vendor.status, 404);
    assert.deepEqual(json(vendor), { error: 'no such vendor file' });
    assert.equal(vendor.headers['cache-control'], 'private, max-age=31536000, immutable');
    assertCommonHeaders(vendor, 'vendor');

    const none = await kiv.request('/nosuch');
    assert.equal(none.status, 404);
    assert.deepEqual(json(none), { error: 'no such route' });
  });

  test('Host header must name this server exactly', async () => {
    const cases = [
      [{ host: undefined }, 403],
      [{ host: '127.0.0.1' }, 403],
      [{ host: `LOCALHOST:${kiv.port}` }, 403],
      [{ host: `evil.example:${kiv.port}` }, 403],
      [{ host: `localhost:${kiv.port}` }, 200],
      [{ host: `127.0.0.1:${kiv.port}` }, 200],
    ];
    for (const [opts, status] of cases) {
      const r = await kiv.request('/', opts);
      assert.equal(r.status, status, JSON.stringify(opts));
      if (status === 403) {
        assert.deepEqual(json(r), { error: 'bad host' });
        assertCommonHeaders(r, 'bad host');
      }
    }
    // One matching Host among several is enough; none at all is refused.
    const two = await rawExchange(kiv.port,
      `GET / HTTP/1.1\r\nHost: evil\r\nHost: 127.0.0.1:${kiv.port}\r\nConnection: close\r\n\r\n`);
    assert.match(two, /^HTTP\/1\.1 200 /);
    const bare = await rawExchange(kiv.port, 'GET /api/marks HTTP/1.0\r\n\r\n');
    assert.match(bare, /^HTTP\/1\.0 403 [^]*\{"error":"bad host"\}$/);
  });

  test('token is required on every /api/ route', async () => {
    for (const target of ['/api/marks', `/api/marks?t=${kiv.token}x`, '/api/meta?t=&p=/',
      '/api/watch?', `/api/watch?t=${kiv.token.toUpperCase()}`]) {
      const r = await kiv.request(target);
      assert.equal(r.status, 403, target);
      assert.deepEqual(json(r), { error: 'missing or wrong token' }, target);
    }
  });

  test('metadata and the recent list', async () => {
    const file = path.join(dir, 'a.txt');
    const r = await kiv.api('meta', { p: file });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'application/json');
    const m = json(r);
    assert.deepEqual(Object.keys(m), ['kind', 'name', 'path', 'parent', 'ext', 'size', 'v', 'refine', 'preview']);
    assert.equal(m.kind, 'text');
    assert.equal(m.name, 'a.txt');
    assert.equal(m.parent, dir);
    assert.equal(m.size, 12);
    assert.match(m.v, /^[0-9a-f]+\.[0-9a-f]+\.c\.\d+\.\d+$/);
    assert.equal(m.preview, null);

    const pdf = json(await kiv.api('meta', { p: path.join(dir, 'Report.PDF'), peek: '1' }));
    assert.equal(pdf.kind, 'pdf');
    assert.equal(pdf.ext, 'pdf');
    const folder = json(await kiv.api('meta', { p: dir + '/sub/' }));
    assert.equal(folder.kind, 'dir');
    assert.equal(folder.name, 'sub');

    // Opened files are listed, peeks and folders are not; clear=1 empties the list.
    let recent = json(await kiv.api('recent'));
    assert.deepEqual(recent, { files: [file] });
    assert.equal(fs.readFileSync(path.join(kiv.stateDir, 'recent'), 'utf8'), `${file}\n`);
    recent = json(await kiv.api('recent', { clear: '1' }));
    assert.deepEqual(recent, { files: [] });
    assert.equal(fs.readFileSync(path.join(kiv.stateDir, 'recent'), 'utf8'), '');
  });

  test('folder listing and folder search', async () => {
    const ls = json(await kiv.api('ls', { p: path.join(dir, 'a.txt') }));
    assert.equal(ls.dir, dir);
    assert.equal(ls.parent, path.dirname(dir));
    assert.equal(ls.truncated, false);
    assert.deepEqual(ls.entries.slice(0, 2).map((e) => e[0]), ['node_modules', 'sub']);
    assert.ok(ls.entries.some((e) => e[0] === '.hidden'));
    assert.deepEqual(ls.entries.find((e) => e[0] === 'a.txt'), ['a.txt', false, 12]);

    const files = json(await kiv.api('files', { p: dir }));
    assert.equal(files.root, dir);
    assert.deepEqual(files.files, ['a.txt', 'a.zip', 'b.7Z', 'empty.log', 'hundred.bin', 'page.html', 'pipe', 'Report.PDF', 'sub/b.md']);
    const notDir = await kiv.api('files', { p: path.join(dir, 'a.txt') });
    assert.equal(notDir.status, 422);
    assert.match(json(notDir).error, new RegExp(`^files: ${path.join(dir, 'a.txt')}: .+ \\(os error 20\\)$`));
  });

  test('a listing shows each file as big as it is now, the folder unchanged', async () => {
    const d = writeTree(tempDir(), { 'grow.log': 'x'.repeat(98), 'shrink.txt': 'y'.repeat(5000), 'sub/z': 'z' });
    const sizes = (a) => Object.fromEntries(a.entries.map((e) => [e[0], e[2]]));
    const first = json(await kiv.api('ls', { p: d }));
    assert.equal(sizes(first)['grow.log'], 98);
    // Writing inside files leaves the folder's version as it was.
    fs.appendFileSync(path.join(d, 'grow.log'), 'x'.repeat(20000));
    fs.truncateSync(path.join(d, 'shrink.txt'), 3);
    for (const p of [d, path.join(d, 'grow.log')]) {
      const a = json(await kiv.api('ls', { p }));
      assert.equal(a.v, first.v, 'the folder did not change');
      assert.deepEqual(sizes(a), { sub: sizes(first).sub, 'grow.log': 20098, 'shrink.txt': 3 });
    }
  });

  test('raw answers name the file, whatever the name holds', async () => {
    const d = tempDir();
    const names = ['Report 2026.pdf', 'Überblick 報告.pdf', 'q"b\\s%41;x,y.pdf', "it's.pdf",
      'evil\r\nSet-Cookie: k=1\r\nX: .pdf', 'tab\there.pdf'];
    for (const name of names) {
      fs.writeFileSync(path.join(d, name), '%PDF-1.4\n');
      const p = path.join(d, name);
      const r = await kiv.api('raw', { p });
      assert.equal(r.status, 200, name);
      assert.equal(r.headers['set-cookie'], undefined, name);
      assert.equal(r.headers.x, undefined, name);
      const cd = r.headers['content-disposition'];
      const m = /^inline; filename="([\x20\x21\x23-\x5b\x5d-\x7e]*)"; filename\*=UTF-8''([A-Za-z0-9!#$&+\-.^_`|~%]+)$/.exec(cd);
      assert.ok(m, `${JSON.stringify(name)}: ${cd}`);
      assert.equal(decodeURIComponent(m[2]), name);
      assert.equal(m[1].length, [...name].length, name);
      // The raw header block holds the one Content-Disposition line and no line from the name.
      const head = await rawExchange(kiv.port, `GET ${kiv.apiTarget('raw', { p })} HTTP/1.1\r\nHost: ${kiv.host}\r\nConnection: close\r\n\r\n`);
      const lines = head.slice(0, head.indexOf('\r\n\r\n')).split('\r\n');
      assert.equal(lines.filter((l) => /^content-disposition:/i.test(l)).length, 1, name);
      assert.equal(lines.filter((l) => /^(set-cookie|x):/i.test(l)).length, 0, name);
    }
    const range = await kiv.api('raw', { p: path.join(d, names[0]) }, { headers: { Range: 'bytes=0-3' } });
    assert.equal(range.status, 206);
    assert.equal(range.headers['content-disposition'], `inline; filename="Report 2026.pdf"; filename*=UTF-8''Report%202026.pdf`);
  });

  test('raw bytes: whole, ranges, HEAD and refusals', async () => {
    const p = path.join(dir, 'hundred.bin');
    const whole = await kiv.api('raw', { p });
    assert.equal(whole.status, 200);
    assert.equal(whole.body.length, 100);
    assert.equal(whole.headers['accept-ranges'], 'bytes');
    assert.equal(whole.headers['content-type'], 'application/octet-stream');
    assertCommonHeaders(whole, 'raw');

    const cases = [
      ['bytes=0-9', 206, 'bytes 0-9/100', 10],
      ['bytes=-10', 206, 'bytes 90-99/100', 10],
      ['bytes=50-1000', 206, 'bytes 50-99/100', 50],
      [' bytes=0-1 ', 206, 'bytes 0-1/100', 2],
      ['bytes=100-', 416, 'bytes */100', null],
      ['bytes=0-9,20-29', 200, undefined, 100],
      ['Bytes=0-9', 200, undefined, 100],
    ];
    for (const [range, status, contentRange, length] of cases) {
      const r = await kiv.api('raw', { p }, { headers: { rANGE: range } });
      assert.equal(r.status, status, range);
      assert.equal(r.headers['content-range'], contentRange, range);
      if (length !== null) assert.equal(r.body.length, length, range);
      else assert.deepEqual(json(r), { error: 'raw: range not satisfiable for 100 bytes' });
    }

    const head = await kiv.api('raw', { p }, { method: 'HEAD', headers: { Range: 'bytes=10-19' } });
    assert.equal(head.status, 206);
    assert.equal(head.headers['content-length'], '10');
    assert.equal(head.body.length, 0);

    const empty = await kiv.api('raw', { p: path.join(dir, 'empty.log') });
    assert.equal(empty.status, 200);
    assert.equal(empty.body.length, 0);
    const emptyRange = await kiv.api('raw', { p: path.join(dir, 'empty.log') }, { headers: { Range: 'bytes=0-' } });
    assert.equal(emptyRange.status, 416);
    assert.equal(emptyRange.headers['content-range'], 'bytes */0');

    const html = await kiv.api('raw', { p: path.join(dir, 'page.html') });
    assert.equal(html.headers['content-security-policy'], "default-src 'none'; sandbox");
    assert.equal(html.headers['content-type'], 'application/octet-stream');

    const folder = await kiv.api('raw', { p: dir });
    assert.equal(folder.status, 422);
    assert.deepEqual(json(folder), { error: 'raw: path is a directory' });
  });

  test('dispatcher checks p before it looks at the route', async () => {
    const missing = path.join(dir, 'nope');
    const cases = [
      ['nosuch', {}, 400, 'missing p (path) parameter'],
      ['meta', { p: '' }, 400, 'missing p (path) parameter'],
      ['nosuch', { p: missing }, 404, `no such file: ${missing}`],
      ['nosuch', { p: dir }, 404, 'no such api route'],
      ['MD', { p: path.join(dir, 'sub/b.md') }, 404, 'no such api route'],
      ['meta', { p: `${dir}/a.txt\0x` }, 404, `no such file: ${dir}/a.txt\0x`],
      ['raw', { p: path.join(dir, 'pipe') }, 422, `not a regular file (a fifo): ${path.join(dir, 'pipe')}`],
      ['zipentry', { p: path.join(dir, 'a.txt') }, 422, 'missing e (entry) parameter'],
    ];
    for (const [route, params, status, error] of cases) {
      const r = await kiv.api(route, params);
      assert.equal(r.status, status, `${route} ${JSON.stringify(params)}`);
      assert.deepEqual(json(r), { error });
      assertCommonHeaders(r, route);
    }
    // /api/watch without "?" is an ordinary route name.
    assert.equal((await kiv.request(`/api/watch`)).status, 403);
  });

  test('routes with p answer their reader\'s result or error, never a server error', async () => {
    const p = path.join(dir, 'a.txt');
    for (const route of ['lines', 'find', 'md', 'docx', 'pptx', 'doc', 'iwork', 'sheet', 'zip',
      'zipentry', 'exif', 'frames', 'frame']) {
      const r = await kiv.api(route, { p, e: 'x', fast: '1' });
      assert.ok(r.status < 500, `${route}: ${r.status} ${r.text}`);
    }
  });

  test('settings are saved, read back and reach the page', async () => {
    assert.deepEqual(json(await kiv.api('settings')), {});
    const v = '{"theme":"dark","x":"</script>"}';
    assert.deepEqual(json(await kiv.api('settings', { v })), {});
    assert.equal(fs.readFileSync(path.join(kiv.stateDir, 'settings.json'), 'utf8'), v);
    assert.equal((await kiv.api('settings')).text, v);
    const page = await kiv.request('/');
    assert.ok(page.text.includes('id="kiv-s">{"theme":"dark","x":"\\u003c/script>"}</script>'));

    for (const bad of ['[]', 'x', '{', `{"a":"${'x'.repeat(4090)}"}`]) {
      const r = await kiv.api('settings', { v: bad });
      assert.equal(r.status, 422, bad.slice(0, 10));
      assert.deepEqual(json(r), { error: 'settings: expected a JSON object under 4 KiB' });
    }
    // A 4096-byte object passes, percent-encoded to over 12 KB of request head.
    const big = `{"a":"${'é'.repeat(2044)}"}`;
    assert.equal(Buffer.byteLength(big), 4096);
    assert.equal((await kiv.api('settings', { v: big })).status, 200);
    assert.deepEqual(json(await kiv.api('settings', { v: '{}' })), {});
  });

  test('marks, ready and the launch event', async () => {
    assert.deepEqual(json(await kiv.api('mark', { ev: 'other', x: 'y' })), {});
    assert.deepEqual(json(await kiv.api('mark', { ev: 'open', p: '/a', kind: 'text' })), {});
    const marks = json(await kiv.api('marks'));
    assert.ok(marks.length >= 2);
    const last = marks.at(-1);
    assert.equal(last.p, '/a');
    assert.equal(typeof last.at_ns, 'number');
    assert.equal(last.t, undefined);

    const before = json(await kiv.api('ready', { ms: 'abc' }));
    assert.deepEqual(before, { ms: null });
    assert.deepEqual(json(await kiv.api('ready', { ms: '812' })), { ms: 812 });
    assert.deepEqual(json(await kiv.api('ready')), { ms: 812 });

    const events = kiv.events();
    const open = events.find((e) => e.ev === 'open');
    assert.equal(open.p, pathHash('/a'));
    assert.equal(open.kind, 'text');
    assert.ok(!events.some((e) => e.ev === 'other'));
    const launch = events.filter((e) => e.ev === 'launch');
    assert.equal(launch.length, 1);
    assert.equal(launch[0].page_ms, 812);
    assert.equal(typeof launch[0].phases['server ready'], 'number');
  });

  test('usage log: error and slow events', async () => {
    const r = await kiv.api('raw', { p: dir });
    assert.equal(r.status, 422);
    const err = kiv.events().filter((e) => e.ev === 'error').at(-1);
    assert.deepEqual(err && { route: err.route, ext: err.ext, msg: err.msg, p: err.p },
      { route: 'raw', ext: '', msg: 'raw: path is a directory', p: pathHash(dir) });
    // Answers of the dispatcher's own checks write no event.
    const count = kiv.events().filter((e) => e.ev === 'error').length;
    await kiv.api('raw', { p: path.join(dir, 'pipe') });
    await kiv.api('nosuch', { p: dir });
    assert.equal(kiv.events().filter((e) => e.ev === 'error').length, count);

    // The link opener stand-in takes 150 ms: the request is slow.
    const open = await kiv.api('openurl', { u: 'HTTPS://example.org/a b&c' });
    assert.equal(open.status, 200);
    assert.equal(fs.readFileSync(path.join(bin, 'gio.args'), 'utf8'), 'open\nHTTPS://example.org/a b&c\n');
    const slow = kiv.events().filter((e) => e.ev === 'slow').at(-1);
    assert.equal(slow.route, 'openurl');
    assert.equal(slow.ext, '');
    assert.equal(slow.p, 'cbf29ce48422');
    assert.ok(slow.ms > 100);
    assert.ok(Number(open.headers['x-kiv-ms']) > 100);
  });

  test('openurl refuses other schemes and reports the opener', async () => {
    for (const u of ['javascript:alert(1)', 'file:///etc/passwd', 'https://x/\n', `https://${'a'.repeat(4089)}`]) {
      const r = await kiv.api('openurl', { u });
      assert.equal(r.status, 422);
      assert.deepEqual(json(r), { error: 'openurl: only http, https and mailto links open' });
    }
    const failed = await kiv.api('openurl', { u: 'mailto:fail' });
    assert.deepEqual(json(failed), { error: 'openurl: open exited with exit status: 3' });
  });

  test('reveal and extract hand the file to the desktop', async () => {
    const cases = [
      ['reveal', 'a.txt', 200, {}],
      ['extract', 'a.txt', 422, { error: 'extract: not an archive' }],
      ['extract', 'sub', 422, { error: `extract: not a file: ${path.join(dir, 'sub')}` }],
      ['extract', 'b.7Z', 200, {}],
      ['extract', 'a.zip', 200, {}],
    ];
    for (const [route, name, status, body] of cases) {
      const r = await kiv.api(route, { p: path.join(dir, name) });
      assert.equal(r.status, status, `${route} ${name}`);
      assert.deepEqual(json(r), body);
    }
    // The file manager was not there: the folder was opened instead.
    assert.equal(fs.readFileSync(path.join(bin, 'gio.args'), 'utf8'), `open\n${dir}\n`);
    assert.equal(fs.readFileSync(path.join(bin, 'roller.args'), 'utf8'), `--extract-here\n${path.join(dir, 'a.zip')}\n`);
    const rel = await kiv.api('reveal', { p: 'a.txt' });
    assert.equal(rel.status, 404);  // a relative p that does not exist here
  });

  test('long poll checks before the watcher takes it', async () => {
    const cases = [
      [{}, 422, 'watch: nothing to watch'],
      [{ p: 'relative.txt' }, 422, 'watch: not an absolute path: relative.txt'],
      [{ p: path.join(dir, 'pipe') }, 422, `not a regular file (a fifo): ${path.join(dir, 'pipe')}`],
    ];
    for (const [params, status, error] of cases) {
      const r = await kiv.request(kiv.apiTarget('watch', params));
      assert.equal(r.status, status);
      assert.deepEqual(json(r), { error });
    }
    // A poll without a version is answered at once with the file's stamp.
    const p = path.join(dir, 'a.txt');
    const r = await kiv.request(kiv.apiTarget('watch', { p, c: 'one' }));
    assert.equal(r.status, 200);
    const body = json(r);
    assert.equal(body.p.meta.path, p);
    assert.equal(r.headers['cache-control'], 'no-store');
    assert.equal(r.headers['x-kiv-ms'], undefined);
  });

  test('HTTP layer: pipelining, bodies, huge and malformed heads', async () => {
    const host = `Host: ${kiv.host}\r\n`;
    const two = await rawExchange(kiv.port,
      `GET /api/ready?t=${kiv.token} HTTP/1.1\r\n${host}\r\n`
      + `GET /api/marks?t=${kiv.token} HTTP/1.1\r\n${host}Content-Length: 5\r\n\r\nhello`
      + `GET /logo.svg HTTP/1.1\r\n${host}Connection: close\r\n\r\n`);
    const statuses = [...two.matchAll(/HTTP\/1\.1 (\d+)/g)].map((m) => m[1]);
    assert.deepEqual(statuses, ['200', '200', '200']);
    assert.ok(two.indexOf('"ms"') < two.indexOf('[') && two.indexOf('[') < two.indexOf('<svg'));

    // A 100 KB query is a request like any other.
    const long = await kiv.request(`/api/meta?t=${kiv.token}&q=${'x'.repeat(100000)}`);
    assert.equal(long.status, 400);
    // A head beyond the limit, and garbage, are refused; the server keeps serving.
    const huge = await rawExchange(kiv.port, `GET /?${'x'.repeat(300000)} HTTP/1.1\r\n${host}\r\n`);
    assert.match(huge, /^HTTP\/1\.1 431 /);
    const bad = await rawExchange(kiv.port, 'NOT HTTP AT ALL\r\n\r\n');
    assert.match(bad, /^HTTP\/1\.1 400 /);
    assert.equal((await kiv.request('/logo.svg')).status, 200);
  });

  test("HTTP's corners: HEAD, other methods, absolute targets, empty lines first", async () => {
    const host = `Host: ${kiv.host}\r\n`;
    const meta = kiv.apiTarget('meta', { p: path.join(dir, 'a.txt') });
    // HEAD answers the headers alone and the connection goes on in step.
    const head = await rawExchange(kiv.port, `HEAD ${meta} HTTP/1.1\r\n${host}\r\n`
      + `GET /logo.svg HTTP/1.1\r\n${host}Connection: close\r\n\r\n`);
    assert.deepEqual([...head.matchAll(/HTTP\/1\.1 (\d+)/g)].map((m) => m[1]), ['200', '200']);
    assert.match(head, /\r\n\r\nHTTP\/1\.1 200 /);
    // Any other method, "head" included (names are case-sensitive): 405, then the connection
    // closes, so that nothing sent after it is taken for an answer.
    for (const method of ['head', 'POST', 'PUT', 'OPTIONS']) {
      const r = await rawExchange(kiv.port, `${method} ${meta} HTTP/1.1\r\n${host}\r\n`
        + `GET /logo.svg HTTP/1.1\r\n${host}\r\n`, { idleMs: 5000 });
      assert.match(r, /^HTTP\/1\.1 405 /, method);
      assert.match(r, /\r\nAllow: GET, HEAD\r\n/i, method);
      assert.equal(r.indexOf('HTTP/1.1', 1), -1, `${method}: one answer, then closed`);
    }
    // An absolute-form target is served when its authority is one the Host check takes.
    const absolute = (authority) => rawExchange(kiv.port,
      `GET http://${authority}${meta} HTTP/1.1\r\nHost: ${kiv.host}\r\nConnection: close\r\n\r\n`, { idleMs: 5000 });
    assert.match(await absolute(kiv.host), /^HTTP\/1\.1 200 /);
    assert.match(await absolute(`localhost:${kiv.port}`), /^HTTP\/1\.1 200 /);
    assert.match(await absolute('evil.example'), /^HTTP\/1\.1 403 [^]*bad host/);
    // Empty lines before a request line are skipped.
    const blank = await rawExchange(kiv.port, `\r\n\r\nGET ${meta} HTTP/1.1\r\n${host}Connection: close\r\n\r\n`,
      { idleMs: 5000 });
    assert.match(blank, /^HTTP\/1\.1 200 /);
  });
});

describe('kiv --serve without a PATH-named target', () => {
  test('the ready address marks the base folder', async () => {
    const d = tempDir();
    const kiv = await startKiv(d, { args: ['--serve', '--port', '0'] });
    try {
      const u = new URL(kiv.url);
      assert.equal(u.searchParams.get('d'), '1');
    } finally {
      await kiv.stop();
    }
  });
});

describe('reveal without a file manager on the bus', () => {
  test('kiv as the folder handler is passed over for the next one, or said when none is left', async () => {
    const d = writeTree(tempDir(), { 'a b/t.txt': 'x' });
    const bin = writeTree(tempDir(), { gdbus: '#!/bin/sh\nexit 1\n' });
    // Each stand-in records its arguments whole; GIO starts the file manager detached.
    for (const name of ['gio', 'files']) {
      fs.writeFileSync(path.join(bin, name),
        `#!/bin/sh\nprintf '%s\\n' "$@" > "${bin}/${name}.part"\nmv "${bin}/${name}.part" "${bin}/${name}.args"\n`, { mode: 0o755 });
    }
    fs.chmodSync(path.join(bin, 'gdbus'), 0o755);
    const file = path.join(d, 'a b/t.txt');
    const kiv = await startKiv(d, { env: { KIV_TOOLS_DIR: bin,
      ...desktop([['kiv.desktop', `${KIV_BIN}`], ['files.desktop', path.join(bin, 'files')]]) } });
    try {
      const r = await kiv.api('reveal', { p: file });
      assert.equal(r.status, 200, r.text);
      const args = path.join(bin, 'files.args');
      await until(() => fs.existsSync(args), 'the file manager started', 10000);
      assert.equal(fs.readFileSync(args, 'utf8'), `${path.join(d, 'a b')}\n`);
      assert.equal(fs.existsSync(path.join(bin, 'gio.args')), false);
    } finally {
      await kiv.stop();
    }

    const only = await startKiv(d, { env: { KIV_TOOLS_DIR: bin, ...desktop([['kiv.desktop', `${KIV_BIN}`]]) } });
    try {
      const r = await only.api('reveal', { p: file });
      assert.equal(r.status, 422);
      assert.deepEqual(json(r), { error: 'reveal: no file manager is installed' });
      assert.equal(fs.existsSync(path.join(bin, 'gio.args')), false);
    } finally {
      await only.stop();
    }
  });
});

describe('request log and usage-log switches', () => {
  test('KIV_LOG=1 writes one line per request; KIV_TRACE=0 writes no log at all', async () => {
    const d = writeTree(tempDir(), { 'x y.txt': 'x' });
    const kiv = await startKiv(d, { env: { KIV_LOG: '1', KIV_TRACE: '0' } });
    try {
      const p = path.join(d, 'x y.txt');
      await kiv.request(`/api/ls?t=${kiv.token}&p=${encodeURIComponent(p)}`);
      await kiv.api('raw', { p: d });  // 422: would be an "error" event
      await kiv.api('settings', { v: '{"trace":true}' });  // cannot turn logging back on
      await kiv.api('raw', { p: d });
      const line = kiv.stderr().split('\n').find((l) => l.startsWith('kiv: GET /api/ls '));
      assert.match(line, new RegExp(`^kiv: GET /api/ls 200 \\d+\\.\\d{3}ms ${p}$`));
      assert.ok(kiv.stderr().includes('kiv: GET /api/raw 422 '));
      assert.deepEqual(kiv.events(), []);
      assert.equal(fs.existsSync(path.join(kiv.stateDir, 'traces')), false);
    } finally {
      await kiv.stop();
    }
  });

  test('settings with "trace":false stop the events until saved without it', async () => {
    const d = tempDir();
    const kiv = await startKiv(d);
    try {
      await kiv.api('settings', { v: '{"trace":false}' });
      await kiv.api('raw', { p: d });
      assert.equal(kiv.events().filter((e) => e.ev === 'error').length, 0);
      await kiv.api('settings', { v: '{"trace_paths":true}' });
      await kiv.api('raw', { p: d });
      const errors = kiv.events().filter((e) => e.ev === 'error');
      assert.equal(errors.length, 1);
      assert.equal(errors[0].p, d);  // clear paths
    } finally {
      await kiv.stop();
    }
  });
});
