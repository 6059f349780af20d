// Numbers tables of any size in the sheet view, and sheet columns that fit what they show: a
// generated 100,000 × 10 package shows its first rows, then its last row with its row number
// whole; texts of the first page (a date in a column the file made narrow, a long line in a CSV)
// are not cut.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, suite, tempDir } from "./browser.mjs";
import { numbersPackage } from "./numbers_package.mjs";

const ROWS = 100000, COLS = 10, MILLION = 1000000;

// A workbook whose column A is 6 characters wide in the file, holding dates written in full.
function narrowXlsx(file) {
  const d = tempDir("kiv-xlsx-");
  const put = (p, text) => { fs.mkdirSync(path.dirname(path.join(d, p)), { recursive: true }); fs.writeFileSync(path.join(d, p), text); };
  const rel = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"';
  put("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>');
  put("_rels/.rels", `<?xml version="1.0"?><Relationships ${rel}><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>`);
  put("xl/workbook.xml", '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Dates" sheetId="1" r:id="rId1"/></sheets></workbook>');
  put("xl/_rels/workbook.xml.rels", `<?xml version="1.0"?><Relationships ${rel}><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`);
  let rows = "";
  for (let r = 1; r <= 5; r++) rows += `<row r="${r}"><c r="A${r}" t="inlineStr"><is><t>2021-01-1${r} 10:30:00</t></is></c><c r="B${r}"><v>${r}</v></c></row>`;
  put("xl/worksheets/sheet1.xml", '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cols><col min="1" max="1" width="6" customWidth="1"/></cols><sheetData>' + rows + "</sheetData></worksheet>");
  execFileSync("zip", ["-qr", file, "[Content_Types].xml", "_rels", "xl"], { cwd: d });
  fs.rmSync(d, { recursive: true, force: true });
}

const S = suite(dir => {
  fs.writeFileSync(path.join(dir, "big.numbers"), numbersPackage(ROWS, COLS, "Big"));
  narrowXlsx(path.join(dir, "narrow.xlsx"));
  const long = "a line of text that is fifty characters long, yes.";
  fs.writeFileSync(path.join(dir, "long.csv"), "id,text\n1," + long + "\n2,short\n");
  fs.writeFileSync(path.join(dir, "million.csv"), "7\n".repeat(MILLION));
});

const shownRow = (page, r) => page.waitForFunction(r => {
  const row = document.querySelector(`.tv:not([hidden]) .vrows .sr[data-r="${r}"]`);
  return row && !row.querySelector(".sk") && row.querySelector(".cl") ? row.innerText : false;
}, r, { timeout: 60000 }).then(h => h.jsonValue());

// Drawn cells whose text is wider than the cell (cut), as "row,column: text".
const cutCells = page => page.$$eval(".tv:not([hidden]) .vrows .sr .cl, .tv:not([hidden]) .vrows .sr .rn", cells =>
  cells.filter(c => c.scrollWidth > c.clientWidth).map(c => (c.closest(".sr").dataset.r) + "," + (c.dataset.c ?? "rn") + ": " + c.textContent));

describe("a Numbers table of 100,000 × 10", () => {
  it("shows its first rows as a sheet, and its last row with its number whole", async () => {
    const { page, errors, close } = await S.open("big.numbers");
    try {
      await booted(page);
      const first = await shownRow(page, 0);
      assert.match(first, /^1\s+label 0\s/);
      assert.equal(await page.textContent("#st-count"), "100,000 rows × 10 cols");
      assert.equal(await page.$(".tv:not([hidden]) iframe.doc"), null, "no document frame");
      await page.keyboard.press("G");
      const last = await shownRow(page, ROWS - 1);
      assert.match(last, new RegExp("^" + ROWS + "\\s+label " + ((ROWS - 1) % 500) + "\\s.*\\b" + ((ROWS - 1) * 10 + 2) + "\\b", "s"));
      assert.deepEqual(await cutCells(page), []);
      assert.ok(await page.$$eval(".vrows .sr", r => r.length) < 200, "only rows near the view are in the document");
      assert.deepEqual(errors, []);
    } finally { await close(); }
  });
});

describe("sheet columns", () => {
  it("fit the text shown on the first page, over a narrower width from the file", async () => {
    for (const file of ["narrow.xlsx", "long.csv"]) {
      const { page, errors, close } = await S.open(file);
      try {
        await booted(page);
        await shownRow(page, 1);
        assert.deepEqual(await cutCells(page), [], file);
        assert.deepEqual(errors, []);
      } finally { await close(); }
    }
  });

  it("leave room for the largest row number", async () => {
    const { page, errors, close } = await S.open("million.csv");
    try {
      await booted(page);
      await shownRow(page, 0);
      await page.waitForFunction(n => document.querySelector("#st-count").textContent.startsWith(n), "1,000,000 rows", { timeout: 60000 });
      await page.keyboard.press("G");
      assert.match(await shownRow(page, MILLION - 1), /^1000000\s+7$/);
      assert.deepEqual(await cutCells(page), []);
      assert.deepEqual(errors, []);
    } finally { await close(); }
  });
});
