// The native bridge without a native shell: the shell's document-start script and a recording
// window.ipc are injected, then hand-overs with preloaded answers, menu commands and the
// ShellMessages the page posts are checked.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, openPage, suite } from "./browser.mjs";

// The shell's initialisation script, exactly as the native side installs it.
const SHELL_INIT = "window.__kivQ=[];window.__kivOpen=function(p,pre){if(window.kivOpenTab)kivOpenTab(p,pre);else window.__kivQ.push([p,pre])};";
const IPC_STUB = "window.__msgs=[];window.ipc={postMessage:function(m){window.__msgs.push(String(m))}};";

const S = suite(dir => {
  fs.writeFileSync(path.join(dir, "a.txt"), "from the server\n");
  fs.writeFileSync(path.join(dir, "b.txt"), "bee\n");
});

describe("native bridge", () => {
  it("takes a queued hand-over with preloaded answers into the provisional tab", async () => {
    const a = path.join(S.dir, "a.txt");
    const meta = await (await S.kiv.api("meta", { p: a, peek: 1 })).json();
    const pre = {
      ["meta\0" + a]: { ...meta, name: "preloaded-name.txt" },
      ["lines\0" + a + "\0" + "0\0" + "500"]: { total: 1, start: 0, v: meta.v, lines: ["from the preload"] },
    };
    const handoff = "window.__kivOpen(" + JSON.stringify(a) + "," + JSON.stringify(pre) + ");";
    const { page, requests, errors, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir, "&d=1"), { init: SHELL_INIT + IPC_STUB + handoff });
    await booted(page);
    await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .r .tx"));
    assert.deepEqual(await page.$$eval(".tv:not([hidden]) .vrows .tx", r => r.map(x => x.textContent)), ["from the preload"]);
    assert.equal(await page.evaluate(() => kiv.state.tabs.length), 1, "the hand-over took the provisional tab");
    assert.equal(await page.evaluate(() => kiv.activeTab().meta.name), "preloaded-name.txt");
    const asked = requests.filter(u => ["meta", "lines"].includes(u.pathname.slice(5)) && u.searchParams.get("p") === a);
    assert.deepEqual(asked.map(u => u.pathname), [], "preloaded answers replace the requests");
    const msgs = await page.evaluate(() => window.__msgs);
    const last = msgs.lastIndexOf("tabs:0\n" + encodeURIComponent(a));
    assert.ok(last >= 0, "tabs: names the file: " + JSON.stringify(msgs));
    assert.match(msgs[last + 1], /^state:sidebar=[01];status=1;theme=system;hex=0;wrap=0;outline=1;shown=(light|night|mono)$/);
    assert.deepEqual(errors, []);

    // A preloaded answer is used once: reloading asks the server and shows the real text.
    await page.evaluate(() => kiv.runCmd("reload", "key"));
    await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .r .tx")?.textContent === "from the server");
    assert.equal(requests.filter(u => u.pathname === "/api/meta" && u.searchParams.get("p") === a).length, 1);
    await close();
  });

  it("runs menu commands and posts tabs:, state: and close", async () => {
    const a = path.join(S.dir, "a.txt"), b = path.join(S.dir, "b.txt");
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(a), { init: SHELL_INIT + IPC_STUB });
    await booted(page);
    await page.evaluate(b => window.__kivOpen(b), b);
    await page.waitForFunction(() => kiv.state.tabs.length === 2 && kiv.state.active === 1 && kiv.activeTab().meta);
    const enc = "\n" + encodeURIComponent(a) + "\n" + encodeURIComponent(b);
    await page.waitForFunction(enc => window.__msgs.includes("tabs:1" + enc), enc);

    await page.evaluate(() => __kivCmd("select-tab-0"));
    assert.equal(await page.evaluate(() => kiv.state.active), 0);
    await page.evaluate(() => __kivCmd("select-tab-2"));
    assert.equal(await page.evaluate(() => kiv.state.active), 0, "no third tab: nothing happens");
    await page.evaluate(() => window.__kivOpen(document.querySelector("#tabs") && kiv.activeTab().meta.path));
    assert.equal(await page.evaluate(() => kiv.state.tabs.length), 2, "a path already open only activates its tab");

    await page.evaluate(() => __kivCmd("wrap"));
    await page.waitForFunction(() => window.__msgs.at(-1).includes(";wrap=1;"));
    await page.evaluate(() => __kivCmd("wrap"));
    await page.evaluate(() => __kivDrag(true));
    assert.equal(await page.evaluate(() => document.body.classList.contains("drag")), true);
    await page.evaluate(() => __kivDrag(false));

    await page.evaluate(() => { __kivCmd("close-tab"); __kivCmd("close-tab"); });
    const msgs = await page.evaluate(() => window.__msgs);
    assert.equal(msgs.filter(m => m === "close").length, 1);
    assert.equal(await page.evaluate(() => kiv.state.tabs.length === 1 && kiv.state.tabs[0].prov && !kiv.state.tabs[0].path), true);
    assert.equal(await page.title(), "KIV");
    await S.kiv.api("settings", { v: "{}" });
    await close();
  });

  // In the desktop program the engine's colour scheme follows the toolkit's dark setting, which
  // the shell matches to the theme shown; the desktop's own preference comes from the shell.
  it("follows the desktop's preference that the shell tells, whatever theme was shown before", async () => {
    const a = path.join(S.dir, "a.txt");
    const desktop = t => `window.__kivDesktop=${JSON.stringify(t)};`;
    const shown = page => page.evaluate(() => document.body.dataset.theme);

    // Following the system, a theme stored by an earlier page is not the system's.
    {
      const { page, close } = await openPage(S.browser, null, { init: SHELL_INIT + IPC_STUB + desktop("night") + 'localStorage.setItem("kiv-theme","mono");' });
      await page.emulateMedia({ colorScheme: "light" });
      await page.goto(S.kiv.pageUrl(a));
      await booted(page);
      assert.equal(await shown(page), "night");
      await close();
    }

    const { page, close } = await openPage(S.browser, null, { init: SHELL_INIT + IPC_STUB + desktop("light") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.goto(S.kiv.pageUrl(a));
    await booted(page);
    assert.equal(await shown(page), "light", "the shell's word, not the engine's scheme");
    // Night, then Follow System while the engine still says dark.
    await page.evaluate(() => __kivCmd("theme-night"));
    assert.equal(await shown(page), "night");
    await page.evaluate(() => __kivCmd("theme-system"));
    assert.equal(await shown(page), "light");
    await page.waitForFunction(() => window.__msgs.at(-1).endsWith(";theme=system;hex=0;wrap=0;outline=1;shown=light"));
    // The engine's scheme changing says nothing; a change of the desktop does.
    await page.emulateMedia({ colorScheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await shown(page), "light");
    await page.evaluate(() => __kivDesktopTheme("night"));
    assert.equal(await shown(page), "night");
    await page.evaluate(() => __kivDesktopTheme("light"));
    assert.equal(await shown(page), "light");
    // A theme of its own is kept through a change of the desktop.
    await page.evaluate(() => __kivCmd("theme-mono"));
    await page.evaluate(() => __kivDesktopTheme("night"));
    assert.equal(await shown(page), "mono");
    await S.kiv.api("settings", { v: "{}" });
    await close();
  });
});
