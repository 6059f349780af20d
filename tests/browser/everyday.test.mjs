// The page in everyday use: PDFs in either kind of view, a plain browser without the native
// window, key names and the find bar, documents' counts and outlines, printing, text size, tabs,
// recent files, copying lines, going up a level and Open Quickly's scope.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, countText, openPage, ROOT, suite, tempDir } from "./browser.mjs";

const P = (...p) => path.join(S.dir, ...p);

// An Office package from its parts, zipped by the zip program.
function ooxml(file, parts) {
  const work = tempDir("kiv-pkg-");
  for (const [name, text] of Object.entries(parts)) {
    fs.mkdirSync(path.dirname(path.join(work, name)), { recursive: true });
    fs.writeFileSync(path.join(work, name), text);
  }
  execFileSync("zip", ["-q", "-X", "-r", file, "."], { cwd: work });
  fs.rmSync(work, { recursive: true, force: true });
}
const RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const rels = items => '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
  items.map(([id, type, target]) => `<Relationship Id="${id}" Type="${RELS}/${type}" Target="${target}"/>`).join("") + "</Relationships>";
const TYPES = main => '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/>' +
  `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Override PartName="${main}"/></Types>`;

// A Word file: a table of words, two body headings, and a heading inside a comment.
function makeDocx(file) {
  const W = `xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="${RELS}"`;
  const p = (t, style) => `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ""}<w:r><w:t>${t}</w:t></w:r></w:p>`;
  const cell = t => `<w:tc>${p(t)}</w:tc>`;
  ooxml(file, {
    "[Content_Types].xml": TYPES("/word/document.xml"),
    "_rels/.rels": rels([["r1", "officeDocument", "word/document.xml"]]),
    "word/_rels/document.xml.rels": rels([["c1", "comments", "comments.xml"]]),
    "word/document.xml": `<w:document ${W}><w:body>${p("Body one", "Heading1")}` +
      `<w:p><w:commentRangeStart w:id="0"/><w:r><w:t>Text here</w:t></w:r><w:commentRangeEnd w:id="0"/><w:r><w:commentReference w:id="0"/></w:r></w:p>` +
      `<w:tbl><w:tr>${cell("alpha")}${cell("beta")}${cell("gamma")}</w:tr><w:tr>${cell("one")}${cell("two")}${cell("three")}</w:tr></w:tbl>` +
      `${p("Body two", "Heading2")}</w:body></w:document>`,
    "word/comments.xml": `<w:comments ${W}><w:comment w:id="0" w:author="A">${p("Quoted heading", "Heading1")}</w:comment></w:comments>`,
  });
}

// A deck: a slide with bullets and a title, one with a long paragraph, one with only a chart.
function makePptx(file) {
  const NS = `xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="${RELS}"`;
  const sp = (ph, paras) => `<p:sp><p:nvSpPr><p:cNvPr id="1" name="s"/><p:cNvSpPr/><p:nvPr>${ph}</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>` +
    paras.map(t => `<a:p><a:r><a:t>${t}</a:t></a:r></a:p>`).join("") + "</p:txBody></p:sp>";
  const chart = '<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="2" name="c"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x="0" y="0"/><a:ext cx="100" cy="100"/></p:xfrm>' +
    '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart"/></a:graphic></p:graphicFrame>';
  const slide = tree => `<p:sld ${NS}><p:cSld><p:spTree>${tree}</p:spTree></p:cSld></p:sld>`;
  ooxml(file, {
    "[Content_Types].xml": TYPES("/ppt/presentation.xml"),
    "_rels/.rels": rels([["r1", "officeDocument", "ppt/presentation.xml"]]),
    "ppt/_rels/presentation.xml.rels": rels([1, 2, 3].map(i => ["s" + i, "slide", `slides/slide${i}.xml`])),
    "ppt/presentation.xml": `<p:presentation ${NS}><p:sldIdLst>${[1, 2, 3].map(i => `<p:sldId id="${255 + i}" r:id="s${i}"/>`).join("")}</p:sldIdLst>` +
      '<p:sldSz cx="9144000" cy="6858000"/></p:presentation>',
    "ppt/slides/slide1.xml": slide(sp('<p:ph idx="1"/>', ["abc", "def"]) + sp('<p:ph type="title"/>', ["Quarterly results"])),
    "ppt/slides/slide2.xml": slide(sp("", ["A first paragraph that runs on for quite a long while so that the outline has to cut it somewhere", "second"])),
    "ppt/slides/slide3.xml": slide(chart + chart),
  });
}

const S = suite(dir => {
  const P = (...p) => path.join(dir, ...p);  // S is not set while it fills
  fs.copyFileSync(path.join(ROOT, "tests/fixtures/page/two.pdf"), P("two.pdf"));
  makeDocx(P("report.docx"));
  makePptx(P("deck.pptx"));
  fs.writeFileSync(P("notes.md"), "# Big title\n\nSome text and [a link](https://example.com/x).\n\n## Smaller\n\nMore text.\n");
  fs.writeFileSync(P("find.txt"), ["one", "error two", "three", "four", "error five", "six"].join("\n") + "\n");
  // Classic Mac line ends: carriage returns inside lines that end with "\n" only at the end.
  fs.writeFileSync(P("mac.txt"), "mac one\rmac two\rmac three\rafter\nnext\n");
  fs.writeFileSync(P("mac.py"), "x = 1\ry = 2  # two\rz = 3\nnext = 4\n");
  fs.writeFileSync(P("gaps.txt"), ["a", "", "b", "c", "", "d", "e", "f", "", "g", "h", "i", "j", "k", "l", "m", "n", "o"].join("\n") + "\n");
  fs.mkdirSync(P("sub", "deeper"), { recursive: true });
  fs.mkdirSync(P("sub", "aaa"));
  fs.writeFileSync(P("sub", "x.txt"), "x\n");
  fs.writeFileSync(P("sub", "deeper", "y.txt"), "y\n");
  for (let i = 0; i < 14; i++) fs.writeFileSync(P("tab-file-number-" + i + ".txt"), "t\n");
  const work = tempDir("kiv-zip-");
  fs.writeFileSync(path.join(work, "a.txt"), "a\n");
  fs.writeFileSync(path.join(work, "deep.txt"), "deep\n");
  execFileSync("zip", ["-q", "-X", "inner.zip", "deep.txt"], { cwd: work });
  execFileSync("zip", ["-q", "-X", P("outer.zip"), "a.txt", "b.txt", "inner.zip"].filter(f => f !== "b.txt"), { cwd: work });
  execFileSync("zip", ["-q", "-X", P("one.zip"), "a.txt"], { cwd: work });
  fs.mkdirSync(path.join(work, "many"));
  for (let i = 0; i < 12000; i++) fs.writeFileSync(path.join(work, "many", "f" + i), "");
  execFileSync("zip", ["-q", "-X", "-r", P("many.zip"), "many"], { cwd: work });
  fs.rmSync(work, { recursive: true, force: true });
});

// A page whose printing is recorded instead of shown, and whose engine says it has a PDF viewer
// or not.
async function pageFor(file, { pdfViewer, viewport } = {}) {
  const init = `window.print = () => { window.__printed = (window.__printed || 0) + 1; };` +
    (pdfViewer === undefined ? "" : `Object.defineProperty(Navigator.prototype, "pdfViewerEnabled", { get: () => ${pdfViewer} });`);
  const o = await openPage(S.browser, S.kiv.pageUrl(file), { init, viewport });
  await booted(o.page);
  return o;
}
const hudSays = (page, text) => page.waitForFunction(t => { const h = document.querySelector("#hud"); return !h.hidden && h.textContent === t; }, text);

describe("PDFs with the engine's viewer or with PDF.js", () => {
  for (const pdfViewer of [true, false]) {
    it("prints every page " + (pdfViewer ? "beside the built-in viewer" : "drawn by PDF.js"), async () => {
      const { page, close } = await pageFor(P("two.pdf"), { pdfViewer });
      try {
        assert.equal(await countText(page), pdfViewer ? "2 pages · b: thumbnails" : "2 pages · pdf.js");
        await page.evaluate(() => kiv.runCmd("print", "key"));
        await page.waitForFunction(() => window.__printed === 1, null, { timeout: 60000 });
        assert.equal(await page.$$eval("#printv img.ppdf", imgs => imgs.length), 2);
      } finally { await close(); }
    });
  }

  it("moves the built-in viewer to a thumbnail's page and keeps its own panes closed", async () => {
    const { page, close } = await pageFor(P("two.pdf"), { pdfViewer: true });
    try {
      await countText(page);
      assert.match(await page.$eval(".pdfmain iframe.fill", f => f.src), /#navpanes=0$/);
      await page.keyboard.press("b");
      await page.waitForFunction(() => document.querySelectorAll(".thumbs .pg.drawn").length === 2, null, { timeout: 60000 });
      await page.evaluate(() => { window.__first = document.querySelector(".pdfmain iframe.fill"); });
      await page.click('.thumbs .pg[data-page="2"]');
      // Engines ignore a fragment changed in place: the viewer gets a new frame at that page.
      assert.equal(await page.evaluate(() => document.querySelector(".pdfmain iframe.fill") !== window.__first && !window.__first.isConnected), true);
      assert.match(await page.$eval(".pdfmain iframe.fill", f => f.src), /#page=2&navpanes=0$/);
      assert.equal(await page.$$eval(".pdfmain iframe", f => f.length), 1);
    } finally { await close(); }
  });
});

describe("a plain browser, without the native window", () => {
  it("opens links itself, says what needs the window and offers no drop", async () => {
    const { page, requests, close } = await pageFor(P("notes.md"));
    try {
      await page.evaluate(() => { window.__opened = []; window.open = (u, t, f) => { window.__opened.push([u, t, f]); return null; }; });
      const frame = page.frameLocator(".tv:not([hidden]) iframe.doc");
      await frame.locator("a").click();
      assert.deepEqual(await page.evaluate(() => window.__opened), [["https://example.com/x", "_blank", "noopener,noreferrer"]]);
      assert.equal(requests.some(u => u.pathname === "/api/openurl"), false);
      await page.evaluate(() => kiv.runCmd("reveal", "key"));
      await hudSays(page, "Show in Folder needs the KIV window");
      assert.equal(await page.$$eval(".tv:not([hidden]) .err", e => e.length), 0, "the document stays");
      await page.keyboard.press("Control+o");
      await hudSays(page, "Open… needs the KIV window");
      assert.equal(requests.some(u => u.pathname === "/api/reveal" || u.pathname === "/api/choose"), false);
      await page.evaluate(d => kiv.openPath(d), S.dir);
      await page.waitForSelector(".tv:not([hidden]) .dirv .hint");
      assert.doesNotMatch(await page.textContent(".dirv .hint"), /drop/);
    } finally { await close(); }
  });
});

describe("keys", () => {
  it("shows Linux key names and lets the find bar pass chords through", async () => {
    const { page, close } = await pageFor(P("find.txt"));
    try {
      const glyphs = await page.evaluate(() => [document.querySelector("#help").textContent, ...[...document.querySelectorAll("[title]")].map(e => e.title)].filter(t => /[⌘⌃⌥⇧]/.test(t)));
      assert.deepEqual(glyphs, []);
      assert.match(await page.textContent("#help"), /Open Quickly\s*Ctrl\+Shift\+O/);
      // The keys go to the text view and the find bar: wait for each before typing into it.
      await page.waitForSelector(".tv:not([hidden]) .vrows .r", { timeout: 60000 });
      await page.keyboard.press("Control+f");
      await page.waitForSelector("#findbar:not([hidden])", { timeout: 60000 });
      await page.keyboard.type("error");
      const fstat = re => page.waitForFunction(re => new RegExp(re).test(document.querySelector("#fstat").textContent), re, { timeout: 60000 });
      // Typing has settled: the query is whole (a shorter one's search may have shown line 2),
      // so the next match is counted from the whole query's first.
      await page.waitForFunction(() => kiv.activeTab().find.q === "error", null, { timeout: 60000 });
      await fstat("line 2$");
      await page.keyboard.press("Control+g");
      await fstat("line 5$");
      await page.keyboard.press("Control+Shift+g");
      await fstat("line 2$");
      await page.keyboard.press("Control+l");
      await page.waitForSelector("#findbar.line:not([hidden])", { timeout: 60000 });
    } finally { await close(); }
  });
});

describe("documents", () => {
  it("counts a Word file's words per block and outlines its body only", async () => {
    const { page, close } = await pageFor(P("report.docx"));
    try {
      assert.equal(await countText(page), "12 words");
      assert.deepEqual(await page.evaluate(() => kiv.activeTab().heads.map(h => h.text)), ["Body one", "Body two"]);
    } finally { await close(); }
  });

  it("counts a deck's slide text and outlines each slide by its title or first paragraph", async () => {
    const { page, close } = await pageFor(P("deck.pptx"));
    try {
      assert.equal(await countText(page), "3 slides · 25 words");
      assert.deepEqual(await page.evaluate(() => kiv.activeTab().heads.map(h => h.text)), [
        "1 · Quarterly results",
        "2 · A first paragraph that runs on for quite a long while so that the outline has to…",
        "Slide 3",
      ]);
    } finally { await close(); }
  });

  it("prints a Markdown file's own h1 larger than its h2", async () => {
    const { page, close } = await pageFor(P("notes.md"));
    try {
      await page.waitForSelector(".tv:not([hidden]) iframe.doc");
      await page.evaluate(() => kiv.activeTab().viewer.ready);
      // A document prints through a frame of its own (never parsed in the page).
      await page.evaluate(() => kiv.runCmd("print", "key"));
      await page.waitForFunction(() => document.querySelector("iframe.pdoc")?.contentDocument?.querySelector("h1"));
      await page.emulateMedia({ media: "print" });
      const [h1, h2] = await page.evaluate(() => {
        const d = document.querySelector("iframe.pdoc").contentDocument;
        return ["h1", "h2"].map(t => parseFloat(d.defaultView.getComputedStyle(d.querySelector(t)).fontSize));
      });
      assert.ok(h1 > h2, `h1 ${h1}px, h2 ${h2}px`);
    } finally { await close(); }
  });
});

describe("layout", () => {
  it("fills the window at every text size", async () => {
    const { page, close } = await pageFor(P("find.txt"));
    try {
      for (const z of ["80", "90", "110", "125", "150", "100"]) {
        await page.evaluate(z => kiv.setPref("zoom", z), z);
        const r = await page.evaluate(() => {
          const w = document.querySelector("#wrap").getBoundingClientRect(), f = document.querySelector("#status").getBoundingClientRect();
          return { wrapBottom: w.bottom, statusTop: f.top, statusBottom: f.bottom, h: innerHeight };
        });
        assert.ok(Math.abs(r.statusBottom - r.h) <= 1 && Math.abs(r.wrapBottom - r.statusTop) <= 1, z + "%: " + JSON.stringify(r));
      }
    } finally { await close(); }
  });

  it("keeps 14 tabs readable and scrolls the strip", async () => {
    const { page, close } = await pageFor(P("find.txt"), { viewport: { width: 1280, height: 760 } });
    try {
      for (let i = 0; i < 14; i++) await page.evaluate(p => kivOpenTab(p), P("tab-file-number-" + i + ".txt"));
      await page.waitForFunction(() => document.querySelectorAll("#tabs .tab").length === 15);
      const r = await page.evaluate(() => {
        const s = document.querySelector("#tabs"), on = s.querySelector(".tab.on").getBoundingClientRect(), box = s.getBoundingClientRect();
        return { widths: [...s.querySelectorAll(".tab")].map(n => n.getBoundingClientRect().width), scrolls: s.scrollWidth > s.clientWidth, onShown: on.left >= box.left - 1 && on.right <= box.right + 1 };
      });
      assert.ok(Math.min(...r.widths) >= 120, "tabs " + r.widths.join(", "));
      assert.equal(r.scrolls, true);
      assert.equal(r.onShown, true);
    } finally { await close(); }
  });

  it("shows recently opened folders with their slash in place", async () => {
    const { page, close } = await pageFor(P("sub", "deeper", "y.txt"));
    try {
      await page.evaluate(d => kiv.openPath(d), S.dir);
      await page.waitForSelector(".dirv .rec .pp");
      const r = await page.$eval(".dirv .rec .pp", pp => {
        const w = document.createTreeWalker(pp, NodeFilter.SHOW_TEXT), t = w.nextNode();
        const at = i => { const g = document.createRange(); g.setStart(t, i); g.setEnd(t, i + 1); return g.getBoundingClientRect().left; };
        return { text: t.data, firstLeft: at(0), lastLeft: at(t.data.length - 1) };
      });
      assert.ok(r.text.startsWith("/") && r.text.endsWith("/deeper"), r.text);
      assert.ok(r.firstLeft < r.lastLeft, "the leading slash is drawn first");
    } finally { await close(); }
  });
});

describe("text", () => {
  it("copies empty lines too", async () => {
    const { page, close } = await pageFor(P("gaps.txt"));
    try {
      await page.waitForFunction(() => document.querySelectorAll(".tv:not([hidden]) .vrows .r").length === 18);
      const copied = await page.evaluate(() => {
        const rows = document.querySelectorAll(".tv:not([hidden]) .vrows .r .tx");
        const last = rows[rows.length - 1];
        getSelection().setBaseAndExtent(rows[0], 0, last, last.childNodes.length);
        return getSelection().toString();
      });
      assert.equal(copied.replace(/\n$/, "").split("\n").length, 18, JSON.stringify(copied));
      assert.equal(copied.replace(/\n$/, ""), fs.readFileSync(P("gaps.txt"), "utf8").replace(/\n$/, ""));
    } finally { await close(); }
  });
});

describe("carriage returns inside a line", () => {
  for (const [file, first] of [["mac.txt", "mac one\rmac two\rmac three\rafter"], ["mac.py", "x = 1\ry = 2  # two\rz = 3"]]) {
    it("keep " + file + "'s line on its own row, carriage returns and all", async () => {
      const { page, close } = await pageFor(P(file));
      try {
        await page.waitForFunction(() => document.querySelectorAll(".tv:not([hidden]) .vrows .r .tx").length === 2);
        const rows = await page.$$eval(".tv:not([hidden]) .vrows .r .tx", txs => txs.map(tx => {
          const r = tx.getBoundingClientRect(), row = tx.parentElement.getBoundingClientRect();
          return { text: tx.textContent, inside: r.top >= row.top - 0.5 && r.bottom <= row.bottom + 0.5, boxes: tx.getClientRects().length };
        }));
        assert.equal(rows[0].text, first);
        assert.equal(rows[1].text, "next" + (file.endsWith(".py") ? " = 4" : ""));
        for (const r of rows) assert.ok(r.inside && r.boxes === 1, JSON.stringify(rows));
      } finally { await close(); }
    });
  }
});

describe("going up a level", () => {
  it("selects the folder the sidebar came from", async () => {
    const { page, close } = await pageFor(P("sub", "deeper", "y.txt"));
    try {
      await page.evaluate(() => kiv.runCmd("sidebar", "key"));
      await page.waitForSelector('#side li.cur[data-p$="/deeper/y.txt"]');
      await page.focus("#side");
      await page.keyboard.press("ArrowLeft");
      await page.waitForSelector('#side li[data-p$="/sub/x.txt"]');
      assert.match(await page.$eval("#side li.sel", li => li.dataset.p), /\/sub\/deeper$/);
    } finally { await close(); }
  });

  it("selects the nested archive left, says where a list is cut, and counts one entry", async () => {
    const { page, close } = await pageFor(P("outer.zip"));
    try {
      await page.waitForSelector(".zipv .zr.on");
      await page.click('.zipv .zr:has-text("inner.zip")');
      await page.waitForSelector(".zipv .crumb");
      await page.keyboard.press("Backspace");
      await page.waitForFunction(() => !document.querySelector(".zipv .crumb") && document.querySelector(".zipv .zr.on"));
      assert.equal(await page.textContent(".zipv .zr.on .nm"), "inner.zip");
      await page.evaluate(p => kiv.openPath(p), P("many.zip"));
      await page.waitForSelector(".zipv .more", { timeout: 60000 });
      assert.equal(await page.textContent(".zipv .more"), "Showing the first 5,000 of 12,001 entries");
      await page.evaluate(p => kiv.openPath(p), P("one.zip"));
      await page.waitForFunction(() => document.querySelector("#st-count").textContent === "1 entry");
    } finally { await close(); }
  });
});

describe("Open Quickly", () => {
  it("keeps the window's folder as its scope", async () => {
    const { page, close } = await pageFor(S.dir);
    try {
      await page.evaluate(p => kiv.openPath(p), P("sub", "deeper", "y.txt"));
      await page.waitForFunction(() => kiv.activeTab().meta && kiv.activeTab().meta.name === "y.txt");
      await page.keyboard.press("Control+Shift+o");
      await page.waitForFunction(() => /files in/.test(document.querySelector("#fzfoot").textContent));
      assert.equal(await page.getAttribute("#fz", "placeholder"), "Search " + path.basename(S.dir) + " and recent files");
      assert.match(await page.textContent("#fzfoot span"), new RegExp(" files in " + S.dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$"));
    } finally { await close(); }
  });
});
