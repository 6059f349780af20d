// The page as WebKitGTK's Linux window runs it: nothing animates while idle, copied lines carry
// no line numbers, a refused clipboard write leaves the sheet in place, and the theme shown is
// told to the shell, also while the setting follows the system.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";
import { suite, tempDir } from "./browser.mjs";

// A desktop without a file manager: nothing answers on the bus (a gdbus that fails) and no
// application opens folders.
const bare = tempDir("kiv-bare-");
fs.writeFileSync(path.join(bare, "gdbus"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
after(() => fs.rmSync(bare, { recursive: true, force: true }));
const BARE = { KIV_TOOLS_DIR: bare, XDG_DATA_HOME: bare, XDG_DATA_DIRS: bare, XDG_CONFIG_HOME: bare, XDG_CONFIG_DIRS: bare };

const S = suite(dir => {
  fs.writeFileSync(path.join(dir, "run.log"), "start took=996ms\n2539360 bytes read\nend\n");
  fs.writeFileSync(path.join(dir, "cells.csv"), "1,2\n3,4\n5,6\n");
}, BARE);

// A shell stand-in that keeps the messages the page posts.
const shell = () => { window.__posted = []; window.ipc = { postMessage: m => window.__posted.push(String(m)) }; };

const open = (file, init) => S.opened(file, { init });

describe("the page in the Linux window", () => {
  it("runs no endless animation once nothing is loading", async () => {
    const { page, close } = await open("run.log");
    await page.waitForFunction(() => !document.querySelector("#prog").classList.contains("on"));
    // The progress bar's stripe (a pseudo-element) ran forever even while hidden.
    const endless = await page.evaluate(() => document.getAnimations()
      .filter(a => a.playState === "running" && a.effect && a.effect.getComputedTiming().iterations === Infinity)
      .map(a => a.animationName || String(a.id)));
    assert.deepEqual(endless, []);
    await close();
  });

  it("copies the selected lines' text without their numbers", async () => {
    const { page, close } = await open("run.log");
    await page.waitForFunction(() => document.querySelectorAll(".tv:not([hidden]) .vrows .r .tx").length >= 3);
    const copied = await page.evaluate(() => {
      const tx = [...document.querySelectorAll(".tv:not([hidden]) .vrows .r .tx")];
      const range = document.createRange();
      range.setStart(tx[0].firstChild, 6);  // from "took=…" in line 1
      range.setEnd(tx[1].firstChild, 7);    // to "2539360" in line 2
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      const data = new DataTransfer();
      document.dispatchEvent(new ClipboardEvent("copy", { clipboardData: data, bubbles: true, cancelable: true }));
      return data.getData("text/plain");
    });
    assert.equal(copied, "took=996ms\n2539360");
    await close();
  });

  it("a refused clipboard write says so briefly and leaves the sheet", async () => {
    const { page, close } = await open("cells.csv", () => {
      // The clipboard of a web view that allows no script writes.
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
      document.execCommand = () => false;
    });
    await page.waitForFunction(() => kiv.activeTab().viewer && kiv.activeTab().viewer.setSel);
    await page.evaluate(() => kiv.activeTab().viewer.setSel({ r0: 0, c0: 0, r1: 1, c1: 1 }));
    await page.evaluate(() => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "c", code: "KeyC", ctrlKey: true, bubbles: true, cancelable: true })));
    await page.waitForFunction(() => { const h = document.querySelector("#hud"); return !h.hidden && h.textContent.startsWith("Can't copy"); });
    assert.equal(await page.$$eval(".tv:not([hidden]) .err", e => e.length), 0, "no error screen");
    assert.ok(await page.$(".tv:not([hidden]) .sheet, .tv:not([hidden]) .vscroll"), "the sheet stays");
    await close();
  });

  it("tells the shell the theme it shows when the button changes it while following the system", async () => {
    const { page, close } = await open("run.log", shell);
    await page.evaluate(() => { window.__posted.length = 0; });
    const before = await page.evaluate(() => kiv.shownTheme());
    await page.evaluate(() => document.querySelector("#themeBtn").click());
    const shown = await page.evaluate(() => kiv.shownTheme());
    assert.notEqual(shown, before);
    const states = await page.evaluate(() => window.__posted.filter(m => m.startsWith("state:")));
    assert.ok(states.length > 0, "a state: message");
    assert.match(states.at(-1), new RegExp(";theme=system;.*shown=" + shown + "$"));
    await close();
  });

  it("says why Show in Folder did nothing, long enough to read", async () => {
    const { page, close } = await open("run.log", shell);
    await page.clock.install();
    await page.keyboard.press("Control+Alt+KeyR");
    const said = "Can't show “run.log” in its folder: no file manager is installed";
    await page.waitForFunction(t => { const h = document.querySelector("#hud"); return !h.hidden && h.textContent === t; }, said);
    await page.clock.fastForward(3000);
    assert.equal(await page.isVisible("#hud"), true, "still shown 3 s later");
    await page.clock.fastForward(4000);
    assert.equal(await page.isVisible("#hud"), false);
    await close();
  });
});
