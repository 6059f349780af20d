// A document full of maths: what the reader sees is drawn first (its diagram and the formulas on
// the screen, a second tab's document while it is open), the rest as it comes near the screen,
// and everything before it is printed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { suite } from "./browser.mjs";
import { mathsDoc, WATCH } from "./maths_doc.mjs";

const SMALL = "# Small\n\nInline $a^2+b^2=c^2$ and display:\n\n$$\\int_0^1 x\\,dx=\\frac12$$\n\n```mermaid\ngraph LR; P-->Q\n```\n";

const S = suite(dir => {
  fs.writeFileSync(path.join(dir, "big.md"), mathsDoc(1 << 20));
  fs.writeFileSync(path.join(dir, "small.md"), SMALL);
  fs.writeFileSync(path.join(dir, "medium.md"), mathsDoc(250000));
});

async function seen(page, name, what, ms = 90000) {
  await page.waitForFunction(([n, w]) => w.every(k => window.__seen[n] && window.__seen[n][k] !== undefined), [name, what], { timeout: ms });
  return page.evaluate(n => window.__seen[n], name);
}

const drawnIn = (page, name) => page.evaluate(n => {
  const t = kiv.activeTab();
  const d = t && t.meta && t.meta.name === n ? document.querySelector(".tv:not([hidden]) iframe.doc").contentDocument : null;
  return d && { all: d.querySelectorAll("span.math").length, drawn: d.querySelectorAll("span.math math").length };
}, name);

describe("a document full of maths", () => {
  it("draws its diagram and first formula at once, and only what is near the screen", async () => {
    const { page, close } = await S.open("big.md", { init: WATCH });
    try {
      const s = await seen(page, "big.md", ["text", "math", "diagram"]);
      // The diagram waits for no formula far from the screen (the old order drew all 16,977
      // first). Told by what was drawn before it, not by seconds: on an idle machine both show
      // within 5 s of the text, on a busy one the diagrams' library alone can take half a
      // minute to start.
      assert.ok(s.drawnBeforeDiagram < 1000, `${s.drawnBeforeDiagram} formulas drawn before the diagram (first formula ${(s.math - s.text).toFixed(0)} ms, diagram ${(s.diagram - s.text).toFixed(0)} ms after the text)`);
      // The formulas far below are left as their source.
      await page.waitForTimeout(1500);
      const top = await drawnIn(page, "big.md");
      assert.ok(top.all > 15000 && top.drawn > 0 && top.drawn < 1000, JSON.stringify(top));
      // Scrolled to the middle: the formulas there are drawn as they come near.
      const mid = await page.evaluate(() => {
        const d = document.querySelector(".tv:not([hidden]) iframe.doc").contentDocument;
        const spans = d.querySelectorAll("span.math");
        const m = spans[spans.length >> 1];
        m.scrollIntoView();
        return [...spans].indexOf(m);
      });
      await page.waitForFunction(i => document.querySelector(".tv:not([hidden]) iframe.doc").contentDocument.querySelectorAll("span.math")[i].querySelector("math"), mid, { timeout: 30000 });
    } finally { await close(); }
  });

  it("draws a second tab's small document at once, ahead of the large one", async () => {
    const { page, close } = await S.open("big.md", { init: WATCH });
    try {
      // Its diagram drawn (both libraries started), thousands of its formulas are still to draw.
      await seen(page, "big.md", ["text", "diagram"]);
      await page.evaluate(p => kivOpenTab(p), path.join(S.dir, "small.md"));
      await page.waitForFunction(() => window.__seen["small.md"] && window.__seen["small.md"].text !== undefined);
      await page.waitForFunction(() => {
        const d = document.querySelector(".tv:not([hidden]) iframe.doc").contentDocument;
        const m = [...d.querySelectorAll("span.math")];
        if (m.length === 2 && m.every(x => x.querySelector("math")) && d.querySelector(".diagram svg") && !window.__small) window.__small = performance.now();
        return window.__small;
      }, null, { timeout: 90000, polling: "raf" });
      // It went ahead of the large document in the background, whose formulas far down wait
      // (the old order drew them all first): told by what was drawn, not by how long it took.
      const big = await page.evaluate(() => {
        const d = [...document.querySelectorAll("iframe.doc")].map(f => f.contentDocument).find(x => x.querySelectorAll("span.math").length > 1000);
        return d.querySelectorAll("span.math math").length;
      });
      assert.ok(big < 1000, `${big} formulas of the large document drawn before the small one's`);
    } finally { await close(); }
  });

  it("draws every formula before it prints", async () => {
    const { page, close } = await S.open("medium.md", { init: () => { window.print = () => {}; } });
    try {
      await page.waitForSelector(".tv:not([hidden]) iframe.doc");
      await page.evaluate(() => kiv.activeTab().viewer.ready);
      await page.evaluate(() => kiv.runCmd("print", "key"));
      await page.waitForFunction(() => { const d = document.querySelector("iframe.pdoc")?.contentDocument; return d && d.querySelector("h1") && d.readyState === "complete"; }, null, { timeout: 90000 });
      const got = await page.evaluate(() => {
        const d = document.querySelector("iframe.pdoc").contentDocument;
        return { all: d.querySelectorAll("span.math").length, drawn: d.querySelectorAll("span.math math").length, diagrams: d.querySelectorAll(".diagram svg").length };
      });
      assert.ok(got.all > 500, JSON.stringify(got));
      assert.deepEqual(got, { all: got.all, drawn: got.all, diagrams: 1 });
    } finally { await close(); }
  });
});
