// Commands, keys, copying and printing of the page in headless Chromium. The desktop programs the
// server runs (open panel, file manager) are stand-ins on PATH, so no window ever opens.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";
import { suite, tempDir } from "./browser.mjs";

// The menu bar's command ids less the four the shell handles itself (quit, quit-keep,
// new-window, close-window), and select-all (the menu's Select All asks the page first).
const PAGE_IDS = [
  "select-all",
  "settings", "new-tab", "open", "open-quickly", "close-tab", "reopen-tab", "reveal", "copy-path", "reload", "extract", "print",
  "find", "find-next", "find-prev", "find-selection", "sidebar", "status", "wrap", "outline", "hex", "thumbs", "info",
  "theme-system", "theme-night", "theme-light", "theme-mono", "zoom-actual", "zoom-in", "zoom-out",
  "prev-file", "next-file", "up", "goto-line", "top", "bottom", "prev-tab", "next-tab", "keys",
];
const KEYS = {
  "meta+a": "select-all", "meta+p": "print", "meta+shift+o": "open-quickly", "meta+shift+e": "extract", "meta+o": "open", "meta+f": "find", "meta+,": "settings",
  "meta+w": "close-tab", "meta+t": "new-tab", "meta+shift+t": "reopen-tab", "meta+tab": "next-tab", "meta+pagedown": "next-tab", "meta+shift+}": "next-tab",
  "meta+shift+]": "next-tab", "meta+shift+tab": "prev-tab", "meta+pageup": "prev-tab", "meta+shift+{": "prev-tab", "meta+shift+[": "prev-tab", "meta+g": "find-next",
  "meta+shift+g": "find-prev", "meta+e": "find-selection", "meta+l": "goto-line", "meta+shift+l": "outline", "meta+r": "reload",
  "meta+[": "prev-file", "meta+]": "next-file", "meta+arrowup": "up", "meta+home": "top", "meta+end": "bottom",
  "meta+i": "info", "meta+shift+x": "hex", "meta+/": "status", "meta+0": "zoom-actual", "meta+=": "zoom-in",
  "meta++": "zoom-in", "meta+shift++": "zoom-in", "meta+-": "zoom-out", "alt+meta+c": "copy-path", "alt+meta+r": "reveal",
  "alt+meta+2": "thumbs", "meta+shift+?": "keys", "meta+?": "keys",
};

let bin;
const S = suite(dir => {
  fs.writeFileSync(path.join(dir, "a.txt"), "alpha beta\ngamma delta\n");
  fs.writeFileSync(path.join(dir, "b.txt"), "one\ntwo\n");
  fs.writeFileSync(path.join(dir, "long.txt"), Array.from({ length: 30000 }, (_, i) => "line " + (i + 1)).join("\n") + "\n");
  fs.writeFileSync(path.join(dir, "rows.csv"), Array.from({ length: 12000 }, (_, i) => i + "," + i * 2).join("\n") + "\n");
  fs.mkdirSync(path.join(dir, "sub"));
  bin = tempDir("kiv-bin-");
  // The open panel "chooses" b.txt; the file manager and gio are missing.
  fs.writeFileSync(path.join(bin, "zenity"), "#!/bin/sh\necho " + JSON.stringify(path.join(dir, "b.txt")) + "\n", { mode: 0o755 });
  for (const p of ["gdbus", "gio", "xdg-open", "file-roller", "ark"]) fs.writeFileSync(path.join(bin, p), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
}, () => ({ PATH: bin + ":" + process.env.PATH }));
after(() => { if (bin) fs.rmSync(bin, { recursive: true, force: true }); });

const init = () => { window.__printed = 0; window.print = () => { window.__printed++; }; };

const open = (file, opts = {}) => S.opened(file, { init, ...opts });

// A keydown as Linux sends it for a chord of the table: Ctrl acts as ⌘, Super as ⌃.
function pressChord(page, chord) {
  return page.evaluate(c => {
    const parts = c.split("+");
    let key = parts.pop();
    if (key === "" ) { parts.pop(); key = "+"; }
    const has = m => parts.includes(m);
    const named = { arrowup: "ArrowUp", arrowdown: "ArrowDown", tab: "Tab", pageup: "PageUp", pagedown: "PageDown", home: "Home", end: "End" }[key];
    const code = /^[a-z]$/.test(key) ? "Key" + key.toUpperCase() : /^[0-9]$/.test(key) ? "Digit" + key : "";
    const e = new KeyboardEvent("keydown", {
      key: named || key, code, altKey: has("alt"), metaKey: has("ctrl"), ctrlKey: has("meta"), shiftKey: has("shift"), bubbles: true, cancelable: true,
    });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  }, chord);
}

// Closes a page that changed the settings and puts them back to the defaults once its last
// save has come: a save still on its way would leave them to the tests after (a zoomed page, on
// which a click in a frame misses).
async function closeAndReset(page, close) {
  const want = await page.evaluate(() => JSON.stringify(kiv.S));
  for (const end = Date.now() + 60000; (await (await S.kiv.api("settings")).text()) !== want;) {
    if (Date.now() > end) throw new Error("the page's settings were not saved");
    await new Promise(r => setTimeout(r, 50));
  }
  await close();
  await S.kiv.api("settings", { v: "{}" });
}

describe("commands and keys", () => {
  it("the command table holds the menu's page commands and the keyboard map names them", async () => {
    const { page, close } = await open("a.txt");
    const { ids, keymap } = await page.evaluate(() => ({ ids: Object.keys(kiv.CMDS), keymap: kiv.KEYMAP }));
    assert.deepEqual([...ids].sort(), [...PAGE_IDS].sort());
    assert.equal(ids.length, 39);
    assert.deepEqual(keymap, KEYS);
    for (const chord of Object.keys(keymap)) {
      const mods = chord.slice(0, chord.length - (chord.endsWith("++") ? 1 : chord.split("+").pop().length)).split("+").filter(Boolean);
      const order = ["alt", "ctrl", "meta", "shift"];
      assert.deepEqual(mods, order.filter(m => mods.includes(m)), "modifiers in order: " + chord);
    }
    await close();
  });

  it("every command runs from the menu and from its chord without a script error", async () => {
    const { page, requests, errors, close } = await open("a.txt");
    const file = path.join(S.dir, "a.txt");
    const chords = {};
    for (const [c, id] of Object.entries(KEYS)) (chords[id] ||= []).push(c);
    const reset = () => page.evaluate(async f => {
      kiv.helpShow(false); kiv.closePrefs(); kiv.closeFinder(true);
      if (!kiv.activeTab()) kivOpenTab(f);
      await kiv.openPath(f, null, kiv.activeTab());
    }, file);
    for (const id of PAGE_IDS) {
      await reset();
      await page.evaluate(i => __kivCmd(i), id);
      for (const c of chords[id] || []) {
        await reset();
        assert.equal(await pressChord(page, c), true, c + " is taken by the page");
      }
    }
    const ran = () => requests.filter(u => u.searchParams.get("ev") === "cmd").map(u => u.searchParams.get("id") + "/" + u.searchParams.get("via"));
    const want = PAGE_IDS.flatMap(id => [id + "/menu", ...(chords[id] ? [id + "/key"] : [])]);
    await page.waitForFunction(() => window.__printed >= 2, null, { timeout: 60000 });
    for (const end = Date.now() + 60000; Date.now() < end && !want.every(w => ran().includes(w));) await new Promise(r => setTimeout(r, 20));
    for (const id of PAGE_IDS) {
      assert.ok(ran().includes(id + "/menu"), id + " from the menu");
      if (chords[id]) assert.ok(ran().includes(id + "/key"), id + " from its chord");
    }
    assert.deepEqual(errors, []);
    assert.deepEqual(requests.filter(u => u.searchParams.get("ev") === "jserror").map(u => u.searchParams.get("msg")), []);
    await closeAndReset(page, close);
  });

  it("Open… opens the chosen file; text size steps stop at the ends; ⌥Z wraps", async () => {
    // The open panel belongs to the native window: its bridge is stood in for.
    const { page, close } = await open("a.txt", { init: () => { window.__printed = 0; window.print = () => { window.__printed++; }; window.ipc = { postMessage() {} }; } });
    await page.evaluate(() => __kivCmd("open"));
    await page.waitForFunction(() => kiv.activeTab().meta && kiv.activeTab().meta.name === "b.txt");
    for (const [from, id, want] of [["150", "zoom-in", "150"], ["80", "zoom-out", "80"], ["125", "zoom-actual", "100"], ["100", "zoom-in", "110"], ["77", "zoom-out", "90"]]) {
      await page.evaluate(([z, i]) => { kiv.S.zoom = z; __kivCmd(i); }, [from, id]);
      assert.equal(await page.evaluate(() => kiv.S.zoom), want, from + " " + id);
      assert.equal(await page.textContent("#hud"), "Text size " + want + "%");
    }
    const wrap = await page.evaluate(() => kiv.S.wrap);
    await page.keyboard.press("Alt+z");
    assert.equal(await page.evaluate(() => kiv.S.wrap), !wrap);
    await closeAndReset(page, close);
  });
});

describe("copy", () => {
  it("⌘C leaves selected text to the system, says what copies otherwise, ⌥⌘C copies the path", async () => {
    const { page, context, close } = await open("a.txt");
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: S.kiv.origin });
    await page.waitForSelector(".vrows .r .tx");
    await page.evaluate(() => {
      const tx = document.querySelector(".vrows .r .tx");
      const range = document.createRange();
      range.setStart(tx.firstChild, 0);
      range.setEnd(tx.firstChild, 5);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await page.keyboard.press("Control+c");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "alpha");
    assert.equal(await page.isHidden("#hud"), true, "no toast when the system copies");
    await page.evaluate(() => getSelection().removeAllRanges());
    await page.keyboard.press("Control+c");
    assert.equal(await page.textContent("#hud"), "Nothing selected · Ctrl+Alt+C copies the file's path");
    await page.keyboard.press("Control+Alt+c");
    await page.waitForFunction(() => document.querySelector("#hud").textContent.startsWith("Copied "));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), path.join(S.dir, "a.txt"));
    await close();
  });
});

describe("keys inside a document", () => {
  it("page chords work with the focus inside a document frame", async () => {
    fs.writeFileSync(path.join(S.dir, "frame.md"), "# Frame\n\nText inside the frame.\n");
    const { page, errors, close } = await open("frame.md");
    await page.waitForSelector("iframe.doc");
    await page.evaluate(f => kivOpenTab(f), path.join(S.dir, "a.txt"));
    await page.waitForFunction(() => kiv.state.tabs.length === 2 && kiv.state.active === 1);
    await page.waitForSelector(".tv:not([hidden]) .vrows .r .tx");
    await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
    // The shown tab's frame (a hidden tab may give its frame up).
    const shown = async () => {
      await page.waitForSelector(".tv:not([hidden]) iframe.doc");
      const f = await (await page.$(".tv:not([hidden]) iframe.doc")).contentFrame();
      await f.waitForSelector("h1");
      return f;
    };
    let frame;
    for (const [keys, active] of [["Control+Tab", 1], ["Control+Shift+Tab", 0]]) {
      if (active === 1) { frame = await shown(); await frame.click("h1"); }
      await page.keyboard.press(keys);
      await page.waitForFunction(a => kiv.state.active === a, active, { timeout: 5000 });
    }
    // WebKitGTK runs no listener inside a frame without scripts: the shell hands such chords
    // over, Ctrl+Tab as the page reads it.
    const handed = await page.evaluate(() => __kivFrameKey({ key: "Tab", code: "Tab", ctrl: true, alt: false, shift: false }));
    assert.equal(handed, true);
    await page.waitForFunction(() => kiv.state.active === 1);
    assert.equal(await page.evaluate(() => __kivFrameKey({ key: "q", code: "KeyQ", ctrl: true, alt: false, shift: false })), false);
    await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
    frame = await shown();
    // Select All inside the document selects the document, not the tab bar.
    await frame.click("h1");
    await page.keyboard.press("Control+a");
    assert.equal(await frame.evaluate(() => String(getSelection()).trim()), "Frame\nText inside the frame.");
    assert.equal(await page.evaluate(() => String(getSelection())), "");
    assert.deepEqual(errors, []);
    await close();
  });
});

describe("the frame's key mode", () => {
  it("ends when a chord handed over from the frame shows another tab or closes the frame's", async () => {
    fs.writeFileSync(path.join(S.dir, "mode.md"), "# Mode\n\nText inside the frame.\n");
    // As in the window: the page tells the shell where the keys go.
    const { page, errors, close } = await open("a.txt", { init: () => { window.__posts = []; window.ipc = { postMessage: m => window.__posts.push(m) }; } });
    await page.evaluate(f => kivOpenTab(f), path.join(S.dir, "mode.md"));
    await page.waitForFunction(() => kiv.state.tabs.length === 2 && kiv.state.active === 1);
    const mode = () => page.evaluate(() => window.__posts.filter(m => m.startsWith("keys:")).at(-1));
    const intoFrame = async () => {
      await page.waitForSelector(".tv:not([hidden]) iframe.doc");
      const f = await (await page.$(".tv:not([hidden]) iframe.doc")).contentFrame();
      await f.click("h1");
      await page.waitForFunction(() => window.__posts.at(-1) === "keys:frame");
    };
    const handOver = (key, shift = false) => page.evaluate(([k, sh]) => __kivFrameKey({ key: k, code: k === "Tab" ? "Tab" : "Key" + k.toUpperCase(), ctrl: true, alt: false, shift: sh }), [key, shift]);
    await intoFrame();
    assert.equal(await handOver("Tab"), true);
    await page.waitForFunction(() => kiv.state.active === 0);
    assert.equal(await mode(), "keys:page");
    assert.notEqual(await page.evaluate(() => document.activeElement.tagName), "IFRAME");
    await page.evaluate(() => kiv.activate(kiv.state.tabs[1]));
    await intoFrame();
    assert.equal(await handOver("w"), true);
    await page.waitForFunction(() => kiv.state.tabs.length === 1);
    assert.equal(await mode(), "keys:page");
    assert.deepEqual(errors, []);
    await close();
  });
});

describe("the window kept hidden for the next file", () => {
  it("stops its clocks and ends its tabs' requests when emptied, and starts the clocks with the next file", async () => {
    const { page, errors, close } = await open("a.txt");
    await page.waitForFunction(() => kiv.ticking());
    // Emptied, it also ends the old tabs' requests still open, as closing them would.
    assert.equal(await page.evaluate(() => { const old = kiv.activeTab(); __kivReset(); return old.ctl.signal.aborted; }), true);
    assert.equal(await page.evaluate(() => kiv.ticking()), false);
    await page.evaluate(f => kiv.openPath(f, null, kiv.activeTab()), path.join(S.dir, "b.txt"));
    await page.waitForFunction(() => kiv.ticking());
    assert.deepEqual(errors, []);
    await close();
  });
});

describe("select all", () => {
  it("selects a text tab's lines as text alone, for the clipboard and a dragged selection too", async () => {
    const { page, context, errors, close } = await open("long.txt");
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: S.kiv.origin });
    await page.waitForSelector(".vrows .r .tx");
    // Far down the file, past what Select All takes: the rows on screen are not lit, the first
    // ones are, and the toast names the lines.
    // Each mounted row's number and whether it is lit, once the rows near `top` are drawn.
    const rowsAt = async top => {
      await page.evaluate(t => kiv.activeTab().viewer.setTopRow(t), top);
      await page.waitForFunction(n => [...document.querySelectorAll(".vrows .r .ln")].some(e => e.dataset.n === n) && !document.querySelector(".vrows .r .sk"), String(top + 1));
      return page.$$eval(".vrows .r", rs => rs.map(r => [Number(r.querySelector(".ln").dataset.n), getComputedStyle(r.querySelector(".tx")).backgroundColor !== "rgba(0, 0, 0, 0)"]));
    };
    await rowsAt(25000);
    await page.keyboard.press("Control+a");
    await page.waitForFunction(() => document.querySelector("#hud").textContent.startsWith("Selected"));
    assert.equal(await page.textContent("#hud"), "Selected lines 1–20,000 of 30,000");
    for (const top of [25000, 19990]) {
      const rows = await rowsAt(top);
      assert.deepEqual(rows.map(([, lit]) => lit), rows.map(([n]) => n <= 20000), `rows from ${top + 1}: lit exactly up to line 20,000`);
    }
    const want = Array.from({ length: 20000 }, (_, i) => "line " + (i + 1)).join("\n");
    assert.equal(await page.evaluate(() => String(getSelection())), want);
    await page.keyboard.press("Control+c");
    // Text alone: no HTML that would paste the box out of sight.
    const copied = await page.evaluate(async () => {
      const [item] = await navigator.clipboard.read();
      return { types: item.types, text: await (await item.getType("text/plain")).text() };
    });
    assert.deepEqual(copied, { types: ["text/plain"], text: want });
    await close();

    // A short file: all of it; a selection dragged over the rows holds no line numbers (what
    // X's middle-click paste takes) and neither does its copy.
    const b = await open("a.txt");
    await b.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: S.kiv.origin });
    await b.page.waitForSelector(".vrows .r .tx");
    await b.page.keyboard.press("Control+a");
    await b.page.waitForFunction(() => document.querySelector("#hud").textContent === "Selected 2 lines");
    assert.equal(await b.page.evaluate(() => String(getSelection())), "alpha beta\ngamma delta");
    await b.page.evaluate(() => {
      const rows = document.querySelectorAll(".vrows .r");
      getSelection().setBaseAndExtent(rows[0], 0, rows[1], rows[1].childNodes.length);
    });
    assert.equal(await b.page.evaluate(() => String(getSelection()).trim()), "alpha beta\ngamma delta");
    await b.page.keyboard.press("Control+c");
    assert.equal((await b.page.evaluate(() => navigator.clipboard.readText())).trim(), "alpha beta\ngamma delta");
    assert.deepEqual(errors, []);
    await b.close();
  });
});

describe("print", () => {
  it("lays out at most 20,000 lines and 5000 rows with a note, then prints; a folder has nothing to print", async () => {
    for (const [file, sel, count, note] of [
      ["long.txt", "#printv .pl", 20000, "First 20,000 of 30,000 lines."],
      ["rows.csv", "#printv table.pt tr", 5000, "First 5,000 of 12,000 rows."],
      ["a.txt", "#printv .pl", 2, null],
    ]) {
      const { page, errors, close } = await open(file);
      await page.keyboard.press("Control+p");
      await page.waitForFunction(() => window.__printed === 1, null, { timeout: 60000 });
      assert.equal(await page.$$eval(sel, e => e.length), count, file);
      assert.equal(await page.$eval("#printv", e => (e.querySelector(".note") || {}).textContent || null), note, file);
      assert.equal(await page.getAttribute("#printv", "data-theme"), "light");
      assert.deepEqual(errors, []);
      await close();
    }
    const { page, close } = await open("sub");
    await page.evaluate(() => __kivCmd("print"));
    assert.equal(await page.textContent("#hud"), "Open a file to print it");
    assert.equal(await page.evaluate(() => window.__printed), 0);
    await close();
  });

  it("scopes the document style sheet to the print area", async () => {
    const { page, close } = await open("a.txt");
    const out = await page.evaluate(() => kiv.scopeCss("body{color:red}body.dark p{x:1}:root{--a:1}h1,h2>b{y:2}@media (max-width:9px){p{z:3}}@font-face{src:url(x)}"));
    assert.equal(out, "#printv{color:red}#printv.dark p{x:1}#printv{--a:1}#printv h1,#printv h2>b{y:2}@media (max-width:9px){#printv p{z:3}}@font-face{src:url(x)}");
    await close();
  });
});
