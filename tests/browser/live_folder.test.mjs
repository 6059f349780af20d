// A listed folder followed live in Chromium: deleted and made again, files coming and going,
// files growing inside it.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, it } from "node:test";
import { until } from "../e2e/lib.mjs";
import { booted, openPage, suite } from "./browser.mjs";

const S = suite();

const DELETED = "deleted from disk · showing the last version";
const sumText = page => page.textContent(".tv:not([hidden]) .dirv .sum");
const sideSizes = page => page.$$eval("#side li.file", lis => Object.fromEntries(lis.map(li => [li.querySelector(".nm").textContent, li.querySelector(".sz").textContent])));
const liveIs = (page, text) => page.waitForFunction(t => document.querySelector("#st-live").textContent === t, text, { timeout: 30000 });
const sumIs = (page, text) => page.waitForFunction(t => { const s = document.querySelector(".tv:not([hidden]) .dirv .sum"); return s && s.textContent === t; }, text, { timeout: 30000 });

function folder(name, files) {
  const d = path.join(S.dir, name);
  fs.mkdirSync(d, { recursive: true });
  for (const [n, body] of Object.entries(files)) fs.writeFileSync(path.join(d, n), body);
  return d;
}

const isWatch = u => u.pathname === "/api/watch";
const isLs = u => u.pathname === "/api/ls";

// Deletes folder `d` and gives the page's requests from then on: the watch answers and is asked
// again, then a while in which a busy page asks hundreds of times. `from` is where they start.
// The folder goes in one step (moved away, then deleted): deleted file by file, a loaded machine
// may rightly list it half deleted first.
async function deleteAndWatch(page, requests, d) {
  const from = requests.length;
  const away = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-gone-"));
  fs.renameSync(d, path.join(away, "d"));
  fs.rmSync(away, { recursive: true });
  await until(() => requests.slice(from).some(isWatch), "the watch asked again");
  await page.waitForTimeout(1500);
  return { from, after: requests.slice(from) };
}

describe("a deleted folder", () => {
  // The page used to list the folder again, get 404, ask the watch with the old version and be
  // answered at once: about a hundred of each a second.
  it("shown as the tab keeps its last listing, says so, and waits quietly until it is back", async () => {
    const d = folder("doomed", { "a.txt": "x", "b.txt": "yy" });
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(d));
    await booted(page);
    await sumIs(page, "2 files · 0 folders · 3 B");
    await until(() => requests.some(u => isWatch(u) && u.searchParams.get("d") === d), "the folder's watch");
    const { from, after } = await deleteAndWatch(page, requests, d);
    assert.ok(after.filter(isLs).length <= 1, after.filter(isLs).length + " listings after the delete");
    assert.ok(after.filter(isWatch).length <= 3, after.filter(isWatch).length + " watch polls after the delete");
    await liveIs(page, DELETED);
    assert.equal(await page.getAttribute("#st-live", "class"), "warn");
    await until(() => requests.slice(from).some(u => isWatch(u) && u.searchParams.get("dv") === "gone"), "the watch with the version gone");
    assert.equal(await sumText(page), "2 files · 0 folders · 3 B", "the last listing stays");
    assert.deepEqual(Object.keys(await sideSizes(page)), ["a.txt", "b.txt"]);

    // Made again with other files: listed afresh, overview and sidebar alike.
    folder("doomed", { "c.txt": "abc", "d.txt": "d", "e.md": "# e\n", "f.txt": "ff" });
    await sumIs(page, "4 files · 0 folders · 10 B");
    assert.deepEqual(Object.keys(await sideSizes(page)), ["c.txt", "d.txt", "e.md", "f.txt"]);
    assert.match(await page.textContent("#st-live"), /^updated /);
    assert.equal(await page.textContent(".tv:not([hidden]) .dirv .chips"), "Documents4");
    await close();
  });

  it("holding the shown file keeps the file's view and asks nothing more", async () => {
    const d = folder("holder", { "keep.txt": "still here\n", "other.txt": "o\n" });
    const file = path.join(d, "keep.txt");
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(file));
    await booted(page);
    await until(() => requests.some(u => isWatch(u) && u.searchParams.get("p") === file && u.searchParams.get("d") === d), "the watch");
    const { from, after } = await deleteAndWatch(page, requests, d);
    assert.ok(after.filter(isLs).length <= 1, after.filter(isLs).length + " listings after the delete");
    assert.ok(after.filter(isWatch).length <= 4, after.filter(isWatch).length + " watch polls after the delete");
    await liveIs(page, DELETED);
    await until(() => requests.slice(from).some(u => isWatch(u) && u.searchParams.get("v") === "gone" && u.searchParams.get("dv") === "gone"), "the watch of both gone");
    assert.equal(await page.textContent(".tv:not([hidden]) .vrows .tx"), "still here");
    assert.equal(await page.textContent("#st-live"), DELETED);
    await close();
  });
});

describe("a folder shown as the tab", () => {
  it("counts its files again from every new listing", async () => {
    const d = folder("counted", { "a.txt": "x", "b.txt": "x", "c.txt": "x", "d.txt": "x", "e.log": "x" });
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(d));
    await booted(page);
    await sumIs(page, "5 files · 0 folders · 5 B");
    await until(() => requests.some(u => isWatch(u) && u.searchParams.get("d") === d), "the folder's watch");
    for (const n of ["f.txt", "g.txt", "h.log"]) fs.writeFileSync(path.join(d, n), "xx");
    fs.mkdirSync(path.join(d, "sub"));
    fs.rmSync(path.join(d, "a.txt"));
    fs.rmSync(path.join(d, "b.txt"));
    await sumIs(page, "6 files · 1 folder · 9 B");
    assert.equal(await page.textContent(".tv:not([hidden]) .dirv .chips"), "Documents4Logs2");
    await close();
  });
});

describe("a file growing in a listed folder", () => {
  it("is listed at its size now after Reload from Disk and when the folder is shown again", async () => {
    const d = folder("growing", { "app.log": "x".repeat(100), "note.txt": "note\n" });
    const log = path.join(d, "app.log");
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(d, "note.txt")));
    await booted(page);
    await page.evaluate(() => kiv.runCmd("sidebar", "key"));
    await page.waitForSelector('#side li[data-p$="/app.log"] .sz');
    assert.equal((await sideSizes(page))["app.log"], "100 B");
    // Writing inside a file leaves its folder's version as it was: no folder change comes.
    fs.appendFileSync(log, "y".repeat(5000));
    await page.evaluate(() => kiv.runCmd("reload", "key"));
    await page.waitForFunction(() => document.querySelector('#side li[data-p$="/app.log"] .sz').textContent === "5.0 KB", null, { timeout: 30000 });

    fs.appendFileSync(log, "z".repeat(4000));
    await page.evaluate(p => kiv.openFolder(kiv.activeTab(), p), d);
    await sumIs(page, "2 files · 0 folders · 8.9 KB");
    await page.waitForFunction(() => document.querySelector('#side li[data-p$="/app.log"] .sz').textContent === "8.9 KB", null, { timeout: 30000 });
    await close();
  });
});
