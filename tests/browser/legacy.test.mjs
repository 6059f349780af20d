// Old word-processor files in the page: the own reader's quick conversion shows first in a
// document frame, and LibreOffice's refined conversion replaces it in place when it arrives.
// Screenshots of both stages go to $KIV_SCREENSHOTS (else a temporary folder) for people to look at.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "../e2e/lib.mjs";
import { booted, launchBrowser, openPage, ROOT, startKiv, tempDir } from "./browser.mjs";

const FIXTURES = path.join(ROOT, "tests/fixtures/docs");
const NAMES = ["sample.doc", "sample.rtf", "sample.odt"];
const SHOTS = process.env.KIV_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "kiv-shots-"));

let kiv, plain, browser, dir;
before(async () => {
  dir = tempDir();
  for (const f of NAMES) fs.copyFileSync(path.join(FIXTURES, f), path.join(dir, f));
  [kiv, plain] = await Promise.all([startKiv(dir), startKiv(dir, { KIV_NO_LIBREOFFICE: "1" })]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await Promise.all([kiv?.stop(), plain?.stop()]);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// What the shown document frame holds: its text, and whether LibreOffice wrote it.
const frameState = page => page.evaluate(() => {
  const d = document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument;
  if (!d || !d.body) return null;
  return {
    text: d.body.innerText,
    refined: !!d.querySelector('meta[name="generator"][content^="LibreOffice"]'),
    tables: d.querySelectorAll("table").length,
  };
});

describe("old word-processor files", () => {
  for (const name of NAMES) {
    it(`${name}: the quick conversion shows first, the refined one replaces it in place`, async () => {
      const { page, errors, close } = await openPage(browser, kiv.pageUrl(path.join(dir, name)));
      try {
        await booted(page);
        await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.body?.innerText.includes("Quarterly report"), null, { timeout: 60000 });
        const quick = await frameState(page);
        assert.equal(quick.refined, false, "the quick view is the own reader's");
        assert.equal(quick.tables, 1);
        assert.equal(await page.textContent("#st-live"), "converting fully…");
        await page.screenshot({ path: path.join(SHOTS, `${name}-quick.png`) });

        await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.querySelector('meta[name="generator"]'), null, { timeout: 120000 });
        await page.waitForFunction(() => document.querySelector("#st-live").textContent === "", null, { timeout: 60000 });
        const full = await frameState(page);
        assert.ok(full.refined);
        assert.match(full.text, /Quarterly report[\s\S]*Merged head[\s\S]*The end\./);
        // In place: still one tab, on the same file.
        assert.equal(await page.evaluate(() => kiv.state.tabs.length), 1);
        assert.equal(await page.evaluate(() => kiv.activeTab().meta.path), path.join(dir, name));
        const shot = path.join(SHOTS, `${name}-refined.png`);
        await page.screenshot({ path: shot });
        assert.deepEqual([...fs.readFileSync(shot).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
        assert.deepEqual(errors, []);
      } finally { await close(); }
    });
  }

  it("without the converter the own reader's conversion is the only one", async () => {
    const { page, requests, close } = await openPage(browser, plain.pageUrl(path.join(dir, "sample.odt")));
    try {
      await booted(page);
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) iframe.doc")?.contentDocument?.querySelector("h1"), null, { timeout: 60000 });
      const shown = await frameState(page);
      assert.equal(shown.refined, false);
      assert.match(shown.text, /Quarterly report[\s\S]*• First point[\s\S]*\[image\]/);
      const docs = requests.filter(u => u.pathname === "/api/doc");
      assert.equal(docs.length, 1);
      assert.equal(docs[0].searchParams.get("fast"), null);
      assert.equal(await page.textContent("#st-live"), "");
      await page.screenshot({ path: path.join(SHOTS, "sample.odt-own.png") });
    } finally { await close(); }
  });
});

// Copies of sample.doc as a.doc, b.doc and c.doc in dir, and a LibreOffice stand-in there whose
// body runs with $last (the file asked for) and $out (the output folder) set; gives its path.
function standIn(dir, body) {
  for (const n of ["a.doc", "b.doc", "c.doc"]) fs.copyFileSync(path.join(FIXTURES, "sample.doc"), path.join(dir, n));
  const script = path.join(dir, "soffice");
  fs.writeFileSync(script, `#!/bin/sh
for a; do last=$a; done
while [ $# -gt 0 ]; do case $1 in --outdir) out=$2; shift;; esac; shift; done
${body}
`, { mode: 0o755 });
  return script;
}

// A stand-in for LibreOffice (KIV_SOFFICE) that takes a moment per file: the full converter does
// one file at a time, so several tabs' conversions wait their turns.
describe("several files for the full converter", () => {
  let slow, sdir;
  before(async () => {
    sdir = tempDir();
    fs.writeFileSync(path.join(sdir, "notes.wordml"), "<?xml version=\"1.0\"?><w:wordDocument/>");
    slow = await startKiv(sdir, { KIV_SOFFICE: standIn(sdir, `sleep 1
printf '<html><head><meta name="generator" content="LibreOffice stand-in"></head><body><p>converted %s fully</p></body></html>' "$(basename "$(readlink "$last")")" > "$out/document.html"`) });
  });
  after(async () => {
    await slow?.stop();
    if (sdir) fs.rmSync(sdir, { recursive: true, force: true });
  });

  it("every tab ends on its full conversion, and a type with no quick view shows it", async () => {
    const { page, errors, close } = await openPage(browser, slow.pageUrl(path.join(sdir, "a.doc")));
    try {
      await booted(page);
      await page.evaluate(names => { for (const p of names) kivOpenTab(p); }, ["b.doc", "c.doc", "notes.wordml"].map(n => path.join(sdir, n)));
      await page.waitForFunction(() => kiv.state.tabs.length === 4 && kiv.state.tabs.every(t => t.meta && t.refinedV === t.meta.v &&
        !t.reloading && t.el.querySelector("iframe.doc")?.contentDocument?.body?.innerText.includes("fully")), null, { timeout: 120000 });
      const shown = await page.evaluate(() => kiv.state.tabs.map(t => [t.meta.name, !!t.el.querySelector(".err"),
        t.el.querySelector("iframe.doc")?.contentDocument?.body?.innerText.trim()]));
      assert.deepEqual(shown, [
        ["a.doc", false, "converted a.doc fully"], ["b.doc", false, "converted b.doc fully"],
        ["c.doc", false, "converted c.doc fully"], ["notes.wordml", false, "converted notes.wordml fully"],
      ]);
      assert.deepEqual(errors, []);
    } finally { await close(); }
  });
});

// A stand-in that converts only when the test writes a line into its gate, and notes each file.
describe("a closed tab's full conversion", () => {
  let gated, gdir, gate, started;
  before(async () => {
    gdir = tempDir();
    gate = path.join(gdir, "gate");
    started = path.join(gdir, "started");
    execFileSync("mkfifo", [gate]);
    gated = await startKiv(gdir, { KIV_SOFFICE: standIn(gdir, `basename "$(readlink "$last")" >> "${started}"
read line < "${gate}"
printf '<html><head><meta name="generator" content="LibreOffice stand-in"></head><body><p>converted fully</p></body></html>' > "$out/document.html"`) });
  });
  after(async () => {
    await gated?.stop();
    if (gdir) fs.rmSync(gdir, { recursive: true, force: true });
  });

  it("is dropped: the converter never sees the file", async () => {
    const list = () => (fs.existsSync(started) ? fs.readFileSync(started, "utf8").split("\n").filter(Boolean) : []);
    const { page, close } = await openPage(browser, gated.pageUrl(path.join(gdir, "a.doc")));
    try {
      await booted(page);
      // A write into the gate blocks until the converter reads it: only once it is there.
      await until(() => list().length >= 1, "a's full conversion to start");
      assert.deepEqual(list(), ["a.doc"]);
      // b's full conversion waits behind a's; its tab is closed before its turn.
      await page.evaluate(p => kivOpenTab(p), path.join(gdir, "b.doc"));
      await page.waitForFunction(() => kiv.state.tabs[1]?.st.live === "converting fully…", null, { timeout: 60000 });
      await page.evaluate(() => kiv.closeTab(kiv.state.tabs[1]));
      await page.evaluate(p => kivOpenTab(p), path.join(gdir, "c.doc"));
      await page.waitForFunction(() => kiv.state.tabs[1]?.st.live === "converting fully…", null, { timeout: 60000 });
      fs.writeFileSync(gate, "go\n");
      await until(() => list().length >= 2, "the next full conversion to start");
      assert.deepEqual(list(), ["a.doc", "c.doc"]);
      fs.writeFileSync(gate, "go\n");
      await page.waitForFunction(() => kiv.state.tabs.every(t => t.meta && t.refinedV === t.meta.v), null, { timeout: 120000 });
      assert.deepEqual(list(), ["a.doc", "c.doc"]);
    } finally { await close(); }
  });
});


// The first open of a file counts once (its "open" mark, the page's boot time and "ready"),
// whichever shows first: its own view or one that replaces it in place while it is still loading
// (the full conversion of a document, a reload). Each view here waits for a picture of its own,
// answered only when the test lets that view load.
describe("a first open replaced in place", () => {
  let fast, fdir;
  before(async () => {
    fdir = tempDir();
    fs.writeFileSync(path.join(fdir, "notes.md"), "# Notes\n\nA line.\n");
    fast = await startKiv(fdir, { KIV_SOFFICE: standIn(fdir, `printf '<html><head><meta name="generator" content="LibreOffice stand-in"></head><body><p>converted fully</p></body></html>' > "$out/document.html"`) });
  });
  after(async () => {
    await fast?.stop();
    if (fdir) fs.rmSync(fdir, { recursive: true, force: true });
  });

  const gate = () => { let open; const held = new Promise(r => { open = r; }); return { held, open }; };
  for (const first of ["full", "quick"]) {
    it(`counts when the ${first} view shows first`, async () => {
      const gates = { quick: gate(), full: gate() };
      const { page, requests, close } = await openPage(browser, null);
      try {
        await page.route(u => u.pathname === "/api/doc", async route => {
          const res = await route.fetch();
          const which = new URL(route.request().url()).searchParams.get("fast") ? "quick" : "full";
          await route.fulfill({ response: res, body: (await res.text()) + `<img src="/held-${which}.png">` });
        });
        await page.route(u => u.pathname.startsWith("/held-"), async route => {
          await gates[/held-(\w+)/.exec(route.request().url())[1]].held;
          await route.fulfill({ status: 404, body: "" }).catch(() => {});
        });
        const sent = ev => requests.filter(u => u.pathname === "/api/mark" && u.searchParams.get("ev") === ev).length;
        if (first === "full") gates.full.open();
        await page.goto(fast.pageUrl(path.join(fdir, "a.doc")));
        if (first === "quick") {
          // The full conversion's reload has drawn its frame, still loading, beside the quick one.
          await page.waitForFunction(() => { const t = kiv.activeTab(); return t.reloading && !!t.el.querySelector("iframe.doc"); });
          gates.quick.open();
          await page.waitForFunction(() => kiv.bootTime() > 0);
          gates.full.open();
        }
        await page.waitForFunction(() => { const t = kiv.activeTab(); return t.meta && t.refinedV === t.meta.v && !t.reloading; });
        await until(() => sent("refine") === 1, "the refine mark");
        assert.equal(await page.evaluate(() => kiv.activeTab().el.querySelector("iframe.doc").contentDocument.body.innerText.trim()), "converted fully");
        assert.ok(await page.evaluate(() => kiv.bootTime()) > 0, "the page's boot time is set");
        assert.equal(sent("open"), 1);
        assert.equal(requests.filter(u => u.pathname === "/api/ready").length, 1);
        gates.quick.open();
      } finally { await close(); }
    });
  }

  it("counts when a reload asked for while the document loads shows first", async () => {
    const first = gate();
    let mds = 0;
    const { page, requests, close } = await openPage(browser, null);
    try {
      await page.route(u => u.pathname === "/api/md", async route => {
        const res = await route.fetch();
        await route.fulfill({ response: res, body: (await res.text()) + (mds++ === 0 ? '<img src="/held-first.png">' : "") });
      });
      await page.route(u => u.pathname === "/held-first.png", async route => {
        await first.held;
        await route.fulfill({ status: 404, body: "" }).catch(() => {});
      });
      await page.goto(fast.pageUrl(path.join(fdir, "notes.md")));
      await page.waitForFunction(() => kiv.activeTab().viewer?.isDoc);
      const opening = await page.evaluateHandle(() => kiv.activeTab().viewer);
      await page.evaluate(() => kiv.runCmd("reload", "key"));
      await page.waitForFunction(old => { const t = kiv.activeTab(); return !t.reloading && t.viewer?.isDoc && t.viewer !== old; }, opening);
      assert.equal(mds, 2);
      assert.ok(await page.evaluate(() => kiv.bootTime()) > 0, "the page's boot time is set");
      assert.equal(requests.filter(u => u.pathname === "/api/mark" && u.searchParams.get("ev") === "open").length, 1);
      first.open();
    } finally { await close(); }
  });
});
