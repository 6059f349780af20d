// Documents that bring their own colours (LibreOffice's conversions of .doc, .rtf and .odt write
// black text, white cells, highlights and link colours) stay legible in every theme. The contrast
// is measured from screenshots: for every run of text in the frame, the most common colour of its
// box is what lies behind it, and the pixel farthest from that is its text.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openPage, ROOT, startKiv, tempDir } from "./browser.mjs";

const DOCS = path.join(ROOT, "tests/fixtures/docs");
const MIN = 4.5;
// At 150% the strokes of the text are wider than a pixel, so its own colour reaches the screen
// whole (at 100% the edge smoothing of thin strokes alone can take a legible red under 4.5:1).
const VIEW = { width: 1200, height: 1400 };

// The shapes LibreOffice 7.4 writes (trimmed): .doc and .rtf carry black text in the style
// sheet, on the body and on runs; .odt leaves the text colour alone but keeps highlights and cell
// backgrounds. Both keep a coloured run and a link colour.
const HEAD = `<!DOCTYPE html>
<html>
<head>
	<meta http-equiv="content-type" content="text/html; charset=utf-8"/>
	<title></title>
	<meta name="generator" content="LibreOffice 7.4.7.2 (Linux)"/>`;
const CELLS = `<table width="239" cellpadding="2" cellspacing="1">
	<col width="116"/><col width="110"/>
	<tr>
		<td width="116" bgcolor="#ffffff" style="background: #ffffff; border: 1px double #808080; padding: 0.02in"><p class="western" align="left">White cell text</p></td>
		<td width="110" bgcolor="#dddddd" style="background: #dddddd; border: 1px double #808080; padding: 0.02in"><p class="western" align="left">Grey cell text</p></td>
	</tr>
</table>`;
const BLACK = `${HEAD}
	<style type="text/css">
		p { color: #000000; line-height: 115%; margin-bottom: 0.1in; background: transparent }
		td p { color: #000000; background: transparent }
		h1 { color: #000000; background: transparent }
		a:link { color: #000080; text-decoration: underline }
	</style>
</head>
<body lang="en-US" text="#000000" link="#000080" vlink="#800000" bgcolor="#ffffff" dir="ltr"><h1 class="western">Quarterly report</h1>
<p class="western" align="left"><font color="#000000">Plain body text that must stay legible.</font></p>
<p class="western" align="left" style="color: #000000">Second paragraph of ordinary words.</p>
<p class="western" align="left"><font color="#c9211e">Red warning text</font> and <span style="background: #ffff00">highlighted words</span> here.</p>
<ul><li><p class="western" align="left">First point</p></li></ul>
${CELLS}
<p class="western" align="left"><font color="#000080"><u><a href="https://example.com/">a link</a></u></font></p>
</body>
</html>`;
const ODT = `${HEAD}
</head>
<body lang="en-US" dir="ltr"><h1>Quarterly report</h1>
<p>Plain body text that must stay legible.</p>
<p>Second paragraph of ordinary words.</p>
<p><font color="#c9211e">Red warning text</font> and <span style="background: #ffff00">highlighted words</span> here.</p>
${CELLS}
<p><a href="https://example.com/">a link</a></p>
</body>
</html>`;

// The pixels of a PNG as Chromium writes its screenshots (8 bits, RGB or RGBA, not interlaced).
function decodePng(buf) {
  let pos = 8, width = 0, height = 0, type = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos), name = buf.toString("latin1", pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (name === "IHDR") { width = data.readUInt32BE(0); height = data.readUInt32BE(4); type = data[9]; assert.equal(data[8], 8); }
    if (name === "IDAT") idat.push(data);
    pos += 12 + len;
  }
  const bpp = type === 6 ? 4 : 3, stride = width * bpp, raw = zlib.inflateSync(Buffer.concat(idat));
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)], src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[y * stride + x - bpp] : 0, b = y ? px[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y ? px[(y - 1) * stride + x - bpp] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][f];
      px[y * stride + x] = (src[x] + pred) & 255;
    }
  }
  return { width, at: (x, y) => { const i = y * stride + x * bpp; return [px[i], px[i + 1], px[i + 2]]; } };
}

const lum = rgb => { const [r, g, b] = rgb.map(v => (v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const contrast = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };

// The boxes of the shown frame's runs of text, in page pixels, with their text.
const textBoxes = page => page.evaluate(() => {
  const f = document.querySelector(".tv:not([hidden]) iframe.doc"), fr = f.getBoundingClientRect();
  const d = f.contentDocument, out = [];
  // The text size setting zooms the frame: its own pixels are larger than the page's.
  const k = fr.width / f.contentWindow.innerWidth;
  const walk = d.createTreeWalker(d.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.data.trim()) continue;
    const r = d.createRange();
    r.selectNodeContents(n);
    for (const b of r.getClientRects()) {
      if (b.width < 4 || b.height < 4) continue;
      const box = { text: n.data.trim(), link: !!n.parentElement.closest("a"), plain: !n.parentElement.closest("a,td,th,pre,code,section,blockquote,mark"), x: Math.ceil(fr.left + k * b.left), y: Math.ceil(fr.top + k * b.top), w: Math.floor(k * b.width) - 1, h: Math.floor(k * b.height) - 1 };
      // Only what the frame shows now.
      if (box.y + box.h < fr.bottom && box.x + box.w < fr.right) out.push(box);
    }
  }
  return out;
});

// Every run's contrast against what is behind it, measured in a screenshot.
async function contrasts(page) {
  const boxes = await textBoxes(page);
  const shot = decodePng(await page.screenshot());
  return boxes.map(b => {
    const seen = new Map();
    const px = [];
    for (let y = b.y; y < b.y + b.h; y++) for (let x = b.x; x < b.x + b.w; x++) {
      const p = shot.at(x, y), k = p.join();
      px.push(p);
      seen.set(k, (seen.get(k) || 0) + 1);
    }
    const back = [...seen].sort((a, c) => c[1] - a[1])[0][0].split(",").map(Number);
    return { text: b.text, link: b.link, plain: b.plain, back, ratio: Math.max(...px.map(p => contrast(p, back))) };
  });
}

// A page showing `file` of the folder, with tabs that do not fade in (every pixel is the final
// one) and text at 150% (see VIEW), once its document (for old word-processor files, the full
// conversion) is shown. Not `booted`: the full conversion can replace the quick one before
// that has loaded, and the first open is then never counted.
async function still(browser, address, refined) {
  const opened = await openPage(browser, undefined, { viewport: VIEW });
  const { page } = opened;
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.goto(address);
  await page.waitForFunction(full => {
    const t = kiv.activeTab(), d = t?.el.querySelector("iframe.doc")?.contentDocument;
    return t?.meta && !t.reloading && d?.body?.innerText.trim() && (!full || (t.refinedV === t.meta.v && d.querySelector('meta[name="generator"]')));
  }, refined, { timeout: 60000 });
  await page.evaluate(() => kiv.setPref("zoom", "150"));
  return opened;
}

const shown = page => page.evaluate(() => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.body?.innerText || "");
async function setTheme(page, theme) {
  await page.evaluate(t => kiv.setPref("theme", t), theme);
  // A frame takes its new colours at once; one frame later they are on screen.
  await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe("documents with their own colours", () => {
  let kiv, browser, dir;
  before(async () => {
    dir = tempDir();
    for (const ext of ["doc", "rtf", "odt"]) fs.copyFileSync(path.join(DOCS, "sample." + ext), path.join(dir, "colours." + ext));
    fs.copyFileSync(path.join(ROOT, "tests/fixtures/docx/sample.docx"), path.join(dir, "plain.docx"));
    fs.writeFileSync(path.join(dir, "plain.md"), "# Notes\n\nA paragraph of plain words, no colours of its own.\n");
    fs.writeFileSync(path.join(dir, "black.html"), BLACK);
    fs.writeFileSync(path.join(dir, "odt.html"), ODT);
    // A stand-in for LibreOffice that writes the shape of its answer for the type asked.
    const script = path.join(dir, "soffice");
    fs.writeFileSync(script, `#!/bin/sh
for a; do last=$a; done
while [ $# -gt 0 ]; do case $1 in --outdir) out=$2; shift;; esac; shift; done
case $last in *.odt) cp "${dir}/odt.html" "$out/document.html";; *) cp "${dir}/black.html" "$out/document.html";; esac
`, { mode: 0o755 });
    kiv = await startKiv(dir, { KIV_SOFFICE: script });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await kiv?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const ext of ["doc", "rtf", "odt"]) {
    it(`colours.${ext}: every run of text reads at ${MIN}:1 in each theme, and the light theme shows the document's own colours`, async () => {
      const { page, close } = await still(browser, kiv.pageUrl(path.join(dir, "colours." + ext)), true);
      try {
        assert.match(await shown(page), /Plain body text[\s\S]*highlighted words[\s\S]*White cell text[\s\S]*a link/);
        const seen = {};
        for (const theme of ["light", "night", "mono", "light"]) {
          await setTheme(page, theme);
          const runs = await contrasts(page);
          assert.ok(runs.length >= 8, `${theme}: ${runs.length} runs of text`);
          // Links take the theme's link colour, which the light theme sets at 4.3:1.
          const low = runs.filter(r => r.ratio < MIN && !r.link);
          const lowest = rs => rs.length ? Math.min(...rs.map(r => r.ratio)).toFixed(2) + ":1" : "-";
          console.log(`# colours.${ext} ${theme}: text ${lowest(runs.filter(r => !r.link))}, links ${lowest(runs.filter(r => r.link))}`);
          assert.deepEqual(low.map(r => `${r.text} ${r.ratio.toFixed(2)}:1`), [], `${theme}: runs under ${MIN}:1`);
          if (theme === "light") {
            // The light theme draws the document as it says: black text (the .odt's theme text) on the page.
            const body = runs.find(r => r.text.startsWith("Plain body text"));
            assert.deepEqual(body.back, [0xf6, 0xf7, 0xf9]);
            if (seen.light) assert.deepEqual(runs, seen.light, "light after the dark themes is as before");
            seen.light = runs;
          }
        }
      } finally { await close(); }
    });
  }

  it("a tab in the background when the theme turns dark reads once shown", async () => {
    const { page, close } = await still(browser, kiv.pageUrl(path.join(dir, "colours.doc")), true);
    try {
      await setTheme(page, "light");
      await page.evaluate(p => kivOpenTab(p), path.join(dir, "plain.md"));
      await page.waitForFunction(() => kiv.state.tabs.length === 2 && kiv.activeTab().meta?.name === "plain.md" && !!kiv.activeTab().el.querySelector("iframe.doc")?.contentDocument?.querySelector("h1"));
      await setTheme(page, "mono");
      await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
      await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.match(await shown(page), /Plain body text/);
      const low = (await contrasts(page)).filter(r => r.ratio < MIN && !r.link);
      assert.deepEqual(low.map(r => `${r.text} ${r.ratio.toFixed(2)}:1`), []);
    } finally { await close(); }
  });

  it("documents without colours of their own keep the theme's page", async () => {
    for (const name of ["plain.md", "plain.docx"]) {
      const { page, close } = await still(browser, kiv.pageUrl(path.join(dir, name)), false);
      try {
        for (const [theme, bg] of [["night", [0x15, 0x16, 0x1e]], ["mono", [0, 0, 0]], ["light", [0xf6, 0xf7, 0xf9]]]) {
          await setTheme(page, theme);
          const runs = await contrasts(page);
          // The paragraphs of the body (notes, quotes and code are dimmed or boxed by the theme).
          const body = runs.filter(r => r.plain);
          assert.ok(body.length > 0);
          for (const r of body) {
            assert.deepEqual(r.back, bg, `${name} ${theme}: ${r.text}`);
            assert.ok(r.ratio >= MIN, `${name} ${theme}: ${r.text} ${r.ratio}`);
          }
        }
      } finally { await close(); }
    }
  });
});
