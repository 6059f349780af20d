// A file written again in place while shown: the same inode, now larger, as `cp new old` leaves
// it. The watch takes that for growth, so a view that takes growth in place must never go on
// showing bytes or rows it read before: every row shown after the write is the file's of now,
// on screen, off screen and scrolled to. A file only appended to stays in the view it has.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { suite } from "./browser.mjs";

const S = suite();

// Writes `bytes` over the file from its start without truncating it first, so that it is never
// seen shorter: one write of the same inode that leaves it larger.
function writeOver(file, bytes) {
  const fd = fs.openSync(file, "r+");
  try { fs.writeSync(fd, bytes, 0, bytes.length, 0); } finally { fs.closeSync(fd); }
}

const bytesOf = (n, f) => Buffer.from(Array.from({ length: n }, (_, i) => f(i) & 255));
// Scrolls the view (a negative row: to its end) and lets it draw.
async function scrollTo(page, to) {
  await page.evaluate(async to => {
    const v = kiv.activeTab().viewer;
    if (to < 0) v.toEnd(); else v.setTopRow(to);
    for (let k = 0; k < 2; k++) await new Promise(r => requestAnimationFrame(r));
  }, to);
}
const logOf = (n, tag) => Array.from({ length: n }, (_, i) => "2026-12-16 04:00:00 INFO request " + i + " " + tag(i) + "\n").join("");
const csvOf = (n, tag) => "name,count,tag\n" + Array.from({ length: n }, (_, i) => "row" + i + "," + i * 7 + "," + tag(i) + "\n").join("");

// The mounted rows of the shown view once none waits for its text: [row, texts] pairs; a hex row
// is its offset and its bytes as hex digits, a grid row its number and its cells by column.
function mounted() {
  const tv = document.querySelector(".tv:not([hidden])");
  if (!tv || tv.querySelector(".vrows .sk, .shead .sk")) return null;
  const hex = [...tv.querySelectorAll(".hex .vrows .r")].map(r => [parseInt(r.querySelector(".off").textContent, 16) / 16, r.querySelector(".hx").textContent.replace(/\s/g, "")]);
  const grid = [...tv.querySelectorAll(".sheet .sr[data-r]")].map(r => [+r.dataset.r, [...r.querySelectorAll(".cl[data-c]")].map(c => [+c.dataset.c, c.textContent])]);
  const text = [...tv.querySelectorAll(".text .vrows .r")].map(r => [+r.querySelector(".ln").dataset.n - 1, r.querySelector(".tx").textContent]);
  const rows = hex.length ? hex : grid.length ? grid : text;
  return rows.length ? rows : null;
}

const CASES = [
  {
    name: "a 4 KiB binary in hex, at its top, written over with 8 KiB of other bytes",
    file: "top.bin", at: "top", count: "8,192 bytes",
    before: bytesOf(4096, i => i * 37), after: bytesOf(8192, i => i * 101 + 7),
  },
  {
    name: "a 4 KiB binary in hex, at its end, written over with 8 KiB of other bytes",
    file: "end.bin", at: "end", count: "8,192 bytes",
    before: bytesOf(4096, i => i * 37), after: bytesOf(8192, i => i * 101 + 7),
  },
  {
    name: "a 4 KiB binary in hex, at its top, appended to",
    file: "grown.bin", at: "top", count: "8,192 bytes", appended: true,
    before: bytesOf(4096, i => i * 37), after: bytesOf(8192, i => i * 37),
  },
  {
    name: "a CSV at its top whose header and rows change as it grows",
    file: "top.csv", at: "top", count: "701 rows × 3 cols",
    before: csvOf(600, i => "old" + (i % 10)), after: csvOf(700, i => "new" + (i % 10)).replace("tag", "tig"),
  },
  {
    name: "a CSV at its end whose rows off screen change as it grows",
    file: "end.csv", at: "end", count: "701 rows × 3 cols",
    before: csvOf(600, i => "old" + (i % 10)), after: csvOf(700, i => (i < 100 ? "new" : "old") + (i % 10)),
  },
  {
    name: "a CSV at its end whose header row changes as it grows",
    file: "head.csv", at: "end", count: "701 rows × 3 cols",
    before: csvOf(600, i => "old" + (i % 10)), after: csvOf(700, i => "old" + (i % 10)).replace("tag", "tig"),
  },
  {
    name: "a CSV at its top appended to",
    file: "grown.csv", at: "top", count: "701 rows × 3 cols", appended: true,
    before: csvOf(600, i => "old" + (i % 10)), after: csvOf(700, i => "old" + (i % 10)),
  },
  // Lines that change before the old end while the bytes just before it stay as they were.
  {
    name: "a log at its top whose first lines change as it grows",
    file: "top.log", at: "top", count: "700 lines",
    before: logOf(600, () => "old"), after: logOf(700, i => i < 100 ? "new" : "old"),
  },
  {
    name: "a log at its end whose lines off screen change as it grows",
    file: "end.log", at: "end", count: "700 lines",
    before: logOf(600, () => "old"), after: logOf(700, i => i < 100 ? "new" : "old"),
  },
  {
    name: "a log at its top appended to",
    file: "grown.log", at: "top", count: "700 lines", appended: true,
    before: logOf(600, () => "old"), after: logOf(700, () => "old"),
  },
];

describe("a shown file written again in place, larger", () => {
  for (const c of CASES) {
    it(c.name + (c.appended ? " keeps its view and shows the new rows" : " shows only its new rows"), async () => {
      const file = path.join(S.dir, c.file);
      fs.writeFileSync(file, c.before);
      const after = Buffer.from(c.after);
      const kind = path.extname(c.file);
      const lines = after.toString().split("\n");
      const want = { ".bin": i => after.subarray(i * 16, i * 16 + 16).toString("hex"), ".csv": i => lines[i].split(","), ".log": i => lines[i] }[kind];
      const { page, close } = await S.opened(c.file);
      try {
        await page.waitForFunction(mounted);
        // Every page of rows the view can hold is read once before the write.
        for (const to of [300, -1, 0, ...(c.at === "end" ? [-1] : [])]) {
          await scrollTo(page, to);
          await page.waitForFunction(mounted);
        }
        await page.evaluate(() => { window.shownBefore = kiv.activeTab().viewer; });
        writeOver(file, after);
        await page.waitForFunction(t => document.querySelector("#st-count").textContent.startsWith(t), c.count);
        if (c.appended) {
          assert.ok(await page.evaluate(() => kiv.activeTab().viewer === window.shownBefore), "the view was made again");
        }
        // Where the view is, then its end, its middle and its top.
        for (const to of [null, -1, 300, 0]) {
          if (to !== null) await scrollTo(page, to);
          const rows = await (await page.waitForFunction(mounted)).jsonValue();
          for (const [i, got] of rows) {
            const w = want(i);
            if (kind === ".csv") for (const [col, text] of got) assert.equal(text, w[col], "grid row " + (i + 1) + " column " + col);
            else assert.equal(got, w, "row " + i);
          }
        }
      } finally {
        await close();
      }
    });
  }
});
