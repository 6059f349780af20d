// node bench/numbers_page.mjs [ROWS] [COLS]
// A generated Numbers package (default 100,000 x 10) in the page, in headless Chromium against
// `kiv --serve` (KIV_BIN, default build/kiv): milliseconds from opening it until its first rows
// show, as a sheet (the road of .numbers) and as one HTML table in a document frame (the road a
// package named .numbers.zip still takes, and the one .numbers took before), against the floor of
// a two-row CSV (the page's own start). The frame gets at most 150 s (">150000" past that);
// KIV_BENCH_FRAME=0 leaves it out.
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openPage, startKiv, tempDir } from "../tests/browser/browser.mjs";
import { numbersPackage } from "../tests/browser/numbers_package.mjs";

const rows = +(process.argv[2] || 100000), cols = +(process.argv[3] || 10), LIMIT = 150000;
const dir = tempDir("kiv-bench-");
const bytes = numbersPackage(rows, cols);
fs.writeFileSync(path.join(dir, "t.numbers"), bytes);
fs.writeFileSync(path.join(dir, "t.numbers.zip"), bytes);
fs.writeFileSync(path.join(dir, "floor.csv"), "1,2\n3,4\n");
const kiv = await startKiv(dir);
const browser = await launchBrowser();
try {
  const cases = [
    ["floor", "floor.csv", () => document.querySelector('.tv:not([hidden]) .vrows .sr[data-r="0"] .cl')],
    ["sheet", "t.numbers", () => document.querySelector('.tv:not([hidden]) .vrows .sr[data-r="0"] .cl')],
    ...(process.env.KIV_BENCH_FRAME === "0" ? [] : [["frame", "t.numbers.zip", () => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.querySelector("table tr td")]]),
  ];
  console.log(`numbers ${rows} x ${cols}: first rows shown after (ms)`);
  for (const [road, name, shown] of cases) {
    const { page, close } = await openPage(browser, null, { viewport: { width: 1280, height: 800 } });
    const t0 = Date.now();
    await page.goto(kiv.pageUrl(path.join(dir, name)));
    let ms;
    try {
      await page.waitForFunction(shown, null, { timeout: LIMIT, polling: 20 });
      ms = String(Date.now() - t0);
    } catch (e) { ms = ">" + LIMIT; }
    console.log(`  ${road.padEnd(6)} ${ms}`);
    await close();
  }
} finally {
  await browser.close();
  await kiv.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
