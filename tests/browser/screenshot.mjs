// node tests/browser/screenshot.mjs FILE OUT.png [WIDTHxHEIGHT]
// Writes a PNG of the page showing FILE (a folder shows its overview), for people to look at.
import path from "node:path";
import { launchBrowser, startKiv } from "./browser.mjs";

const [file, out, size = "1280x800"] = process.argv.slice(2);
if (!file || !out) {
  console.error("usage: node tests/browser/screenshot.mjs FILE OUT.png [WIDTHxHEIGHT]");
  process.exit(2);
}
const [width, height] = size.split("x").map(Number);
const target = path.resolve(file);
const kiv = await startKiv(path.dirname(target));
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ viewport: { width, height } })).newPage();
  await page.goto(kiv.pageUrl(target));
  await page.waitForFunction(() => kiv.bootTime() > 0 ||
    document.querySelector(".tv .err"), null, { timeout: 15000 });
  await page.waitForFunction(() => !document.querySelector(".tv:not([hidden]) .sk"), null, { timeout: 5000 }).catch(() => {});
  // Maths and diagrams are drawn after the document shows.
  await page.waitForFunction(() => {
    const d = document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument;
    return !d || !d.querySelector("pre>code.language-mermaid, span.math:not(:has(math))");
  }, null, { timeout: 30000 }).catch(() => {});
  await page.waitForTimeout(150);
  await page.screenshot({ path: out });
  console.log("wrote " + out);
} finally {
  await browser.close();
  await kiv.stop();
}
