// The names of the page's script files: what each declares, takes from the others and gives
// them. The page is one classic script; the join (src/web/join_page.cmake) makes each file a
// block of its own, so a file reaches another one's names only through the shared object kiv:
//   const { a, b } = kiv;        at the top: names of files joined before this one
//   kiv.c(...)                   anywhere: a name of any file, looked up when used
//   Object.assign(kiv, { ... }); the file's last line: what it gives the others
// A tokenizer and a scope walk over the tokens, enough for the page's own code (no parser is
// installed, and none is needed).
import fs from "node:fs";
import path from "node:path";

export const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
export const PAGE_DIR = path.join(ROOT, "src/web/page");

// The script files in join order, read from the page's part list.
export function scriptOrder() {
  const cm = fs.readFileSync(path.join(ROOT, "src/web/CMakeLists.txt"), "utf8");
  const m = /set\(page_parts([^)]*)\)/.exec(cm);
  if (!m) throw new Error("CMakeLists.txt: no page_parts list");
  return m[1].split(/\s+/).filter(n => n.endsWith(".js"));
}

const KEYWORDS = new Set(("break case catch const continue debugger default delete do else export extends finally for function if " +
  "import in instanceof let new return super switch this throw try typeof var void while with yield async await of " +
  "null true false undefined NaN Infinity arguments class static").split(" "));
// After these a slash starts a regular expression; after a name, number, string or closing
// bracket it divides.
const BEFORE_RE = new Set("return typeof case in of new delete void throw else do instanceof yield await".split(" "));

export function tokenize(src, file = "") {
  const toks = [];
  const braces = []; // per open "{": whether it is a template's "${"
  let i = 0, line = 1;
  const fail = msg => { throw new Error(file + ":" + line + ": " + msg); };
  const push = (t, v) => toks.push({ t, v, line, pos: i });
  // Reads template text from i (just after "`" or the "}" closing a "${") to its end or next "${".
  const templateText = () => {
    for (;;) {
      if (i >= src.length) fail("unterminated template");
      const c = src[i];
      if (c === "\\") { i += 2; continue; }
      if (c === "\n") line++;
      if (c === "`") { i++; push("str", "`"); return; }
      if (c === "$" && src[i + 1] === "{") { i += 2; braces.push(true); push("punc", "${"); return; }
      i++;
    }
  };
  while (i < src.length) {
    const c = src[i];
    if (c === "\n") { line++; i++; continue; }
    if (/\s/.test(c)) { i++; continue; }
    if (c === "/" && src[i + 1] === "/") { while (i < src.length && src[i] !== "\n") i++; continue; }
    if (c === "/" && src[i + 1] === "*") {
      const e = src.indexOf("*/", i + 2);
      if (e < 0) fail("unterminated comment");
      line += src.slice(i, e).split("\n").length - 1;
      i = e + 2;
      continue;
    }
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < src.length && src[j] !== c) { if (src[j] === "\\") j++; if (src[j] === "\n") fail("newline in string"); j++; }
      push("str", src.slice(i, j + 1));
      i = j + 1;
      continue;
    }
    if (c === "`") { i++; templateText(); continue; }
    if (/[A-Za-z_$]/.test(c)) {
      const m = /^[A-Za-z_$][\w$]*/.exec(src.slice(i, i + 100));
      push("id", m[0]);
      i += m[0].length;
      continue;
    }
    if (/[0-9]/.test(c) || (c === "." && /[0-9]/.test(src[i + 1]))) {
      const m = /^(0[xX][0-9a-fA-F_]+|0[bB][01_]+|(\d[\d_]*)?\.?\d*([eE][-+]?\d+)?)n?/.exec(src.slice(i, i + 60));
      push("num", m[0]);
      i += m[0].length;
      continue;
    }
    if (c === "/") {
      const prev = toks[toks.length - 1];
      const divides = prev && (prev.t === "num" || prev.t === "str" || (prev.t === "id" && !BEFORE_RE.has(prev.v)) ||
        (prev.t === "punc" && (prev.v === ")" || prev.v === "]" || prev.v === "}")));
      if (!divides) {
        let j = i + 1, cls = false;
        while (j < src.length && (cls || src[j] !== "/")) {
          if (src[j] === "\\") j++;
          else if (src[j] === "[") cls = true;
          else if (src[j] === "]") cls = false;
          else if (src[j] === "\n") fail("newline in regular expression");
          j++;
        }
        j++;
        while (/[a-z]/.test(src[j] || "")) j++;
        push("re", src.slice(i, j));
        i = j;
        continue;
      }
    }
    if (c === "{") { braces.push(false); push("punc", "{"); i++; continue; }
    if (c === "}") {
      if (braces.pop()) { push("punc", "}"); i++; templateText(); continue; }
      push("punc", "}");
      i++;
      continue;
    }
    const ops = ["...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "??=", "=>", "==", "!=", "<=", ">=", "&&", "||", "??", "?.",
      "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>", "**"];
    const op = ops.find(o => src.startsWith(o, i)) || c;
    push("punc", op);
    i += op.length;
  }
  return toks;
}

const OPEN = { "(": ")", "[": "]", "{": "}", "${": "}" };
function matching(toks) {
  const match = new Array(toks.length).fill(-1), stack = [];
  toks.forEach((tk, k) => {
    if (tk.t !== "punc") return;
    if (OPEN[tk.v]) stack.push(k);
    else if (tk.v === ")" || tk.v === "]" || tk.v === "}") {
      const o = stack.pop();
      if (o === undefined || OPEN[toks[o].v] !== tk.v) throw new Error("line " + tk.line + ": unbalanced " + tk.v);
      match[o] = k;
      match[k] = o;
    }
  });
  if (stack.length) throw new Error("line " + toks[stack.pop()].line + ": unclosed bracket");
  return match;
}

const isP = (tk, v) => tk && tk.t === "punc" && tk.v === v;

// The end (exclusive) of the expression starting at k: the first "," ";" or closing bracket at
// its own depth.
function exprEnd(toks, match, k) {
  while (k < toks.length) {
    const tk = toks[k];
    if (tk.t === "punc") {
      if (OPEN[tk.v]) { k = match[k] + 1; continue; }
      if (tk.v === "," || tk.v === ";" || tk.v === ")" || tk.v === "]" || tk.v === "}") return k;
    }
    k++;
  }
  return k;
}

// Names bound by the pattern in [a, b): identifiers, { key: name = default }, [x, ...rest]
// (no computed keys: the page has none).
function patternNames(toks, match, a, b, out) {
  let k = a;
  while (k < b) {
    const tk = toks[k];
    if (tk.t === "id" && !KEYWORDS.has(tk.v)) {
      if (isP(toks[k + 1], ":")) { k += 2; continue; } // a key: the binding follows
      out.push({ name: tk.v, at: k });
      k++;
      continue;
    }
    if (isP(tk, "=")) { k = exprEnd(toks, match, k + 1); continue; }
    k++;
  }
  return out;
}

// Scopes: one per block, function body with its parameters, and the file's own block.
export function analyse(src, file = "") {
  const toks = tokenize(src, file);
  const match = matching(toks);
  const scopes = [{ start: -1, end: toks.length, parent: -1, names: new Map() }];
  // A scope for [start, end], inside the innermost scope holding start.
  const scopeAt = k => {
    let best = 0;
    for (let s = 1; s < scopes.length; s++) if (scopes[s].start <= k && k <= scopes[s].end && scopes[s].start >= scopes[best].start) best = s;
    return best;
  };
  const addScope = (start, end) => { scopes.push({ start, end, parent: scopeAt(start), names: new Map() }); return scopes.length - 1; };
  const declare = (s, name, at, kind) => { if (!scopes[s].names.has(name)) scopes[s].names.set(name, { at, kind }); };

  // Pass 1: scopes, in source order so that parents exist first.
  const paramScope = new Map(); // "(" index -> scope of its function or statement
  for (let k = 0; k < toks.length; k++) {
    const tk = toks[k];
    if (isP(tk, "(") && isP(toks[match[k] + 1], "{")) {
      // function f(..) {, method(..) {, catch (e) {, for (..) {, if (..) {: the parentheses and the block.
      paramScope.set(k, addScope(k, match[match[k] + 1]));
    } else if (isP(tk, "(") && isP(toks[match[k] + 1], "=>")) {
      const body = match[k] + 2;
      paramScope.set(k, addScope(k, isP(toks[body], "{") ? match[body] : exprEnd(toks, match, body) - 1));
    } else if (tk.t === "id" && isP(toks[k + 1], "=>")) {
      const body = k + 2;
      const s = addScope(k, isP(toks[body], "{") ? match[body] : exprEnd(toks, match, body) - 1);
      declare(s, tk.v, k, "param");
    } else if (isP(tk, "{") && !(isP(toks[k - 1], ")") && paramScope.has(match[k - 1]))) {
      addScope(k, match[k]);
    }
  }
  // Pass 2: declarations.
  for (let k = 0; k < toks.length; k++) {
    const tk = toks[k];
    if (tk.t !== "id") continue;
    if (tk.v === "function") {
      let n = k + 1;
      if (isP(toks[n], "*")) n++;
      if (toks[n].t === "id") declare(scopeAt(k), toks[n].v, n, "function");
      if (toks[n].t === "id") n++;
      if (isP(toks[n], "(")) {
        for (const b of patternNames(toks, match, n + 1, match[n], [])) declare(paramScope.get(n), b.name, b.at, "param");
      }
    } else if ((tk.v === "const" || tk.v === "let" || tk.v === "var") && !isP(toks[k - 1], ".")) {
      const s = scopeAt(k);
      let n = k + 1;
      for (;;) {
        const t = toks[n];
        let end;
        if (t.t === "id") end = n + 1;
        else if (isP(t, "{") || isP(t, "[")) end = match[n] + 1;
        else break;
        for (const b of patternNames(toks, match, n, end, [])) declare(s, b.name, b.at, tk.v);
        n = end;
        if (isP(toks[n], "=")) n = exprEnd(toks, match, n + 1);
        if (isP(toks[n], ",")) { n++; continue; }
        break;
      }
    } else if (tk.v === "catch" && isP(toks[k + 1], "(") && paramScope.has(k + 1)) {
      for (const b of patternNames(toks, match, k + 2, match[k + 1], [])) declare(paramScope.get(k + 1), b.name, b.at, "param");
    } else if (!KEYWORDS.has(tk.v) && isP(toks[k + 1], "(") && isP(toks[match[k + 1] + 1], "{") && !isP(toks[k - 1], "function")) {
      // A method: its parameters.
      for (const b of patternNames(toks, match, k + 2, match[k + 1], [])) declare(paramScope.get(k + 1), b.name, b.at, "param");
    }
  }
  for (const [open, s] of paramScope) {
    if (!isP(toks[match[open] + 1], "=>")) continue;
    for (const b of patternNames(toks, match, open + 1, match[open], [])) declare(s, b.name, b.at, "param");
  }

  // Pass 3: references.
  const declared = new Set();
  for (const sc of scopes) for (const v of sc.names.values()) declared.add(v.at);
  const free = new Map(); // name -> first line
  const kivUses = new Map(); // kiv.name -> first line
  const freeRefs = [];
  for (let k = 0; k < toks.length; k++) {
    const tk = toks[k], prev = toks[k - 1], next = toks[k + 1];
    if (tk.t !== "id" || KEYWORDS.has(tk.v) || declared.has(k)) continue;
    if (isP(prev, ".") || isP(prev, "?.")) continue;
    if (isP(next, ":") && (isP(prev, "{") || isP(prev, ","))) continue; // an object key
    if (isP(next, "(") && isP(toks[match[k + 1] + 1], "{")) continue; // a method's name
    if ((tk.v === "get" || tk.v === "set") && next && next.t === "id") continue; // a getter or setter
    let s = scopeAt(k), found = null;
    for (; s >= 0; s = scopes[s].parent) if (scopes[s].names.has(tk.v)) { found = s; break; }
    if (found === null) freeRefs.push(k);
    if (found === null && !free.has(tk.v)) free.set(tk.v, tk.line);
    if (tk.v === "kiv" && isP(next, ".") && toks[k + 2] && toks[k + 2].t === "id" && !kivUses.has(toks[k + 2].v)) kivUses.set(toks[k + 2].v, toks[k + 2].line);
  }
  return { toks, match, scopes, free, freeRefs, kivUses };
}

// One file: its imports (the leading `const { .. } = kiv;`), its top-level names, its exports
// (the last statement), the names it leaves free and the kiv.x it reaches for.
export function fileNames(file) {
  const src = fs.readFileSync(path.join(PAGE_DIR, file), "utf8");
  const a = analyse(src, file);
  const { toks, match } = a;
  const problems = [];
  const imports = [];
  let k = 0;
  while (toks[k] && toks[k].v === "const" && isP(toks[k + 1], "{") && toks[match[k + 1] + 2]?.v === "kiv" && isP(toks[match[k + 1] + 1], "=")) {
    for (const b of patternNames(toks, match, k + 1, match[k + 1] + 1, [])) imports.push(b.name);
    k = match[k + 1] + 3;
    if (isP(toks[k], ";")) k++;
  }
  const top = new Map(a.scopes[0].names);
  for (const n of imports) top.delete(n);
  // The export line: Object.assign(kiv, { a, b, c });
  const exports = [];
  const n = toks.length;
  let open = -1;
  if (isP(toks[n - 1], ";") && isP(toks[n - 2], ")")) open = match[n - 2];
  if (open > 1 && toks[open - 1].v === "assign" && toks[open - 3]?.v === "Object" && toks[open + 1]?.v === "kiv" && isP(toks[open + 2], ",") && isP(toks[open + 3], "{")) {
    const close = match[open + 3];
    for (let j = open + 4; j < close; j++) {
      const t = toks[j];
      if (t.t === "id") { exports.push({ name: t.v, line: t.line }); if (!isP(toks[j + 1], ",") && j + 1 !== close) problems.push(file + ":" + t.line + ": export " + t.v + " is not a plain name"); }
      else if (!isP(t, ",")) { problems.push(file + ":" + t.line + ": the export line holds only names"); break; }
    }
  } else problems.push(file + ": the last line is not Object.assign(kiv, { ... });");
  // Writes to kiv other than the export line.
  for (let j = 0; j + 3 < n; j++) {
    if (toks[j].v === "kiv" && isP(toks[j + 1], ".") && toks[j + 2].t === "id" && /^(=|\+=|-=|\+\+|--)$/.test(toks[j + 3].v) && !isP(toks[j - 1], "."))
      problems.push(file + ":" + toks[j].line + ": kiv." + toks[j + 2].v + " is written outside the export line");
  }
  return { file, src, ...a, imports, importEnd: k, top, exports, problems };
}
