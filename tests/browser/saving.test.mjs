// A document shown while an editor saves it again and again, in place and piece by piece: the
// page never shows an error view or a warning for the half-written versions it meets, and once
// the saving stops it shows the version the saving left.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, ROOT, saveOver, suite } from "./browser.mjs";

const VERSIONS = 4;
const fixture = name => path.join(ROOT, "tests/fixtures", name);

// Versions 0..3 of a docx, a pptx and a zip, each saying "Saved version N" where the page shows
// it (the docx's first heading, the deck's first title, the zip's first text entry).
const S = suite(dir => {
  execFileSync("python3", ["-c", `
import hashlib, re, sys, zipfile
out, docx, pptx = sys.argv[1:4]
def rewrite(src, dst, part, old, new):
    with zipfile.ZipFile(src) as z, zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as w:
        for i in z.infolist():
            data = z.read(i.filename)
            if i.filename == part:
                data = data.replace(old.encode(), new.encode())
            w.writestr(i, data)
        # A part nobody refers to, so that a save takes a few writes, as a real document's does.
        w.writestr('docProps/pad.bin', b''.join(hashlib.sha256(b'%d' % j).digest() for j in range(2048)))
for n in range(${VERSIONS}):
    label = 'Saved version %d' % n
    rewrite(docx, '%s/v%d.docx' % (out, n), 'word/document.xml', 'Quarterly report', label)
    rewrite(pptx, '%s/v%d.pptx' % (out, n), 'ppt/slides/slide1.xml', 'First slide title', label)
    with zipfile.ZipFile('%s/v%d.zip' % (out, n), 'w', zipfile.ZIP_DEFLATED) as w:
        w.writestr('notes.txt', label + '\\n')
        for k in range(40):
            w.writestr('pad/%d.bin' % k, bytes((k * 7 + j * 13 + n) & 255 for j in range(4096)))
`, dir, fixture("docx/sample.docx"), fixture("pptx/deck.pptx")]);
});

const sleep = ms => new Promise(r => setTimeout(r, ms));


// What the shown tab says: its error view, a warning, and its text (a document's frame, an
// archive's preview).
function shownState() {
  const tv = document.querySelector(".tv:not([hidden])");
  const frame = tv && tv.querySelector("iframe.doc");
  const pre = tv && tv.querySelector(".zipv .pv pre");
  const live = document.querySelector("#st-live");
  return {
    error: tv && tv.querySelector(".err") ? tv.querySelector(".err").textContent : null,
    warning: live && live.classList.contains("warn") ? live.textContent : null,
    text: (frame && frame.contentDocument && frame.contentDocument.body ? frame.contentDocument.body.textContent : "") + (pre ? pre.textContent : ""),
  };
}

describe("a document shown while it is saved", () => {
  // Shown first and then saved, or opened while the saving goes on.
  for (const [ext, opened] of [["docx", "before"], ["pptx", "before"], ["zip", "before"], ["docx", "during"], ["zip", "during"]]) {
    it(`shows no error for a ${ext} saved every 50 ms, opened ${opened} the saving, then the last version`, async () => {
      const file = path.join(S.dir, `shown-${opened}.${ext}`);
      fs.copyFileSync(path.join(S.dir, `v0.${ext}`), file);
      let page, errors, close;
      const open = async () => {
        ({ page, errors, close } = await S.open(path.basename(file)));
        await booted(page);
      };
      if (opened === "before") {
        await open();
        await page.waitForFunction(() => {
          const tv = document.querySelector(".tv:not([hidden])");
          const f = tv && tv.querySelector("iframe.doc");
          const pre = tv && tv.querySelector(".zipv .pv pre");
          return ((f && f.contentDocument && f.contentDocument.body && f.contentDocument.body.textContent) || (pre && pre.textContent) || "").includes("Saved version 0");
        });
      }
      const versions = Array.from({ length: VERSIONS }, (_, n) => fs.readFileSync(path.join(S.dir, `v${n}.${ext}`)));
      const writer = saveOver(file, versions);
      if (opened === "during") {
        await sleep(200);
        await open();
      }
      const seen = [];
      // Watched for 4 s and a dozen saves at least, however slowly a busy machine lets the
      // writer go (two minutes at most: a writer that stopped says so below).
      const from = Date.now();
      let saves;
      try {
        while (Date.now() - from < 4000 || (writer.saves() < 12 && Date.now() - from < 120000)) {
          const s = await page.evaluate(shownState);
          if (s.error !== null || s.warning) seen.push(s);
          await sleep(25);
        }
      } finally {
        saves = await writer.stop();
      }
      const last = `Saved version ${saves % VERSIONS}`;
      assert.ok(saves >= 12, `${saves} saves`);
      await page.waitForFunction(l => {
        const tv = document.querySelector(".tv:not([hidden])");
        const f = tv && tv.querySelector("iframe.doc");
        const pre = tv && tv.querySelector(".zipv .pv pre");
        return ((f && f.contentDocument && f.contentDocument.body && f.contentDocument.body.textContent) || (pre && pre.textContent) || "").includes(l);
      }, last, { timeout: 15000 }).catch(async () => assert.fail(`not the last version (${last}): ${JSON.stringify(await page.evaluate(shownState))}`));
      const end = await page.evaluate(shownState);
      assert.equal(end.error, null);
      assert.deepEqual(seen.slice(0, 3), [], `an error or warning while saved (${seen.length} times)`);
      assert.deepEqual(errors, []);
      await close();
    });
  }
});

// A file an editor or a tool saves again every few milliseconds (a new file renamed over it each
// time): the page takes it in at most a few times a second, whatever its kind, and shows the
// version the saving left.
describe("a file saved over and over", () => {
  const KINDS = {
    "notes.md": n => `# Version ${n}\n\n` + "Some *text* here. ".repeat(500) + "\n",
    "app.log": n => Array.from({ length: 500 }, (_, k) => `line ${k} of version ${n}`).join("\n") + "\n",
    "table.csv": n => "name,version\n" + Array.from({ length: 500 }, (_, k) => `row${k},version ${n}`).join("\n") + "\n",
  };
  // Whether the shown view (a document's frame too) holds `t`.
  const holds = t => {
    const tv = document.querySelector(".tv:not([hidden])");
    const f = tv && tv.querySelector("iframe.doc");
    return ((tv ? tv.innerText : "") + (f && f.contentDocument && f.contentDocument.body ? f.contentDocument.body.textContent : "")).includes(t);
  };
  for (const [name, make] of Object.entries(KINDS)) {
    it(`${name} replaced every 10 ms is watched at most a few times a second`, async () => {
      const file = path.join(S.dir, name);
      fs.writeFileSync(file, make(0));
      const { page, requests, close } = await S.open(name);
      await booted(page);
      await page.waitForFunction(holds, "ersion 0");
      await sleep(1000);
      const from = requests.length;
      const started = Date.now();
      let n = 0;
      while (Date.now() - started < 5000) {
        fs.writeFileSync(file + ".tmp", make(++n));
        fs.renameSync(file + ".tmp", file);
        await sleep(10);
      }
      const took = (Date.now() - started) / 1000;
      const watches = requests.slice(from).filter(u => u.pathname === "/api/watch").length;
      // Every 300 ms at most: some 17 in 5 s; a page that asked again after each answer made
      // 150 and more here.
      assert.ok(watches <= Math.ceil(took / 0.3) + 3, `${watches} watches in ${took} s for ${n} saves`);
      await page.waitForFunction(holds, `ersion ${n}`, { timeout: 15000 })
        .catch(async () => assert.fail(`not the last version (${n}): ${await page.evaluate(() => document.querySelector(".tv:not([hidden])")?.innerText.slice(0, 200))}`));
      await close();
    });
  }
});

// Whether the shown tab shows its file: no error view, and the document's text, the archive's
// listing or the sheet's grid.
function showsFile() {
  const tv = document.querySelector(".tv:not([hidden])");
  if (!tv || tv.querySelector(".err")) return false;
  const f = tv.querySelector("iframe.doc");
  return !!((f && f.contentDocument && f.contentDocument.body && f.contentDocument.body.textContent.trim()) ||
    tv.querySelector(".zipv .body") || tv.querySelector(".sheetv .sgrid"));
}

// A file cut short and left so (an interrupted copy or download, a save that failed on a full
// disk), or one that arrives over a while: it costs nothing while it stays as it is, and shows
// once it is whole.
describe("a document cut short or still arriving", () => {
  it("a docx, xlsx, pptx or zip cut short while shown is not asked for again while it stays so", async () => {
    const kinds = [["docx", path.join(S.dir, "v0.docx")], ["pptx", path.join(S.dir, "v0.pptx")],
      ["zip", path.join(S.dir, "v0.zip")], ["xlsx", fixture("xlsx/mixed.xlsx")]];
    // The four side by side, each in its own page: 20 s of idling for all.
    const counts = await Promise.all(kinds.map(async ([ext, src]) => {
      const name = `cut.${ext}`, file = path.join(S.dir, name);
      fs.copyFileSync(src, file);
      const { page, requests, close } = await S.opened(name);
      await page.waitForFunction(showsFile);
      fs.truncateSync(file, fs.statSync(file).size >> 1);
      await page.waitForFunction(() => document.querySelector("#st-live").textContent.includes("can't show the new version"));
      await sleep(1000);
      const from = requests.length;
      await sleep(20000);
      // Marks are the page's own log, not reads.
      const asked = requests.slice(from).filter(u => u.pathname !== "/api/mark").map(u => u.pathname);
      const live = await page.textContent("#st-live");
      const shown = await page.evaluate(showsFile);
      await close();
      return { ext, asked, live, shown };
    }));
    for (const { ext, asked, live, shown } of counts) {
      // A held watch that reached its time limit is asked again; nothing reads the file. A page
      // that asked again at once made 65 watches and 65 reads of it here.
      assert.ok(asked.length <= 2 && asked.every(p => p === "/api/watch"), `${ext}: ${asked.length} requests in 20 s: ${[...new Set(asked)].join(" ")}`);
      assert.match(live, /can't show the new version/, ext);
      assert.ok(shown, `${ext}: the last version it showed stays`);
    }
  });

  it("a docx opened with its first 1,000 bytes shows within 3 s of its last byte, the rest coming over 10 s", async () => {
    const bytes = fs.readFileSync(path.join(S.dir, "v1.docx"));
    const file = path.join(S.dir, "arriving.docx");
    fs.writeFileSync(file, bytes.subarray(0, 1000));
    const { page, close } = await S.opened("arriving.docx");
    // The page says it cannot show it yet (its error view, or that it is being written).
    await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .err") || document.querySelector("#st-live").textContent.includes("being written"));
    // The rest in ten pieces, one a second, as a slow download writes it.
    const pieces = 10, rest = bytes.length - 1000;
    for (let i = 1; i <= pieces; i++) {
      await sleep(1000);
      fs.appendFileSync(file, bytes.subarray(1000 + Math.floor(rest * (i - 1) / pieces), 1000 + Math.floor(rest * i / pieces)));
    }
    const last = Date.now();
    assert.equal(fs.statSync(file).size, bytes.length);
    await page.waitForFunction(() => {
      const f = document.querySelector(".tv:not([hidden]) iframe.doc");
      return f && f.contentDocument && f.contentDocument.body && f.contentDocument.body.textContent.includes("Saved version 1");
    }, null, { timeout: 20000 }).catch(async () => assert.fail(`not shown 20 s after its last byte: ${JSON.stringify(await page.evaluate(shownState))}`));
    const took = Date.now() - last;
    assert.ok(took < 3000, `shown ${took} ms after its last byte`);
    assert.equal((await page.evaluate(shownState)).error, null);
    await close();
  });
});
