// A video the installed codecs cannot decode says so instead of showing a black box.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, suite } from "./browser.mjs";

const S = suite(dir => {
  // An mp4 box of a kind no decoder knows, then bytes that are not a stream at all.
  const box = Buffer.alloc(32);
  box.writeUInt32BE(32, 0);
  box.write("ftypzzzz", 4, "latin1");
  fs.writeFileSync(path.join(dir, "clip.mp4"), Buffer.concat([box, Buffer.alloc(4096, 0x5a)]));
});

describe("a video without a codec to play it", () => {
  it("says that a codec is missing", async () => {
    const { page, close } = await S.open("clip.mp4");
    try {
      await booted(page);
      await page.waitForSelector(".tv:not([hidden]) .err", { timeout: 60000 });
      assert.equal(await page.textContent(".tv:not([hidden]) .err h2"), "Can't play this video");
      assert.match(await page.textContent(".tv:not([hidden]) .err p"), /codec it needs is missing/);
      assert.equal(await page.$(".tv:not([hidden]) video"), null);
    } finally { await close(); }
  });
});
