// A file shown while a program saves it again and again (in place, emptied and then written a
// piece at a time as many editors and tools save, or a new file renamed over it): the page never
// shows the empty or half-written file between two versions, nor an error, a fallback view or a
// blank status bar for a read that met a save; a document converted whole is read again less and
// less often while the saving goes on; and once the saving stops, the version it left shows at
// once, whether its tab was in front all along or was brought forward meanwhile.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { ROOT, saveOver, suite } from "./browser.mjs";

// Versions 00..15 of each kind, each saying "Saved version NN" where the page shows it (the
// document's first heading or title, the deck's first slide, a sheet's cell, the zip's first text
// entry); a Markdown version ends with "End of version NN", so a half-written one is told apart.
const NV = 16;
const pad = k => String(k).padStart(2, "0");
const TEXTS = {
  txt: k => `Saved version ${pad(k)}\n` + Array.from({ length: 500 }, (_, j) => `line ${j} of version ${k}`).join("\n") + "\n",
  md: k => `# Saved version ${pad(k)}\n\n` + `Some *text* of version ${k} here. `.repeat(850) + `\n\nEnd of version ${pad(k)}.\n`,
  csv: k => "name,version\n" + Array.from({ length: 500 }, (_, j) => `row${j},Saved version ${pad(k)}`).join("\n") + "\n",
};
const S = suite(dir => {
  execFileSync("python3", ["-c", `
import hashlib, sys, zipfile
out, fx, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def rewrite(src, dst, part, old, new, pad=False):
    with zipfile.ZipFile(src) as z, zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as w:
        for i in z.infolist():
            data = z.read(i.filename)
            if i.filename == part:
                assert old.encode() in data, (src, part)
                data = data.replace(old.encode(), new.encode())
            w.writestr(i, data)
        # A part nobody refers to, so that a save takes a few writes, as a real document's does.
        if pad:
            w.writestr('docProps/pad.bin', b''.join(hashlib.sha256(b'%d' % j).digest() for j in range(2048)))
for k in range(n):
    label = 'Saved version %02d' % k
    rewrite(fx + '/docx/sample.docx', '%s/v%d.docx' % (out, k), 'word/document.xml', 'Quarterly report', label, True)
    rewrite(fx + '/pptx/deck.pptx', '%s/v%d.pptx' % (out, k), 'ppt/slides/slide1.xml', 'First slide title', label, True)
    rewrite(fx + '/xlsx/mixed.xlsx', '%s/v%d.xlsx' % (out, k), 'xl/sharedStrings.xml', 'gamma', label)
    # As long as the text it replaces: the slide's text sits in a literal run of its object's
    # snappy stream, whose lengths stay as they are.
    rewrite(fx + '/iwork/simple-oneslide.key', '%s/v%d.key' % (out, k), 'Index/Slide-8060.iwa', 'Example Presentation', label + ' ok.')
    with zipfile.ZipFile('%s/v%d.zip' % (out, k), 'w', zipfile.ZIP_DEFLATED) as w:
        w.writestr('notes.txt', label + '\\n')
        for j in range(40):
            w.writestr('pad/%d.bin' % j, bytes((j * 7 + b * 13 + k) & 255 for b in range(4096)))
# An archive holding another: its first entry, then a text entry to preview.
with open('%s/v0.zip' % out, 'rb') as f:
    inner = f.read()
with zipfile.ZipFile('%s/outer.zip' % out, 'w', zipfile.ZIP_STORED) as w:
    w.writestr('inner.zip', inner)
    w.writestr('notes.txt', 'outer notes\\n')
`, dir, path.join(ROOT, "tests/fixtures"), String(NV)]);
  for (const [ext, make] of Object.entries(TEXTS)) for (let k = 0; k < NV; k++) fs.writeFileSync(path.join(dir, `v${k}.${ext}`), make(k));
});
const versionsOf = ext => Array.from({ length: NV }, (_, k) => fs.readFileSync(path.join(S.dir, `v${k}.${ext}`)));
// What tells version k shown whole.
const markOf = (ext, k) => (ext === "md" ? `End of version ${pad(k)}` : `Saved version ${pad(k)}`);

const sleep = ms => new Promise(r => setTimeout(r, ms));
const savesReach = async (saver, n) => { while (saver.saves() < n) await sleep(20); };

// In the page: shownText(), the shown view's text (its rows, an archive's preview, a document's
// frame); and the timings of all its requests are kept, to tell when the read of a version began.
const INIT = () => {
  window.shownText = () => {
    const tv = document.querySelector(".tv:not([hidden])");
    if (!tv) return "";
    const f = tv.querySelector("iframe.doc");
    return tv.innerText + (f && f.contentDocument && f.contentDocument.body ? f.contentDocument.body.textContent : "");
  };
  performance.setResourceTimingBufferSize(100000);
};
const shown = page => page.evaluate(() => shownText());

// The route whose answer is a kind's view (the sheet's first rows, a text's first lines).
const ROUTES = { txt: "/api/lines", md: "/api/md", csv: "/api/sheet", xlsx: "/api/sheet", docx: "/api/docx", pptx: "/api/pptx", zip: "/api/zip", key: "/api/iwork" };

// A file of kind `ext` shown in a tab in front (`how` "front") or in a tab brought forward while
// it is saved ("back"), saved `saves` times every 50 ms (a Keynote file renamed over, any other
// saved in place; `pause`: ms after a save's first 4 KiB). With `paced`, the document's reads are
// counted while the saving goes on, once its tab's pace has slowed all the way (over 150 saves
// from then). Once the saving stops: how long after the last save the read that showed its
// version began (`read`) and that version showed (`shown`), in ms.
async function storm(ext, how, { saves = 120, pause = 0, paced = false } = {}) {
  const name = `${how}${pause ? "-paused" : ""}.${ext}`, file = path.join(S.dir, name);
  const versions = versionsOf(ext);
  fs.writeFileSync(file, versions[0]);
  const other = path.join(S.dir, `other-${name}.txt`);
  fs.writeFileSync(other, "another tab\n");
  const { page, requests, close } = await S.opened(name, { init: INIT });
  try {
    await page.waitForFunction(t => shownText().includes(t), markOf(ext, 0), { polling: 50 });
    if (how === "back") {
      await page.evaluate(p => kivOpenTab(p), other);
      await page.waitForFunction(() => kiv.state.active === 1 && kiv.activeTab().meta);
    }
    const saver = saveOver(file, versions, { rename: ext === "key", pause });
    let counted = null;
    try {
      if (how === "back") {
        await savesReach(saver, saves / 3);
        await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
      }
      if (paced) {
        await page.waitForFunction(() => kiv.state.tabs[0].pace >= 3000, null, { polling: 50 });
        const from = requests.length, n0 = saver.saves(), t0 = Date.now();
        await savesReach(saver, n0 + 150);
        const seen = requests.slice(from), took = Date.now() - t0;
        counted = {
          took,
          reads: seen.filter(u => u.pathname === ROUTES[ext] && (u.searchParams.get("s") || "0") === "0" && u.searchParams.get("n") !== "1").length,
          watches: seen.filter(u => u.pathname === "/api/watch").length,
        };
      }
      await savesReach(saver, saves);
    } finally {
      await saver.stop();
    }
    const n = saver.saves(), lastAt = saver.lastAt();
    // Where the tab's pace stood as the saving stopped: the old page asked nothing before then.
    const paceEnd = await page.evaluate(() => { const t = kiv.state.tabs[0]; return t.paceUntil ? performance.timeOrigin + t.paceUntil : 0; });
    const v = (await (await S.kiv.api("meta", { p: file })).json()).v;
    const mark = markOf(ext, n % NV);
    // When the page first shows the last version (its text, read at its version, no reload running).
    const shownAt = await page.evaluate(([mark, v]) => new Promise(resolve => {
      const until = performance.now() + 30000;
      const tick = () => {
        if (shownText().includes(mark) && kiv.state.tabs[0].v === v && !kiv.state.tabs[0].reloading) resolve(performance.timeOrigin + performance.now());
        else if (performance.now() > until) resolve(null);
        else setTimeout(tick, 10);
      };
      tick();
    }), [mark, v]);
    if (shownAt === null) assert.fail(`${name}: not the last version (${mark}) 30 s after the last save: ${(await shown(page)).slice(0, 120)}`);
    // The read of the version shown: the last one of its view's first part asked before it showed.
    const readAt = Math.max(...await page.evaluate(([route, shownAt]) => performance.getEntriesByType("resource")
      .filter(e => { const u = new URL(e.name); return u.pathname === route && (u.searchParams.get("s") || "0") === "0"; })
      .map(e => performance.timeOrigin + e.startTime).filter(t => t <= shownAt), [ROUTES[ext], shownAt]));
    return { what: `${name} (${how === "back" ? "brought forward" : "in front"})`, saves: n, read: Math.round(readAt - lastAt), shown: Math.round(shownAt - lastAt), pace: paceEnd ? Math.round(paceEnd - lastAt) : 0, counted };
  } finally {
    await close();
  }
}

// Runs the jobs, `n` at a time.
async function pool(jobs, n) {
  const out = [];
  let next = 0;
  await Promise.all(Array.from({ length: n }, async () => { while (next < jobs.length) out.push(await jobs[next++]()); }));
  return out;
}

// The old page waited out its pace after the last save, up to 3 s, before reading the file
// again (past 1.5 s in about a third of these cases). The read that shows the last version now
// begins once the watch has been still for a moment, some 0.3-0.8 s after the last save: before
// the pace that stood as the saving stopped would have let the old page ask at all, or, where
// that pace was nearly over, within a bound that leaves room for a busy machine.
const READ_WITHIN_MS = 1500;
function assertPrompt(t, results) {
  t.diagnostic(results.map(r => `${r.what}: read ${r.read} ms, shown ${r.shown} ms after the last of ${r.saves} saves (pace to ${r.pace} ms)`).join("; "));
  for (const r of results)
    assert.ok(r.read < Math.max(READ_WITHIN_MS, r.pace), `${r.what}: the read of the last version began ${r.read} ms after the last save (its pace ran to ${r.pace} ms)`);
}

describe("a file saved in place while it is shown", () => {
  const make = n => `# Version ${n}\n\n` + `Some *text* of version ${n} here. `.repeat(1400) + `\n\nEnd of version ${n}.\n`;
  for (const name of ["notes.md", "notes.txt"]) {
    it(`${name} never shows empty or cut short between two versions, nor a blank line count, then shows the last`, async () => {
      const file = path.join(S.dir, name);
      const versions = [0, 1, 2, 3].map(n => Buffer.from(make(n)));
      fs.writeFileSync(file, versions[0]);
      const { page, close } = await S.opened(name, { init: INIT });
      await page.waitForFunction(t => shownText().includes(t), "Version 0");
      // A text view shows its first rows: the head of each version is enough there.
      const whole = name.endsWith(".md") ? /End of version \d/ : /Version \d/;
      // A view with a count (a text's lines, a document's words) keeps it while it shows.
      const counts = !!(await page.textContent("#st-count"));
      const saver = saveOver(file, versions, { whole: true });
      const bad = [], blank = [];
      let samples = 0;
      try {
        while (saver.saves() < 150) {
          const { text, count } = await page.evaluate(() => ({ text: shownText(), count: document.querySelector("#st-count").textContent }));
          samples++;
          if (!whole.test(text)) bad.push(text.length);
          if (counts && !count) blank.push(samples);
          await sleep(20);
        }
      } finally {
        await saver.stop();
      }
      // A page that showed what it read mid-save was empty in about half of these samples; one
      // that cleared the count for each reload showed none in a quarter (text) to nearly all
      // (Markdown) of them.
      assert.deepEqual(bad, [], `${bad.length} of ${samples} samples showed no whole version (text lengths ${bad.slice(0, 10).join(", ")})`);
      assert.deepEqual(blank, [], `${blank.length} of ${samples} samples showed no line count`);
      const last = `Version ${saver.saves() % versions.length}`;
      await page.waitForFunction(t => shownText().includes(t), last, { timeout: 30000 })
        .catch(async () => assert.fail(`not the last version (${last}): ${(await shown(page)).slice(0, 80)}`));
      await close();
    });
  }

  it("a Keynote file renamed over every few milliseconds never shows its archive listing, an error or the reason of one, then shows the last", async () => {
    const file = path.join(S.dir, "deck.key");
    // The same bytes each time: each rename is a new version all the same. Renamed over every
    // 50 ms, a read here met a rename only on a busy machine; every 5 ms, nearly each one does.
    const bytes = versionsOf("key")[0];
    fs.writeFileSync(file, bytes);
    const { page, close } = await S.opened("deck.key", { init: INIT });
    await page.waitForFunction(t => shownText().includes(t), markOf("key", 0));
    const saver = saveOver(file, [bytes], { rename: true, every: 5 });
    const seen = [];
    let samples = 0;
    try {
      while (saver.saves() < 1000) {
        const s = await page.evaluate(() => {
          const tv = document.querySelector(".tv:not([hidden])");
          return { listing: !!tv.querySelector(".zipv"), error: tv.querySelector(".err")?.textContent || null, note: document.querySelector("#st-ms").textContent };
        });
        samples++;
        if (s.listing || s.error !== null || s.note.startsWith("preview only")) seen.push(s);
        await sleep(20);
      }
    } finally {
      await saver.stop();
    }
    // The old page fell back to the listing for a read that met a save: 70-83 of 288 samples
    // on a busy machine at a rename every 50 ms.
    assert.deepEqual(seen.slice(0, 3), [], `${seen.length} of ${samples} samples showed the listing or an error`);
    const { v } = await (await S.kiv.api("meta", { p: file })).json();
    await page.waitForFunction(([t, v]) => shownText().includes(t) && kiv.state.tabs[0].v === v, [markOf("key", 0), v], { timeout: 30000 })
      .catch(async () => assert.fail(`not the last version (${v}): ${(await shown(page)).slice(0, 80)}`));
    await close();
  });

  it("an archive renamed over while a nested archive in it is opened shows no error for a read that met a rename", async () => {
    const file = path.join(S.dir, "outer.zip");
    const { page, close } = await S.opened("outer.zip", { init: INIT });
    await page.waitForFunction(() => shownText().includes("outer notes"));
    const saver = saveOver(file, [fs.readFileSync(file)], { rename: true, every: 5 });
    const errors = [];
    let levels = 0;
    try {
      for (let i = 0; i < 40; i++) {
        // From the preview of notes.txt up to inner.zip, and into it.
        await page.evaluate(() => { const v = kiv.activeTab().viewer; if (v && v.move && v.enter) { v.move(-1, 0); v.enter(); } });
        const got = await page.waitForFunction(() => {
          const tv = document.querySelector(".tv:not([hidden])");
          return tv.querySelector(".err") ? "error: " + tv.querySelector(".err").textContent : tv.querySelector(".zipv .crumb") ? "level" : false;
        }, null, { timeout: 3000, polling: 20 }).then(h => h.jsonValue(), () => "neither");
        if (got === "level") {
          levels++;
          await page.evaluate(() => kiv.activeTab().viewer.up());
        } else if (got !== "neither") {
          errors.push(got);
          await page.evaluate(() => kiv.openPath(kiv.activeTab().path, null, kiv.activeTab()));
        }
        await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .zipv .zr"), null, { polling: 20 });
      }
    } finally {
      await saver.stop();
    }
    // The old page drew an error view for a nested archive read that met a rename (one or two
    // in 40 here).
    assert.deepEqual(errors, []);
    assert.ok(levels > 0, "the nested archive never opened");
    await close();
  });

  it("a docx and an xlsx saved without pause are read a few times in 10 s while it goes on, and the last version shows at once once it stops, in front and brought forward", async t => {
    const results = await pool(["docx", "xlsx"].flatMap(ext => ["front", "back"].map(how => () => storm(ext, how, { saves: 150, paced: true }))), 4);
    for (const r of results) {
      // One read in 3 s once the pace has slowed all the way: a page that read again after each
      // watch answer made some thirty in this time, and each watch waits out the gap since the
      // last answer (300 ms). At least one read: a page that stopped reading shows nothing new.
      const { took, reads, watches } = r.counted;
      assert.ok(reads >= 1 && reads <= Math.ceil(took / 3000) + 1, `${r.what}: ${reads} reads in ${took} ms`);
      assert.ok(watches <= Math.ceil(took / 300) + 3, `${r.what}: ${watches} watches in ${took} ms`);
    }
    assertPrompt(t, results);
  });

  it("every kind shows the version the saving left within moments of the last save, in front and brought forward", async t => {
    const cases = [["txt"], ["md"], ["md", { pause: 30 }], ["csv"], ["pptx"], ["zip"], ["key"]];
    const results = await pool(cases.flatMap(([ext, o]) => ["front", "back"].map(how => () => storm(ext, how, o))), 5);
    assertPrompt(t, results);
  });
});
