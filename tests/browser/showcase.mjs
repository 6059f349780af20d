// A page that needs every file of its own: a Markdown document with maths and a diagram (KaTeX,
// Mermaid), then a PDF drawn by PDF.js (its script and its worker). Shared by the page test of
// those files and bench/page_attack.mjs.
import fs from "node:fs";
import path from "node:path";
import { ROOT } from "./browser.mjs";

const DOC = "# Sums\n\nInline $a^2+b^2=c^2$ and shown:\n\n$$\\int_0^1 x\\,dx = \\frac{1}{2}$$\n\n" +
  "```mermaid\ngraph TD; A-->B\n```\n";

// Writes doc.md and two.pdf into `dir`.
export function writeShowcase(dir) {
  fs.writeFileSync(path.join(dir, "doc.md"), DOC);
  fs.copyFileSync(path.join(ROOT, "tests/fixtures/page/two.pdf"), path.join(dir, "two.pdf"));
}

// Loads the page on doc.md (PDF.js forced), waits for its maths and diagram, opens two.pdf and
// waits for its first page: the milliseconds it all took.
export async function showAll(page, server, dir, timeout = 60000) {
  const t0 = performance.now();
  await page.goto(server.pageUrl(path.join(dir, "doc.md"), "&pdfjs=1"));
  await page.waitForFunction(() => {
    const d = document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument;
    const maths = d ? [...d.querySelectorAll("span.math")] : [];
    return maths.length === 2 && maths.every(s => s.querySelector("math")) && !!d.querySelector(".diagram svg");
  }, null, { timeout });
  await page.evaluate(p => kiv.openPath(p), path.join(dir, "two.pdf"));
  await page.waitForSelector(".tv:not([hidden]) .pdfmain .pg.drawn", { timeout });
  return performance.now() - t0;
}
