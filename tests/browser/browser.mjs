// Shared helpers of the page tests: headless Debian Chromium through playwright-core (never a
// downloaded browser), and a kiv --serve started per test file with its own state folder.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { Worker } from "node:worker_threads";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.KIV_CHROMIUM || "/usr/bin/chromium";
export const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
export const KIV_BIN = process.env.KIV_BIN || path.join(ROOT, "build/kiv");

// Playwright gives every launch a new, empty profile folder of its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

export function tempDir(prefix = "kiv-page-") { return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix))); }

// Starts `kiv --serve --port 0 DIR` with a fresh state folder and HOME; resolves when it prints
// its address (on `port` when given). KIV_SERVE_CMD replaces the program (a stand-in server during development).
// `as` runs it as that user (see asUser), its state folder and HOME handed to that user.
export async function startKiv(dir, env = {}, { as, port = 0 } = {}) {
  const state = tempDir("kiv-state-");
  const home = tempDir("kiv-home-");
  if (as) for (const d of [state, home]) fs.chownSync(d, as.uid, as.gid);
  const cmd = [...(as ? as.via : []), ...(process.env.KIV_SERVE_CMD ? process.env.KIV_SERVE_CMD.split(" ") : [KIV_BIN])];
  const child = spawn(cmd[0], [...cmd.slice(1), "--serve", "--port", String(port), dir], {
    env: { ...process.env, KIV_STATE_DIR: state, HOME: home, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", d => { stderr += d; });
  const address = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("kiv did not print its address: " + stderr)), 15000);
    rl.on("line", line => {
      const m = /^KIV ready (\S+)/.exec(line);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on("exit", code => { clearTimeout(timer); reject(new Error("kiv exited with " + code + ": " + stderr)); });
  });
  const u = new URL(address);
  return {
    address, origin: u.origin, token: u.searchParams.get("t"), state, home,
    pageUrl(p, extra = "") { return `${u.origin}/?t=${u.searchParams.get("t")}&p=${encodeURIComponent(p)}${extra}`; },
    api(route, params = {}) { return fetch(`${u.origin}/api/${route}?` + new URLSearchParams({ t: u.searchParams.get("t"), ...params })); },
    async stop() {
      child.kill("SIGTERM");
      await new Promise(r => { if (child.exitCode !== null) r(); else child.on("exit", r); });
      fs.rmSync(state, { recursive: true, force: true });
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// The status bar's count text once it holds something.
export async function countText(page) {
  await page.waitForFunction(() => document.querySelector("#st-count").textContent !== "");
  return page.textContent("#st-count");
}

// A folder for the page tests: a 1,000,000-line log (ERROR on every 7th line), small text
// files, a binary file, an empty file and a subfolder.
export const BIG_LINES = 1000000;
export function makeTree(dir) {
  const chunks = [];
  let buf = "";
  for (let i = 1; i <= BIG_LINES; i++) {
    buf += "2026-12-14 12:00:00 INFO line " + i + " request handled " + (i % 7 === 0 ? "ERROR retry" : "ok") + "\n";
    if (buf.length > 1 << 20) { chunks.push(buf); buf = ""; }
  }
  chunks.push(buf);
  fs.writeFileSync(path.join(dir, "big.log"), chunks.join(""));
  fs.writeFileSync(path.join(dir, "a.txt"), "alpha\nbeta\ngamma\n");
  fs.writeFileSync(path.join(dir, "b.txt"), "one\ntwo\n");
  fs.mkdirSync(path.join(dir, "docs"));
  fs.writeFileSync(path.join(dir, "docs", "readme.txt"), "read me\n");
  fs.writeFileSync(path.join(dir, "blob.bin"), Buffer.from(Array.from({ length: 40 }, (_, i) => (i * 37) % 256)));
  fs.writeFileSync(path.join(dir, "empty.bin"), "");
  fs.writeFileSync(path.join(dir, ".hidden"), "x\n");
  return dir;
}

// Opens a page in a new context, so that tests never share a browser's connections to kiv, and
// records its /api/ requests (the watch socket's messages among them) and script errors. Closing
// it fails the test if the page threw (a name no file gives, a viewer method that is not there …),
// unless the test makes the error itself (errorsExpected).
export async function openPage(browser, address, { init, viewport = { width: 1200, height: 760 }, errorsExpected = false } = {}) {
  const context = await browser.newContext({ viewport });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  // A loaded machine may take a while for anything a test waits for; none waits on purpose.
  page.setDefaultTimeout(60000);
  const requests = [];
  const errors = [];
  page.on("request", r => { const u = new URL(r.url()); if (u.pathname.startsWith("/api/")) requests.push(u); });
  // The page's watch requests go over its socket, each message the query of one: recorded as
  // the /api/watch requests they stand for.
  page.on("websocket", ws => {
    const u = new URL(ws.url().replace(/^ws/, "http"));
    if (u.pathname !== "/api/watch") return;
    ws.on("framesent", f => { if (typeof f.payload === "string") requests.push(new URL("/api/watch?" + f.payload, u)); });
  });
  page.on("pageerror", e => errors.push(e.message));
  if (address) await page.goto(address);
  const close = async () => {
    await context.close();
    if (errors.length && !errorsExpected) throw new Error("the page threw: " + errors.join(" | "));
  };
  return { page, context, requests, errors, close };
}

// The usual frame of a page test file: before its tests a temporary folder filled by
// `fill(dir)` (may be async), a kiv serving it (with `env` added to its environment; a function
// is asked once the folder is filled) and a browser; after them all three go. The fields of the
// object returned are set once `before` ran. A top-level `before` starts as it is registered, so
// `fill` runs before the file holds that object: it works from `dir` alone.
export function suite(fill, env = {}, { as } = {}) {
  const s = {
    dir: undefined, kiv: undefined, browser: undefined,
    // A page showing `file` of the folder (openPage's options).
    open(file, opts) { return openPage(s.browser, s.kiv.pageUrl(path.join(s.dir, file)), opts); },
    // The same, once the page has booted.
    async opened(file, opts) { const o = await s.open(file, opts); await booted(o.page); return o; },
  };
  before(async () => {
    s.dir = tempDir();
    await fill?.(s.dir);
    if (as) chownTree(s.dir, as);
    s.kiv = await startKiv(s.dir, typeof env === "function" ? env() : env, { as });
    s.browser = await launchBrowser();
  });
  after(async () => {
    await s.browser?.close();
    await s.kiv?.stop();
    if (s.dir) fs.rmSync(s.dir, { recursive: true, force: true });
  });
  return s;
}

// Who runs kiv where permissions matter (root reads everything): as root, nobody through setpriv
// (null when setpriv is missing: such tests skip); as an ordinary user, that user (undefined).
export function asUser() {
  if (process.getuid() !== 0) return undefined;
  if (!fs.existsSync("/usr/bin/setpriv")) return null;
  return { uid: 65534, gid: 65534, via: ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] };
}
// By the names' bytes: a name that is not UTF-8 is handed over too.
export function chownTree(p, as) {
  fs.chownSync(p, as.uid, as.gid);
  if (fs.lstatSync(p).isDirectory())
    for (const n of fs.readdirSync(p, { encoding: "buffer" })) chownTree(Buffer.concat([Buffer.from(p), Buffer.from("/"), n]), as);
}

// A ustar header of a regular file: its name's characters below U+0100 as single bytes (a
// Latin-1 system's names), and `size` bytes of data to follow.
export function tarHeader(name, size) {
  const h = Buffer.alloc(512);
  h.write(name, 0, "latin1");
  h.write("0000644", 100);
  h.write(size.toString(8).padStart(11, "0"), 124);
  h.write("0", 156);
  h.write("ustar\u000000", 257, "latin1");
  h.fill(" ", 148, 156);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, "0") + "\u0000", 148, "latin1");
  return h;
}

export async function booted(page) {
  await page.waitForFunction(() => kiv.bootTime() > 0 || !!document.querySelector(".tv:not([hidden]) .err"), null, { timeout: 60000 });
}

// The text of the mounted rows of the shown scroller.
export async function shownLines(page) {
  return page.$$eval(".tv:not([hidden]) .vrows .r", rows => rows.map(r => r.innerText));
}

// Saves the versions over `file` in turn until stopped, in place, as an editor saving over its
// file: emptied, then written 4 KiB at a time 1 ms apart (with `whole`: emptied, and 5 ms later
// written in one go; with `pause`: that many ms after the first 4 KiB), the next save 50 ms later
// (`every`).
// With `rename`, each version is written to a hidden file beside it and renamed over it instead.
// On a thread of its own, so that the test's own work (the browser's messages, on a busy machine)
// never holds a save half-written for longer than the settling time, which would make it a
// damaged file. stop() gives the number of the last save, whose version the file holds; lastAt()
// the time (Date.now()) that save ended.
export function saveOver(file, versions, { whole = false, pause = 0, rename = false, every = 50 } = {}) {
  const state = new Int32Array(new SharedArrayBuffer(8));  // [0] stop, [1] saves done
  const ended = new Float64Array(new SharedArrayBuffer(8));  // [0] when the last save ended
  const worker = new Worker(`
    const { workerData: { file, versions, state, ended, whole, pause, rename, every } } = require("node:worker_threads");
    const fs = require("node:fs");
    const path = require("node:path");
    const nap = ms => Atomics.wait(state, 0, 0, ms);
    const tmp = path.join(path.dirname(file), "." + path.basename(file) + ".tmp");
    for (let i = 1; Atomics.load(state, 0) === 0; i++) {
      const bytes = versions[i % versions.length];
      if (rename) {
        fs.writeFileSync(tmp, bytes);
        fs.renameSync(tmp, file);
      } else {
        const fd = fs.openSync(file, "w");
        if (whole) nap(5);
        for (let at = 0; at < bytes.length; at += whole ? bytes.length : 4096) {
          fs.writeSync(fd, bytes, at, whole ? bytes.length : Math.min(4096, bytes.length - at));
          if (pause && at === 0) nap(pause);
          else if (!whole) nap(1);
        }
        fs.closeSync(fd);
      }
      ended[0] = Date.now();
      Atomics.store(state, 1, i);
      nap(every);
    }`, { eval: true, workerData: { file, versions, state, ended, whole, pause, rename, every } });
  let failed = null;
  worker.on("error", e => { failed = e; });
  const exited = new Promise(r => worker.once("exit", r));
  return {
    saves: () => Atomics.load(state, 1),
    lastAt: () => ended[0],
    async stop() {
      Atomics.store(state, 0, 1);
      Atomics.notify(state, 0);
      await exited;
      if (failed) throw failed;
      return Atomics.load(state, 1);
    },
  };
}
