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
// The server's words for a file that changed under its reader (a 409).
const CHANGED = "changed: the file changed while it was being read";

function load(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
function store(key, v) { try { if (v == null) localStorage.removeItem(key); else localStorage.setItem(key, v); } catch (e) { /* storage refused: defaults stay */ } }
function block(id) { try { return JSON.parse(document.getElementById(id).textContent); } catch (e) { return undefined; } }
// The system's light or dark preference. In the desktop program the shell says it (__kivDesktop
// at the start, __kivDesktopTheme on a change): the engine's own colour scheme there follows the
// toolkit's dark setting, which the shell sets to match the theme shown.
const sysLight = matchMedia("(prefers-color-scheme: light)");
const sysWatchers = [];
let desktopTheme = ["light", "night"].includes(window.__kivDesktop) ? window.__kivDesktop : "";
function sysTheme() { return desktopTheme || (sysLight.matches ? "light" : "night"); }
function onSysTheme(fn) { sysWatchers.push(fn); }
sysLight.addEventListener("change", () => { if (!desktopTheme) for (const fn of sysWatchers) fn(); });
function __kivDesktopTheme(t) {
  if (!["light", "night"].includes(t) || t === desktopTheme) return;
  desktopTheme = t;
  for (const fn of sysWatchers) fn();
}
window.__kivDesktopTheme = __kivDesktopTheme;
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
// The extension of a name's last part; names may hold any character but "/", line breaks too.
function extOf(name) {
  const s = String(name).toLowerCase();
  const m = /^[^/]+\.([^./]+)$/.exec(s.slice(s.lastIndexOf("/", s.length - 2) + 1));
  return m ? m[1] : "";
}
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

// An error that says the system would not let us read a path (it is there, unlike a missing one):
// the server's 403 with the refused step ("stat …", "open …"; its other 403s are about the
// request), or a message of the page's own.
function isDenied(e) {
  const m = String((e && e.message) || e);
  if (e && e.status) return e.status === 403 && /^(stat|open) /.test(m);
  return /permission denied/i.test(m);
}

// The place a refusal names as closed to us (a 403's or a watch's "closed"): a folder on the way
// to the path asked, or the path itself; `asked` when it names none. How a status line names it.
function closedPlace(x, asked) { return x && typeof x.closed === "string" && x.closed ? x.closed : asked; }
function placeName(p) { return "“" + (p === "/" ? "/" : base(p)) + "”"; }

// ---- paths that are not UTF-8. A file name is bytes: the page holds each byte of a name that is
// not UTF-8 as the lone surrogate U+DC80 + (byte - 0x80), the form the window hands such paths
// over in; requests send that surrogate back as the byte (pathEnc), and answers give the bytes of
// such a name percent-encoded beside its text (pathDec). Every other string is left as it is.
const LONE = /[\uD800-\uDFFF]/;
function pathEnc(s) {
  s = String(s);
  if (!LONE.test(s)) return encodeURIComponent(s);
  let out = "";
  for (const ch of s) {
    const c = ch.charCodeAt(0);
    if (ch.length === 1 && c >= 0xdc80 && c <= 0xdcff) out += "%" + (c - 0xdc00).toString(16).toUpperCase();
    else if (ch.length === 1 && c >= 0xd800 && c <= 0xdfff) out += "%EF%BF%BD";
    else out += encodeURIComponent(ch);
  }
  return out;
}
// The length of the well-formed UTF-8 sequence at b[i], or 0.
function utf8Len(b, i) {
  const c = b[i];
  if (c < 0x80) return 1;
  let n, lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) { n = 3; if (c === 0xe0) lo = 0xa0; if (c === 0xed) hi = 0x9f; }
  else if (c >= 0xf0 && c <= 0xf4) { n = 4; if (c === 0xf0) lo = 0x90; if (c === 0xf4) hi = 0x8f; }
  else return 0;
  for (let k = 1; k < n; k++) {
    if (i + k >= b.length || b[i + k] < lo || b[i + k] > hi) return 0;
    lo = 0x80; hi = 0xbf;
  }
  return n;
}
function pathDec(pct) {
  const s = String(pct), b = [];
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "%" && /^[0-9a-fA-F]{2}$/.test(s.slice(i + 1, i + 3))) { b.push(parseInt(s.slice(i + 1, i + 3), 16)); i += 2; }
    else b.push(s.charCodeAt(i) & 0xff);
  }
  return bytesPath(b);
}
// A link's target as a path: its escapes are bytes, as a picture's are, and the characters
// written as they are stand for their UTF-8 bytes; a "%" that starts no escape is itself.
const UTF8 = new TextEncoder();
function linkPath(href) {
  const s = String(href), b = [];
  for (let i = 0; i < s.length;) {
    if (s[i] === "%" && /^[0-9a-fA-F]{2}$/.test(s.slice(i + 1, i + 3))) { b.push(parseInt(s.slice(i + 1, i + 3), 16)); i += 3; continue; }
    const ch = String.fromCodePoint(s.codePointAt(i));
    for (const x of UTF8.encode(ch)) b.push(x);
    i += ch.length;
  }
  return bytesPath(b);
}
// Bytes as the page holds a path: UTF-8 as text, every other byte as its lone surrogate.
function bytesPath(b) {
  let out = "";
  for (let i = 0; i < b.length;) {
    const n = utf8Len(b, i);
    if (!n) { out += String.fromCharCode(0xdc00 + b[i]); i++; continue; }
    const c = b[i];
    const cp = n === 1 ? c : n === 2 ? ((c & 0x1f) << 6) | (b[i + 1] & 0x3f) :
      n === 3 ? ((c & 0x0f) << 12) | ((b[i + 1] & 0x3f) << 6) | (b[i + 2] & 0x3f) :
        ((c & 0x07) << 18) | ((b[i + 1] & 0x3f) << 12) | ((b[i + 2] & 0x3f) << 6) | (b[i + 3] & 0x3f);
    out += String.fromCodePoint(cp);
    i += n;
  }
  return out;
}
// The page address's path value p, its bytes kept.
function addressPath() {
  for (const piece of location.search.slice(1).split("&"))
    if (piece.startsWith("p=")) return pathDec(piece.slice(2).replace(/\+/g, "%20"));
  return null;
}
// Answers that name paths: a name that is not UTF-8 comes as text and as its bytes ("x" members,
// a fourth entry of a folder listing's row, a fifth of an archive listing's); the page keeps the
// bytes. "denied": a refusal's body.
function exactPaths(route, a) {
  if (!a || typeof a !== "object") return a;
  if (route === "meta") {
    if (a.xpath) a.path = pathDec(a.xpath);
    if (a.xparent) a.parent = pathDec(a.xparent);
  } else if (route === "ls") {
    if (a.xdir) a.dir = pathDec(a.xdir);
    if (a.xparent) a.parent = pathDec(a.xparent);
    for (const e of a.entries || []) if (typeof e[3] === "string") e[0] = pathDec(e[3]);
  } else if (route === "zip") {
    for (const e of a.entries || []) if (typeof e[4] === "string") e[0] = pathDec(e[4]);
  } else if (route === "denied") {
    if (typeof a.xclosed === "string") a.closed = pathDec(a.xclosed);
  } else if (route === "files" || route === "recent") {
    if (a.xroot) a.root = pathDec(a.xroot);
    if (Array.isArray(a.xfiles) && Array.isArray(a.files)) a.xfiles.forEach((x, i) => { if (typeof x === "string") a.files[i] = pathDec(x); });
  }
  return a;
}
// The timing slot; a tab's note (why it shows a fallback) holds it against later timings.
function msText(t) {
  const tab = kiv.activeTab && kiv.activeTab();
  $("#st-ms").textContent = tab && tab.st.note ? tab.st.note : t;
}
function elt(tag, cls, html) { const e = document.createElement(tag); if (cls) e.className = cls; if (html != null) e.innerHTML = html; return e; }
function localTime() { return new Date().toLocaleTimeString(); }

Object.assign(kiv, { T0, Q, TOKEN, DEF, NONCE, $, vendor, THEMES, THEME_NAMES, STALE, CHANGED, load, store, block,
  onSysTheme, sysTheme, shownTheme, HOME, sep, plural, esc, fmtSize, extOf, dot, tilde, base,
  parentOf, joinPath, msText, elt, localTime, pathEnc, pathDec, linkPath, addressPath, exactPaths, isDenied,
  closedPlace, placeName });
