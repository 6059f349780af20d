// iWork packages in the page: Numbers tables as sheets, a Keynote deck and a Pages document each
// shown in a document frame (screenshots in build/screenshots/ or $KIV_SCREENSHOTS for people to
// look at), a package folder shown again when its Index.zip is saved in place, and a package kiv
// cannot read listed as an archive with "preview only: " and the reason.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { padZip } from "../e2e/zip.mjs";
import { booted, ROOT, saveOver, suite, tempDir } from "./browser.mjs";

const FIX = path.join(ROOT, "tests/fixtures/iwork");
const SHOTS = process.env.KIV_SCREENSHOTS || path.join(ROOT, "build/screenshots");

// The Index folder of a fixture zipped into an Index.zip, as a package folder may hold it.
function indexZip(fixture) {
  const d = tempDir("kiv-index-");
  execFileSync("unzip", ["-q", path.join(FIX, fixture), "-d", d]);
  execFileSync("zip", ["-q", "-r", "-X", "../Index.zip", "."], { cwd: path.join(d, "Index") });
  const zip = fs.readFileSync(path.join(d, "Index.zip"));
  fs.rmSync(d, { recursive: true, force: true });
  return zip;
}

const S = suite(dir => {
  for (const f of ["test-1.numbers", "simple-oneslide.key", "pages5-file.pages"])
    fs.copyFileSync(path.join(FIX, f), path.join(dir, f));
  // An iWork '09 style package: XML index and a preview picture, no Index/*.iwa.
  const old = path.join(dir, "old");
  fs.mkdirSync(path.join(old, "QuickLook"), { recursive: true });
  fs.writeFileSync(path.join(old, "index.xml.gz"), "x");
  fs.copyFileSync(path.join(ROOT, "tests/fixtures/image/photo.jpg"), path.join(old, "QuickLook/Thumbnail.jpg"));
  execFileSync("zip", ["-q", "-r", path.join(dir, "old.pages"), "."], { cwd: old });
  for (const [name, fixture] of [["Saved.key", "simple-oneslide.key"], ["Saved.numbers", "test-1.numbers"], ["Saving.key", "simple-oneslide.key"]]) {
    fs.mkdirSync(path.join(dir, name));
    fs.writeFileSync(path.join(dir, name, "Index.zip"), indexZip(fixture));
  }
  fs.copyFileSync(path.join(FIX, "simple-oneslide.key"), path.join(dir, "saving.key"));
  fs.mkdirSync(SHOTS, { recursive: true });
});

const sleep = ms => new Promise(r => setTimeout(r, ms));

// The shown tab's document frame, once it holds a body with content.
async function frameDoc(page) {
  await booted(page);
  await page.waitForFunction(() => {
    const d = document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument;
    return d && d.body && d.body.children.length > 0;
  }, null, { timeout: 60000 });
}
// What the shown tab shows (its document frame's text, or its own: a sheet), once it holds `text`.
const showing = (page, text) => page.waitForFunction(text => {
  const tab = document.querySelector(".tv:not([hidden])");
  const shown = (tab?.querySelector("iframe.doc")?.contentDocument?.body || tab)?.innerText || "";
  return shown.includes(text) && shown;
}, text).then(h => h.jsonValue());
const inDoc = (page, fn) => page.evaluate(src => {
  const d = document.querySelector(".tv:not([hidden]) iframe.doc").contentDocument;
  return new Function("d", "return (" + src + ")(d)")(d);
}, fn.toString());

describe("iWork packages", () => {
  it("show a Numbers document's tables as sheets, one tab each", async () => {
    const { page, errors, close } = await S.open("test-1.numbers");
    try {
      await booted(page);
      await page.waitForFunction(() => document.querySelector('.tv:not([hidden]) .sheetv .sr[data-r="1"] .cl[data-c="1"]'), null, { timeout: 60000 });
      assert.deepEqual(await page.$$eval(".tv:not([hidden]) .stabs button", b => b.map(e => e.textContent)), ["ZZZ_Table_1", "ZZZ_Table_2", "XXX_Table_1"]);
      assert.equal(await page.textContent('.tv:not([hidden]) .sr[data-r="1"] .cl[data-c="1"]'), "YYY_1_1");
      await page.click(".stabs button:has-text('XXX_Table_1')");
      await page.waitForFunction(() => document.querySelector(".vscroll.sheet")?.getAttribute("aria-label")?.endsWith(", sheet XXX_Table_1"), null, { timeout: 60000 });
      await page.screenshot({ path: path.join(SHOTS, "iwork-test-1-numbers.png") });
      assert.deepEqual(errors, []);
    } finally { await close(); }
  });

  it("show a Keynote deck and a Pages document in their frames", async () => {
    const cases = [
      ["simple-oneslide.key", d => ({
        heads: [...d.querySelectorAll("h2")].map(h => h.textContent),
        paras: [...d.querySelectorAll("p")].map(p => p.textContent),
      }), { heads: ["Slide 1"], paras: ["Example Presentation", "This is a subtitle."] }],
      ["pages5-file.pages", d => ({
        paras: [...d.querySelectorAll("p")].map(p => p.textContent),
      }), { paras: ["My hovercraft is full of eels.", "Mé vznášedlo je plné úhořů.", "Mój poduszkowiec jest pełen węgorzy."] }],
    ];
    for (const [name, probe, want] of cases) {
      const { page, errors, close } = await S.open(name);
      try {
        await frameDoc(page);
        assert.deepEqual(await inDoc(page, probe), want, name);
        assert.equal(await inDoc(page, d => d.defaultView.frameElement.getAttribute("sandbox")), "allow-same-origin");
        await page.screenshot({ path: path.join(SHOTS, "iwork-" + name.replace(/\./g, "-") + ".png") });
        assert.deepEqual(errors, []);
      } finally { await close(); }
    }
  });

  it("show a package folder again when its Index.zip is saved in place, at the same size", async () => {
    for (const [name, next, before, after] of [
      ["Saved.key", "pages5-file.pages", "Example Presentation", "My hovercraft is full of eels."],
      ["Saved.numbers", "test-2.numbers", "YYY_1_1", "Debit to Marlon Computing"],
    ]) {
      const { page, errors, close } = await S.open(name);
      try {
        await booted(page);
        await showing(page, before);
        const zip = path.join(S.dir, name, "Index.zip");
        fs.writeFileSync(zip, padZip(indexZip(next), fs.statSync(zip).size));
        assert.ok(!(await showing(page, after)).includes(before), name);
        assert.deepEqual(errors, []);
      } finally { await close(); }
    }
  });

  // A save met by a read is no reason to list the package as an archive or to warn: the view
  // stays as it was until the saved version can be read, as a docx's does.
  it("show no archive listing and no warning while a package is saved every 50 ms, then the last version", async () => {
    const state = () => {
      const tab = document.querySelector(".tv:not([hidden])");
      const live = document.querySelector("#st-live");
      return {
        listed: !!tab?.querySelector(".zipv"),
        error: tab?.querySelector(".err")?.textContent ?? null,
        warning: live?.classList.contains("warn") ? live.textContent : null,
        note: document.querySelector("#st-ms").textContent,
      };
    };
    const texts = ["Example Presentation", "My hovercraft is full of eels."];
    for (const [name, file, versions] of [
      ["saving.key", "saving.key", ["simple-oneslide.key", "pages5-file.pages"].map(f => fs.readFileSync(path.join(FIX, f)))],
      ["Saving.key", "Saving.key/Index.zip", ["simple-oneslide.key", "pages5-file.pages"].map(indexZip)],
    ]) {
      const { page, errors, close } = await S.open(name);
      try {
        await booted(page);
        await showing(page, "Example Presentation");
        const writer = saveOver(path.join(S.dir, file), versions);
        const seen = [];
        const from = Date.now();
        let saves;
        try {
          // A dozen saves at least, however slowly a busy machine lets the writer go.
          while (Date.now() - from < 3000 || (writer.saves() < 12 && Date.now() - from < 120000)) {
            const s = await page.evaluate(state);
            if (s.listed || s.error !== null || s.warning || s.note.startsWith("preview only")) seen.push(s);
            await sleep(25);
          }
        } finally { saves = await writer.stop(); }
        assert.ok(saves >= 12, `${saves} saves`);
        await showing(page, texts[saves % 2]);
        assert.deepEqual(seen.slice(0, 3), [], `${name}: listed or warned while saved (${seen.length} times)`);
        assert.deepEqual(errors, []);
      } finally { await close(); }
    }
  });

  it("lists a package it cannot read as an archive, its preview picked, with the reason", async () => {
    const { page, errors, close } = await S.open("pages5-file.pages");
    try {
      await frameDoc(page);
      // Opened after boot, so the start-up timing does not take the status slot.
      await page.evaluate(p => kiv.openPath(p), path.join(S.dir, "old.pages"));
      await page.waitForSelector(".tv:not([hidden]) .zipv", { timeout: 60000 });
      await page.waitForFunction(() => document.querySelector("#st-ms").textContent.startsWith("preview only: "));
      assert.match(await page.textContent("#st-ms"),
        /^preview only: iwork: index\.xml\.gz marks the older XML-based iWork format/);
      assert.match(await page.textContent(".tv:not([hidden]) .zipv"), /QuickLook\/Thumbnail\.jpg/);
      assert.equal(await page.$(".tv:not([hidden]) iframe.doc"), null);
      assert.deepEqual(errors, []);
    } finally { await close(); }
  });
});
