// A video the installed codecs cannot decode says so instead of showing a black box.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { booted, launchBrowser, openPage, startKiv, tempDir } from "./browser.mjs";

let kiv, browser, dir;
before(async () => {
  dir = tempDir();
  // An mp4 box of a kind no decoder knows, then bytes that are not a stream at all.
  const box = Buffer.alloc(32);
  box.writeUInt32BE(32, 0);
  box.write("ftypzzzz", 4, "latin1");
  fs.writeFileSync(path.join(dir, "clip.mp4"), Buffer.concat([box, Buffer.alloc(4096, 0x5a)]));
  kiv = await startKiv(dir);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kiv?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe("a video without a codec to play it", () => {
  it("says that a codec is missing", async () => {
    const { page, close } = await openPage(browser, kiv.pageUrl(path.join(dir, "clip.mp4")));
    try {
      await booted(page);
      await page.waitForSelector(".tv:not([hidden]) .err", { timeout: 60000 });
      assert.equal(await page.textContent(".tv:not([hidden]) .err h2"), "Can't play this video");
      assert.match(await page.textContent(".tv:not([hidden]) .err p"), /codec it needs is missing/);
      assert.equal(await page.$(".tv:not([hidden]) video"), null);
    } finally { await close(); }
  });
});
