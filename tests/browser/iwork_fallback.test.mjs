// A package kiv cannot read, as the first file a window shows: its archive fallback keeps
// "preview only: " and the reason in the timing slot after every request of the start (the
// preview picture, the first load's report) has come back, and when the tab comes to the front
// again.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, openPage, ROOT, suite } from "./browser.mjs";

const S = suite(dir => {
  // An iWork '09 style package: XML index and a preview picture, no Index/*.iwa.
  const old = path.join(dir, "old");
  fs.mkdirSync(path.join(old, "QuickLook"), { recursive: true });
  fs.writeFileSync(path.join(old, "index.xml.gz"), "x");
  fs.copyFileSync(path.join(ROOT, "tests/fixtures/image/photo.jpg"), path.join(old, "QuickLook/Thumbnail.jpg"));
  execFileSync("zip", ["-q", "-r", path.join(dir, "old.pages"), "."], { cwd: old });
  fs.writeFileSync(path.join(dir, "notes.txt"), "plain\n");
});

const REASON = /^preview only: iwork: index\.xml\.gz marks the older XML-based iWork format/;

describe("iWork fallback as the first file", () => {
  it("keeps its reason in the timing slot", async () => {
    const { page, close } = await openPage(S.browser, null);
    // Every API request that answers the page (not the long poll, not the usage beacons),
    // until it has come back.
    const open = new Set();
    let readySeen = false;
    page.on("request", r => {
      const u = new URL(r.url());
      if (!u.pathname.startsWith("/api/") || ["/api/watch", "/api/mark"].includes(u.pathname)) return;
      if (u.pathname === "/api/ready") readySeen = true;
      open.add(r);
    });
    for (const ev of ["requestfinished", "requestfailed"]) page.on(ev, r => open.delete(r));
    try {
      await page.goto(S.kiv.pageUrl(path.join(S.dir, "old.pages")));
      await booted(page);
      await page.waitForSelector(".tv:not([hidden]) .zipv", { timeout: 20000 });
      const deadline = Date.now() + 60000;
      while (!(readySeen && open.size === 0)) {
        assert.ok(Date.now() < deadline, "start-up requests still open");
        await page.waitForEvent("requestfinished", { timeout: 60000 }).catch(() => {});
      }
      // What the answers set off has run by the next task.
      await page.evaluate(() => new Promise(r => setTimeout(r, 0)));
      assert.match(await page.textContent("#st-ms"), REASON);

      // Another tab in front, then the package's tab again.
      await page.evaluate(p => { const t = kiv.newTab(); kiv.activate(t); return kiv.openPath(p, null, t); },
        path.join(S.dir, "notes.txt"));
      await page.waitForFunction(() => !document.querySelector("#st-ms").textContent.startsWith("preview only"));
      await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
      assert.match(await page.textContent("#st-ms"), REASON);
    } finally { await close(); }
  });
});
