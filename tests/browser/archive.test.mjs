// The archive view: entries beside a preview, nested archives opened in place and left again.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, countText, openPage, suite, tarHeader, tempDir } from "./browser.mjs";

let outer;
const S = suite(dir => {
  const work = tempDir("kiv-zipsrc-");
  fs.writeFileSync(path.join(work, "deep.txt"), "deep inside\n");
  execFileSync("zip", ["-q", "-X", "inner.zip", "deep.txt"], { cwd: work });
  fs.writeFileSync(path.join(work, "notes.txt"), "first notes\n");
  fs.writeFileSync(path.join(work, "data.bin"), Buffer.alloc(64, 7));
  execFileSync("zip", ["-q", "-X", path.join(dir, "outer.zip"), "inner.zip", "notes.txt", "data.bin"], { cwd: work });
  fs.rmSync(work, { recursive: true, force: true });
  outer = path.join(dir, "outer.zip");
  // A tar cut inside its second member's data: two 512-byte headers, 1 KiB of data promised.
  const one = Buffer.concat([tarHeader("one.txt", 4), Buffer.from("one\n"), Buffer.alloc(508)]);
  fs.writeFileSync(path.join(dir, "cut.tar"), Buffer.concat([one, tarHeader("two.txt", 1024), Buffer.alloc(100)]));
});

describe("archive view", () => {
  it("previews entries, opens a nested archive in place and goes back out", async t => {
    const { page, errors, close } = await openPage(S.browser, S.kiv.pageUrl(outer));
    await booted(page);
    assert.equal(await countText(page), "3 entries");
    assert.match(await page.textContent(".zipv .lh"), /^3 files · /);
    await page.waitForFunction(() => document.querySelector(".zipv .pv pre")?.textContent === "first notes\n");
    assert.equal(await page.textContent(".zipv .zr.on .nm"), "notes.txt");
    await page.click('.zipv .zr:has-text("data.bin")');
    assert.match(await page.textContent(".zipv .pv"), /no inline preview/);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.textContent(".zipv .zr.on .nm"), "inner.zip");
    assert.match(await page.textContent(".zipv .pv"), /archive · ⏎ to open it here/);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".zipv .crumb");
    assert.equal(await page.textContent(".zipv .crumb"), "outer.zip › inner.zip");
    assert.equal(await page.$(".zipv .lh .btn"), null, "no Extract inside a nested level");
    await page.waitForFunction(() => document.querySelector(".zipv .pv pre")?.textContent === "deep inside\n");
    await page.keyboard.press("Backspace");
    await page.waitForFunction(() => !document.querySelector(".zipv .crumb") && document.querySelector(".zipv .lh .btn"));
    assert.deepEqual(errors, []);
    await close();
  });

  it("says that a cut archive could not be read to its end", async () => {
    const { page, errors, close } = await S.open("cut.tar");
    await booted(page);
    assert.equal(await countText(page), "2 entries (truncated)");
    assert.equal(await page.textContent(".zipv .more"),
      "Showing the first 2 entries; the rest of the archive could not be read (it is cut short or damaged)");
    assert.deepEqual(errors, []);
    await close();
  });
});
