// A file shown while a program saves it in place again and again (emptied, then written a piece
// at a time, as many editors and tools save): the page never shows the empty or half-written
// file between two versions, and a document converted whole is read again less and less often
// while the saving goes on, whether its tab was in front all along or is brought forward.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, ROOT, saveOver, suite } from "./browser.mjs";

const S = suite(() => {});
const sleep = ms => new Promise(r => setTimeout(r, ms));
const fixture = name => fs.readFileSync(path.join(ROOT, "tests/fixtures", name));

// The shown view's text: a document's frame, else the rows of a text view.
function shownText() {
  const tv = document.querySelector(".tv:not([hidden])");
  const f = tv && tv.querySelector("iframe.doc");
  if (f) return f.contentDocument && f.contentDocument.body ? f.contentDocument.body.textContent : "";
  return tv ? tv.innerText : "";
}

describe("a file saved in place while it is shown", () => {
  // Every version ends with its own last line, so a half-written one is told from a whole one.
  const make = n => `# Version ${n}\n\n` + `Some *text* of version ${n} here. `.repeat(1400) + `\n\nEnd of version ${n}.\n`;
  for (const name of ["notes.md", "notes.txt"]) {
    it(`${name} never shows empty or cut short between two versions, then shows the last`, async () => {
      const file = path.join(S.dir, name);
      const versions = [0, 1, 2, 3].map(n => Buffer.from(make(n)));
      fs.writeFileSync(file, versions[0]);
      const { page, close } = await S.opened(name);
      await page.waitForFunction(t => (document.querySelector(".tv:not([hidden])")?.innerText + (document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.body?.textContent || "")).includes(t), "Version 0");
      // A text view shows its first rows: the head of each version is enough there.
      const whole = name.endsWith(".md") ? /End of version \d/ : /Version \d/;
      const saver = saveOver(file, versions, { whole: true });
      const bad = [];
      let samples = 0;
      const until = Date.now() + 8000;
      try {
        while (Date.now() < until) {
          const text = await page.evaluate(shownText);
          samples++;
          if (!whole.test(text)) bad.push(text.length);
          await sleep(20);
        }
      } finally {
        await saver.stop();
      }
      // A page that showed what it read mid-save was empty in about half of these samples.
      assert.deepEqual(bad, [], `${bad.length} of ${samples} samples showed no whole version (text lengths ${bad.slice(0, 10).join(", ")})`);
      const last = `Version ${saver.saves() % versions.length}`;
      await page.waitForFunction(t => {
        const tv = document.querySelector(".tv:not([hidden])");
        const f = tv && tv.querySelector("iframe.doc");
        return ((f ? f.contentDocument?.body?.textContent : tv?.innerText) || "").includes(t);
      }, last, { timeout: 30000 }).catch(async () => assert.fail(`not the last version (${last}): ${(await page.evaluate(shownText)).slice(0, 80)}`));
      await close();
    });
  }

  it("a docx and an xlsx saved without pause are read again at most once in 3 s once it has gone on, in front and brought forward", async () => {
    const kinds = [
      ["docx", fixture("docx/sample.docx"), "/api/docx"],
      ["xlsx", fixture("xlsx/mixed.xlsx"), "/api/sheet"],
    ];
    const results = await Promise.all(kinds.flatMap(([ext, bytes, route]) => ["front", "brought forward"].map(async how => {
      const name = `${how === "front" ? "front" : "back"}.${ext}`, file = path.join(S.dir, name);
      fs.writeFileSync(file, bytes);
      const other = path.join(S.dir, `other-${ext}.txt`);
      fs.writeFileSync(other, "another tab\n");
      const { page, requests, close } = await S.opened(name);
      await page.waitForFunction(() => !!document.querySelector(".tv:not([hidden]) iframe.doc, .tv:not([hidden]) .sheetv .sgrid"));
      if (how !== "front") {
        await page.evaluate(p => kivOpenTab(p), other);
        await page.waitForFunction(() => kiv.state.active === 1 && kiv.activeTab().meta);
      }
      // The same bytes each time: a save is a new version all the same. (A sheet's reads are its
      // first rows; a sheet still loading is asked for its row count with n=1.)
      const saver = saveOver(file, [bytes], { whole: true });
      try {
        await sleep(3000);
        if (how !== "front") {
          await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
          await page.waitForFunction(() => kiv.state.active === 0);
        }
        // The pace slows to one read in 3 s within about five reads; what follows is counted.
        await sleep(7000);
        const from = requests.length;
        await sleep(9000);
        const seen = requests.slice(from);
        return { what: `${ext} ${how}`, reads: seen.filter(u => u.pathname === route && (u.searchParams.get("s") || "0") === "0" && u.searchParams.get("n") !== "1").length,
          watches: seen.filter(u => u.pathname === "/api/watch").length, saves: saver.saves() };
      } finally {
        await saver.stop();
        await close();
      }
    })));
    for (const r of results) {
      // One read in 3 s: three or four in 9 s. A page that read again after each watch answer
      // made some thirty.
      assert.ok(r.saves > 20, `${r.what}: only ${r.saves} saves`);
      assert.ok(r.reads <= 4 && r.watches <= 5, `${r.what}: ${r.reads} reads and ${r.watches} watches in 9 s`);
    }
  });
});
