// Text views of any size: a 1,000,000-line log scrolled end to end (wrapped and unwrapped),
// find with its count, Go to Line, and a file that grows followed live.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, countText, makeTree, openPage, suite } from "./browser.mjs";

let big;
const S = suite(dir => {
  makeTree(dir);
  big = path.join(dir, "big.log");
});


// Waits until the row of line number n is mounted with its text (not a skeleton) and visible.
async function lineShown(page, n) {
  await page.waitForFunction(n => {
    const sc = document.querySelector(".tv:not([hidden]) .vscroll");
    if (!sc) return false;
    const box = sc.getBoundingClientRect();
    for (const r of sc.querySelectorAll(".vrows .r")) {
      if (r.querySelector(".ln")?.dataset.n !== String(n) || !r.querySelector(".tx")) continue;
      const b = r.getBoundingClientRect();
      return b.top >= box.top - 1 && b.bottom <= box.bottom + 1 && r.querySelector(".tx").textContent.includes("line " + n + " ");
    }
    return false;
  }, n, { timeout: 60000 });
}

// Types into the find bar as keys faster than the pause that ends typing would, whatever the
// machine's load: one search, so the count shown is the whole query's and nothing is left queued.
function typeFind(page, text) {
  return page.evaluate(text => {
    const fq = document.querySelector("#fq");
    for (const ch of text) { fq.value += ch; fq.dispatchEvent(new Event("input")); }
  }, text);
}

describe("a 1,000,000-line log", () => {
  it("scrolls to its last line and back, unwrapped and wrapped", async t => {
    const { page, errors, close } = await openPage(S.browser, S.kiv.pageUrl(big));
    await booted(page);
    assert.equal(await countText(page), "1,000,000 lines");
    await lineShown(page, 1);
    await page.focus(".vscroll");
    await page.keyboard.press("Shift+G");
    await lineShown(page, 1000000);
    assert.equal(await page.evaluate(() => kiv.activeTab().viewer.topRow() + kiv.activeTab().viewer.rows() >= 1000000), true);
    // Seven digits keep a gap from the window's left edge: the number column widens.
    const gap = await page.evaluate(() => {
      const ln = [...document.querySelectorAll(".tv:not([hidden]) .vrows .r .ln")].find(l => l.dataset.n === "1000000");
      const probe = document.createElement("span");
      probe.style.cssText = "position:absolute;white-space:pre;font:" + getComputedStyle(ln).font;
      probe.textContent = "1000000";
      document.body.append(probe);
      const digits = probe.getBoundingClientRect().width;
      probe.remove();
      return ln.getBoundingClientRect().width - parseFloat(getComputedStyle(ln).paddingRight) - digits;
    });
    assert.ok(gap >= 6, `a gap of ${gap} px left of the number`);
    await page.keyboard.press("g");
    await lineShown(page, 1);

    await page.keyboard.press("Alt+z");
    await page.waitForSelector(".tv:not([hidden]) .vscroll.wrapped");
    await page.focus(".vscroll");
    await page.keyboard.press("Shift+G");
    await lineShown(page, 1000000);
    await page.keyboard.press("g");
    await lineShown(page, 1);
    await page.keyboard.press("Alt+z");
    await page.waitForSelector(".tv:not([hidden]) .vscroll.text:not(.wrapped)");
    await S.kiv.api("settings", { v: "{}" });
    assert.deepEqual(errors, []);
    await close();
  });

  it("finds forwards and backwards with the count, and goes to a line", async t => {
    const { page, requests, close } = await openPage(S.browser, S.kiv.pageUrl(big));
    await booted(page);
    await page.keyboard.press("Control+f");
    await page.waitForSelector("#findbar:not([hidden])");
    await typeFind(page, "error");
    const stat = () => page.textContent("#fstat");
    await page.waitForFunction(() => /line/.test(document.querySelector("#fstat").textContent));
    assert.match(await stat(), /^(142,857 matches · )?line 7$/);
    assert.equal(requests.filter(u => u.pathname === "/api/find").length, 1, "typing sends one request");
    await lineShown(page, 7);
    assert.equal(await page.textContent(".r.hit mark"), "ERROR");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /line 14$/.test(document.querySelector("#fstat").textContent));
    await page.keyboard.press("Shift+Enter");
    await page.waitForFunction(() => /line 7$/.test(document.querySelector("#fstat").textContent));
    await page.keyboard.press("Shift+Enter");
    await page.waitForFunction(() => /line 999,999 · wrapped$/.test(document.querySelector("#fstat").textContent));
    await lineShown(page, 999999);
    await page.fill("#fq", "Error");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#fstat").textContent === "no matches");
    assert.equal(await page.getAttribute("#findbar", "class"), "glass fail");
    await page.keyboard.press("Escape");
    assert.equal(await page.isHidden("#findbar"), true);

    await page.keyboard.press("Control+l");
    await page.waitForSelector("#findbar.line:not([hidden])");
    assert.equal(await page.getAttribute("#fq", "placeholder"), "Go to line (1–1,000,000)");
    await page.keyboard.type("500000");
    await page.keyboard.press("Enter");
    await lineShown(page, 500000);
    assert.equal(await page.getAttribute(".r.hit .ln", "data-n"), "500000");
    await close();
  });
});

describe("find in tabs", () => {
  it("the bar shows the shown tab's own query and count", async () => {
    const { page, errors, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "a.txt")));
    await booted(page);
    const bar = () => page.evaluate(() => [document.querySelector("#fq").value, document.querySelector("#fstat").textContent, document.querySelector("#findbar").classList.contains("fail")]);
    // The count of the whole query, once typing has settled.
    const counted = (q, text) => page.waitForFunction(([q, t]) => kiv.activeTab().find.q === q && document.querySelector("#fstat").textContent === t, [q, text]);
    await page.keyboard.press("Control+f");
    await typeFind(page, "gamma");
    await counted("gamma", "1 match · line 3");
    // A file handed over opens a tab of its own: its bar is empty.
    await page.evaluate(f => kivOpenTab(f), path.join(S.dir, "b.txt"));
    await page.waitForFunction(() => kiv.state.active === 1 && kiv.activeTab().viewer);
    assert.deepEqual(await bar(), ["", "", false]);
    await page.focus("#fq");
    await typeFind(page, "zzz");
    await counted("zzz", "no matches");
    await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
    assert.deepEqual(await bar(), ["gamma", "1 match · line 3", false]);
    await page.evaluate(() => kiv.activate(kiv.state.tabs[1]));
    await page.waitForFunction(() => document.querySelector("#fstat").textContent !== "…");
    assert.deepEqual(await bar(), ["zzz", "no matches", true]);
    // Another file in the same tab: the count was the old file's.
    await page.evaluate(f => kiv.openPath(f, null, kiv.activeTab()), path.join(S.dir, "a.txt"));
    await page.waitForFunction(() => kiv.activeTab().meta && kiv.activeTab().meta.name === "a.txt");
    assert.deepEqual(await bar(), ["zzz", "", false]);
    assert.deepEqual(errors, []);
    await close();
  });

  it("a search asked for in a tab runs in that tab, also when another tab is shown first", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "a.txt")));
    await booted(page);
    await page.keyboard.press("Control+f");
    await typeFind(page, "gamma");
    await page.waitForFunction(() => document.querySelector("#fstat").textContent === "1 match · line 3");
    await page.evaluate(f => kivOpenTab(f), path.join(S.dir, "b.txt"));
    await page.waitForFunction(() => kiv.state.active === 1 && kiv.activeTab().viewer);
    // The first search of the new tab is answered only once the first tab is shown again; the
    // next one waits behind it.
    const asked = [];
    let release, arrived, again;
    const held = new Promise(r => { release = r; }), first = new Promise(r => { arrived = r; }), second = new Promise(r => { again = r; });
    await page.route("**/api/find?*", async route => {
      asked.push(path.basename(new URL(route.request().url()).searchParams.get("p")));
      if (asked.length === 1) { arrived(); await held; }
      if (asked.length === 2) again();
      await route.continue();
    });
    await page.focus("#fq");
    await typeFind(page, "two");
    await first;
    await page.keyboard.press("Enter");
    await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
    release();
    await second;
    await page.waitForFunction(() => kiv.state.tabs.every(t => t.find.stat !== "…"));
    assert.deepEqual(asked, ["b.txt", "b.txt"]);
    assert.deepEqual([await page.inputValue("#fq"), await page.textContent("#fstat")], ["gamma", "1 match · line 3"]);
    await close();
  });

  it("Go to Line's range follows the shown tab", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "a.txt")));
    await booted(page);
    await page.keyboard.press("Control+l");
    assert.equal(await page.getAttribute("#fq", "placeholder"), "Go to line (1–3)");
    await page.evaluate(f => kivOpenTab(f), big);
    await page.waitForFunction(() => kiv.state.active === 1 && kiv.activeTab().viewer);
    await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
    await page.evaluate(() => kiv.activate(kiv.state.tabs[1]));
    assert.equal(await page.getAttribute("#fq", "placeholder"), "Go to line (1–1,000,000)");
    await page.fill("#fq", "500000");
    await page.keyboard.press("Enter");
    await lineShown(page, 500000);
    await close();
  });
});

describe("a view at its end", () => {
  // The number of the lowest line wholly on screen.
  const lastVisible = page => page.evaluate(() => {
    const sc = document.querySelector(".tv:not([hidden]) .vscroll"), box = sc.getBoundingClientRect();
    let n = 0;
    for (const r of sc.querySelectorAll(".vrows .r")) {
      const b = r.getBoundingClientRect();
      if (b.top >= box.top - 1 && b.bottom <= box.bottom + 1) n = Math.max(n, +r.querySelector(".ln").dataset.n);
    }
    return n;
  });
  // Waits for the view to show line n at its foot, or gives what it shows instead.
  const footAfterResize = async (page, n) => {
    await page.waitForFunction(n => {
      const sc = document.querySelector(".tv:not([hidden]) .vscroll"), box = sc.getBoundingClientRect();
      return [...sc.querySelectorAll(".vrows .r")].some(r => r.querySelector(".ln").dataset.n === String(n) && r.querySelector(".tx") &&
        Math.abs(r.getBoundingClientRect().bottom - box.bottom) <= 1);
    }, n, { timeout: 20000 }).catch(() => {});
    return lastVisible(page);
  };
  const frames = page => page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));

  for (const wrap of [false, true]) {
    it("keeps its last line at the foot when the window or the pane changes size, and a view elsewhere its top line (" + (wrap ? "wrapped" : "unwrapped") + ")", async () => {
      const short = path.join(S.dir, "short.log");
      // Every fifth line is long enough to wrap in a narrow window.
      fs.writeFileSync(short, Array.from({ length: 300 }, (_, i) => "line " + (i + 1) + " " + (i % 5 ? "ok" : "x".repeat(240)) + "\n").join(""));
      await S.kiv.api("settings", { v: JSON.stringify({ wrap }) });
      // The million lines are scaled into the spacer; the short file is not.
      for (const [file, last] of [[big, 1000000], [short, 300]]) {
        const { page, close } = await openPage(S.browser, S.kiv.pageUrl(file));
        await booted(page);
        await lineShown(page, 1);
        await page.focus(".vscroll");
        await page.keyboard.press("Shift+G");
        await lineShown(page, last);
        // Full screen, back, narrower and taller: each a window resize.
        for (const size of [{ width: 1600, height: 1000 }, { width: 1200, height: 520 }, { width: 700, height: 600 }, { width: 1300, height: 900 }])
          assert.equal(await (async () => { await page.setViewportSize(size); return footAfterResize(page, last); })(), last, `${path.basename(file)} at ${size.width}×${size.height}`);
        // The status bar going and coming back changes the pane alone.
        for (const round of ["without", "with"]) {
          await page.evaluate(() => kiv.runCmd("status", "key"));
          assert.equal(await footAfterResize(page, last), last, `${path.basename(file)} ${round} the status bar`);
        }
        // A view scrolled elsewhere keeps its top line through the same changes.
        await page.evaluate(n => kiv.activeTab().viewer.setTopRow(n), last - 120);
        await frames(page);
        for (const size of [{ width: 1200, height: 500 }, { width: 1200, height: 800 }]) {
          await page.setViewportSize(size);
          await frames(page);
          assert.equal(await page.evaluate(() => kiv.activeTab().viewer.topRow()), last - 120, `${path.basename(file)} scrolled elsewhere at ${size.height} px`);
        }
        // So does a short view at its start that no longer fits.
        await page.keyboard.press("g");
        await lineShown(page, 1);
        await page.setViewportSize({ width: 1200, height: 300 });
        await frames(page);
        assert.equal(await page.evaluate(() => kiv.activeTab().viewer.topRow()), 0, `${path.basename(file)} at its start`);
        await close();
      }
      await S.kiv.api("settings", { v: "{}" });
    });
  }
});

describe("find bar layout", () => {
  it("stays inside the window, its box narrowing with it", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(path.join(S.dir, "a.txt")));
    await booted(page);
    await page.keyboard.press("Control+f");
    await page.keyboard.type("alpha");
    await page.waitForFunction(() => document.querySelector("#fstat").textContent === "1 match · line 1");
    for (const [width, inputMin] of [[1200, 240], [420, 60], [320, 48]]) {
      await page.setViewportSize({ width, height: 600 });
      const box = await page.evaluate(() => {
        const b = document.querySelector("#findbar").getBoundingClientRect(), i = document.querySelector("#fq").getBoundingClientRect();
        return { left: b.left, right: b.right, input: i.width, inputLeft: i.left };
      });
      assert.ok(box.left >= 0 && box.inputLeft >= 0 && box.right <= width, width + ": " + JSON.stringify(box));
      assert.ok(box.input >= inputMin, width + ": " + JSON.stringify(box));
    }
    await close();
  });
});

describe("reading positions", () => {
  it("reopens a long file where the reader left it", async t => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(big));
    await booted(page);
    await page.evaluate(() => kiv.activeTab().viewer.setTopRow(123455));
    await lineShown(page, 123456);
    await page.evaluate(p => kiv.openPath(p), path.join(S.dir, "a.txt"));
    await page.waitForFunction(() => kiv.activeTab().meta?.name === "a.txt" && kiv.activeTab().viewer);
    await page.evaluate(p => kiv.openPath(p), big);
    await page.waitForFunction(() => document.querySelector("#hud").textContent === "Back where you left off · line 123,456 · g for top");
    assert.equal(await page.evaluate(() => kiv.activeTab().viewer.topRow()), 123455);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("kiv-pos"))), [[big, { r: 123455 }]]);
    await close();
  });
});

describe("live reload", () => {
  it("follows a file that grows while shown at its end", async t => {
    const log = path.join(S.dir, "grow.log");
    fs.writeFileSync(log, Array.from({ length: 100 }, (_, i) => "line " + (i + 1) + " \n").join(""));
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(log));
    await booted(page);
    assert.equal(await countText(page), "100 lines");
    await page.focus(".vscroll");
    await page.keyboard.press("Shift+G");
    await lineShown(page, 100);
    fs.appendFileSync(log, Array.from({ length: 50 }, (_, i) => "line " + (i + 101) + " \n").join(""));
    await page.waitForFunction(() => document.querySelector("#st-count").textContent === "150 lines", null, { timeout: 60000 });
    await lineShown(page, 150);
    assert.match(await page.textContent("#st-live"), /^updated /);
    await close();
  });

  it("lists a new file in the sidebar and keeps a deleted file's view with a warning", async t => {
    const sub = path.join(S.dir, "live");
    fs.mkdirSync(sub);
    const doomed = path.join(sub, "doomed.txt");
    fs.writeFileSync(doomed, "still here\n");
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(doomed));
    await booted(page);
    await page.evaluate(() => kiv.runCmd("sidebar", "key"));
    await page.waitForSelector('#side li[data-p$="/doomed.txt"].cur');
    fs.writeFileSync(path.join(sub, "fresh.txt"), "new\n");
    await page.waitForSelector('#side li[data-p$="/fresh.txt"]', { timeout: 60000 });
    fs.rmSync(doomed);
    await page.waitForFunction(() => document.querySelector("#st-live").textContent === "deleted from disk · showing the last version", null, { timeout: 60000 });
    assert.equal(await page.getAttribute("#st-live", "class"), "warn");
    assert.equal(await page.textContent(".tv:not([hidden]) .vrows .tx"), "still here");
    await close();
  });
});
