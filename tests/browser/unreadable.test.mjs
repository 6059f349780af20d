// Places kiv may not read (kiv run as an ordinary user): a folder closed to it, a shown file
// whose folder is closed, a file behind a closed folder. Each says that permission is denied,
// never that it is missing or empty, and shows itself once it can be read.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { until } from "../e2e/lib.mjs";
import { asUser, booted, openPage, suite } from "./browser.mjs";

const AS = asUser();
const S = suite(dir => {
  fs.mkdirSync(path.join(dir, "locked"));
  fs.writeFileSync(path.join(dir, "locked", "a.txt"), "aaa\n");
  fs.writeFileSync(path.join(dir, "locked", "b.txt"), "b\n");
  fs.mkdirSync(path.join(dir, "shut"));
  fs.writeFileSync(path.join(dir, "shut", "keep.txt"), "still here\n");
  fs.mkdirSync(path.join(dir, "closed"));
  fs.writeFileSync(path.join(dir, "closed", "doc.txt"), "hello\n");
}, {}, { as: AS || undefined });
const skip = AS === null ? "needs setpriv to run kiv as an ordinary user" : false;

const live = page => page.textContent("#st-live");
const liveMatches = (page, re) => page.waitForFunction(s => new RegExp(s).test(document.querySelector("#st-live").textContent), re.source, { timeout: 30000 });
const shown = (page, sel, text) => page.waitForFunction(([s, t]) => { const e = document.querySelector(s); return e && e.textContent === t; }, [sel, text], { timeout: 30000 });
const SUM = ".tv:not([hidden]) .dirv .sum";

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
      await liveMatches(page, /^no permission to read it now · showing the last version$/);
      assert.equal(await page.textContent(".tv:not([hidden]) .vrows .tx"), "still here");
      // The watch waits at "denied" (not at "gone") until the file can be read.
      await until(() => requests.some(u => u.pathname === "/api/watch" && u.searchParams.get("v") === "denied"), "the watch at denied");
      const answer = page.waitForResponse(r => new URL(r.url()).pathname === "/api/meta");
      await page.evaluate(() => kiv.runCmd("reload", "key"));
      assert.equal((await answer).status(), 403);
      await page.waitForFunction(() => !kiv.activeTab().reloading);
      assert.match(await live(page), /^no permission to read it now/);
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

  it("a file behind a closed folder shows the permission error, then the file once it can be read", async () => {
    const d = path.join(S.dir, "closed");
    fs.chmodSync(d, 0o000);
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(d, "doc.txt")));
    try {
      await booted(page);
      await shown(page, ".tv:not([hidden]) .err h2", "No permission to read “doc.txt”");
      assert.match(await live(page), /^no permission to read it/);
      fs.chmodSync(d, 0o755);
      await shown(page, ".tv:not([hidden]) .vrows .tx", "hello");
      assert.equal(await page.$(".tv:not([hidden]) .err"), null);
    } finally {
      fs.chmodSync(d, 0o755);
      await close();
    }
  });
});
