// The status bar names a file's own format where one view serves several formats.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { ROOT, suite } from "./browser.mjs";

const S = suite(dir => {
  // Real files: a view that fails clears the status bar.
  const fixtures = path.join(ROOT, "tests/fixtures");
  for (const f of ["pptx/deck.ppt", "pptx/deck.pptx", "docs/sample.rtf"]) fs.copyFileSync(path.join(fixtures, f), path.join(dir, path.basename(f)));
  fs.writeFileSync(path.join(dir, "notes.txt"), "x\n");
});

describe("status bar format", () => {
  for (const [name, want] of [["deck.ppt", "PPT"], ["deck.pptx", "PPTX"], ["sample.rtf", "RTF"], ["notes.txt", "TEXT"]]) {
    it(`${name} shows ${want}`, async () => {
      const { page, close } = await S.opened(name);
      await page.waitForFunction(() => document.querySelector("#st-kind").textContent !== "");
      assert.equal(await page.textContent("#st-kind"), want);
      await close();
    });
  }
});
