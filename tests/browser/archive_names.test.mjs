// Archive members whose names hold "!/" (under a folder whose name ends in "!"), the separator of
// nested levels in an entry's address: previewed from a tar and a zip, also inside a nested
// archive that itself lies under such a folder, and left again; and members whose names hold the
// characters of an address or a line break.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { ARCHIVES, DEEP, makeLevelArchives, peer } from "../e2e/level_names.mjs";
import { booted, suite, tempDir } from "./browser.mjs";

const ODD = ["a#b.txt", "100%25.txt", "q?.txt", "amp&x=1.txt", "new\nline.txt", "d/%2F.txt", "-dash.txt"];
const S = suite(dir => {
  const work = tempDir("kiv-bang-");
  const put = (name, text) => {
    fs.mkdirSync(path.dirname(path.join(work, name)), { recursive: true });
    fs.writeFileSync(path.join(work, name), text);
  };
  put("Hello!/readme.txt", "hello, readme\n");
  put("notes.zip!/x.txt", "not in a zip\n");
  put("in/Hi!/deep.txt", "deep inside\n");
  fs.mkdirSync(path.join(work, "l!"));
  execFileSync("zip", ["-q", "-X", path.join(work, "l!", "in.zip"), "Hi!/deep.txt"], { cwd: path.join(work, "in") });
  const names = ["Hello!/readme.txt", "notes.zip!/x.txt", "l!/in.zip"];
  execFileSync("bsdtar", ["-cf", path.join(dir, "bang.tar"), ...names], { cwd: work });
  execFileSync("zip", ["-q", "-X", path.join(dir, "bang.zip"), ...names], { cwd: work });
  fs.rmSync(work, { recursive: true, force: true });
  // Names with the characters of an address, and a line break.
  const odd = tempDir("kiv-odd-");
  for (const [i, n] of ODD.entries()) {
    fs.mkdirSync(path.dirname(path.join(odd, n)), { recursive: true });
    fs.writeFileSync(path.join(odd, n), `member ${i}\n`);
  }
  const input = ODD.join("\0") + "\0";
  execFileSync("bsdtar", ["--null", "-T", "-", "-cf", path.join(dir, "odd.tar")], { cwd: odd, input });
  execFileSync("bsdtar", ["--null", "-T", "-", "--format=zip", "-cf", path.join(dir, "odd.zip")], { cwd: odd, input });
  execFileSync("7zz", ["a", "-bso0", path.join(dir, "odd.7z"), "--", ...ODD], { cwd: odd });
  fs.rmSync(odd, { recursive: true, force: true });
  makeLevelArchives(dir);
});

const preview = page => page.evaluate(() => document.querySelector(".zipv .pv pre")?.textContent);

describe("archive members whose names hold the level separator", () => {
  for (const file of ["bang.tar", "bang.zip"]) {
    it(`opens Hello!/readme.txt and the rest from ${file}`, async () => {
      const { page, errors, close } = await S.open(file);
      await booted(page);
      await page.click('.zipv .zr:has-text("Hello!/readme.txt")');
      await page.waitForFunction(() => document.querySelector(".zipv .pv pre")?.textContent === "hello, readme\n", null, { timeout: 5000 })
        .catch(async () => assert.fail("preview: " + await preview(page)));
      await page.click('.zipv .zr:has-text("notes.zip!/x.txt")');
      await page.waitForFunction(() => document.querySelector(".zipv .pv pre")?.textContent === "not in a zip\n", null, { timeout: 5000 })
        .catch(async () => assert.fail("preview: " + await preview(page)));
      // The nested zip under "l!": its member, its crumbs, and back out.
      await page.click('.zipv .zr:has-text("l!/in.zip")');
      await page.waitForSelector(".zipv .crumb");
      assert.equal(await page.textContent(".zipv .crumb"), file + " › in.zip");
      await page.click('.zipv .zr:has-text("Hi!/deep.txt")');
      await page.waitForFunction(() => document.querySelector(".zipv .pv pre")?.textContent === "deep inside\n", null, { timeout: 5000 })
        .catch(async () => assert.fail("preview: " + await preview(page)));
      await page.click(".zipv .crumb a");
      await page.waitForFunction(() => !document.querySelector(".zipv .crumb"));
      assert.equal(await page.textContent(".zipv .zr.on .nm"), "l!/in.zip");
      assert.deepEqual(errors, []);
      await close();
    });
  }

  for (const file of ["odd.tar", "odd.zip", "odd.7z"]) {
    it(`previews every member of ${file}, whatever characters its name holds`, async () => {
      const { page, errors, close } = await S.open(file);
      await booted(page);
      await page.waitForSelector(".zipv .zr");
      const missed = [];
      for (const [i, name] of ODD.entries()) {
        const found = await page.evaluate(n => {
          const r = [...document.querySelectorAll(".zipv .zr")].find(r => r.querySelector(".nm")?.textContent === n);
          r?.click();
          return !!r;
        }, name);
        const ok = found && await page.waitForFunction(i => document.querySelector(".zipv .pv pre")?.textContent === `member ${i}\n`, i, { timeout: 5000 }).then(() => true, () => false);
        if (!ok) missed.push([name, found ? await page.evaluate(() => document.querySelector(".zipv .pv")?.innerText) : "not listed"]);
      }
      assert.deepEqual(missed, []);
      assert.deepEqual(errors, []);
      await close();
    });
  }

  // Members whose names begin with another member's name and "!/": each opens with its own
  // bytes, not as an entry of that member, also beside a nested archive of the same name.
  for (const file of ARCHIVES) {
    it(`opens each member of ${file} whose name begins with another's, and the nested archives`, async () => {
      const { page, errors, close } = await S.open(file);
      await booted(page);
      await page.waitForSelector(".zipv .zr");
      const click = n => page.evaluate(n => {
        const r = [...document.querySelectorAll(".zipv .zr")].find(r => r.querySelector(".nm")?.textContent === n);
        r?.click();
        return !!r;
      }, n);
      const wrong = [];
      const shows = async (names, want) => {
        const name = names[names.length - 1];
        const ok = await click(name) && await page.waitForFunction(w => document.querySelector(".zipv .pv pre")?.textContent === w, want, { timeout: 5000 }).then(() => true, () => false);
        if (!ok) wrong.push([names, await page.evaluate(() => document.querySelector(".zipv .pv")?.innerText)]);
      };
      for (const name of ["readme.md!/zz.txt", "Hello!/readme.txt", "inner.zip!/cc.txt", "inner.zip!/other.txt", DEEP, "two!!/x!.txt"])
        await shows([name], peer(path.join(S.dir, file), [name]).toString());
      // A picture under a name that begins with a file's.
      assert.ok(await click("Hello!/dot.png"));
      await page.waitForFunction(() => document.querySelector(".zipv .pv img")?.complete, null, { timeout: 5000 });
      const width = await page.evaluate(() => document.querySelector(".zipv .pv img").naturalWidth);
      if (width !== 1) wrong.push([["Hello!/dot.png"], "a picture of width " + width]);
      for (const [archive, name] of [["inner.zip", "other.txt"], ["n!.zip", "hi!.txt"]]) {
        // Back at the top the listing is drawn again: its rows may come a moment after the crumb goes.
        await page.waitForFunction(a => [...document.querySelectorAll(".zipv .zr .nm")].some(e => e.textContent === a), archive, { timeout: 10000 }).catch(() => {});
        assert.ok(await click(archive));
        await page.waitForFunction(a => document.querySelector(".zipv .crumb")?.textContent.endsWith(" › " + a), archive);
        await shows([archive, name], peer(path.join(S.dir, file), [archive, name]).toString());
        await page.click(".zipv .crumb a");
        await page.waitForFunction(() => !document.querySelector(".zipv .crumb"));
      }
      assert.deepEqual(wrong, []);
      assert.deepEqual(errors, []);
      await close();
    });
  }
});
