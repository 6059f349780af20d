// /api/exif, /api/frames and /api/frame over real HTTP, on the image fixtures made by real
// tools: the EXIF answer of a photo in each container, the frame lists of animated GIF and
// WebP files, frames served as standalone images with their content types, and the errors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startKiv, tempDir } from './lib.mjs';

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/image');

describe('image routes', () => {
  let kiv;
  let dir;
  before(async () => {
    dir = tempDir();
    for (const name of fs.readdirSync(fixtures)) fs.copyFileSync(path.join(fixtures, name), path.join(dir, name));
    // A GIF cut inside its last image.
    const gif = fs.readFileSync(path.join(fixtures, 'anim.gif'));
    fs.writeFileSync(path.join(dir, 'cut.gif'), gif.subarray(0, gif.length - 6));
    kiv = await startKiv(dir);
  });
  after(async () => { await kiv.stop(); });

  const p = (name) => path.join(dir, name);

  test('exif answers the same data from every container', async () => {
    const answers = [];
    for (const name of ['photo.jpg', 'photo.png', 'photo-le.tif', 'photo-be.tif', 'photo.webp', 'photo.heic']) {
      const r = await kiv.api('exif', { p: p(name) });
      assert.equal(r.status, 200, `${name}: ${r.text}`);
      assert.equal(r.headers['content-type'], 'application/json');
      answers.push(r.text);
    }
    const exif = JSON.parse(answers[0]);
    assert.equal(exif.Make, 'Canon');
    assert.equal(exif.ExposureTime, '1/250 s');
    assert.equal(exif.GPSLongitude, '-122.4194');
    assert.deepEqual(Object.keys(exif).slice(0, 3), ['Make', 'Model', 'LensModel']);
    for (const a of answers) assert.equal(a, answers[0]);
    assert.equal((await kiv.api('exif', { p: p('anim.gif') })).text, '{}');
    assert.equal((await kiv.api('exif', { p: p('README.md') })).text, '{}');
  });

  test('frames lists animations and nothing for still images', async () => {
    const gif = JSON.parse((await kiv.api('frames', { p: p('anim.gif') })).text);
    assert.equal(gif.w, 8);
    assert.deepEqual(gif.frames.map((f) => [f.x, f.y, f.w, f.h, f.delay, f.dispose]),
      [[0, 0, 8, 6, 70, 2], [2, 1, 4, 3, 120, 1], [0, 0, 8, 6, 70, 1]]);
    const webp = JSON.parse((await kiv.api('frames', { p: p('anim-lossy.webp') })).text);
    assert.deepEqual(webp.frames.map((f) => [f.delay, f.blend]), [[70, false], [120, true]]);
    assert.equal(JSON.parse((await kiv.api('frames', { p: p('cut.gif') })).text).frames.length, 2);
    for (const still of ['still.gif', 'photo.webp', 'photo.jpg']) {
      assert.equal((await kiv.api('frames', { p: p(still) })).text, '{"frames":[]}', still);
    }
  });

  test('frame serves standalone images, sandboxed', async () => {
    const cases = [
      ['anim.gif', '1', 'image/gif', 'GIF89a'],
      ['still.gif', undefined, 'image/gif', 'GIF89a'],
      ['anim-lossy.webp', '0', 'image/webp', 'RIFF'],
      ['anim-lossless.webp', '1', 'image/webp', 'RIFF'],
    ];
    for (const [name, i, type, magic] of cases) {
      const r = await kiv.api('frame', i === undefined ? { p: p(name) } : { p: p(name), i });
      assert.equal(r.status, 200, `${name}: ${r.text}`);
      assert.equal(r.headers['content-type'], type);
      assert.equal(r.headers['content-security-policy'], 'sandbox');
      assert.equal(r.body.subarray(0, magic.length).toString('latin1'), magic);
    }
    // The GIF frame's screen is the frame's own 4x3.
    const f = (await kiv.api('frame', { p: p('anim.gif'), i: '1' })).body;
    assert.deepEqual([f.readUInt16LE(6), f.readUInt16LE(8)], [4, 3]);
  });

  test('frame errors are 422 with their text and an error event', async () => {
    const cases = [
      ['anim.gif', '3', 'frame: index out of range'],
      ['cut.gif', '2', 'frame: index out of range'],
      ['anim.gif', '10000', 'frame: index out of range'],
      ['photo.webp', '0', 'frame: not an animated WebP'],
      ['photo.jpg', '0', 'frame: not an animated GIF or WebP'],
    ];
    for (const [name, i, error] of cases) {
      const r = await kiv.api('frame', { p: p(name), i });
      assert.equal(r.status, 422, name);
      assert.deepEqual(JSON.parse(r.text), { error });
    }
    const errors = kiv.events().filter((e) => e.ev === 'error' && e.route === 'frame');
    assert.equal(errors.length, cases.length);
    assert.deepEqual([errors.at(-1).ext, errors.at(-1).msg], ['jpg', 'frame: not an animated GIF or WebP']);
    // A folder opens but cannot be read as an image.
    const r = await kiv.api('exif', { p: dir });
    assert.equal(r.status, 422);
    assert.match(JSON.parse(r.text).error, /^media: read: /);
  });
});
