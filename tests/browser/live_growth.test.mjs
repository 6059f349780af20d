// Files written to while shown: a log appended 100 lines a second keeps its lines on screen, at
// its end and scrolled to its top, and so do a binary file in hex and a CSV in the grid; the page
// asks for their rows a few times a second at most, however fast they are written.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { suite } from "./browser.mjs";

const S = suite();

const RATE = 100, SAMPLE_MS = 5000, MAX_PER_S = 5;

// The rows on screen: how many, and how many still show a placeholder instead of their text.
function onScreen() {
  const sc = document.querySelector(".tv:not([hidden]) .vscroll");
  if (!sc) return { rows: 0, blank: 0 };
  const box = sc.getBoundingClientRect();
  let rows = 0, blank = 0;
  for (const r of sc.querySelectorAll(".vrows > div")) {
    const b = r.getBoundingClientRect();
    if (b.bottom <= box.top + 1 || b.top >= box.bottom - 1) continue;
    rows++;
    if (r.querySelector(".sk")) blank++;
  }
  return { rows, blank };
}

const CASES = [
  { name: "a log shown at its end", file: "end.log", route: "lines", end: true, record: i => "2026-12-16 04:00:00 INFO request " + i + " handled\n", shows: i => "request " + i + " handled" },
  { name: "a log scrolled to its top", file: "top.log", route: "lines", end: false, record: i => "2026-12-16 04:00:00 INFO request " + i + " handled\n", shows: i => "request " + i + " handled" },
  // Piped output is a growing file of the stream folder; JSON comes highlighted.
  { name: "piped JSON output shown at its end", file: "stdin.json", route: "lines", end: true, record: i => '{"seq": ' + i + ', "ok": true}\n', shows: i => '{"seq": ' + i + ', "ok": true}' },
  { name: "a binary file shown as hex at its end", file: "end.bin", route: "raw", end: true, record: i => "\u0000\u0001rec" + String(i).padStart(10, "0") + "\n", shows: i => "rec" + String(i).padStart(10, "0") },
  { name: "a CSV shown at its end", file: "end.csv", route: "sheet", end: true, record: i => "r" + i + "," + i * 3 + ",ok\n", shows: i => "r" + i + (i * 3) + "ok" },
];

describe("a file appended 100 records a second", () => {
  for (const c of CASES) {
    it(c.name + " keeps its rows on screen and asks a few times a second", async () => {
      const file = path.join(S.dir, c.file);
      let n = 0;
      fs.writeFileSync(file, Array.from({ length: 200 }, () => c.record(n++)).join(""));
      const { page, requests, close } = await S.opened(c.file);
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows > div:not(:has(.sk))"));
      if (c.end) {
        await page.evaluate(() => kiv.activeTab().viewer.toEnd());
        await page.waitForFunction(() => { const r = [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")]; return r.length && !r[r.length - 1].querySelector(".sk"); });
      }
      // Sampling starts with the first answer to the growth (a CSV read while it is written may
      // be refused as changed: the rows shown stay then, and the next read takes them in).
      const answered = page.waitForResponse(r => new URL(r.url()).pathname === "/api/" + c.route);
      // The writer keeps to its rate by the clock, whatever its timer's delays on a busy machine.
      const t0 = performance.now();
      let written = 0;
      const writer = setInterval(() => {
        let s = "";
        for (const due = Math.floor(((performance.now() - t0) / 1000) * RATE); written < due; written++) s += c.record(n++);
        if (s) fs.appendFileSync(file, s);
      }, 10);
      try {
        await answered;
        const from = requests.length, start = performance.now(), samples = [];
        while (performance.now() - start < SAMPLE_MS) {
          samples.push(await page.evaluate(onScreen));
          await new Promise(r => setTimeout(r, 200));
        }
        const secs = (performance.now() - start) / 1000;
        const asked = requests.slice(from).filter(u => u.pathname === "/api/" + c.route).length;
        assert.deepEqual(samples.filter(s => !s.rows || s.blank), [], "screens with rows that lack their text");
        assert.ok(asked / secs <= MAX_PER_S, `${asked} ${c.route} requests in ${secs.toFixed(1)} s`);
      } finally {
        clearInterval(writer);
      }
      // Once the writing stops, the view holds every record, the last one on screen when at the end.
      await page.waitForFunction(([end, first, last]) => {
        const rows = [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")].map(r => r.textContent);
        return end ? rows.some(t => t.includes(last)) : kiv.activeTab().viewer.topRow() === 0 && rows[0].includes(first);
      }, [c.end, c.shows(0), c.shows(n - 1)]);
      // A view that was elsewhere shows the new rows once scrolled to them: the first of them,
      // beside the old end, and the last.
      if (!c.end) {
        for (const [to, i] of [[190, 200], [-1, n - 1]]) {
          await page.evaluate(to => { const v = kiv.activeTab().viewer; if (to < 0) v.toEnd(); else v.setTopRow(to); }, to);
          await page.waitForFunction(want => [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")].some(r => r.textContent.includes(want)), c.shows(i));
        }
      }
      await close();
    });
  }
});

describe("a log scrolled up while lines are appended once", () => {
  it("shows the new lines when scrolled to them", async () => {
    const file = path.join(S.dir, "once.log");
    fs.writeFileSync(file, Array.from({ length: 200 }, (_, i) => "line " + i + " written\n").join(""));
    const { page, close } = await S.opened("once.log");
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "200 lines");
    fs.appendFileSync(file, "line 200 written\nline 201 written\nline 202 written\n");
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "203 lines");
    await page.evaluate(() => kiv.activeTab().viewer.toEnd());
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")].map(r => r.textContent);
      return ["line 200 written", "line 201 written", "line 202 written"].every(t => rows.some(r => r.endsWith(t)));
    });
    await close();
  });
});
