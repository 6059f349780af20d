// node bench/page_scroll.mjs
// Scrolls a generated 1,000,000-line log in the page, 100 lines per animation frame, in headless
// Chromium against `kiv --serve` (KIV_BIN, default build/kiv), and reads the browser's
// performance timeline: every frame's length from requestAnimationFrame, and the long animation
// frames the browser itself reports. Fails (exit 1) when any frame takes over 50 ms.
import fs from "node:fs";
import path from "node:path";
import { booted, launchBrowser, makeTree, openPage, startKiv, tempDir } from "../tests/browser/browser.mjs";

const LIMIT_MS = 50;
const dir = makeTree(tempDir("kiv-bench-"));
const big = path.join(dir, "big.log");
const kiv = await startKiv(dir);
const browser = await launchBrowser();
let failed = false;
try {
  for (const wrap of [false, true]) {
    await kiv.api("settings", { v: JSON.stringify({ wrap }) });
    const { page, close } = await openPage(browser, kiv.pageUrl(big), { viewport: { width: 1280, height: 800 } });
    await booted(page);
    await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .r .tx"));
    const r = await page.evaluate(async ({ runs, limit }) => {
      const long = [];
      const po = new PerformanceObserver(l => { for (const e of l.getEntries()) long.push(e.duration); });
      try { po.observe({ type: "long-animation-frame", buffered: false }); } catch (e) { /* older engines */ }
      const v = activeTab().viewer, sc = v.scroller;
      const frames = [];
      let steps = 0;
      for (const [from, count] of runs) {
        v.setTopRow(from);
        await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
        let last = performance.now();
        await new Promise(done => {
          let n = 0;
          const tick = now => {
            frames.push(now - last);
            last = now;
            if (n++ === count) return done();
            // 100 lines further down, as a scroll event would move it.
            const ratio = (v.total() * 20 - sc.clientHeight) / Math.max(1, sc.scrollHeight - sc.clientHeight);
            sc.scrollTop += 2000 / Math.max(1, ratio);
            steps++;
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        });
      }
      po.disconnect();
      frames.shift();
      frames.sort((a, b) => a - b);
      const q = p => frames[Math.min(frames.length - 1, Math.floor(p * frames.length))];
      return { steps, frames: frames.length, median: q(0.5), p95: q(0.95), max: frames[frames.length - 1],
        over: frames.filter(f => f > limit).length, loaf: long.filter(d => d > limit).length, loafMax: Math.max(0, ...long), top: activeTab().viewer.topRow() };
    }, { runs: [[0, 600], [500000, 300], [999000 - 30000, 290]], limit: LIMIT_MS });
    const ok = r.over === 0 && r.loaf === 0;
    failed ||= !ok;
    console.log(`page_scroll ${wrap ? "wrapped  " : "unwrapped"}: ${r.steps} steps of 100 lines, ${r.frames} frames; ` +
      `frame ms median ${r.median.toFixed(1)}, p95 ${r.p95.toFixed(1)}, max ${r.max.toFixed(1)}; ` +
      `frames over ${LIMIT_MS} ms: ${r.over}; long animation frames over ${LIMIT_MS} ms: ${r.loaf} (longest ${r.loafMax.toFixed(1)} ms) ${ok ? "OK" : "FAIL"}`);
    await close();
  }
} finally {
  await kiv.api("settings", { v: "{}" }).catch(() => {});
  await browser.close();
  await kiv.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
