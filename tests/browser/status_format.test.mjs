// The status bar names a file's own format where one view serves several formats.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { ROOT, booted, launchBrowser, openPage, startKiv, tempDir } from "./browser.mjs";

let kiv, browser, dir;
before(async () => {
  dir = tempDir();
  // Real files: a view that fails clears the status bar.
  const fixtures = path.join(ROOT, "tests/fixtures");
  for (const f of ["pptx/deck.ppt", "pptx/deck.pptx", "docs/sample.rtf"]) fs.copyFileSync(path.join(fixtures, f), path.join(dir, path.basename(f)));
  fs.writeFileSync(path.join(dir, "notes.txt"), "x\n");
  kiv = await startKiv(dir);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kiv?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe("status bar format", () => {
  for (const [name, want] of [["deck.ppt", "PPT"], ["deck.pptx", "PPTX"], ["sample.rtf", "RTF"], ["notes.txt", "TEXT"]]) {
    it(`${name} shows ${want}`, async () => {
      const { page, close } = await openPage(browser, kiv.pageUrl(path.join(dir, name)));
      await booted(page);
      await page.waitForFunction(() => document.querySelector("#st-kind").textContent !== "");
      assert.equal(await page.textContent("#st-kind"), want);
      await close();
    });
  }
});
