// The first of the page's script files: the run's parameters, error beacons, storage and the
// small helpers every view uses.

const T0 = performance.now();
const Q = new URLSearchParams(location.search);
const TOKEN = Q.get("t") || "";
const DEF = Q.has("d");
// The run's script nonce: the renderer frame inherits the page's policy, so its scripts need it.
const NONCE = (document.currentScript && document.currentScript.nonce) || "";

// Error beacons come first so that a failure anywhere below is still reported. The script file
// name is the last path component only: an inline script's "file" is the page address, whose
// query holds the token and the clear path.
function beacon(fields) {
  if (!TOKEN) return;
  try { fetch("/api/mark?" + new URLSearchParams(Object.assign({ t: TOKEN, ev: "jserror" }, fields))).catch(() => {}); } catch (e) { /* never report the reporter */ }
}
addEventListener("error", e => {
  try {
    let file = "";
    try { file = new URL(String(e.filename || ""), location.href).pathname.split("/").pop(); } catch (x) { file = ""; }
    beacon({ msg: String(e.message || "").slice(0, 300), at: file + ":" + (e.lineno || 0) + ":" + (e.colno || 0) });
  } catch (x) { /* swallowed */ }
});
addEventListener("unhandledrejection", e => {
  try { const r = e.reason; beacon({ msg: String((r && r.stack) || r).slice(0, 300) }); } catch (x) { /* swallowed */ }
});

const $ = s => document.querySelector(s);
// The page's own files carry the token like its API requests, so the server counts every
// request of the page as its owner's, also on a connection that has shown nothing else yet.
function own(file) { return file + "?" + new URLSearchParams({ t: TOKEN }); }
function vendor(name) { return own("/vendor/" + name); }
if (TOKEN) document.head.append(Object.assign(document.createElement("link"), { rel: "icon", href: own("/logo.svg") }));
const THEMES = ["night", "light", "mono"];
const THEME_NAMES = { system: "Follow System", night: "Night", light: "Light", mono: "Mono" };
const STALE = new Error("stale");

function load(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
function store(key, v) { try { if (v == null) localStorage.removeItem(key); else localStorage.setItem(key, v); } catch (e) { /* storage refused: defaults stay */ } }
function block(id) { try { return JSON.parse(document.getElementById(id).textContent); } catch (e) { return undefined; } }
const sysLight = matchMedia("(prefers-color-scheme: light)");
function sysTheme() { return sysLight.matches ? "light" : "night"; }
function shownTheme() { return document.body.dataset.theme; }
{
  const t = load("kiv-theme");
  document.body.dataset.theme = THEMES.includes(t) ? t : sysTheme();
}
const HOME = (() => { const h = block("kiv-h"); return typeof h === "string" ? h : ""; })();

// ---- small helpers every view uses
const NF = new Intl.NumberFormat("en-US");
function sep(n) { return NF.format(n); }
function plural(n, one, many) { return sep(n) + (n === 1 ? one : many); }
function esc(s) { return String(s).replace(/[&<>"]/g, c => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]); }
function fmtSize(n) {
  if (n < 1024) return n + " B";
  const units = ["KB", "MB", "GB", "TB"];
  let i = -1;
  do { n /= 1024; i++; } while (n >= 1024 && i < units.length - 1);
  return (n < 10 ? n.toFixed(1) : Math.round(n).toString()) + " " + units[i];
}
const DOTS = {};
for (const [cls, exts] of [["d-md", "md"], ["d-ar", "pdf zip tar gz 7z xz jar epub whl"], ["d-im", "png jpg jpeg gif webp bmp ico svg heic avif tif tiff"],
  ["d-co", "js ts jsx tsx py rs go c cpp swift kt"], ["d-cf", "json yaml yml toml ini cfg conf plist"]]) for (const x of exts.split(" ")) DOTS[x] = cls;
function extOf(name) { const m = /^.+\.([^.]+)$/.exec(String(name).toLowerCase()); return m ? m[1] : ""; }
function dot(name, isDir) { return '<i class="dot ' + (isDir ? "" : DOTS[extOf(name)] || "") + '"></i>'; }
function tilde(p) {
  if (HOME && HOME !== "/" && p != null) {
    if (p === HOME) return "~";
    if (p.startsWith(HOME + "/")) return "~" + p.slice(HOME.length);
  }
  return p;
}
function base(p) { const b = String(p).slice(String(p).lastIndexOf("/") + 1); return b || String(p); }
function parentOf(p) { const i = String(p).lastIndexOf("/"); return i > 0 ? String(p).slice(0, i) : "/"; }
function joinPath(dir, name) { return (dir.endsWith("/") ? dir : dir + "/") + name; }
// The timing slot; a tab's note (why it shows a fallback) holds it against later timings.
function msText(t) {
  const tab = kiv.activeTab && kiv.activeTab();
  $("#st-ms").textContent = tab && tab.st.note ? tab.st.note : t;
}
function elt(tag, cls, html) { const e = document.createElement(tag); if (cls) e.className = cls; if (html != null) e.innerHTML = html; return e; }
function localTime() { return new Date().toLocaleTimeString(); }

Object.assign(kiv, { T0, Q, TOKEN, DEF, NONCE, $, vendor, THEMES, THEME_NAMES, STALE, load, store, block,
  sysLight, sysTheme, shownTheme, HOME, sep, plural, esc, fmtSize, extOf, dot, tilde, base,
  parentOf, joinPath, msText, elt, localTime });
