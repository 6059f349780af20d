// Each script file of the page owns its names: it takes another file's names only from kiv, gives
// its own only on its last line, and writes no other file's state. A name used but given by no
// file, or taken before its file ran, fails here rather than in front of someone.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import vm from "node:vm";
import { launchBrowser } from "./browser.mjs";
import { analyse, fileNames, scriptOrder } from "./page_names.mjs";

// The browser's own globals (window and its prototypes), asked of the browser the tests use.
let globals;
before(async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    globals = new Set(await page.evaluate(() => {
      const names = [];
      for (let o = window; o; o = Object.getPrototypeOf(o)) names.push(...Object.getOwnPropertyNames(o));
      return names;
    }));
  } finally {
    await browser.close();
  }
  // The language's own, which no window lists.
  for (const n of ["globalThis", "undefined", "NaN", "Infinity"]) globals.add(n);
});

const MUTATORS = new Set("push pop shift unshift splice sort reverse fill set delete clear add".split(" "));
const order = scriptOrder();
const files = order.map(fileNames);
const giver = new Map(); // name -> file that gives it
for (const f of files) for (const e of f.exports) if (!giver.has(e.name)) giver.set(e.name, f.file);

describe("page names", () => {
  it("every script file is joined, parses as the join wraps it and ends with its export line", () => {
    assert.ok(order.length >= 10 && order[0] === "boot.js", order.join(" "));
    // Compiled, not run: a name declared twice or a stray bracket fails here.
    const joined = '"use strict";\nconst kiv = {};\n' + files.map(f => "{\n" + f.src + "}\n").join("");
    for (const f of files) assert.doesNotThrow(() => new vm.Script('"use strict";\n{\n' + f.src + "}\n", { filename: f.file }), f.file);
    assert.doesNotThrow(() => new vm.Script(joined, { filename: "page" }));
    assert.deepEqual(files.flatMap(f => f.problems), []);
  });

  it("each name is given once, by a top-level function or const of its file", () => {
    const problems = [], seen = new Map();
    for (const f of files) {
      for (const { name, line } of f.exports) {
        if (seen.has(name)) problems.push(`${f.file}:${line}: ${name} is given by ${seen.get(name)} too`);
        seen.set(name, f.file);
        const d = f.top.get(name);
        if (!d) problems.push(`${f.file}:${line}: gives ${name}, which it does not declare at its top`);
        // A let would be given as its value of the moment; a function reading it stays true.
        else if (d.kind !== "function" && d.kind !== "const") problems.push(`${f.file}:${line}: gives ${name}, a ${d.kind}`);
      }
    }
    assert.deepEqual(problems, []);
  });

  it("a file takes only what the files before it gave, and reaches later ones through kiv", () => {
    const problems = [];
    files.forEach((f, i) => {
      for (const name of f.imports) {
        const g = giver.get(name);
        if (!g) problems.push(`${f.file}: takes ${name}, which no file gives`);
        else if (order.indexOf(g) >= i) problems.push(`${f.file}: takes ${name} from ${g}, which runs later: use kiv.${name}`);
      }
      for (const [name, line] of f.kivUses) if (!giver.has(name)) problems.push(`${f.file}:${line}: kiv.${name} is given by no file`);
      const body = f.toks.slice(f.importEnd);
      for (const name of f.imports) {
        if (!body.some((tk, k) => tk.t === "id" && tk.v === name && body[k - 1]?.v !== "." && !(body[k + 1]?.v === ":" && [",", "{"].includes(body[k - 1]?.v))))
          problems.push(`${f.file}: takes ${name} and never uses it`);
      }
    });
    assert.deepEqual(problems, []);
  });

  it("every name a file leaves free is the browser's own", () => {
    const problems = [];
    for (const f of files) {
      for (const [name, line] of f.free) {
        if (name === "kiv") continue;
        // A page name used without taking it would reach a window property of the same name
        // (scrollBy, print, name, status …) or nothing.
        if (giver.has(name)) problems.push(`${f.file}:${line}: ${name} is ${giver.get(name)}'s: take it from kiv`);
        else if (!globals.has(name)) problems.push(`${f.file}:${line}: ${name} is declared nowhere`);
      }
    }
    assert.deepEqual(problems, []);
  });

  it("no file writes into what another file gave", () => {
    const problems = [];
    for (const f of files) {
      const { toks } = f;
      const taken = new Set(f.imports);
      for (let k = 0; k < toks.length; k++) {
        const tk = toks[k];
        if (tk.t !== "id" || toks[k - 1]?.v === "." || !(taken.has(tk.v) || (tk.v === "kiv" && toks[k + 1]?.v === "."))) continue;
        // name.a = …, name[a] = …, name.a.b += …, name.a++ (and kiv.name.a = …)
        let j = tk.v === "kiv" ? k + 2 : k;
        const base = toks[j].v;
        j++;
        let member = false;
        for (;;) {
          if (toks[j]?.v === "." && toks[j + 1]?.t === "id") { j += 2; member = true; continue; }
          if (toks[j]?.v === "[") { j = f.match[j] + 1; member = true; continue; }
          break;
        }
        const op = toks[j]?.v;
        // A mutating call ends the chain as a member: name.list.push(…), name.map.set(…).
        const mutator = toks[j - 2]?.v === "." && MUTATORS.has(toks[j - 1]?.v) && toks[j]?.v === "(";
        if (member && (mutator || (/^([-+*/%&|^]|\*\*|<<|>>|&&|\|\||\?\?)?=$|^(\+\+|--)$/.test(op || "") && op !== "==")))
          problems.push(`${f.file}:${tk.line}: writes into ${base}, which is another file's`);
      }
    }
    assert.deepEqual(problems, []);
  });

  // The tab record: newTab's fields, written by tabs.js only. Elsewhere a tab is called tab, t or
  // own, as everywhere in the page.
  it("only tabs.js writes the tab record", () => {
    const tabs = files.find(f => f.file === "tabs.js");
    const at = tabs.toks.findIndex((tk, k) => tk.v === "tab" && tabs.toks[k - 1]?.v === "const" && tabs.toks[k + 2]?.v === "{");
    assert.ok(at > 0, "tabs.js: newTab's record");
    const open = at + 2, fields = new Set();
    for (let k = open + 1; k < tabs.match[open]; k++) {
      const tk = tabs.toks[k];
      if (tk.t === "punc" && "([{".includes(tk.v)) { k = tabs.match[k]; continue; }
      if (tk.t === "id" && (tabs.toks[k - 1].v === "{" || tabs.toks[k - 1].v === ",")) fields.add(tk.v);
    }
    assert.ok(fields.size >= 20, [...fields].join(" "));
    const problems = [];
    for (const f of files) {
      if (f.file === "tabs.js") continue;
      const { toks } = f;
      for (let k = 0; k + 2 < toks.length; k++) {
        if (!["tab", "t", "own"].includes(toks[k].v) || toks[k - 1]?.v === "." || toks[k + 1].v !== "." || !fields.has(toks[k + 2].v)) continue;
        let j = k + 3;
        while (toks[j]?.v === "." && toks[j + 1]?.t === "id") j += 2;
        const op = toks[j]?.v || "";
        if (/^([-+*/%&|^]|\*\*|<<|>>|&&|\|\||\?\?)?=$|^(\+\+|--)$/.test(op) || ["++", "--"].includes(toks[k - 1]?.v))
          problems.push(`${f.file}:${toks[k].line}: writes ${toks[k].v}.${toks[k + 2].v}: ask tabs.js`);
      }
    }
    assert.deepEqual(problems, []);
  });

  it("the checks see through strings, templates, regular expressions and scopes", () => {
    const src = [
      "const { a } = kiv;",
      "const s = `x ${a + `y ${b}`} ${'}'}`, r = /[/]c/g, q = 1 / d / 2;",
      "function f(e, { g = h, i: j }, ...k) { const m = n => n + e + j + k + o; return m; }",
      "const p = { q: 1, r() { return s2; }, get t() { return u; } };",
      "try { v(); } catch (w) { w.x = 1; }",
      "for (const [y, z] of a) y(z);",
      "Object.assign(kiv, { f });",
    ].join("\n");
    const r = analyse(src, "sample.js");
    assert.deepEqual([...r.free.keys()].sort(), ["Object", "b", "d", "h", "kiv", "o", "s2", "u", "v"]);
  });
});
