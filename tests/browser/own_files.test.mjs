// The page's own files (its scripts, the PDF.js worker, the icon) are asked for with the token,
// like its API requests, so the server counts every request of the page as its owner's: clients
// without the token that keep its connections busy cannot hold the page back.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { busyClients } from "../e2e/attackers.mjs";
import { until } from "../e2e/lib.mjs";
import { openPage, suite } from "./browser.mjs";
import { showAll, writeShowcase } from "./showcase.mjs";

// A low connection cap, so that a few dozen busy clients fill the pool of clients without the
// token (those hold their places for as long as they go on asking).
const CAP = 32;
const S = suite(writeShowcase, { KIV_MAX_CONNECTIONS: String(CAP) });
const OWN = ["/", "/logo.svg", "/vendor/katex.min.js", "/vendor/mermaid.min.js", "/vendor/pdf.min.mjs", "/vendor/pdf.worker.min.mjs"];
// Each of the page's own files beside the busy clients, from its request to the head of its
// answer (the browser's own work on a large body, slow on a loaded machine, is not the
// server's): held back among those clients they waited 8-10 s; a loaded machine answers them
// in well under a second.
const FILE_BOUND = 5000;

describe("the page's own files", () => {
  it("are all asked for with the token, and come from the browser's cache the second time", async () => {
    const { page, context, close } = await openPage(S.browser);
    try {
      const seen = [];
      context.on("request", r => seen.push(new URL(r.url())));
      await showAll(page, S.kiv, S.dir);
      const ours = seen.filter(u => u.origin === S.kiv.origin);
      for (const f of OWN)
        assert.ok(ours.some(u => u.pathname === f), f + " was asked for");
      assert.deepEqual(ours.filter(u => u.searchParams.get("t") !== S.kiv.token).map(u => u.pathname), [], "asked for without the token");

      // A second page in the same browser finds the scripts in its cache.
      const cdp = await context.newCDPSession(page);
      const cached = new Set();
      const byId = new Map();
      cdp.on("Network.requestWillBeSent", e => byId.set(e.requestId, new URL(e.request.url).pathname));
      cdp.on("Network.requestServedFromCache", e => cached.add(byId.get(e.requestId)));
      cdp.on("Network.responseReceived", e => { if (e.response.fromDiskCache) cached.add(new URL(e.response.url).pathname); });
      await cdp.send("Network.enable");
      await showAll(page, S.kiv, S.dir);
      for (const f of ["/vendor/katex.min.js", "/vendor/mermaid.min.js", "/vendor/pdf.min.mjs"])
        assert.ok(cached.has(f), f + " came from the cache");
    } finally { await close(); }
  });

  it("let the page show a PDF, maths and a diagram beside busy clients without the token", async t => {
    const busy = busyClients(Number(new URL(S.kiv.origin).port), 2 * CAP);
    try {
      await until(() => busy.answers >= 4 * CAP, "the busy clients to fill the pool");
      const { page, context, close } = await openPage(S.browser);
      try {
        const asked = new Map();
        const took = [];
        context.on("request", r => asked.set(r, performance.now()));
        context.on("response", res => {
          const r = res.request();
          const path = new URL(r.url()).pathname;
          if (asked.has(r) && OWN.includes(path)) took.push({ path, ms: Math.round(performance.now() - asked.get(r)) });
        });
        const ms = await showAll(page, S.kiv, S.dir);
        t.diagnostic(`page shown in ${ms.toFixed(0)} ms beside ${2 * CAP} busy clients; ` +
          took.map(f => `${f.path} ${f.ms} ms`).join(", "));
        for (const f of OWN) assert.ok(took.some(x => x.path === f), f + " was answered");
        assert.deepEqual(took.filter(f => f.ms > FILE_BOUND), [], `files answered after more than ${FILE_BOUND} ms`);
      } finally { await close(); }
    } finally {
      busy.stop();
    }
  });
});
