// Many pages on one kiv: eight tabs of one browser (one context, so one pool of connections,
// six to a host) each show their file at once and each follow it, since no page's watch holds a
// connection the others need. A page whose kiv stopped says so once and asks less and less often,
// says when a kiv started again no longer knows it, and goes on once its kiv answers again. Where
// no socket opens, the long poll follows the file as before.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { describe, it } from "node:test";
import { booted, launchBrowser, startKiv, suite, tempDir } from "./browser.mjs";

const S = suite(dir => {
  for (let i = 1; i <= 8; i++) fs.writeFileSync(path.join(dir, `f${i}.txt`), `file ${i} first line\n`);
});

const PAGES = 8;
// The issue seen: a seventh and eighth tab waited 20 s and more. A loaded machine may be slow,
// but never that slow.
const SHOW_MS = 8000;

function shows(page, text) {
  return page.waitForFunction(t => [...document.querySelectorAll(".tv:not([hidden]) .vrows .r")].some(r => r.innerText.includes(t)), text, { timeout: 60000 });
}

describe("eight tabs on one kiv", () => {
  it("each shows its file at once and follows it", async () => {
    const context = await S.browser.newContext({ viewport: { width: 1000, height: 600 } });
    try {
      const pages = [];
      const times = [];
      for (let i = 1; i <= PAGES; i++) {
        const page = await context.newPage();
        page.setDefaultTimeout(60000);
        const t0 = Date.now();
        await page.goto(S.kiv.pageUrl(path.join(S.dir, `f${i}.txt`)));
        await shows(page, `file ${i} first line`);
        times.push(Date.now() - t0);
        pages.push(page);
      }
      console.log("# tabs 1-8 showed their files after (ms): " + times.join(", "));
      for (const [i, ms] of times.entries()) assert.ok(ms < SHOW_MS, `tab ${i + 1} showed its file after ${ms} ms`);

      // Every tab still follows its own file.
      for (let i = 1; i <= PAGES; i++) fs.appendFileSync(path.join(S.dir, `f${i}.txt`), `file ${i} second line\n`);
      const t0 = Date.now();
      const followed = [];
      await Promise.all(pages.map(async (page, k) => { await shows(page, `file ${k + 1} second line`); followed[k] = Date.now() - t0; }));
      console.log("# tabs 1-8 showed the appended line after (ms): " + followed.join(", "));
      for (const [i, ms] of followed.entries()) assert.ok(ms < SHOW_MS, `tab ${i + 1} showed the appended line after ${ms} ms`);
    } finally {
      await context.close();
    }
  });
});

describe("a page whose kiv stopped", () => {
  it("says once that live reload stopped and asks less and less often", async () => {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, "a.txt"), "alpha\n");
    const kiv = await startKiv(dir);
    let running = true;
    const context = await S.browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(60000);
      const asked = [];
      page.on("request", r => { if (new URL(r.url()).pathname.startsWith("/api/")) asked.push(Date.now()); });
      await page.goto(kiv.pageUrl(path.join(dir, "a.txt")));
      await booted(page);
      await shows(page, "alpha");
      // Every text the live slot shows from here on.
      await page.evaluate(() => {
        window.__said = [];
        const l = document.querySelector("#st-live");
        new MutationObserver(() => window.__said.push(l.textContent)).observe(l, { childList: true, characterData: true, subtree: true });
      });
      await kiv.stop();
      running = false;
      await page.waitForFunction(() => document.querySelector("#st-live").textContent === "live reload stopped: kiv is not running", null, { timeout: 15000 });
      const from = Date.now();
      await new Promise(r => setTimeout(r, 12000));
      const n = asked.filter(t => t >= from).length;
      // Once a second would be twelve; growing delays (1, 2, 4, 8 s) make three or four.
      assert.ok(n <= 6, `${n} requests in the 12 s after the page said that live reload stopped`);
      const said = await page.evaluate(() => window.__said.filter(t => t));
      assert.deepEqual(said, ["live reload stopped: kiv is not running"]);
      assert.equal(await page.textContent("#st-live"), "live reload stopped: kiv is not running");

      // A kiv started again on the same port has another token: the page says it cannot go on.
      const again = await startKiv(dir, {}, { port: new URL(kiv.origin).port });
      try {
        await page.waitForFunction(() => document.querySelector("#st-live").textContent === "live reload stopped: kiv was started again · open the address it printed", null, { timeout: 45000 });
      } finally {
        await again.stop();
      }
    } finally {
      await context.close();
      if (running) await kiv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// Passes a page's connections on to kiv, with kiv's own address in the heads (kiv takes only
// that Host and Origin); closing it drops them all, as a kiv that stops does, and it listens again
// on the same port.
function relay(to) {
  const socks = new Set();
  let server;
  const r = {
    port: 0,
    listen: () => new Promise(ok => {
      server = net.createServer(c => {
        const up = net.connect(to, "127.0.0.1");
        for (const s of [c, up]) { socks.add(s); s.on("close", () => socks.delete(s)); s.on("error", () => { c.destroy(); up.destroy(); }); }
        c.on("data", d => {
          let t = d.toString("latin1");
          if (/^(GET|HEAD) /.test(t)) t = t.replaceAll(`127.0.0.1:${r.port}`, `127.0.0.1:${to}`);
          up.write(Buffer.from(t, "latin1"));
        });
        up.on("data", d => c.write(d));
        c.on("end", () => up.end());
        up.on("end", () => c.end());
      });
      server.listen(r.port, "127.0.0.1", () => { r.port = server.address().port; ok(); });
    }),
    close: () => new Promise(ok => { server.close(ok); for (const s of socks) s.destroy(); }),
  };
  return r;
}

describe("a page whose kiv cannot be reached for a while", () => {
  it("says so, and follows its file again once kiv answers", async () => {
    const file = path.join(S.dir, "relayed.txt");
    fs.writeFileSync(file, "relayed first line\n");
    const r = relay(new URL(S.kiv.origin).port);
    await r.listen();
    const context = await S.browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(60000);
      await page.goto(S.kiv.pageUrl(file).replace(S.kiv.origin, `http://127.0.0.1:${r.port}`));
      await booted(page);
      await shows(page, "relayed first line");
      await r.close();
      await page.waitForFunction(() => document.querySelector("#st-live").textContent === "live reload stopped: kiv is not running", null, { timeout: 15000 });
      await new Promise(ok => setTimeout(ok, 3000));
      await r.listen();
      await page.waitForFunction(() => document.querySelector("#st-live").textContent === "", null, { timeout: 45000 });
      fs.appendFileSync(file, "relayed second line\n");
      await shows(page, "relayed second line");
    } finally {
      await context.close();
      await r.close();
    }
  });
});

describe("a page where no socket opens", () => {
  // An engine without sockets, and one whose sockets never open (a proxy that refuses them).
  const CASES = [
    ["no WebSocket at all", () => { window.WebSocket = function () { throw new Error("no sockets here"); }; }],
    ["sockets that never open", () => {
      window.WebSocket = class { constructor() { this.readyState = 0; setTimeout(() => { this.readyState = 3; if (this.onclose) this.onclose({ code: 1006 }); }, 50); } send() { throw new Error("not open"); } close() {} };
      window.WebSocket.OPEN = 1;
    }],
  ];
  for (const [name, init] of CASES) {
    it(name + ": the long poll follows the file", async () => {
      const file = path.join(S.dir, "polled.txt");
      fs.writeFileSync(file, "polled first line\n");
      const { page, requests, close } = await S.opened("polled.txt", { init });
      try {
        await shows(page, "polled first line");
        const polled = () => requests.some(u => u.pathname === "/api/watch" && u.searchParams.get("p") === file && u.searchParams.has("t"));
        for (let i = 0; i < 300 && !polled(); i++) await new Promise(ok => setTimeout(ok, 50));
        assert.ok(polled(), "a long poll of the file");
        fs.appendFileSync(file, "polled second line\n");
        await shows(page, "polled second line");
        assert.doesNotMatch(await page.textContent("#st-live"), /live reload stopped/);
      } finally {
        await close();
      }
    });
  }
});
