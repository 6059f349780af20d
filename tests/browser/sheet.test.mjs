// The sheet view in headless Chromium: CSV header rows, workbook frozen panes, widths, formulas
// and sheet tabs, selection statistics, copying cells, a 200,000-row CSV, and a file still loading.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, openPage, ROOT, suite, tempDir } from "./browser.mjs";

const BIG = 200000;

function colName(i) { let s = ""; for (let n = i + 1; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s; return s; }

// A workbook of one sheet, "Frozen", written part by part: its sheet XML and its shared strings.
function writeXlsx(file, sheetXml, shared = null) {
  const d = tempDir("kiv-xlsx-");
  const put = (p, text) => { fs.mkdirSync(path.dirname(path.join(d, p)), { recursive: true }); fs.writeFileSync(path.join(d, p), text); };
  const ns = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"';
  put("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>');
  put("_rels/.rels", `<?xml version="1.0"?><Relationships ${ns}><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>`);
  put("xl/workbook.xml", '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Frozen" sheetId="1" r:id="rId1"/></sheets></workbook>');
  const sst = shared === null ? "" : '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>';
  put("xl/_rels/workbook.xml.rels", `<?xml version="1.0"?><Relationships ${ns}><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>${sst}</Relationships>`);
  if (shared !== null) put("xl/sharedStrings.xml", '<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' + shared.map(t => `<si><t>${t}</t></si>`).join("") + "</sst>");
  put("xl/worksheets/sheet1.xml", sheetXml);
  execFileSync("zip", ["-qr", file, "[Content_Types].xml", "_rels", "xl"], { cwd: d });
  fs.rmSync(d, { recursive: true, force: true });
}

// A workbook of 100 rows × 40 columns freezing two rows and one column.
function frozenXlsx(file) {
  let rows = "";
  for (let r = 1; r <= 100; r++) {
    rows += `<row r="${r}">`;
    for (let c = 0; c < 40; c++) {
      const ref = colName(c) + r;
      rows += r <= 2 || c === 0 ? `<c r="${ref}" t="inlineStr"><is><t>h${ref}</t></is></c>` : `<c r="${ref}"><v>${r * 100 + c}</v></c>`;
    }
    rows += "</row>";
  }
  writeXlsx(file, '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetViews><sheetView workbookViewId="0"><pane xSplit="1" ySplit="2" topLeftCell="B3" state="frozen"/></sheetView></sheetViews><sheetData>' + rows + "</sheetData></worksheet>");
}

// 40 rows × 30 columns of one 40,000-character shared string (a cell keeps 32,767 of them), the
// row number in column A: about 1 MB of text a row, so a window holds some 16 rows.
const LONG_ROWS = 40;
function longXlsx(file) {
  let rows = "";
  for (let r = 1; r <= LONG_ROWS; r++) rows += `<row r="${r}"><c t="inlineStr"><is><t>${r}</t></is></c>` + '<c t="s"><v>0</v></c>'.repeat(29) + "</row>";
  writeXlsx(file, '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' + rows + "</sheetData></worksheet>", ["x".repeat(40000)]);
}

const S = suite(dir => {
  fs.writeFileSync(path.join(dir, "people.csv"), "name,age,city\nAda,36,London\nLinus,28,Helsinki\nGrace,45,Arlington\n");
  fs.writeFileSync(path.join(dir, "numhead.csv"), "name,2024,city\nAda,36,London\n");
  fs.writeFileSync(path.join(dir, "dup.csv"), "name,name,city\nAda,36,London\n");
  fs.writeFileSync(path.join(dir, "wide.csv"), Array.from({ length: 3 }, (_, r) => Array.from({ length: 700 }, (_, c) => r * 1000 + c).join(",")).join("\n") + "\n");
  fs.writeFileSync(path.join(dir, "stats.csv"), "v,w\n1,x\n(2),y\n5%,z\n");
  let big = "id,label,value\n";
  for (let i = 1; i < BIG; i++) big += i + ",row " + i + "," + (i * 3) + "\n";
  fs.writeFileSync(path.join(dir, "big.csv"), big);
  fs.copyFileSync(path.join(ROOT, "tests/fixtures/xlsx/mixed.xlsx"), path.join(dir, "mixed.xlsx"));
  frozenXlsx(path.join(dir, "frozen.xlsx"));
  longXlsx(path.join(dir, "long.xlsx"));
});

async function openSheet(file, opts = {}) {
  const o = await openPage(S.browser, null, opts);
  if (opts.route) await o.page.route("**/api/sheet?*", opts.route);
  await o.page.goto(S.kiv.pageUrl(path.join(S.dir, file)));
  await booted(o.page);
  await o.page.waitForSelector(".tv:not([hidden]) .sheetv .vrows .sr");
  return o;
}
const barText = page => page.$$eval(".sbar span", s => s.map(e => e.textContent));
const clickCell = (page, r, c, shift) => page.click(`.tv:not([hidden]) .sr[data-r="${r}"] .cl[data-c="${c}"]`, shift ? { modifiers: ["Shift"] } : {});

describe("sheet view", () => {
  it("a CSV's header row is frozen and bold only when it reads as distinct names", async () => {
    for (const [file, header] of [["people.csv", true], ["numhead.csv", false], ["dup.csv", false]]) {
      const { page, errors, close } = await openSheet(file);
      const hdr = await page.$$eval(".shead .frz.hdr .cl", c => c.map(e => [e.textContent, getComputedStyle(e).fontWeight]));
      if (header) {
        assert.deepEqual(hdr, [["name", "700"], ["age", "700"], ["city", "700"]], file);
        assert.equal(await page.textContent("#st-count"), "4 rows × 3 cols");
        assert.deepEqual(await page.$$eval(".vrows .sr", r => r.map(e => e.dataset.r)), ["1", "2", "3"], "the list starts after the frozen row");
      } else {
        assert.deepEqual(hdr, [], file);
        assert.equal(await page.$$eval(".vrows .sr", r => r[0].dataset.r), "0");
      }
      assert.deepEqual(errors, []);
      await close();
    }
  });

  it("a workbook's frozen rows and column stay in view while the grid scrolls both ways", async () => {
    const { page, errors, close } = await openSheet("frozen.xlsx");
    assert.deepEqual(await page.evaluate(() => kiv.activeTab().viewer.frozen), [2, 1]);
    assert.deepEqual(await page.$$eval(".shead .frz .cl[data-c='0']", c => c.map(e => e.textContent)), ["hA1", "hA2"]);
    const sc = ".tv:not([hidden]) .vscroll.sheet";
    await page.$eval(sc, e => { e.scrollLeft = 1500; e.scrollTop = 600; });
    await page.waitForFunction(s => document.querySelector(s + " .vrows .cl[data-c='30']"), sc);
    const pos = await page.evaluate(s => {
      const grid = document.querySelector(s).getBoundingClientRect();
      const frozenCell = document.querySelector(s + " .vrows .sr .cl[data-c='0']").getBoundingClientRect();
      const hdrRow = document.querySelector(s + " .shead .frz").getBoundingClientRect();
      return { left: frozenCell.left - grid.left, top: hdrRow.top - grid.top, drawn: document.querySelectorAll(s + " .vrows .sr:first-child .cl").length };
    }, sc);
    assert.equal(pos.left, 60, "column A sticks after the row numbers");
    assert.equal(pos.top, 26, "the frozen rows stick under the letters");
    assert.ok(pos.drawn < 40, "only the columns near the view are drawn: " + pos.drawn);
    assert.deepEqual(errors, []);
    await close();
  });

  it("a LibreOffice workbook: widths, formulas in the bar, sheet tabs", async () => {
    const { page, errors, close } = await openSheet("mixed.xlsx");
    assert.deepEqual(await page.$$eval(".stabs button", b => b.map(e => e.textContent)), ["Data", "Second"]);
    const fxCell = await page.$(".vrows .cl.fx");
    assert.ok(fxCell, "a formula cell is marked");
    const [r, c] = await fxCell.evaluate(e => [e.closest(".sr").dataset.r, e.dataset.c]);
    await clickCell(page, r, c);
    const [addr, val] = await barText(page);
    assert.equal(addr, colName(+c) + (+r + 1));
    assert.match(val, /^=\S.*   → \S/);
    await page.click(".stabs button:has-text('Second')");
    await page.waitForFunction(() => document.querySelector(".vscroll.sheet")?.getAttribute("aria-label")?.endsWith(", sheet Second"));
    assert.equal(await page.evaluate(() => kiv.activeTab().sheet), 1);
    assert.deepEqual(errors, []);
    await close();
  });

  it("a sheet of 700 columns draws 500 and says so", async () => {
    const { page, close } = await openSheet("wide.csv");
    assert.equal(await page.textContent("#st-count"), "3 rows × 700 cols (showing 500)");
    await page.keyboard.press("End");
    await page.$eval(".vscroll.sheet", e => { e.scrollLeft = e.scrollWidth; });
    await page.waitForFunction(() => document.querySelector(".shead .lt .cl:last-child")?.textContent === "SF");
    await close();
  });

  it("reloading a workbook keeps the sheet it shows", async () => {
    const { page, close } = await openSheet("mixed.xlsx");
    await page.click(".stabs button:has-text('Second')");
    await page.waitForFunction(() => kiv.activeTab().viewer?.scroller.getAttribute("aria-label").endsWith(", sheet Second"));
    await page.evaluate(() => __kivCmd("reload"));
    await page.waitForFunction(() => !document.querySelector(".tv.ghost") && kiv.activeTab().viewer?.scroller.getAttribute("aria-label").endsWith(", sheet Second"));
    assert.deepEqual(await page.$$eval(".stabs button.on", b => b.map(e => e.textContent)), ["Second"]);
    await close();
  });

  it("selection statistics: sum, average and count over number forms", async () => {
    const { page, close } = await openSheet("stats.csv");
    await clickCell(page, 1, 0);
    await clickCell(page, 3, 0, true);
    assert.deepEqual(await barText(page), ["A4 · 3×1", "5%", "Sum -0.95 · Average -0.3167 · Count 3"]);
    await page.keyboard.press("Shift+ArrowRight");
    assert.deepEqual(await barText(page), ["B4 · 3×2", "z", "Sum -0.95 · Average -0.3167 · Count 6"]);
    await close();
  });

  it("copies selected cells as tab-separated rows, from ⌘C and from the copy event", async () => {
    const { page, context, close } = await openSheet("people.csv");
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: S.kiv.origin });
    await clickCell(page, 1, 0);
    await page.keyboard.press("Shift+ArrowDown");
    await page.keyboard.press("Shift+ArrowRight");
    await page.keyboard.press("Control+c");
    await page.waitForSelector("#hud:has-text('Copied 2 rows')");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Ada\t36\nLinus\t28");
    const viaEvent = await page.evaluate(() => {
      const dt = new DataTransfer();
      document.dispatchEvent(new ClipboardEvent("copy", { clipboardData: dt, cancelable: true }));
      return dt.getData("text/plain");
    });
    assert.equal(viaEvent, "Ada\t36\nLinus\t28");
    await close();
  });

  it("scrolls to the last row of a 200,000-row CSV", async () => {
    const { page, errors, close } = await openSheet("big.csv");
    assert.equal(await page.textContent("#st-count"), "200,000 rows × 3 cols");
    await page.keyboard.press("G");
    await page.waitForFunction(n => {
      const r = document.querySelector(`.vrows .sr[data-r="${n - 1}"]`);
      return r && !r.querySelector(".sk") && r.innerText.includes("row " + (n - 1));
    }, BIG, { timeout: 60000 });
    const visible = await page.evaluate(n => {
      const sc = document.querySelector(".vscroll.sheet").getBoundingClientRect();
      const r = document.querySelector(`.vrows .sr[data-r="${n - 1}"]`).getBoundingClientRect();
      return r.bottom <= sc.bottom + 1 && r.top >= sc.top;
    }, BIG);
    assert.ok(visible, "the last row is inside the grid");
    assert.ok(await page.$$eval(".vrows .sr", r => r.length) < 200, "only rows near the view are in the document");
    assert.deepEqual(errors, []);
    await close();
  });

  it("Go to Line fills the formula bar once the row arrives", async () => {
    const { page, errors, close } = await openSheet("big.csv");
    await page.evaluate(() => __kivCmd("goto-line"));
    await page.fill("#fq", "150001");
    await page.press("#fq", "Enter");
    await page.waitForFunction(() => document.querySelector(".sbar .val").textContent === "150000", null, { timeout: 60000 });
    assert.equal((await barText(page))[0], "A150001");
    assert.deepEqual(errors, []);
    await close();
  });

  it("windows that come back short are completed, a later wider text widens its column, copy takes every row", async () => {
    // A CSV whose windows end at the server's byte budget: at most 150 rows per answer.
    const total = 400, long = "2500000000000000000000000017";
    const rowOf = r => ["r" + r, r === 350 ? long : String(r)];
    const asked = [];
    const route = async rt => {
      const q = new URL(rt.request().url()).searchParams;
      const s = +q.get("s"), n = +q.get("n");
      asked.push([s, n]);
      const rows = [];
      for (let r = s; r < Math.min(total, s + Math.min(n, 150)); r++) rows.push(rowOf(r));
      await rt.fulfill({ contentType: "application/json", body: JSON.stringify({ sheets: ["Sheet1"], total, cols: 2, done: true, rows }) });
    };
    const { page, context, errors, close } = await openSheet("people.csv", { route });
    const widthOf = () => page.$eval('.shead .lt .cl:nth-of-type(3)', e => e.getBoundingClientRect().width);
    const before = await widthOf();
    await page.evaluate(() => kiv.activeTab().viewer.scrollToRow(190));
    await page.waitForFunction(() => document.querySelector('.vrows .sr[data-r="199"] .cl')?.textContent === "r199");
    await page.evaluate(() => kiv.activeTab().viewer.scrollToRow(345));
    await page.waitForFunction(() => document.querySelector('.vrows .sr[data-r="350"] .cl')?.textContent === "r350");
    await page.waitForFunction(w => document.querySelector('.shead .lt .cl:nth-of-type(3)').getBoundingClientRect().width > w, before);
    assert.ok(await widthOf() >= 200, "fitted to the long value");
    // Scrolling back never narrows it.
    const wide = await widthOf();
    await page.evaluate(() => kiv.activeTab().viewer.scrollToRow(0));
    await page.waitForFunction(() => document.querySelector('.vrows .sr[data-r="1"]'));
    assert.equal(await widthOf(), wide);

    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: S.kiv.origin });
    await page.evaluate(() => kiv.activeTab().viewer.setSel({ r0: 0, c0: 0, r1: 399, c1: 1 }));
    await page.keyboard.press("Control+c");
    await page.waitForSelector("#hud:has-text('Copied 400 rows')");
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split("\n");
    assert.equal(copied.length, 400);
    assert.equal(copied[350], "r350\t" + long);
    assert.deepEqual(errors, []);
    await close();
  });

  it("a workbook of long texts comes in windows shorter than asked, and every row is shown", async () => {
    const asked = [];
    const route = async rt => {
      const q = new URL(rt.request().url()).searchParams;
      asked.push(+q.get("s"));
      await rt.continue();
    };
    const { page, errors, close } = await openSheet("long.xlsx", { route });
    await page.evaluate(n => kiv.activeTab().viewer.scrollToRow(n), LONG_ROWS - 1);
    const last = `.vrows .sr[data-r="${LONG_ROWS - 1}"]`;
    await page.waitForFunction(sel => document.querySelector(sel + ' .cl[data-c="0"]')?.textContent === "40", last);
    const text = await page.$eval(last + ' .cl[data-c="1"]', e => e.textContent);
    assert.equal(text, "x".repeat(32767) + "\u2026");
    // The rows came in more than one window, each asked from where the last one ended.
    assert.ok(asked.filter(s => s > 0).length >= 2, `windows asked from ${asked}`);
    assert.deepEqual(errors, []);
    await close();
  });

  it("a load that is not done yet is polled again within a few milliseconds at first", async () => {
    const polls = [];
    let firstWindow = false;
    const route = async rt => {
      const q = new URL(rt.request().url()).searchParams;
      // The one-row requests after the view's first window are its polls (the tab asks for
      // one row before the view starts, too).
      const n = +q.get("n"), poll = n === 1 && firstWindow;
      if (poll) polls.push(n);
      const body = { sheets: ["S"], total: 3, cols: 1, done: poll, rows: [["a"], ["b"], ["c"]].slice(0, n), frozen: [0, 0], defw: 0, widths: [], f: [] };
      if (n > 1) firstWindow = true;
      await rt.fulfill({ contentType: "application/json", body: JSON.stringify(body) });
    };
    // The delay the view asks for, not the time the poll took to come: a loaded machine may run
    // a 20 ms timer late, which says nothing about the view.
    const init = `(() => {
      const later = window.setTimeout;
      window.__pollDelays = [];
      window.setTimeout = function (fn, ms, ...rest) {
        if (fn && fn.name === "poll") window.__pollDelays.push(ms);
        return later.call(this, fn, ms, ...rest);
      };
    })()`;
    const { page, errors, close } = await openSheet("mixed.xlsx", { route, init });
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "3 rows × 1 cols");
    assert.equal(polls.length, 1);
    const delays = await page.evaluate(() => window.__pollDelays);
    // The former fixed interval waited 300 ms before its first look.
    assert.ok(delays.length >= 1 && delays[0] < 250, "the first poll was asked for after " + delays[0] + " ms");
    assert.deepEqual(errors, []);
    await close();
  });

  it("a file still loading: polling raises the total, the warning shows when done", async () => {
    // The server's answers for a workbook that is still being read, played back by the test.
    let polls = 0, finish = false;
    const rowsOf = (s, n, total) => Array.from({ length: Math.max(0, Math.min(n, total - s)) }, (_, i) => ["r" + (s + i), String(s + i)]);
    const route = async r => {
      const q = new URL(r.request().url()).searchParams;
      const s = +q.get("s"), n = +q.get("n");
      let total = 200, done = false;
      if (n === 1 && s === 0) { polls++; total = finish ? 1000 : 500; done = finish; }
      else if (s > 0) { total = 1000; done = true; }
      // Formula rows count from the window's first row: row 3 of the window at 200 is row 203.
      const f = s === 200 ? [[3, 1, "=A204*2"]] : [];
      const body = { sheets: ["Big"], total, cols: 2, done, rows: rowsOf(s, n, total), frozen: [0, 0], defw: 0, widths: [], f };
      if (done) body.warn = "xlsx: cut at 1000 rows";
      await r.fulfill({ contentType: "application/json", body: JSON.stringify(body) });
    };
    const { page, errors, close } = await openSheet("mixed.xlsx", { route });
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "500 rows × 2 cols · loading");
    assert.equal(await page.evaluate(() => kiv.activeTab().viewer.total()), 500);
    finish = true;
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "1,000 rows × 2 cols");
    await page.waitForFunction(() => document.querySelector("#st-ms").textContent === "warning: xlsx: cut at 1000 rows");
    const n = polls;
    assert.equal(await page.evaluate(() => kiv.activeTab().viewer.total()), 1000);
    await page.keyboard.press("G");
    await page.waitForSelector('.vrows .sr[data-r="999"] .cl', { timeout: 60000 });
    assert.equal(polls, n, "polling stops once the file is done");
    await page.evaluate(() => kiv.activeTab().viewer.scrollToRow(203));
    await clickCell(page, 203, 1);
    assert.deepEqual((await barText(page)).slice(0, 2), ["B204", "=A204*2   → 203"]);
    assert.equal(await page.$$eval('.sr[data-r="203"] .cl.fx', c => c.length), 1);
    assert.deepEqual(errors, []);
    await close();
  });

  it("a CSV scanned behind its first window: rows grow while polled, wider rows found later add columns", async () => {
    let polls = 0, finish = false;
    const route = async r => {
      const q = new URL(r.request().url()).searchParams;
      const s = +q.get("s"), n = +q.get("n");
      if (n === 1 && s === 0) polls++;
      const done = finish && polls > 0, total = done ? 900 : 300, cols = done ? 3 : 2;
      const rows = Array.from({ length: Math.max(0, Math.min(n, total - s)) }, (_, i) => s + i === 850 ? ["r850", "x", "wide"] : ["r" + (s + i), String(s + i)]);
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ sheets: ["Sheet1"], total, cols, done, rows }) });
    };
    const { page, errors, close } = await openSheet("big.csv", { route });
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "300 rows × 2 cols · loading");
    finish = true;
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "900 rows × 3 cols");
    await page.evaluate(() => kiv.activeTab().viewer.scrollToRow(850));
    await page.waitForFunction(() => [...document.querySelectorAll('.vrows .sr[data-r="850"] .cl')].some(c => c.textContent === "wide"));
    assert.deepEqual(errors, []);
    await close();
  });
});
