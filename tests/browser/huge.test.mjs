// A text file of a few gigabytes (generated): wheel notches and keys move by the lines they move
// in a small file, wrapping keeps its bookkeeping to the lines near the view, and a last line
// completed later is shown completed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, openPage, suite } from "./browser.mjs";

const LINE = "2026-12-14 12:00:00 INFO worker handled a request in 12 ms ok\n"; // 62 bytes
const HUGE_BYTES = 2.2e9;
let huge, small;

// 2.2 GB of log lines written in 4 MB blocks: about 35 million lines.
function makeHuge(file) {
  const block = Buffer.from(LINE.repeat(Math.floor((4 << 20) / LINE.length)));
  const fd = fs.openSync(file, "w");
  try { for (let n = 0; n < HUGE_BYTES; n += block.length) fs.writeSync(fd, block); } finally { fs.closeSync(fd); }
  return Math.ceil(HUGE_BYTES / block.length) * (block.length / LINE.length);
}

let hugeLines = 0;
const S = suite(dir => {
  huge = path.join(dir, "huge.log");
  hugeLines = makeHuge(huge);
  small = path.join(dir, "small.log");
  fs.writeFileSync(small, Array.from({ length: 5000 }, (_, i) => "line " + (i + 1) + "\n").join(""));
});

async function open(file, wrap) {
  await S.kiv.api("settings", { v: JSON.stringify({ wrap }) });
  const o = await openPage(S.browser, S.kiv.pageUrl(file), { viewport: { width: 1200, height: 760 } });
  await booted(o.page);
  await o.page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .r .tx"), null, { timeout: 60000 });
  await o.page.focus(".tv:not([hidden]) .vscroll");
  const box = await o.page.locator(".tv:not([hidden]) .vscroll").boundingBox();
  await o.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  return o;
}
const top = page => page.evaluate(() => kiv.activeTab().viewer.topRow());
// Waits for the view to stop moving (keys scroll a small file smoothly, over a few frames).
const settle = page => page.evaluate(() => new Promise(done => {
  let last = null, same = 0;
  const tick = () => {
    const now = kiv.activeTab().viewer.scroller.scrollTop + ":" + kiv.activeTab().viewer.topRow();
    same = now === last ? same + 1 : 0;
    last = now;
    if (same >= 3) done(); else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}));

// Lines moved by each way of scrolling, from the top of the file.
async function moves(page) {
  const out = {};
  const ways = [["notches", async () => { for (let i = 0; i < 10; i++) { await page.mouse.wheel(0, 100); await settle(page); } }],
    ["j", () => page.keyboard.press("j")], ["down", () => page.keyboard.press("ArrowDown")],
    ["space", () => page.keyboard.press(" ")], ["pagedown", () => page.keyboard.press("PageDown")], ["pageup", () => page.keyboard.press("PageUp")]];
  for (const [name, act] of ways) {
    await page.evaluate(() => kiv.activeTab().viewer.setTopRow(1000));
    await settle(page);
    const a = await top(page);
    await act();
    await settle(page);
    out[name] = (await top(page)) - a;
  }
  out.screen = await page.evaluate(() => kiv.activeTab().viewer.rows());
  return out;
}

describe("scrolling a 2.2 GB log", () => {
  for (const wrap of [false, true]) {
    it("moves by the lines of a small file " + (wrap ? "(wrapped)" : "(unwrapped)"), async t => {
      const big = await open(huge, wrap);
      assert.equal(await big.page.textContent("#st-count"), hugeLines.toLocaleString("en-US") + " lines");
      const got = await moves(big.page);
      await big.close();
      const sm = await open(small, wrap);
      const want = await moves(sm.page);
      await sm.close();
      assert.equal(got.notches, want.notches, "ten wheel notches");
      assert.ok(got.notches >= 30 && got.notches <= 50, "ten notches move 3 to 5 lines each: " + got.notches);
      assert.equal(got.j, 1);
      assert.equal(got.down, want.down);
      assert.ok(got.down >= 1 && got.down <= 2);
      for (const k of ["space", "pagedown"]) assert.ok(got[k] >= got.screen * 0.8 && got[k] <= got.screen, k + " moves one screen: " + got[k]);
      assert.ok(Math.abs(got.pageup + got.pagedown) <= 1);
      assert.ok(Math.abs(got.pagedown - want.pagedown) <= 1 && Math.abs(got.space - want.space) <= 1, "as far as in a small file: " + JSON.stringify([got, want]));
    });
  }

  it("reaches the last line and keeps the script heap small when wrapping", async t => {
    const { page, errors, close } = await open(huge, true);
    await page.keyboard.press("Shift+G");
    const last = String(hugeLines);
    await page.waitForFunction(n => [...document.querySelectorAll(".tv:not([hidden]) .vrows .r .ln")].some(l => l.dataset.n === n && l.nextElementSibling?.classList.contains("tx")), last, { timeout: 60000 });
    assert.ok(await page.evaluate(() => kiv.activeTab().viewer.held()) <= 4000);
    const heap = await page.evaluate(() => performance.memory ? performance.memory.usedJSHeapSize : 0);
    assert.ok(heap < 64e6, "script heap " + heap);
    await page.keyboard.press("g");
    await page.waitForFunction(() => kiv.activeTab().viewer.topRow() === 0);
    assert.deepEqual(errors, []);
    await close();
  });
});

describe("a last line completed later", () => {
  for (const which of ["huge", "small"]) {
    it("is fetched again and the size follows the file (" + which + ")", async t => {
      const file = which === "huge" ? huge : path.join(S.dir, "grow.log");
      if (which === "small") fs.writeFileSync(file, "first line\n");
      fs.appendFileSync(file, "partial line wit");
      const { page, close } = await open(file, false);
      await page.keyboard.press("Shift+G");
      const lastTx = () => page.evaluate(() => { const r = [...document.querySelectorAll(".tv:not([hidden]) .vrows .r .tx")]; return r.length ? r[r.length - 1].textContent : ""; });
      await page.waitForFunction(() => [...document.querySelectorAll(".tv:not([hidden]) .vrows .r .tx")].some(x => x.textContent === "partial line wit"), null, { timeout: 60000 });
      const count = await page.textContent("#st-count");
      fs.appendFileSync(file, "hout end\n");
      await page.waitForFunction(() => [...document.querySelectorAll(".tv:not([hidden]) .vrows .r .tx")].some(x => x.textContent === "partial line without end"), null, { timeout: 60000 });
      assert.equal(await lastTx(), "partial line without end");
      assert.equal(await page.textContent("#st-count"), count);
      if (which === "small") await page.waitForFunction(() => document.querySelector("#st-size").textContent === "36 B");
      await close();
    });
  }
});
