// The page's pure helpers, evaluated in the page itself (loaded without a token, so it sends
// nothing): Open Quickly's fuzzy score, sizes, column widths, HTML to text and find marks.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openPage, startKiv, tempDir } from "./browser.mjs";

let kiv, browser, dir, page, close;
before(async () => {
  dir = tempDir();
  kiv = await startKiv(dir);
  browser = await launchBrowser();
  ({ page, close } = await openPage(browser, kiv.origin + "/"));
  await page.waitForSelector("text=Open this page from KIV");
});
after(async () => {
  await close?.();
  await browser?.close();
  await kiv?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe("page helpers", () => {
  it("fuzzy scores word starts, runs and names", async () => {
    const cases = [
      ["rd", "readme.md", 11.71, [0, 3]],
      ["md", "src/readme.md", 6.77, [8, 12]],
      ["md", "docs/md/x.txt", 8.37, [5, 6]],
      ["zz", "readme.md", null, null],
    ];
    for (const [q, s, score, pos] of cases) {
      const r = await page.evaluate(([q, s]) => kiv.fuzzy(q, s), [q, s]);
      if (score === null) { assert.equal(r, null); continue; }
      assert.equal(Math.round(r.score * 100) / 100, score, q + " in " + s);
      assert.deepEqual(r.pos, pos);
    }
  });

  it("formats sizes, columns and plain text", async () => {
    const r = await page.evaluate(() => ({
      sizes: [0, 1023, 1024, 10240, 1572864, 5 * 1024 ** 5].map(kiv.fmtSize),
      cols: [kiv.textCols("abc\tx"), kiv.textCols("ab\t漢"), kiv.textCols("😀a")],
      plain: kiv.plain('<span class="k">if</span> a &lt; b &amp;&amp; c &gt; &quot;d&#39;'),
      paths: [kiv.base("/a/b.txt"), kiv.base("/"), kiv.parentOf("/a/b.txt"), kiv.parentOf("/a"), kiv.parentOf("x")],
    }));
    assert.deepEqual(r.sizes, ["0 B", "1023 B", "1.0 KB", "10 KB", "1.5 MB", "5120 TB"]);
    assert.deepEqual(r.cols, [9, 10, 3]);
    assert.equal(r.plain, `if a < b && c > "d'`);
    assert.deepEqual(r.paths, ["b.txt", "/", "/a", "/", "/"]);
  });

  it("marks matches across the highlighter's spans, with smart case", async () => {
    const r = await page.evaluate(() => {
      const run = (html, q) => { const d = document.createElement("div"); d.innerHTML = html; kiv.markText(d, q); return d.innerHTML; };
      return [
        run('<span class="k">fo</span>o bar FOO', "foo"),
        run("Foo foo", "Foo"),
        run("aaaa", "aa"),
        run("a &lt;b&gt;", "<b"),
        run("ÉCOLE École", "École"),
      ];
    });
    assert.deepEqual(r, [
      '<span class="k"><mark>fo</mark></span><mark>o</mark> bar <mark>FOO</mark>',
      "<mark>Foo</mark> foo",
      "<mark>aa</mark><mark>aa</mark>",
      "a <mark>&lt;b</mark>&gt;",
      "ÉCOLE <mark>École</mark>",
    ]);
  });
});
