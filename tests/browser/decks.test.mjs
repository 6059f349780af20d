// Slide decks in the page: a cropped picture keeps its shape (only its kept part fills the
// frame), and a deck without slides says so.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { describe, it } from "node:test";
import { booted, suite } from "./browser.mjs";
import { crc32, makeStoredZip } from "../e2e/zip.mjs";

// A 400 x 600 poster: red bands on its top and bottom quarter, green between with a blue disc
// in the middle, so that a crop to the middle half shows a round disc and no red.
function posterPng() {
  const w = 400, h = 600;
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
    return Buffer.concat([len, Buffer.from(type), data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const at = y * (w * 3 + 1) + 1 + x * 3;
      const disc = (x - 200) ** 2 + (y - 300) ** 2 < 120 ** 2;
      const rgb = y < 150 || y >= 450 ? [220, 30, 30] : disc ? [30, 60, 220] : [40, 170, 60];
      rows.set(rgb, at);
    }
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

// A 4:3 deck whose one slide holds the poster in a 4:3 frame, cropped a quarter off its top and
// bottom; without slides when `slides` is false.
function deckPptx(slides = true) {
  const files = {
    "ppt/presentation.xml": '<p:presentation xmlns:p="p"><p:sldSz cx="9144000" cy="6858000"/></p:presentation>',
  };
  if (slides) {
    files["ppt/slides/slide1.xml"] =
      '<p:sld xmlns:p="p" xmlns:a="a" xmlns:r="r"><p:cSld><p:spTree><p:pic>' +
      '<p:blipFill><a:blip r:embed="rImg"/><a:srcRect t="25000" b="25000"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>' +
      '<p:spPr><a:xfrm><a:off x="2286000" y="1714500"/><a:ext cx="4572000" cy="3429000"/></a:xfrm></p:spPr>' +
      '</p:pic></p:spTree></p:cSld></p:sld>';
    files["ppt/slides/_rels/slide1.xml.rels"] =
      '<Relationships><Relationship Id="rImg" Type="http://x/image" Target="../media/poster.png"/></Relationships>';
    files["ppt/media/poster.png"] = posterPng();
  }
  return makeStoredZip(files);
}

const S = suite(dir => {
  fs.writeFileSync(path.join(dir, "poster.pptx"), deckPptx());
  fs.writeFileSync(path.join(dir, "empty.pptx"), deckPptx(false));
});

async function deckShown(page, selector) {
  await booted(page);
  await page.waitForFunction(sel => {
    const f = document.querySelector(".tv:not([hidden]) iframe.doc");
    const d = f && f.contentDocument;
    return d && d.querySelector(sel) && (!d.querySelector("img") || d.querySelector("img").complete);
  }, selector, { timeout: 60000 });
}
const inDoc = (page, fn) => page.evaluate(src => {
  const d = document.querySelector(".tv:not([hidden]) iframe.doc").contentDocument;
  return new Function("d", "return (" + src + ")(d)")(d);
}, fn.toString());

describe("slide decks", () => {
  it("draw a cropped picture with its kept part filling the frame, in its own shape", async () => {
    const { page, close } = await S.open("poster.pptx");
    try {
      await deckShown(page, "div.box.crop img");
      const g = await inDoc(page, d => {
        const box = d.querySelector("div.box.crop").getBoundingClientRect();
        const img = d.querySelector("div.box.crop img").getBoundingClientRect();
        return { bw: box.width, bh: box.height, iw: img.width, ih: img.height, dy: img.top - box.top, dx: img.left - box.left };
      });
      // The frame is 4:3; the image is drawn twice its height so its middle half fills it.
      assert.ok(Math.abs(g.bw / g.bh - 4 / 3) < 0.01, JSON.stringify(g));
      assert.ok(Math.abs(g.iw - g.bw) < 1 && Math.abs(g.ih - 2 * g.bh) < 1, JSON.stringify(g));
      assert.ok(Math.abs(g.dy + g.bh / 2) < 1 && Math.abs(g.dx) < 1, JSON.stringify(g));
    } finally { await close(); }
  });

  it("say when a deck has no slides", async () => {
    const { page, close } = await S.open("empty.pptx");
    try {
      await deckShown(page, "div.deck");
      assert.equal(await page.$(".tv:not([hidden]) .err"), null);
      const shown = await inDoc(page, d => {
        const deck = d.querySelector("div.deck");
        return { slides: d.querySelectorAll("section.slide").length, before: getComputedStyle(deck, "::before").content };
      });
      assert.deepEqual(shown, { slides: 0, before: '"No slides"' });
    } finally { await close(); }
  });
});
