// Old word-processor files in the page: the own reader's quick conversion shows first in a
// document frame, and LibreOffice's refined conversion replaces it in place when it arrives.
// Screenshots of both stages go to $KIV_SCREENSHOTS (else a temporary folder) for people to look at.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { booted, launchBrowser, openPage, ROOT, startKiv, tempDir } from "./browser.mjs";

const FIXTURES = path.join(ROOT, "tests/fixtures/docs");
const NAMES = ["sample.doc", "sample.rtf", "sample.odt"];
const SHOTS = process.env.KIV_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "kiv-shots-"));

let kiv, plain, browser, dir;
before(async () => {
  dir = tempDir();
  for (const f of NAMES) fs.copyFileSync(path.join(FIXTURES, f), path.join(dir, f));
  [kiv, plain] = await Promise.all([startKiv(dir), startKiv(dir, { KIV_NO_LIBREOFFICE: "1" })]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await Promise.all([kiv?.stop(), plain?.stop()]);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// What the shown document frame holds: its text, and whether LibreOffice wrote it.
const frameState = page => page.evaluate(() => {
  const d = document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument;
  if (!d || !d.body) return null;
  return {
    text: d.body.innerText,
    refined: !!d.querySelector('meta[name="generator"][content^="LibreOffice"]'),
    tables: d.querySelectorAll("table").length,
  };
});

describe("old word-processor files", () => {
  for (const name of NAMES) {
    it(`${name}: the quick conversion shows first, the refined one replaces it in place`, async () => {
      const { page, errors, close } = await openPage(browser, kiv.pageUrl(path.join(dir, name)));
      try {
        await booted(page);
        await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.body?.innerText.includes("Quarterly report"), null, { timeout: 60000 });
        const quick = await frameState(page);
        assert.equal(quick.refined, false, "the quick view is the own reader's");
        assert.equal(quick.tables, 1);
        assert.equal(await page.textContent("#st-live"), "converting fully…");
        await page.screenshot({ path: path.join(SHOTS, `${name}-quick.png`) });

        await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.querySelector('meta[name="generator"]'), null, { timeout: 120000 });
        await page.waitForFunction(() => document.querySelector("#st-live").textContent === "", null, { timeout: 60000 });
        const full = await frameState(page);
        assert.ok(full.refined);
        assert.match(full.text, /Quarterly report[\s\S]*Merged head[\s\S]*The end\./);
        // In place: still one tab, on the same file.
        assert.equal(await page.evaluate(() => kiv.state.tabs.length), 1);
        assert.equal(await page.evaluate(() => kiv.activeTab().meta.path), path.join(dir, name));
        const shot = path.join(SHOTS, `${name}-refined.png`);
        await page.screenshot({ path: shot });
        assert.deepEqual([...fs.readFileSync(shot).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
        assert.deepEqual(errors, []);
      } finally { await close(); }
    });
  }

  it("without the converter the own reader's conversion is the only one", async () => {
    const { page, requests, close } = await openPage(browser, plain.pageUrl(path.join(dir, "sample.odt")));
    try {
      await booted(page);
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.querySelector("h1"), null, { timeout: 60000 });
      const shown = await frameState(page);
      assert.equal(shown.refined, false);
      assert.match(shown.text, /Quarterly report[\s\S]*• First point[\s\S]*\[image\]/);
      const docs = requests.filter(u => u.pathname === "/api/doc");
      assert.equal(docs.length, 1);
      assert.equal(docs[0].searchParams.get("fast"), null);
      assert.equal(await page.textContent("#st-live"), "");
      await page.screenshot({ path: path.join(SHOTS, "sample.odt-own.png") });
    } finally { await close(); }
  });
});
