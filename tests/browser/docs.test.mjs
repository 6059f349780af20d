// Document frames (Markdown with tables, footnotes, tasks, maths, diagrams and a local picture;
// links; word counts; theme changes), PDFs drawn by PDF.js, pictures with EXIF and GIF frames.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { describe, it } from "node:test";
import { booted, countText, openPage, ROOT, suite } from "./browser.mjs";
import { crc32 } from "../e2e/zip.mjs";

const IMG = path.join(ROOT, "tests/fixtures/image");
const words = n => Array.from({ length: n }, (_, i) => "w" + i).join(" ") + "\n";

const DOC = `# Intro

Some text with a footnote[^1] and maths $x^2$ inline.

## Intro

## Tips & Tricks?

| name | value |
|------|-------|
| a    | 1     |

- [x] done
- [ ] todo

![pic](photo.jpg)

\`\`\`mermaid
graph TD; A-->B
\`\`\`

\`\`\`mermaid
this is not a diagram %%%
\`\`\`

\`\`\`mermaid
graph LR; C-->D
\`\`\`

[other](other.md#part) [up](../a%20b.md) [bad](javascript:alert(1)) [here](#tips--tricks)

[^1]: The note.
`;

// A PDF of n pages of 300 x 200 pt, each reading "Page i" (the same layout as two.pdf).
function makePdf(n) {
  const objs = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (let i = 1; i <= n; i++) {
    const body = "BT /F1 24 Tf 40 90 Td (Page " + i + ") Tj ET";
    kids.push(objs.length + 1 + " 0 R");
    objs.push("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " + (objs.length + 2) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    objs.push("<< /Length " + body.length + " >>\nstream\n" + body + "\nendstream");
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids.join(" ") + "] /Count " + n + " >>";
  let out = "%PDF-1.4\n";
  const offs = objs.map((o, i) => { const at = out.length; out += i + 1 + " 0 obj\n" + o + "\nendobj\n"; return at; });
  const xref = out.length;
  out += "xref\n0 " + (objs.length + 1) + "\n0000000000 65535 f \n" + offs.map(o => String(o).padStart(10, "0") + " 00000 n \n").join("");
  return out + "trailer\n<< /Size " + (objs.length + 1) + " /Root 1 0 R >>\nstartxref\n" + xref + "\n%%EOF\n";
}

// A grey w x h PNG, written with zlib alone.
function makePng(w, h) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
    return Buffer.concat([len, Buffer.from(type), data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 0;
  const rows = Buffer.alloc((w + 1) * h, 128);
  for (let y = 0; y < h; y++) rows[y * (w + 1)] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

let sub;
const S = suite(dir => {
  sub = path.join(dir, "sub");
  fs.mkdirSync(sub);
  fs.writeFileSync(path.join(sub, "doc.md"), DOC);
  fs.writeFileSync(path.join(sub, "other.md"), "# Other\n\n## Part\n");
  fs.writeFileSync(path.join(dir, "a b.md"), "# Up one\n");
  fs.writeFileSync(path.join(dir, "w401.md"), words(401));
  fs.writeFileSync(path.join(dir, "w400.md"), words(400));
  fs.copyFileSync(path.join(IMG, "photo.jpg"), path.join(sub, "photo.jpg"));
  for (const f of ["photo.jpg", "anim.gif", "still.gif"]) fs.copyFileSync(path.join(IMG, f), path.join(dir, f));
  fs.copyFileSync(path.join(ROOT, "tests/fixtures/page/two.pdf"), path.join(dir, "two.pdf"));
  fs.writeFileSync(path.join(dir, "broken.pdf"), "%PDF-1.4\nnothing here\n");
  fs.writeFileSync(path.join(dir, "one.pdf"), makePdf(1));
  fs.writeFileSync(path.join(dir, "big.png"), makePng(4000, 3000));
  fs.writeFileSync(path.join(dir, "many.pdf"), makePdf(300));
});

// The shown tab's document frame, once its maths and diagrams are drawn.
// Diagrams and maths render separately (each after its own script arrives): wait for both, every
// maths span holding KaTeX's MathML or its error text.
async function docShown(page, diagrams = 0) {
  await booted(page);
  await page.waitForFunction(n => {
    const f = document.querySelector(".tv:not([hidden]) iframe.doc");
    const d = f && f.contentDocument;
    return d && d.body && d.querySelectorAll(".diagram").length >= n && !d.querySelector("pre>code.language-mermaid") &&
      [...d.querySelectorAll("span.math")].every(s => s.querySelector("math, .katex-error"));
  }, diagrams, { timeout: 60000 });
}
const inDoc = (page, fn, arg) => page.evaluate(([src, arg]) => {
  const d = document.querySelector(".tv:not([hidden]) iframe.doc").contentDocument;
  return new Function("d", "arg", "return (" + src + ")(d, arg)")(d, arg);
}, [fn.toString(), arg]);

describe("a Markdown document", () => {
  it("shows tables, footnotes, tasks, MathML, diagrams and a local picture in a frame without scripts", async () => {
    const { page, errors, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(sub, "doc.md")));
    try {
      await docShown(page, 3);
      const got = await inDoc(page, d => ({
        sandbox: d.defaultView.frameElement.getAttribute("sandbox"),
        cells: [...d.querySelectorAll("td")].map(c => c.textContent),
        notes: !!d.querySelector("section.footnotes li"),
        tasks: d.querySelectorAll("li.task").length,
        ids: [...d.querySelectorAll("h1,h2")].map(h => h.id),
        math: !!d.querySelector("span.math math"),
        svgs: d.querySelectorAll(".diagram svg").length,
        bad: [...d.querySelectorAll(".diagram")].map(x => x.textContent).filter(t => t.startsWith("mermaid: ")).length,
        order: [...d.querySelectorAll(".diagram")].map(x => !!x.querySelector("svg")),
        img: (() => { const i = d.querySelector("img"); return { raw: new URL(i.src).pathname, w: i.naturalWidth }; })(),
        vars: d.getElementById("kivv").textContent,
      }));
      assert.equal(got.sandbox, "allow-same-origin");
      assert.deepEqual(got.cells, ["a", "1"]);
      assert.ok(got.notes, "footnotes section");
      assert.equal(got.tasks, 2);
      assert.deepEqual(got.ids, ["intro", "intro-1", "tips--tricks"]);
      assert.ok(got.math, "KaTeX MathML inside the maths span");
      assert.deepEqual(got.order, [true, false, true], "the invalid diagram does not stop the next one");
      assert.equal(got.bad, 1);
      assert.deepEqual(got.img, { raw: "/api/raw", w: 16 });
      assert.match(got.vars, /^:root\{--bg:#[0-9a-f]{6};--bg2:.*;--mono:[^;]+;color-scheme:(light|dark)\}$/);
      assert.match(await countText(page), /^\d+ words$/);
      // The outline lists the headings and follows the frame.
      assert.deepEqual(await page.$$eval("#olList .ol", r => r.map(x => x.className + "|" + x.textContent)),
        ["ol l1 on|Intro", "ol l2|Intro", "ol l2|Tips & Tricks?"]);
      // Find runs in the frame: case-sensitive only with a capital letter in the query.
      assert.deepEqual(await page.evaluate(() => { const v = kiv.activeTab().viewer; return [v.find("tricks", false), v.find("Tricks", false), v.find("TRICKS", false)]; }),
        ["found", "found", "no matches"]);
      assert.equal(await page.isVisible("#outline"), true);
      assert.deepEqual(errors, []);
    } finally { await close(); }
  });

  it("follows links: anchors in place, local files in tabs, other schemes nowhere", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(sub, "doc.md")));
    try {
      await docShown(page, 3);
      const doc = page.frameLocator(".tv:not([hidden]) iframe.doc");
      await doc.locator("a", { hasText: "bad" }).click();
      await doc.locator("a", { hasText: "here" }).click();
      assert.ok(await inDoc(page, d => d.defaultView.scrollY > 0), "the anchor scrolled the frame");
      assert.equal(await page.$$eval("#tabs .tab", t => t.length), 0, "javascript: opened nothing");
      await doc.locator("a", { hasText: "other" }).click();
      await page.waitForFunction(() => document.querySelectorAll("#tabs .tab").length === 2);
      await page.waitForFunction(p => kiv.activeTab().meta && kiv.activeTab().meta.path === p, path.join(sub, "other.md"));
      await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
      await doc.locator("a", { hasText: "up" }).click();
      await page.waitForFunction(p => kiv.activeTab().meta && kiv.activeTab().meta.path === p, path.join(S.dir, "a b.md"));
    } finally { await close(); }
  });

  it("counts words and adds a reading time past 400 words", async () => {
    for (const [file, want] of [["w401.md", "401 words · 2 min read"], ["w400.md", "400 words"]]) {
      const { page, close } = await S.open(file);
      try {
        await docShown(page);
        assert.equal(await countText(page), want);
      } finally { await close(); }
    }
  });

  it("takes a new theme in place; a document with diagrams draws them again", async () => {
    const { page, close } = await S.open("w400.md");
    try {
      await docShown(page);
      await page.evaluate(() => { window.__f = document.querySelector(".tv:not([hidden]) iframe.doc"); kiv.setTheme("light"); });
      assert.deepEqual(await page.evaluate(() => [window.__f.isConnected, window.__f.contentDocument.getElementById("kivv").textContent.includes("color-scheme:light")]), [true, true]);
      await page.evaluate(p => kiv.openPath(p), path.join(sub, "doc.md"));
      await docShown(page, 3);
      const dark = await inDoc(page, d => d.querySelector(".diagram svg").outerHTML);
      await page.evaluate(() => { window.__f = document.querySelector(".tv:not([hidden]) iframe.doc"); kiv.setTheme("night"); });
      await page.waitForFunction(() => !window.__f.isConnected && document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.querySelector(".diagram svg"), null, { timeout: 60000 });
      assert.notEqual(await inDoc(page, d => d.querySelector(".diagram svg").outerHTML), dark);
    } finally { await close(); }
  });
});

describe("Office documents", () => {
  it("show the converter's HTML in a document frame, its failure on the error screen", async () => {
    fs.copyFileSync(path.join(ROOT, "tests/fixtures/docx/sample.docx"), path.join(S.dir, "sample.docx"));
    fs.writeFileSync(path.join(S.dir, "deck.pptx"), "not a presentation");
    const { page, close } = await S.open("sample.docx");
    try {
      await page.waitForSelector(".tv:not([hidden]) iframe.doc", { timeout: 60000 });
      await docShown(page);
      assert.match(await countText(page), / words?$/);
      await page.evaluate(p => kiv.openPath(p), path.join(S.dir, "deck.pptx"));
      await page.waitForSelector(".tv:not([hidden]) .err", { timeout: 60000 });
      assert.equal(await page.$(".tv:not([hidden]) iframe.doc"), null);
      assert.match(await page.textContent(".tv:not([hidden]) .err"), /pptx: zip: not a valid archive/);
    } finally { await close(); }
  });
});

describe("a PDF drawn by PDF.js", () => {
  it("shows its pages and thumbnails with the page count", async () => {
    const { page, errors, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "two.pdf"), "&pdfjs=1"));
    try {
      await booted(page);
      assert.equal(await countText(page), "2 pages · pdf.js");
      await page.waitForFunction(() => document.querySelectorAll(".tv:not([hidden]) .pdfmain .pg.drawn").length === 2, null, { timeout: 60000 });
      await page.waitForFunction(() => document.querySelectorAll(".tv:not([hidden]) .thumbs .pg.drawn").length === 2, null, { timeout: 60000 });
      // Page one is drawn on white with dark text somewhere in it.
      const ink = await page.$eval(".pdfmain .pg canvas", c => {
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let dark = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] < 100) dark++;
        return { w: c.style.width, dark: dark > 0, corner: [...d.slice(0, 3)] };
      });
      assert.equal(ink.dark, true);
      assert.deepEqual(ink.corner, [255, 255, 255]);
      assert.deepEqual(errors, []);
    } finally { await close(); }
  });

  it("draws only the pages near the view; one page has no thumbnail column", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "many.pdf"), "&pdfjs=1"));
    try {
      await booted(page);
      assert.equal(await countText(page), "300 pages · pdf.js");
      // Page one is what is asserted below, so it is what is waited for (pages draw in any order).
      await page.waitForSelector('.pdfmain .pg.drawn[data-page="1"]', { timeout: 60000 });
      const drawn = () => page.$$eval(".pdfmain .pg.drawn", b => b.map(x => +x.dataset.page));
      const first = await drawn();
      assert.ok(first.length < 20 && first.includes(1), "drawn: " + first);
      await page.$eval(".pdfmain", m => { m.scrollTop = m.scrollHeight; });
      await page.waitForFunction(() => !!document.querySelector('.pdfmain .pg.drawn[data-page="300"]'), null, { timeout: 60000 });
      assert.ok((await drawn()).length < 40);
      await page.evaluate(p => kiv.openPath(p + "/one.pdf"), S.dir);
      await page.waitForFunction(() => document.querySelector("#st-count").textContent === "1 page · pdf.js");
      await page.waitForSelector(".tv:not([hidden]) .pdfmain .pg.drawn", { timeout: 60000 });
      assert.equal(await page.isVisible(".tv:not([hidden]) .thumbs"), false);
    } finally { await close(); }
  });

  it("beside the web view's own viewer, draws thumbnails on request that point it at their page", async t => {
    const { page, close } = await S.open("two.pdf");
    try {
      await booted(page);
      if (!(await page.evaluate(() => navigator.pdfViewerEnabled))) return t.skip("this browser has no PDF viewer");
      assert.equal(await countText(page), "2 pages · b: thumbnails");
      assert.equal(await page.$eval(".pdfmain iframe.fill", f => new URL(f.src).pathname), "/api/raw");
      assert.equal(await page.isVisible(".thumbs"), false);
      await page.evaluate(() => kiv.activeTab().viewer.thumbs());
      await page.waitForFunction(() => document.querySelectorAll(".thumbs .pg.drawn").length === 2, null, { timeout: 60000 });
      await page.click('.thumbs .pg[data-page="2"]');
      assert.match(await page.$eval(".pdfmain iframe.fill", f => f.src), /#page=2&navpanes=0$/);
      assert.equal(await page.$eval(".thumbs .pg.on", b => b.dataset.page), "2");
    } finally { await close(); }
  });

  it("sends a PDF it cannot open to the error screen", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "broken.pdf"), "&pdfjs=1"));
    try {
      await page.waitForSelector(".tv:not([hidden]) .err", { timeout: 60000 });
      assert.match(await page.textContent(".tv:not([hidden]) .err"), /damaged|pdf: /);
    } finally { await close(); }
  });
});

describe("pictures", () => {
  it("shows size, EXIF on request, and zooms between 2% and 3200%", async () => {
    const { page, close } = await S.open("photo.jpg");
    try {
      await booted(page);
      await page.waitForFunction(() => document.querySelector("#st-count").textContent.endsWith("EXIF"));
      assert.equal(await page.textContent("#st-count"), "16 × 16 px · double-click: actual size · i: info · EXIF");
      assert.equal(await page.isVisible(".exif"), false);
      await page.evaluate(() => kiv.activeTab().viewer.info());
      const rows = await page.$$eval(".exif tr", r => r.map(x => x.children[0].textContent + "=" + x.children[1].textContent));
      assert.ok(rows.includes("Date Time Original=2024:05:06 07:08:09"), rows.join(", "));
      assert.ok(rows.includes("GPSLatitude=37.7749"), "no split between capitals");
      // A small picture fits at 100%: a double click leaves it fitted.
      await page.dblclick(".imgwrap img");
      assert.equal(await page.evaluate(() => kiv.activeTab().viewer.scale()), 1);
      assert.equal(await page.$eval(".imgwrap", w => w.classList.contains("zoomed")), false);
      const s = await page.evaluate(() => { const v = kiv.activeTab().viewer; for (let i = 0; i < 40; i++) v.zoom("-"); const lo = v.scale(); for (let i = 0; i < 80; i++) v.zoom("+"); return [lo, v.scale()]; });
      assert.deepEqual(s, [0.02, 32]);
      await page.evaluate(() => kiv.activeTab().viewer.zoom("0"));
      assert.equal(await page.$eval(".imgwrap", w => w.classList.contains("zoomed")), false);
    } finally { await close(); }
  });

  it("takes a large picture to actual size at the pointer and back to fit", async () => {
    const { page, close } = await S.open("big.png");
    try {
      await booted(page);
      assert.match(await countText(page), /^4,000 × 3,000 px · double-click/);
      const fit = await page.evaluate(() => kiv.activeTab().viewer.scale());
      assert.ok(fit < 0.5, "fitted at " + fit);
      const box = await page.$eval(".imgwrap img", i => { const r = i.getBoundingClientRect(); return { x: r.left + r.width * 0.25, y: r.top + r.height * 0.75 }; });
      await page.mouse.dblclick(box.x, box.y);
      assert.equal(await page.evaluate(() => kiv.activeTab().viewer.scale()), 1);
      // The picture point under the pointer stays under it: a quarter across, three quarters down.
      const under = await page.evaluate(({ x, y }) => { const r = document.querySelector(".imgwrap img").getBoundingClientRect(); return [(x - r.left) / r.width, (y - r.top) / r.height]; }, box);
      assert.ok(Math.abs(under[0] - 0.25) < 0.01 && Math.abs(under[1] - 0.75) < 0.01, "under the pointer: " + under);
      await page.mouse.dblclick(box.x, box.y);
      assert.equal(await page.evaluate(() => kiv.activeTab().viewer.scale()), fit);
      // A pinch (wheel with Control) zooms in by exp(0.5) at the pointer.
      await page.mouse.move(box.x, box.y);
      await page.keyboard.down("Control");
      await page.mouse.wheel(0, -50);
      await page.keyboard.up("Control");
      await page.waitForFunction(() => document.querySelector(".imgwrap").classList.contains("zoomed"));
      const z = await page.evaluate(() => kiv.activeTab().viewer.scale());
      assert.ok(Math.abs(z / fit - Math.exp(0.5)) < 0.01, "wheel scale " + z / fit);
    } finally { await close(); }
  });

  it("draws an animated GIF frame by frame; a one-frame GIF stays a still picture", async () => {
    const { page, close } = await S.open("anim.gif");
    try {
      await booted(page);
      await page.waitForFunction(() => document.querySelector(".scrub .ft")?.textContent.startsWith("frame 1 "));
      assert.equal(await page.textContent("#st-count"), "8 × 6 px · 3 frames · , . step · p play · i: info");
      assert.equal(await page.textContent(".scrub .ft"), "frame 1 / 3 · 70 ms");
      const pixels = () => page.$eval(".imgwrap canvas", c => Array.from(c.getContext("2d").getImageData(0, 0, 8, 6).data).join(","));
      await page.evaluate(() => kiv.activeTab().viewer.frame(1));
      await page.waitForFunction(() => document.querySelector(".scrub .ft").textContent === "frame 2 / 3 · 120 ms");
      const second = await pixels();
      await page.evaluate(() => kiv.activeTab().viewer.frame(1));
      await page.waitForFunction(() => document.querySelector(".scrub .ft").textContent.startsWith("frame 3 "));
      // Back one: frames 0 and 1 are drawn again from a clear canvas.
      await page.evaluate(() => kiv.activeTab().viewer.frame(-1));
      await page.waitForFunction(() => document.querySelector(".scrub .ft").textContent.startsWith("frame 2 "));
      assert.equal(await pixels(), second);
      assert.equal(await page.$eval(".scrub input", r => r.value), "1");
      await page.evaluate(() => kiv.activeTab().viewer.play());
      assert.equal(await page.textContent(".scrub .play"), "❚❚");
      await page.waitForFunction(() => document.querySelector(".scrub .ft").textContent.startsWith("frame 3 "));
      await page.evaluate(() => kiv.activeTab().viewer.play());
      assert.equal(await page.textContent(".scrub .play"), "▶");

      await page.evaluate(p => kiv.openPath(p), path.join(S.dir, "still.gif"));
      await page.waitForFunction(() => /px · double-click/.test(document.querySelector("#st-count").textContent));
      assert.equal(await page.isVisible(".tv:not([hidden]) .scrub"), false);
      assert.equal(await page.isVisible(".tv:not([hidden]) .imgwrap img"), true);
    } finally { await close(); }
  });
});
