// node bench/live_growth.mjs [seconds]
// A log appended at 10, 100 and 1,000 lines a second, shown in the page at its end and scrolled to
// its top, in headless Chromium against `kiv --serve` (KIV_BIN, default build/kiv): a 2 KB and a
// 20 MB file, unwrapped and wrapped. Samples the rows on screen four times a second and counts
// the page's /api/lines requests; prints the share of rows on screen without text (placeholder
// rows) and the line requests a second of each run.
import fs from "node:fs";
import path from "node:path";
import { booted, launchBrowser, openPage, startKiv, tempDir } from "../tests/browser/browser.mjs";

const SECONDS = Number(process.argv[2]) || 6;
const RATES = (process.env.RATES || "10,100,1000").split(",").map(Number);
const dir = tempDir("kiv-bench-");
const line = i => "2026-12-16 04:00:00 INFO worker " + (i % 8) + " handled request " + i + " in 3 ms\n";
function fill(file, bytes) {
  const chunks = [];
  let n = 0, size = 0;
  while (size < bytes) { let c = ""; for (let k = 0; k < 1000 && size + c.length < bytes; k++) c += line(n++); chunks.push(c); size += c.length; }
  fs.writeFileSync(file, chunks.join(""));
  return n;
}
const kiv = await startKiv(dir);
const browser = await launchBrowser();

// The share of rows on screen that show a placeholder (or of an empty screen: 1).
function sample() {
  const sc = document.querySelector(".tv:not([hidden]) .vscroll");
  if (!sc) return { rows: 0, blank: 1 };
  const box = sc.getBoundingClientRect();
  let rows = 0, blank = 0;
  for (const r of sc.querySelectorAll(".vrows .r")) {
    const b = r.getBoundingClientRect();
    if (b.bottom <= box.top || b.top >= box.bottom) continue;
    rows++;
    if (!r.querySelector(".tx")) blank++;
  }
  return { rows, blank: rows ? blank / rows : 1 };
}

try {
  for (const [size, label] of [[2048, "2 KB"], [20e6, "20 MB"]]) {
    for (const wrap of [false, true]) {
      await kiv.api("settings", { v: JSON.stringify({ wrap }) });
      for (const where of ["end", "top"]) {
        for (const rate of RATES) {
          const file = path.join(dir, `grow-${size}-${wrap}-${where}-${rate}.log`);
          let n = fill(file, size);
          const { page, requests, close } = await openPage(browser, kiv.pageUrl(file));
          await booted(page);
          await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .r .tx"));
          if (where === "end") {
            await page.evaluate(() => kiv.activeTab().viewer.toEnd());
            await page.waitForFunction(() => { const r = [...document.querySelectorAll(".tv:not([hidden]) .vrows .r")]; return r.length && r[r.length - 1].querySelector(".tx"); });
          }
          // The writer keeps to its rate by the clock, whatever the timer's delays.
          const t0 = performance.now();
          let written = 0;
          const writer = setInterval(() => {
            const due = Math.floor(((performance.now() - t0) / 1000) * rate);
            if (due <= written) return;
            let s = "";
            for (; written < due; written++) s += line(n++);
            fs.appendFileSync(file, s);
          }, 5);
          const before = requests.length;
          const samples = [];
          const end = performance.now() + SECONDS * 1000;
          while (performance.now() < end) {
            await new Promise(r => setTimeout(r, 250));
            samples.push(await page.evaluate(sample));
          }
          const lines = requests.slice(before).filter(u => u.pathname === "/api/lines").length;
          clearInterval(writer);
          const blank = samples.reduce((a, s) => a + s.blank, 0) / samples.length;
          const allBlank = samples.filter(s => s.blank === 1).length;
          console.log(`live_growth ${label.padEnd(5)} ${wrap ? "wrapped  " : "unwrapped"} ${where.padEnd(3)} ${String(rate).padStart(4)} lines/s: ` +
            `rows without text ${(blank * 100).toFixed(0).padStart(3)}% (screens all placeholders ${allBlank}/${samples.length}), ` +
            `lines requests ${(lines / SECONDS).toFixed(1)}/s`);
          await close();
          fs.rmSync(file);
        }
      }
    }
  }
} finally {
  await browser.close();
  await kiv.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
