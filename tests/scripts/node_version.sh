#!/usr/bin/env bash
# The tests run on Debian 12's own Node.js (18.20) as well as on newer ones. A newer node would not
# notice a test driver or a Node.js API that needs more, so what the harness declares and uses is
# checked here against 18.20.
set -euo pipefail
cd "$(dirname "$0")/../.."
node --input-type=module - <<'JS'
import fs from "node:fs";
import path from "node:path";

const oldest = [18, 20, 0];
const bad = [];

// Whether a version range of an engines field admits the version v ([major, minor, patch]).
function admits(range, v) {
  const cmp = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
  return range.split("||").some(alt => alt.trim().split(/\s+/).every(c => {
    if (c === "" || c === "*" || c === "x") return true;
    const m = /^(>=|<=|>|<|\^|~|=)?v?(\d+)(?:\.(\d+|x|\*))?(?:\.(\d+|x|\*))?$/.exec(c);
    if (!m) throw new Error(`engines range not understood: ${range}`);
    const w = [m[2], m[3], m[4]].map(n => (n === undefined || n === "x" || n === "*" ? 0 : Number(n)));
    const d = cmp(v, w);
    switch (m[1]) {
      case ">=": return d >= 0;
      case ">": return d > 0;
      case "<=": return d <= 0;
      case "<": return d < 0;
      case "^": return d >= 0 && v[0] === w[0];
      case "~": return d >= 0 && v[0] === w[0] && v[1] === w[1];
      default: return [m[2], m[3], m[4]].every((n, i) => n === undefined || n === "x" || n === "*" || Number(n) === v[i]);
    }
  }));
}

// The packages that run in node are the development ones (the others are the page's scripts,
// which run in the browser).
const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
for (const [where, p] of Object.entries(lock.packages)) {
  if (!where || !p.dev || !p.engines?.node) continue;
  if (!admits(p.engines.node, oldest)) bad.push(`${where} ${p.version} needs node ${p.engines.node}`);
}

// Node.js APIs newer than 18.20 that tests used to reach for (code the page runs in the browser
// never names these).
const newer = [
  [/import\.meta\.(dirname|filename)\b/, "import.meta.dirname and filename (Node.js 20.11)"],
  [/\bzlib\.crc32\s*\(/, "zlib.crc32 (Node.js 20.15)"],
  [/\bAbortSignal\.any\b/, "AbortSignal.any (Node.js 20.3)"],
  [/\bprocess\.getBuiltinModule\b/, "process.getBuiltinModule (Node.js 22.3)"],
  [/\bstyleText\b/, "util.styleText (Node.js 20.12)"],
  [/\bfs(\.promises)?\.glob(Sync)?\b/, "fs.glob (Node.js 22)"],
];
const walk = dir => fs.readdirSync(dir, { withFileTypes: true }).flatMap(e =>
  e.isDirectory() ? (e.name === "node_modules" ? [] : walk(path.join(dir, e.name))) : [path.join(dir, e.name)]);
for (const f of ["tests", "bench", "scripts"].filter(d => fs.existsSync(d)).flatMap(walk)) {
  if (!/\.[cm]?js$/.test(f)) continue;
  fs.readFileSync(f, "utf8").split("\n").forEach((line, i) => {
    for (const [re, what] of newer) if (re.test(line)) bad.push(`${f}:${i + 1} uses ${what}`);
  });
}

// Node.js 21 and later take a folder given to `node --test` for a module to run, so the test
// script names test files only.
const script = fs.readFileSync("scripts/test", "utf8").replace(/\\\n/g, " ");
for (const line of script.split("\n")) {
  const at = line.indexOf("node --test");
  if (at < 0) continue;
  for (const arg of line.slice(at).split(/\s+/).slice(2)) {
    if (/^[-"$]/.test(arg) || arg.includes("*")) continue;
    if (fs.existsSync(arg) && fs.statSync(arg).isDirectory()) {
      console.error(`node_version: scripts/test gives node --test the folder ${arg}, which Node.js 21 and later run as a module`);
      process.exit(1);
    }
  }
}

if (bad.length) {
  console.error(bad.map(b => `node_version: ${b} (Node.js ${oldest.join(".")} must run the tests)`).join("\n"));
  process.exit(1);
}
console.log("node_version: ok");
JS
