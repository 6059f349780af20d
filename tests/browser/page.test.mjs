// The page in headless Chromium against a real `kiv --serve`: boot, settings, tabs, sidebar,
// Open Quickly, folder and hex views.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, countText, makeTree, openPage, shownLines, suite } from "./browser.mjs";

const S = suite(dir => {
  makeTree(dir);
});

describe("boot", () => {
  it("without a token shows only the refusal and sends no request", async () => {
    const { page, requests, errors, close } = await openPage(S.browser, S.kiv.origin + "/?p=" + encodeURIComponent(S.dir));
    await page.waitForSelector("text=Open this page from KIV");
    assert.match(await page.textContent("#view"), /missing its access key/);
    assert.equal(await page.isHidden("#side"), true);
    await page.waitForLoadState("networkidle");
    assert.deepEqual(requests.map(u => u.pathname), []);
    assert.deepEqual(errors, []);
    await close();
  });

  it("with a token opens the folder: overview, sidebar, status bar", async () => {
    const { page, errors, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    await page.waitForFunction(() => /files? ·/.test(document.querySelector(".dirv .sum").textContent));
    const sum = await page.textContent(".dirv .sum");
    assert.match(sum, /^5 files · 1 folder · /, "dotfiles are left out by default");
    assert.equal(await page.textContent("#st-kind"), "DIR");
    const items = await page.$$eval("#side li .nm", els => els.map(e => e.textContent));
    assert.deepEqual(items.filter(n => n !== "↩ .."), ["docs", "a.txt", "b.txt", "big.log", "blob.bin", "empty.bin"]);
    assert.equal(await page.title(), path.basename(S.dir) + " — KIV");
    assert.match(await page.textContent("#st-ms"), /^(ready in \d+ ms|server [\d.]+ ms · round-trip [\d.]+ ms)$/);
    assert.deepEqual(errors, []);
    await close();
  });

  it("reports script errors with the script's file name only, never the page's query", async () => {
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir), { errorsExpected: true });
    await booted(page);
    const sent = page.waitForRequest(r => r.url().includes("ev=jserror"));
    // An inline script needs the page's nonce to run at all.
    await page.evaluate(() => { const s = document.createElement("script"); s.nonce = kiv.NONCE; s.textContent = "throw new Error('boom')"; document.head.append(s); });
    await sent;
    const beacon = requests.find(u => u.searchParams.get("ev") === "jserror");
    assert.match(beacon.searchParams.get("msg"), /boom/);
    assert.match(beacon.searchParams.get("at"), /^:\d+:\d+$/, "an inline script's file is the page address: only its last path component");
    await close();
  });

  it("shows the error screen for a missing file, with Show Folder", async () => {
    const { page, close } = await S.open("gone.txt");
    await page.waitForSelector(".tv .err");
    assert.equal(await page.textContent(".err h2"), "File not found");
    assert.deepEqual(await page.$$eval(".err button", b => b.map(x => x.textContent)), ["Show Folder", "Open Quickly…"]);
    await page.click("text=Show Folder");
    await page.waitForSelector(".dirv");
    await close();
  });
});

describe("settings", () => {
  // The settings the server holds once `want` is true of them: the page saves in the background.
  // (A waitForFunction of an async check would not wait: it takes the promise for its answer.)
  async function stored(want) {
    const end = Date.now() + 60000;
    for (;;) {
      const saved = await (await S.kiv.api("settings")).json();
      if (want(saved)) return saved;
      if (Date.now() > end) throw new Error("the settings stored: " + JSON.stringify(saved));
      await new Promise(r => setTimeout(r, 50));
    }
  }

  it("theme and switches persist through /api/settings and the next page load", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    await page.click("#prefsBtn");
    await page.click('#prefs .seg[data-key=theme] button[data-v="mono"]');
    assert.equal(await page.getAttribute("body", "data-theme"), "mono");
    await page.uncheck("#prefs input[data-key=status]");
    assert.equal(await page.isHidden("footer#status"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.isHidden("#prefs"), true);
    const saved = await stored(s => s.status === false);
    assert.equal(saved.theme, "mono");
    assert.equal(saved.status, false);
    await close();

    // A fresh context has no stored theme: the kiv-s block alone brings mono back.
    const again = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(again.page);
    assert.equal(await again.page.getAttribute("body", "data-theme"), "mono");
    assert.equal(await again.page.isHidden("footer#status"), true);
    await again.page.click("#themeBtn");
    assert.equal(await again.page.getAttribute("body", "data-theme"), "night");
    await stored(s => s.theme === "night");
    await S.kiv.api("settings", { v: "{}" });
    await again.close();
  });

  it("two quick changes are stored in the order made, even when the first save is slow", async () => {
    await S.kiv.api("settings", { v: "{}" });
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    // The first save waits until the second change was made (and its save, if one went out,
    // was answered); every save counts once the server has it.
    let release, answered, done = 0, first = true;
    const held = new Promise(r => { release = r; });
    const second = new Promise(r => { answered = r; });
    await page.route("**/api/settings?*", async route => {
      if (!new URL(route.request().url()).searchParams.has("v")) return route.continue();
      const mine = first;
      first = false;
      if (mine) await held;
      const res = await route.fetch();
      done++;
      if (!mine) answered();
      await route.fulfill({ response: res });
    });
    await page.click("#prefsBtn");
    await page.click('#prefs .seg[data-key=theme] button[data-v="mono"]');
    await page.uncheck("#prefs input[data-key=status]");
    // A page that saves one change at a time sends nothing more until the first is answered.
    await Promise.race([second, new Promise(r => setTimeout(r, 2000))]);
    release();
    for (const end = Date.now() + 60000; done < 2;) {
      if (Date.now() > end) throw new Error(`${done} saves answered`);
      await new Promise(r => setTimeout(r, 50));
    }
    const saved = await (await S.kiv.api("settings")).json();
    assert.deepEqual([saved.theme, saved.status], ["mono", false]);
    await page.unroute("**/api/settings?*");
    await S.kiv.api("settings", { v: "{}" });
    await close();
  });

  it("the panel fits the window from the default 1180 pixels down to 800, each label on one line", async () => {
    for (const width of [1180, 800]) {
      const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir), { viewport: { width, height: 800 } });
      await booted(page);
      await page.click("#prefsBtn");
      const fit = await page.evaluate(() => {
        const p = document.querySelector("#prefs"), box = p.getBoundingClientRect();
        const right = box.right - parseFloat(getComputedStyle(p).paddingRight);
        const parts = [...p.querySelectorAll(".row > span, .seg button, label.ck, .btns .btn")];
        // A text wraps when its line boxes start at more than one height.
        const lines = e => {
          const tops = new Set();
          for (const n of e.childNodes) {
            if (n.nodeType !== 3 || !n.data.trim()) continue;
            const r = document.createRange();
            r.selectNodeContents(n);
            for (const q of r.getClientRects()) tops.add(Math.round(q.top));
          }
          return tops.size;
        };
        return {
          overflow: p.scrollWidth - p.clientWidth,
          past: parts.filter(e => e.getBoundingClientRect().right > right + 0.5).map(e => e.textContent),
          wrapped: parts.filter(e => lines(e) > 1).map(e => e.textContent),
          inWindow: box.left >= 0 && box.right <= innerWidth,
        };
      });
      assert.deepEqual(fit, { overflow: 0, past: [], wrapped: [], inWindow: true }, `at ${width} px`);
      await close();
    }
  });
});

describe("shortcut sheet", () => {
  it("stays inside a short or narrow window and scrolls to its last row", async () => {
    for (const [width, height] of [[1200, 760], [1100, 520], [360, 560]]) {
      const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir), { viewport: { width, height } });
      await booted(page);
      await page.evaluate(() => kiv.helpShow(true));
      const fit = await page.evaluate(() => {
        const h = document.querySelector("#help"), box = h.getBoundingClientRect();
        h.scrollTop = h.scrollHeight;
        const last = [...h.querySelectorAll(".kr")].pop().getBoundingClientRect();
        return { inWindow: box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth, lastShown: last.bottom <= box.bottom };
      });
      assert.deepEqual(fit, { inWindow: true, lastShown: true }, `at ${width}×${height}`);
      await close();
    }
  });
});

describe("tabs and the sidebar", () => {
  it("opens files from the folder view in tabs, closes and reopens them", async () => {
    const { page, errors, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    await page.click('#side li[data-p$="/a.txt"]');
    await page.waitForFunction(() => document.querySelector("#st-kind").textContent === "TEXT");
    assert.equal(await page.isHidden("#tabs"), true, "one tab: no strip");
    await page.click("#name a >> nth=-1", { modifiers: ["Control"] });
    await page.waitForSelector("#tabs .tab >> nth=1");
    assert.deepEqual(await page.$$eval("#tabs .tab .nm", t => t.map(x => x.textContent)), ["a.txt", path.basename(S.dir)]);
    await page.click("#tabs .add");
    await page.waitForFunction(() => document.querySelectorAll("#tabs .tab").length === 3);
    await page.click("#tabs .tab >> nth=0");
    assert.equal(await page.textContent("#tabs .tab.on .nm"), "a.txt");
    await page.click("#tabs .tab.on .x");
    await page.waitForFunction(() => document.querySelectorAll("#tabs .tab").length === 2);
    await page.evaluate(() => kiv.runCmd("reopen-tab", "key"));
    await page.waitForFunction(() => document.querySelector("#tabs .tab.on .nm")?.textContent === "a.txt");
    assert.deepEqual(errors, []);
    await close();
  });

  it("names a new tab after what it opens while that still loads", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    let release;
    const held = new Promise(r => { release = r; });
    await page.route("**/api/meta?*", async route => { await held; await route.continue(); });
    await page.evaluate(f => { kivOpenTab(f); }, path.join(S.dir, "docs"));
    const names = await page.$$eval("#tabs .tab .nm", t => t.map(x => x.textContent));
    release();
    assert.deepEqual(names, [path.basename(S.dir), "docs"]);
    await close();
  });

  it("keeps the active tab in sight when the window narrows", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "a.txt")), { viewport: { width: 1600, height: 800 } });
    await booted(page);
    for (let i = 0; i < 6; i++) await page.evaluate(() => kiv.runCmd("new-tab", "key"));
    await page.waitForFunction(() => document.querySelectorAll("#tabs .tab").length === 7);
    const sight = () => page.evaluate(() => {
      const s = document.querySelector("#tabs").getBoundingClientRect(), b = document.querySelector("#tabs .tab.on").getBoundingClientRect();
      return b.left >= s.left - 1 && b.right <= s.right + 1;
    });
    for (const [which, width] of [["last", 1600], ["last", 800], ["first", 1600], ["first", 640]]) {
      if (width === 1600) await page.evaluate(w => kiv.activate(kiv.state.tabs.at(w === "last" ? -1 : 0)), which);
      await page.setViewportSize({ width, height: 800 });
      await page.waitForFunction(() => document.querySelector("#tabs").scrollWidth > 0);
      await page.waitForFunction(() => {
        const s = document.querySelector("#tabs").getBoundingClientRect(), b = document.querySelector("#tabs .tab.on").getBoundingClientRect();
        return b.left >= s.left - 1 && b.right <= s.right + 1;
      }, null, { timeout: 20000 }).catch(() => {});
      assert.ok(await sight(), `the ${which} tab at ${width} px`);
    }
    await close();
  });

  it("arrows preview files without touching the recent list; Enter on a folder lists it", async () => {
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    await page.click('#side li[data-p$="/a.txt"]');
    await page.waitForFunction(() => document.querySelector("#st-kind").textContent === "TEXT");
    await page.focus("#side");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => kiv.activeTab().meta?.name === "b.txt");
    const peeks = requests.filter(u => u.pathname === "/api/meta" && u.searchParams.get("p").endsWith("/b.txt"));
    assert.deepEqual(peeks.map(u => u.searchParams.get("peek")), ["1"]);
    for (let i = 0; i < 2; i++) await page.keyboard.press("ArrowUp");
    await page.waitForFunction(() => document.querySelector("#side li.sel")?.dataset.p.endsWith("/docs"));
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#side .sh").textContent === "docs");
    assert.equal(await page.textContent("#side li.sel .nm"), "readme.txt");
    await page.keyboard.press("Backspace");
    await page.waitForFunction(() => document.querySelector("#side .sh").textContent !== "docs");
    await close();
  });

  it("Open Quickly finds a file by a few letters and opens it", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    await page.keyboard.press("Control+Shift+O");
    await page.waitForSelector("#finder:not([hidden])");
    await page.waitForFunction(() => /files in/.test(document.querySelector("#fzfoot").textContent));
    await page.keyboard.type("rdme");
    await page.waitForFunction(() => document.querySelector("#fzlist .fr.on")?.innerText.includes("readme.txt"));
    assert.match(await page.textContent("#fzfoot span"), /^1 match · 6 files in /);
    await page.keyboard.press("Enter");
    assert.equal(await page.isHidden("#finder"), true);
    await page.waitForFunction(() => kiv.activeTab().meta?.name === "readme.txt");
    await close();
  });

  it("hides dotfiles unless the setting shows them", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir));
    await booted(page);
    assert.equal(await page.$('#side li[data-p$="/.hidden"]'), null);
    await page.evaluate(() => kiv.setPref("hidden", true));
    await page.waitForSelector('#side li[data-p$="/.hidden"]');
    await page.evaluate(() => kiv.setPref("hidden", false));
    await S.kiv.api("settings", { v: "{}" });
    await close();
  });

  it("lists the folder in the sidebar when the view reloads before the first listing came", async () => {
    // The listings are answered only once the setting has reloaded the folder's view.
    let release;
    const held = new Promise(r => { release = r; });
    const { page, close } = await openPage(S.browser, null);
    await page.route("**/api/ls?*", async route => { await held; await route.continue(); });
    await page.goto(S.kiv.pageUrl(S.dir));
    await booted(page);
    await page.evaluate(() => kiv.setPref("hidden", true));
    release();
    await page.waitForSelector('#side li[data-p$="/.hidden"]');
    await page.evaluate(() => kiv.setPref("hidden", false));
    await S.kiv.api("settings", { v: "{}" });
    await close();
  });
});

describe("hex view", () => {
  it("shows a binary file 16 bytes a row with offsets and characters", async () => {
    const { page, close } = await S.opened("blob.bin");
    await page.waitForFunction(() => document.querySelectorAll(".hex .vrows .r .hx").length === 3);
    const rows = await page.$$eval(".hex .vrows .r", rs => rs.map(r => [...r.children].map(c => c.textContent).join("|")));
    assert.deepEqual(rows, [
      "00000000|00 25 4a 6f 94 b9 de 03  28 4d 72 97 bc e1 06 2b |.%Jo....(Mr....+",
      "00000010|50 75 9a bf e4 09 2e 53  78 9d c2 e7 0c 31 56 7b |Pu.....Sx....1V{",
      "00000020|a0 c5 ea 0f 34 59 7e a3  " + " ".repeat(24) + "|....4Y~.",
    ]);
    assert.equal(await countText(page), "40 bytes · binary, shown as hex · x for text");
    await close();
  });

  it("shows a 0-byte file as one empty row, never an endless placeholder", async () => {
    const { page, close } = await S.opened("empty.bin");
    await page.waitForSelector(".tv .empty h2:text-is('Empty file')");
    await page.keyboard.press("x");
    await page.waitForFunction(() => document.querySelector(".hex .vrows .r .hx"));
    assert.equal(await page.$(".hex .sk"), null);
    assert.equal((await shownLines(page)).length, 1);
    assert.match(await countText(page), /^0 bytes/);
    await close();
  });

  it("a Markdown file too large or too slow to render offers its text, which its View as Text button shows", async () => {
    // The server's answers for such files, without making one of hundreds of megabytes.
    const doc = path.join(S.dir, "huge.md");
    fs.writeFileSync(doc, "lorem ipsum *dolor* sit [amet]\n");
    try {
      for (const [error, title] of [
        ["markdown: too large to render: one of its lines is too long", "Too large to show formatted"],
        ["markdown: too slow to render: line 1 is a table row of 50000 cells", "Too slow to show formatted"],
      ]) {
        const { page, close } = await openPage(S.browser, null);
        try {
          await page.route("**/api/md?*", route => route.fulfill({ status: 422, contentType: "application/json",
            body: JSON.stringify({ error }) }));
          await page.goto(S.kiv.pageUrl(doc));
          await booted(page);
          await page.waitForSelector(`.tv:not([hidden]) .err h2:text-is('${title}')`);
          await page.click(".tv:not([hidden]) .err .btn:text-is('View as Text')");
          await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .r"));
          assert.deepEqual(await shownLines(page), ["lorem ipsum *dolor* sit [amet]"]);
        } finally {
          await close();
        }
      }
    } finally {
      fs.rmSync(doc);
    }
  });

  it("x on the error screen of a damaged file shows its bytes, as its View as Hex button does", async () => {
    // A word-processor file cut short a few bytes into its first part; the folder's other
    // tests count its files, so it is there for this test only.
    const cut = path.join(S.dir, "cut.docx");
    fs.writeFileSync(cut, Buffer.concat([Buffer.from("PK\x03\x04"), Buffer.alloc(60, 7)]));
    const { page, close } = await S.opened("cut.docx");
    try {
      await page.waitForSelector(".tv:not([hidden]) .err .btn:text-is('View as Hex')");
      await page.keyboard.press("x");
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .hex .vrows .r .hx"));
      assert.match(await countText(page), /^64 bytes/);
    } finally {
      await close();
      fs.rmSync(cut);
    }
  });
});
