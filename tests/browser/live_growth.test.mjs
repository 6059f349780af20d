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

// A view at its end whose file grows again while the lines of its new end are read: the lines
// written meanwhile come too, without another write or a scroll, as the version the page waits
// past is the one whose lines it shows.
describe("a log at its end that grows again while its new end is read", () => {
  it("shows the lines written meanwhile", async () => {
    const file = path.join(S.dir, "again.log");
    const lines = (from, to) => Array.from({ length: to - from }, (_, k) => "line " + (from + k) + " written\n").join("");
    fs.writeFileSync(file, lines(0, 200));
    const { page, close } = await S.opened("again.log");
    try {
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows > div:not(:has(.sk))"));
      await page.evaluate(() => kiv.activeTab().viewer.toEnd());
      await page.waitForFunction(() => { const r = [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")]; return r.length && !r[r.length - 1].querySelector(".sk"); });
      // The read of the lines at the new end (a screenful, far past the old end) meets a file
      // that grew again just before it.
      let grown = false;
      await page.route(u => u.pathname === "/api/lines" && Number(u.searchParams.get("s")) >= 1000 && Number(u.searchParams.get("n")) < 500, async route => {
        if (!grown) { grown = true; fs.appendFileSync(file, lines(2000, 3000)); }
        await route.continue();
      });
      fs.appendFileSync(file, lines(200, 2000));
      await page.waitForFunction(() => document.querySelector("#st-count").textContent === "3,000 lines");
      await page.waitForFunction(() => { const r = [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")]; return r.length && r[r.length - 1].textContent.endsWith("line 2999 written"); });
      assert.ok(grown);
    } finally {
      await close();
    }
  });
});

// A read of rows refused because the file moved on while it was read (a writer between two
// reads of one request): the rows are asked again by themselves, though nothing is written after
// and nothing is scrolled.
describe("rows whose read met a file being written", () => {
  const REFUSED = [
    { name: "a log's last lines", file: "refused.log", route: "lines", body: i => "line " + i + " written\n", head: "", shows: "line 1999 written" },
    { name: "a CSV's last rows", file: "refused.csv", route: "sheet", body: i => "r" + i + "," + i + ",ok\n", head: "name,count,tag\n", shows: "r1998" },
  ];
  for (const c of REFUSED) {
    it(c.name + " are read again", async () => {
      fs.writeFileSync(path.join(S.dir, c.file), c.head + Array.from({ length: 2000 - (c.head ? 1 : 0) }, (_, i) => c.body(i)).join(""));
      const { page, close } = await S.opened(c.file);
      try {
        await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows > div:not(:has(.sk))"));
        let refused = 0;
        await page.route(u => u.pathname === "/api/" + c.route && Number(u.searchParams.get("s")) >= 1000, async route => {
          if (refused++) return route.continue();
          await route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ error: "changed: the file changed while it was being read" }) });
        });
        await page.evaluate(() => kiv.activeTab().viewer.toEnd());
        await page.waitForFunction(want => { const r = [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")]; return r.length && r[r.length - 1].textContent.includes(want) && !r.some(x => x.querySelector(".sk")); }, c.shows);
        assert.ok(refused >= 2, "asked again after the refusal");
      } finally {
        await close();
      }
    });
  }
});

// A view at its end while its file grows in place far past it (`truncate -s 256M`, or a long
// log copied over it): the page reads the rows it will show at the new end, and what tells a
// rewrite from an append, never the bytes between, so no single answer is large.
const MiB = 1 << 20, READ_MAX = MiB;
const longLine = i => "line " + String(i).padStart(8, "0") + " " + "x".repeat(1500) + "\n";
const GROWN = [
  {
    name: "a 2 KiB binary in hex grown to 256 MiB (truncate)", file: "far.bin", size: 256 * MiB,
    before: Buffer.from(Array.from({ length: 2048 }, (_, i) => (i * 37) % 256)),
    grow: file => fs.truncateSync(file, 256 * MiB),
    count: "268,435,456 bytes",
    last: () => { const r = [...document.querySelectorAll(".tv:not([hidden]) .hex .vrows .r")].pop(); return r && r.querySelector(".off").textContent === "0ffffff0" && r.querySelector(".hx").textContent.trim() === "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"; },
  },
  {
    name: "a log of 1,500-character lines grown to 64 MiB", file: "far.log", size: 64 * MiB,
    before: Buffer.from(Array.from({ length: 200 }, (_, i) => longLine(i)).join("")),
    grow: file => {
      const n = Math.floor((64 * MiB) / longLine(0).length);
      const chunk = [];
      for (let i = 200; i < n; i++) chunk.push(longLine(i));
      fs.appendFileSync(file, chunk.join(""));
    },
    count: sepLines(Math.floor((64 * MiB) / longLine(0).length)),
    last: () => { const r = [...document.querySelectorAll(".tv:not([hidden]) .text .vrows .r")].pop(); return r && r.querySelector(".tx") && r.querySelector(".tx").textContent.startsWith("line " + String(Math.floor((64 << 20) / 1515) - 1).padStart(8, "0")); },
  },
  // Rows of 1,500 bytes: the grid reads its file again for the new rows and follows them.
  {
    name: "a CSV of 300 rows grown to 44,000 (about 64 MiB)", file: "far.csv", size: 64 * MiB,
    before: Buffer.from("name,count,tag\n" + Array.from({ length: 300 }, (_, i) => "r" + i + "," + i + "," + "y".repeat(1500) + "\n").join("")),
    grow: file => {
      const rows = [];
      for (let i = 300; i < 44000; i++) rows.push("r" + i + "," + i + "," + "y".repeat(1500) + "\n");
      fs.appendFileSync(file, rows.join(""));
    },
    count: "44,001 rows",
    last: () => [...document.querySelectorAll(".tv:not([hidden]) .sheet .sr[data-r]")].some(r => r.dataset.r === "44000" && !r.querySelector(".sk")),
  },
];
function sepLines(n) { return n.toLocaleString("en-US") + " lines"; }

describe("a view at its end while its file grows in place far past it", () => {
  for (const c of GROWN) {
    it(c.name + " reads only what it shows and shows the new end", async () => {
      const file = path.join(S.dir, c.file);
      fs.writeFileSync(file, c.before);
      const { page, close } = await S.opened(c.file);
      const reads = [];
      page.on("requestfinished", async r => {
        const u = new URL(r.url());
        if (!u.pathname.startsWith("/api/")) return;
        const range = r.headers().range;
        const sizes = await r.sizes().catch(() => null);
        reads.push({ what: u.pathname + (range ? " " + range : "") + (u.searchParams.has("s") ? " s=" + u.searchParams.get("s") + " n=" + u.searchParams.get("n") : ""), bytes: sizes ? sizes.responseBodySize : 0 });
      });
      try {
        await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows > div:not(:has(.sk))"));
        await page.keyboard.press("End");
        await page.evaluate(() => kiv.activeTab().viewer.toEnd());
        await page.waitForFunction(() => { const r = [...document.querySelectorAll(".tv:not([hidden]) .vrows > div")]; return r.length && !r[r.length - 1].querySelector(".sk"); });
        reads.length = 0;
        c.grow(file);
        await page.waitForFunction(t => document.querySelector("#st-count").textContent.startsWith(t), c.count);
        await page.waitForFunction(c.last, null, { timeout: 60000 });
        // Whatever the page still asks for what it shows is in as well.
        await new Promise(r => setTimeout(r, 500));
        const big = reads.filter(r => r.bytes > READ_MAX);
        assert.deepEqual(big, [], "reads over 1 MiB");
        assert.equal(await page.$(".tv:not([hidden]) .err"), null);
      } finally {
        await close();
      }
    });
  }
});
