// Places kiv may not read (kiv run as an ordinary user): a folder closed to it, a shown file
// whose folder is closed, a file behind a closed folder. Each says that permission is denied,
// never that it is missing or empty, names the place that is closed (the file, or the folder on
// the way), and shows itself once it can be read.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { until } from "../e2e/lib.mjs";
import { asUser, booted, openPage, suite } from "./browser.mjs";

const AS = asUser();
// Long files closed while shown: the file, what closes (the file or its folder), how the status
// line names it, whether every read of rows not held is refused then (a CSV's rows may still come
// from the copy the server loaded), its rows and the text of row i.
const LONG = [
  { file: "long/big.log", shut: "long/big.log", says: "it", refused: true, rows: 200000, line: i => "2026-12-16 04:00:00 INFO request " + i + " handled\n" },
  { file: "longcsv/big.csv", shut: "longcsv/big.csv", says: "it", rows: 1000000, line: i => (i ? "r" + i + "," + i * 7 + ",ok" : "name,count,tag") + "\n" },
  { file: "longdir/big.log", shut: "longdir", says: "“longdir”", refused: true, rows: 200000, line: i => "2026-12-16 04:00:00 INFO request " + i + " handled\n" },
  // Shown as hex: 16 bytes a row.
  { file: "longbin/big.bin", shut: "longbin/big.bin", says: "it", refused: true, rows: 200000, line: i => "\u0000\u0001" + String(i).padStart(14, "0") },
];
const latin1Dir = dir => Buffer.concat([Buffer.from(dir + "/cl"), Buffer.from([0xe9])]);
const S = suite(dir => {
  fs.mkdirSync(path.join(dir, "locked"));
  fs.writeFileSync(path.join(dir, "locked", "a.txt"), "aaa\n");
  fs.writeFileSync(path.join(dir, "locked", "b.txt"), "b\n");
  fs.mkdirSync(path.join(dir, "shut"));
  fs.writeFileSync(path.join(dir, "shut", "keep.txt"), "still here\n");
  fs.mkdirSync(path.join(dir, "closed"));
  fs.writeFileSync(path.join(dir, "closed", "doc.txt"), "hello\n");
  fs.mkdirSync(path.join(dir, "outer", "inner"), { recursive: true });
  fs.writeFileSync(path.join(dir, "outer", "inner", "deep.txt"), "deep\n");
  // A folder whose name is not UTF-8 (Latin-1 "clé").
  fs.mkdirSync(latin1Dir(dir));
  fs.writeFileSync(Buffer.concat([latin1Dir(dir), Buffer.from("/doc.txt")]), "latin\n");
  fs.writeFileSync(path.join(dir, "sealed.txt"), "sealed\n");
  fs.writeFileSync(path.join(dir, "own.txt"), "mine\n");
  fs.mkdirSync(path.join(dir, "reload"));
  fs.writeFileSync(path.join(dir, "reload", "r.txt"), "r\n");
  fs.mkdirSync(path.join(dir, "tree", "sub"), { recursive: true });
  fs.writeFileSync(path.join(dir, "tree", "f.txt"), "f\n");
  fs.writeFileSync(path.join(dir, "tree", "sub", "inner.txt"), "inner\n");
  for (const c of LONG) {
    fs.mkdirSync(path.join(dir, path.dirname(c.file)), { recursive: true });
    const out = fs.openSync(path.join(dir, c.file), "w");
    for (let i = 0; i < c.rows; i += 10000) fs.writeSync(out, Array.from({ length: Math.min(10000, c.rows - i) }, (_, k) => c.line(i + k)).join(""));
    fs.closeSync(out);
  }
}, {}, { as: AS || undefined });
const skip = AS === null ? "needs setpriv to run kiv as an ordinary user" : false;

const live = page => page.textContent("#st-live");
const base = p => p.slice(p.lastIndexOf("/") + 1);
const liveMatches = (page, re) => page.waitForFunction(s => new RegExp(s).test(document.querySelector("#st-live").textContent), re.source, { timeout: 30000 });
const shown = (page, sel, text) => page.waitForFunction(([s, t]) => { const e = document.querySelector(s); return e && e.textContent === t; }, [sel, text], { timeout: 30000 });
const SUM = ".tv:not([hidden]) .dirv .sum";

// The page's requests over a few seconds while it waits for a path it may not read: a held watch
// and nothing else, where a page that asks again at once makes tens a second.
async function quietFor(requests, ms = 4000) {
  const from = requests.length;
  await new Promise(r => setTimeout(r, ms));
  const made = requests.slice(from).map(u => u.pathname);
  const perSecond = made.length / (ms / 1000);
  assert.ok(perSecond <= 2, `${perSecond} requests a second while waiting: ${made.slice(0, 12).join(" ")}`);
}

describe("a place kiv may not read", { skip }, () => {
  it("a closed folder says so in the view, the sidebar and the status line, and lists itself once open", async () => {
    const d = path.join(S.dir, "locked");
    fs.chmodSync(d, 0o000);
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(d));
    try {
      await booted(page);
      await shown(page, SUM, "No permission to read this folder");
      await shown(page, "#side .denied", "No permission to read this folder");
      assert.match(await live(page), /^no permission to read this folder/);
      assert.equal(await page.getAttribute("#st-live", "class"), "warn");
      fs.chmodSync(d, 0o755);
      await shown(page, SUM, "2 files · 0 folders · 6 B");
      assert.deepEqual(await page.$$eval("#side li.file .nm", l => l.map(x => x.textContent)), ["a.txt", "b.txt"]);
      assert.equal(await page.$("#side .denied"), null);
      await liveMatches(page, /^updated /);
      // Closed again while listed: the last listing stays, and the status line says why.
      fs.chmodSync(d, 0o000);
      await liveMatches(page, /^no permission to read the folder · showing the last listing$/);
      assert.equal(await page.textContent(SUM), "2 files · 0 folders · 6 B");
      fs.chmodSync(d, 0o755);
      await liveMatches(page, /^updated /);
    } finally {
      fs.chmodSync(d, 0o755);
      await close();
    }
  });

  it("a shown file whose folder closes is not called deleted; Reload says why; it comes back by itself", async () => {
    const d = path.join(S.dir, "shut");
    const file = path.join(d, "keep.txt");
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(file));
    try {
      await booted(page);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "still here");
      await page.waitForFunction(() => !!document.querySelector("#side li.file"));
      fs.chmodSync(d, 0o000);
      await liveMatches(page, /^no permission to read “shut” now · showing the last version$/);
      assert.equal(await page.textContent(".tv:not([hidden]) .vrows .tx"), "still here");
      // The watch waits at "denied" (not at "gone") until the file can be read.
      await until(() => requests.some(u => u.pathname === "/api/watch" && u.searchParams.get("v") === "denied"), "the watch at denied");
      const answer = page.waitForResponse(r => new URL(r.url()).pathname === "/api/meta");
      await page.evaluate(() => kiv.runCmd("reload", "key"));
      assert.equal((await answer).status(), 403);
      await page.waitForFunction(() => !kiv.activeTab().reloading);
      assert.match(await live(page), /^no permission to read “shut” now · showing the last version$/);
      assert.doesNotMatch(await live(page), /no such file|deleted/);
      fs.chmodSync(d, 0o755);
      fs.appendFileSync(file, "and more\n");
      await liveMatches(page, /^updated /);
      await page.waitForFunction(() => [...document.querySelectorAll(".tv:not([hidden]) .vrows .tx")].some(e => e.textContent === "and more"), null, { timeout: 30000 });
    } finally {
      fs.chmodSync(d, 0o755);
      await close();
    }
  });

  // A file behind a closed folder: every view names that folder, not the file, and the page
  // waits quietly. [what is closed, its mode, the file, the sidebar's folder, its words]
  const behind = [
    ["closed", 0o000, "closed/doc.txt", "closed", "No permission to read this folder", "hello"],
    // Readable but not searchable, one level further up than the file's folder.
    ["outer", 0o600, "outer/inner/deep.txt", "inner", "No permission to read “outer”", "deep"],
  ];
  for (const [shut, mode, rel, sideDir, sideText, text] of behind) {
    it(`a file behind a closed folder names it (${rel}, ${shut} ${mode.toString(8)}), then shows the file once it can be read`, async () => {
      const d = path.join(S.dir, shut);
      fs.chmodSync(d, mode);
      const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, rel)));
      try {
        await booted(page);
        await shown(page, ".tv:not([hidden]) .err h2", `No permission to read “${shut}”`);
        await shown(page, "#side .denied", sideText);
        assert.equal(await page.textContent("#side .sh"), sideDir);
        assert.equal(await live(page), `no permission to read “${shut}” · shown once it can be read`);
        await quietFor(requests);
        assert.equal(await live(page), `no permission to read “${shut}” · shown once it can be read`);
        fs.chmodSync(d, 0o755);
        await shown(page, ".tv:not([hidden]) .vrows .tx", text);
        assert.equal(await page.$(".tv:not([hidden]) .err"), null);
        await page.waitForFunction(t => [...document.querySelectorAll("#side li.file .nm")].some(e => e.textContent === t), base(rel), { timeout: 30000 });
        assert.equal(await page.$("#side .denied"), null);
      } finally {
        fs.chmodSync(d, 0o755);
        await close();
      }
    });
  }

  it("a closed folder whose name is not UTF-8 is named, and compared, by its bytes", async () => {
    const d = latin1Dir(S.dir);
    fs.chmodSync(d, 0o000);
    // The page holds the byte 0xE9 as U+DCE9, and the address gives it percent-encoded.
    const { page, close } = await openPage(S.browser, `${S.kiv.origin}/?t=${S.kiv.token}&p=${encodeURIComponent(S.dir + "/cl")}%E9${encodeURIComponent("/doc.txt")}`);
    try {
      await booted(page);
      await page.waitForFunction(() => {
        const h = document.querySelector(".tv:not([hidden]) .err h2");
        return h && h.textContent === "No permission to read “cl\uDCE9”";
      }, null, { timeout: 30000 });
      assert.equal(await page.evaluate(() => document.querySelector("#st-live").textContent === "no permission to read “cl\uDCE9” · shown once it can be read"), true);
      // The sidebar lists that very folder, so it is "this folder".
      await shown(page, "#side .denied", "No permission to read this folder");
      fs.chmodSync(d, 0o755);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "latin");
    } finally {
      fs.chmodSync(d, 0o755);
      await close();
    }
  });

  it("a tab restored at start behind a closed folder names the folder", async () => {
    const d = path.join(S.dir, "closed");
    const file = path.join(d, "doc.txt");
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "tree", "f.txt")));
    try {
      await booted(page);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "f");
      fs.chmodSync(d, 0o000);
      await page.evaluate(p => { window.__kivRestore([kiv.activeTab().path, p], 0); kiv.activate(kiv.state.tabs[1]); }, file);
      await shown(page, ".tv:not([hidden]) .err h2", "No permission to read “closed”");
      assert.equal(await live(page), "no permission to read “closed” · shown once it can be read");
      fs.chmodSync(d, 0o755);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "hello");
    } finally {
      fs.chmodSync(d, 0o755);
      await close();
    }
  });

  it("a file it may see but not open waits quietly, then shows itself once its mode opens", async () => {
    const file = path.join(S.dir, "sealed.txt");
    fs.chmodSync(file, 0o000);
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(file));
    try {
      await booted(page);
      await shown(page, ".tv:not([hidden]) .err h2", "No permission to read “sealed.txt”");
      assert.match(await live(page), /^no permission to read it · shown once it can be read$/);
      await quietFor(requests);
      assert.equal(await page.$("#prog.on"), null);
      fs.chmodSync(file, 0o644);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "sealed");
      assert.equal(await page.$(".tv:not([hidden]) .err"), null);
    } finally {
      fs.chmodSync(file, 0o644);
      await close();
    }
  });

  it("a shown file whose own mode closes keeps its view, waits quietly, and comes back", async () => {
    const file = path.join(S.dir, "own.txt");
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(file));
    try {
      await booted(page);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "mine");
      fs.chmodSync(file, 0o000);
      await liveMatches(page, /^no permission to read it now · showing the last version$/);
      await quietFor(requests);
      assert.equal(await page.textContent(".tv:not([hidden]) .vrows .tx"), "mine");
      fs.chmodSync(file, 0o644);
      fs.appendFileSync(file, "again\n");
      await liveMatches(page, /^updated /);
      await page.waitForFunction(() => [...document.querySelectorAll(".tv:not([hidden]) .vrows .tx")].some(e => e.textContent === "again"), null, { timeout: 30000 });
    } finally {
      fs.chmodSync(file, 0o644);
      await close();
    }
  });

  // The rows mounted once none waits for its text (or the view's error page): how many show their
  // text, how many say they cannot be read now, and the view's top row. `filled`: once every row
  // shows its text.
  const mountedRows = ([filled, lo, hi]) => {
    const tv = document.querySelector(".tv:not([hidden]):not(.ghost)");
    if (tv && tv.querySelector(".err")) return { err: tv.querySelector(".err").textContent };
    const rows = tv ? [...tv.querySelectorAll(".vrows > div")] : [];
    const m = { shown: rows.filter(r => !r.querySelector(".nr, .sk")).length, shut: rows.filter(r => r.querySelector(".nr")).length, top: kiv.activeTab().viewer?.topRow?.() };
    if (rows.some(r => r.querySelector(".sk")) || !rows.length || !(m.top >= lo && m.top <= hi)) return null;
    return filled && m.shut ? null : m;
  };
  const settled = async (page, lo = 0, hi = 1e12, filled = false) => {
    const m = await (await page.waitForFunction(mountedRows, [filled, lo, hi], { timeout: 60000 })).jsonValue();
    assert.equal(m.err, undefined, "the view was replaced by an error page");
    return m;
  };
  for (const c of LONG) {
    it(`a long file closed while shown (${c.file}, ${c.shut} closed) keeps its rows and its place, and fills in once open`, async () => {
      const shut = path.join(S.dir, c.shut);
      const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, c.file)));
      try {
        await booted(page);
        await page.waitForFunction(n => kiv.activeTab().viewer?.total?.() >= n - 1 && !/loading/.test(document.querySelector("#st-count").textContent), c.rows, { timeout: 60000 });
        await page.evaluate(() => kiv.activeTab().viewer.setTopRow(100000));
        const before = await settled(page, 100000, 100000);
        assert.equal(before.shut, 0);
        fs.chmodSync(shut, 0o000);
        const says = new RegExp("^no permission to read " + c.says + " now · showing the last version$");
        await liveMatches(page, says);
        // End, a line far off, the wheel: rows that cannot be read say so where they stand.
        await page.evaluate(() => kiv.runCmd("bottom", "key"));
        let m = await settled(page, c.rows - 100);
        if (c.refused) assert.ok(m.shut > 0, "the rows at the end say they cannot be read: " + JSON.stringify(m));
        await page.evaluate(() => kiv.runCmd("goto-line", "key"));
        await page.fill("#fq", "150000");
        await page.press("#fq", "Enter");
        m = await settled(page, 140000, 150000);
        if (c.refused) assert.ok(m.shut > 0, JSON.stringify(m));
        const box = await page.$(".tv:not([hidden]) .vscroll");
        const b = await box.boundingBox();
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.wheel(0, 3000);
        m = await settled(page, m.top + 50);
        if (c.refused) assert.ok(m.shut > 0, JSON.stringify(m));
        assert.match(await live(page), says);
        // Rows that cannot be read are not asked again and again.
        await quietFor(requests);
        // The rows shown before are still there.
        await page.evaluate(() => kiv.activeTab().viewer.setTopRow(100000));
        m = await settled(page, 100000, 100000);
        assert.equal(m.shut, 0, "rows read before stay: " + JSON.stringify(m));
        await page.evaluate(() => kiv.activeTab().viewer.setTopRow(120000));
        m = await settled(page, 120000, 120000);
        if (c.refused) assert.ok(m.shut > 0, JSON.stringify(m));
        fs.chmodSync(shut, c.shut === c.file ? 0o644 : 0o755);
        await liveMatches(page, /^updated /);
        // (A grid loads its rows again: it goes there as they come.)
        await page.waitForFunction(() => !/loading/.test(document.querySelector("#st-count").textContent), null, { timeout: 60000 });
        m = await settled(page, 0, 1e12, true);
        assert.equal(m.top, 120000, "back where it was left");
      } finally {
        fs.chmodSync(shut, c.shut === c.file ? 0o644 : 0o755);
        await close();
      }
    });
  }

  it("Reload of a folder tab closed while listed says only that it is closed", async () => {
    const d = path.join(S.dir, "reload");
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(d));
    try {
      await booted(page);
      await shown(page, SUM, "1 file · 0 folders · 2 B");
      fs.chmodSync(d, 0o000);
      const closedText = /^no permission to read the folder · showing the last listing$/;
      await liveMatches(page, closedText);
      await page.evaluate(() => kiv.runCmd("reload", "key"));
      await page.waitForFunction(() => !kiv.activeTab().reloading);
      // The view, the sidebar and the status line all keep the last listing and say why.
      assert.match(await live(page), closedText);
      assert.equal(await page.textContent(SUM), "1 file · 0 folders · 2 B");
      assert.deepEqual(await page.$$eval("#side li.file .nm", l => l.map(x => x.textContent)), ["r.txt"]);
      fs.chmodSync(d, 0o755);
      fs.writeFileSync(path.join(d, "s.txt"), "s\n");
      await shown(page, SUM, "2 files · 0 folders · 4 B");
      await liveMatches(page, /^updated /);
    } finally {
      fs.chmodSync(d, 0o755);
      await close();
    }
  });

  it("a closed subfolder clicked in the sidebar is named, and lists itself once open", async () => {
    const sub = path.join(S.dir, "tree", "sub");
    fs.chmodSync(sub, 0o000);
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "tree", "f.txt")));
    try {
      await booted(page);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "f");
      await page.evaluate(() => kiv.runCmd("sidebar", "key"));
      await page.click('#side li.dir[data-p$="/sub"]');
      await shown(page, "#side .sh", "sub");
      await shown(page, "#side .denied", "No permission to read this folder");
      assert.match(await live(page), /^no permission to read “sub” · listed once it can be read$/);
      fs.chmodSync(sub, 0o755);
      await page.waitForFunction(() => [...document.querySelectorAll("#side li.file .nm")].some(e => e.textContent === "inner.txt"), null, { timeout: 30000 });
      assert.equal(await page.$("#side .denied"), null);
    } finally {
      fs.chmodSync(sub, 0o755);
      await close();
    }
  });
});
