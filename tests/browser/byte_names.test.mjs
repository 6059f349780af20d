// A name that is not UTF-8 (Latin-1 "été") in the page: listed, opened from the sidebar, from the
// page address and from the window's hand-over, and its tab reported to the shell as its bytes;
// tar members so named, and the recent list.
import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, it } from "node:test";
import { booted, openPage, suite, tarHeader } from "./browser.mjs";

const SHELL_INIT = "window.__kivQ=[];window.__kivOpen=function(p,pre){if(window.kivOpenTab)kivOpenTab(p,pre);else window.__kivQ.push([p,pre])};";
const IPC_STUB = "window.__msgs=[];window.ipc={postMessage:function(m){window.__msgs.push(String(m))}};";

// [name as Latin-1 bytes, text]
const LINKED = [["sub/caf\xe9.txt", "latin1 caf\xe9\n"], ["sub/caf%E9.txt", "literal escape\n"], ["sub/a b.md", "spaced\n"],
  ["sub/caf\xc3\xa9.md", "utf-8 caf\xc3\xa9\n"], ["x.md", "one up\n"]];
// [link target, the name it opens (page form: lone surrogates for bytes)]
const LINKS = [
  ["caf%E9.txt", "sub/caf\uDCE9.txt"],
  ["caf%25E9.txt", "sub/caf%E9.txt"],
  ["a%20b.md", "sub/a b.md"],
  ["<a b.md>", "sub/a b.md"],
  ["caf%C3%A9.md", "sub/caf\u00e9.md"],
  ["caf\u00e9.md", "sub/caf\u00e9.md"],
  ["../x.md#top", "x.md"],
];
const bytes = (dir, name) => Buffer.concat([Buffer.from(dir + "/"), Buffer.from(name, "latin1")]);
const S = suite(dir => {
  fs.writeFileSync(bytes(dir, "latin1-\xe9t\xe9.txt"), "accent\n");
  fs.writeFileSync(bytes(dir, "latin1-\xe9t\xe8.txt"), "other accent\n");
  fs.mkdirSync(bytes(dir, "dossier-\xe9"));
  fs.writeFileSync(bytes(dir, "dossier-\xe9/inner.txt"), "in\n");
  // A tar as a Latin-1 system writes it: two members one byte apart.
  const member = (name, data) => Buffer.concat([tarHeader(name, data.length), Buffer.from(data), Buffer.alloc(512 - data.length)]);
  fs.mkdirSync(dir + "/arch");
  fs.writeFileSync(dir + "/arch/names.tar", Buffer.concat([member("m\xe8mber.txt", "grave\n"), member("m\xe9mber.txt", "acute\n"), Buffer.alloc(1024)]));
  // Links from a Markdown file to names held by their escapes: Latin-1 "café" beside a file named
  // by that escape literally, and ordinary links beside them.
  fs.mkdirSync(dir + "/links/sub", { recursive: true });
  for (const [name, data] of LINKED) fs.writeFileSync(bytes(dir, "links/" + name), data);
  fs.writeFileSync(dir + "/links/sub/doc.md", "# Top\n\n" + LINKS.map(([href], i) => "- [link " + i + "](" + href + ")\n").join(""));
});
const pct = buf => [...buf].map(b => "%" + b.toString(16).toUpperCase().padStart(2, "0")).join("");

const text = page => page.waitForFunction(() => { const e = document.querySelector(".tv:not([hidden]) .vrows .tx"); return e && e.textContent; }, null, { timeout: 30000 }).then(h => h.jsonValue());
// Clicks the sidebar row whose path ends with `tail` (lone surrogates stand for the bytes).
const clickRow = (page, tail) => page.evaluate(t => {
  const li = [...document.querySelectorAll("#side li")].find(l => l.dataset.p.endsWith(t));
  if (!li) throw new Error("no row for " + t + ": " + [...document.querySelectorAll("#side li")].map(l => l.dataset.p).join(" | "));
  li.click();
}, tail);

describe("a name that is not UTF-8", () => {
  it("opens from the sidebar, the address and a hand-over; the shell hears its bytes", async () => {
    const { page, close } = await openPage(S.browser, S.kiv.pageUrl(S.dir), { init: SHELL_INIT + IPC_STUB });
    try {
      await booted(page);
      await page.waitForFunction(() => document.querySelectorAll("#side li.file").length === 2);
      // Two names that differ only in bytes that are not UTF-8 are two files.
      await clickRow(page, "t\uDCE9.txt");
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .tx")?.textContent === "accent");
      assert.equal(await page.evaluate(() => kiv.activeTab().meta.path.endsWith("latin1-\uDCE9t\uDCE9.txt")), true);
      await clickRow(page, "t\uDCE8.txt");
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .tx")?.textContent === "other accent");
      assert.equal(await page.$(".tv:not([hidden]) .err"), null);

      // The shell's tabs: message and the page address hold the bytes.
      const enc = encodeURIComponent(S.dir) + "%2Flatin1-%E9t%E8.txt";
      await page.waitForFunction(e => window.__msgs.includes("tabs:0\n" + e), enc);
      assert.match(await page.evaluate(() => location.search), /latin1-%E9t%E8\.txt/);
      await page.reload();
      await booted(page);
      assert.equal(await text(page), "other accent");

      // Open Quickly finds a file inside a folder whose name is not UTF-8 and opens it.
      await page.evaluate(() => kiv.openFinder());
      await page.fill("#fz", "inner");
      await page.waitForFunction(() => [...document.querySelectorAll("#fzlist .fr .nm")].some(e => e.textContent === "inner.txt"));
      await page.press("#fz", "Enter");
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .tx")?.textContent === "in");
      assert.equal(await page.evaluate(() => kiv.activeTab().meta.path.endsWith("/dossier-\uDCE9/inner.txt")), true);

      // A hand-over names a folder by the page's form of its bytes.
      await page.evaluate(d => window.__kivOpen(d + "/dossier-\uDCE9"), S.dir);
      await page.waitForFunction(() => [...document.querySelectorAll("#side li.file .nm")].some(e => e.textContent === "inner.txt"));
      await clickRow(page, "/inner.txt");
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .tx")?.textContent === "in");
    } finally {
      await close();
    }
  });

  it("previews tar members one byte apart each as itself", async () => {
    const { page, errors, close } = await S.opened("arch/names.tar");
    try {
      await page.waitForFunction(() => document.querySelectorAll(".zipv .zr").length === 2);
      await page.waitForFunction(() => document.querySelector(".zipv .pv pre")?.textContent === "grave\n");
      await page.click('.zipv .zr[data-i="1"]');
      await page.waitForFunction(() => document.querySelector(".zipv .pv pre")?.textContent === "acute\n");
      // (Compared in the page: a lone surrogate does not survive the way out of it.)
      assert.equal(await page.evaluate(() => document.querySelector('.zipv .zr[data-i="1"] .nm').textContent === "m\uDCE9mber.txt"), true);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("opens a Markdown link's escapes as bytes, and every ordinary link as before", async () => {
    const { page, close } = await S.opened("links/sub/doc.md");
    try {
      const doc = page.frameLocator(".tv:not([hidden]) iframe.doc");
      for (const [i, [href, opens]] of LINKS.entries()) {
        await doc.locator("a", { hasText: "link " + i }).click();
        const want = S.dir + "/links/" + opens;
        await page.waitForFunction(() => kiv.state.active !== 0 && (!!kiv.activeTab().meta || !!document.querySelector(".tv:not([hidden]) .err")));
        assert.equal(await page.evaluate(w => kiv.activeTab().meta?.path === w, want), true,
          `${href} opened ${await page.evaluate(() => kiv.activeTab().path + " " + (document.querySelector(".tv:not([hidden]) .err")?.textContent || ""))}`);
        await page.evaluate(() => kiv.activate(kiv.state.tabs[0]));
      }
      // An anchor stays in the document.
      const tabs = await page.evaluate(() => kiv.state.tabs.length);
      await doc.locator("a", { hasText: "link 0" }).evaluate(a => a.setAttribute("href", "#top"));
      await doc.locator("a", { hasText: "link 0" }).click();
      assert.equal(await page.evaluate(() => kiv.state.tabs.length), tabs);
      assert.equal(await page.evaluate(() => kiv.activeTab().meta.kind), "markdown");
    } finally {
      await close();
    }
  });

  it("lists such a file among the recently opened, and opens it from there", async () => {
    const { page, close } = await openPage(S.browser, `${S.kiv.origin}/?t=${S.kiv.token}&p=${pct(bytes(S.dir, "latin1-\xe9t\xe9.txt"))}`);
    try {
      await booted(page);
      assert.equal(await text(page), "accent");
      await page.goto(S.kiv.pageUrl(S.dir));
      await booted(page);
      const p = await page.waitForFunction(() => [...document.querySelectorAll(".dirv .rec [data-p]")].map(d => d.dataset.p).find(p => p.endsWith("/latin1-\uDCE9t\uDCE9.txt")));
      await page.evaluate(q => [...document.querySelectorAll(".dirv .rec [data-p]")].find(d => d.dataset.p === q).click(), await p.jsonValue());
      await page.waitForFunction(() => document.querySelector(".tv:not([hidden]) .vrows .tx")?.textContent === "accent");
    } finally {
      await close();
    }
  });
});
