// Requests. Every /api/ call goes through get(), which carries the token, drives the progress
// bar, writes the timing into the status bar and drops answers for a tab that moved on.

const { TOKEN, $, msText, STALE, parentOf, base, elt, esc, pathEnc, exactPaths, isDenied, closedPlace } = kiv;

// Values are sent as their bytes: a path holding a name that is not UTF-8 keeps it (pathEnc).
function url(route, params) {
  let q = "t=" + encodeURIComponent(TOKEN);
  for (const [k, v] of Object.entries(params || {})) if (v !== undefined && v !== null) q += "&" + encodeURIComponent(k) + "=" + pathEnc(v);
  return "/api/" + route + "?" + q;
}

function preKey(route, params) {
  let k = route + "\0" + params.p;
  if (route === "lines") k += "\0" + params.s + "\0" + params.n;
  return k;
}

// Answers the window sent with a file it hands over: each is used once, or dropped after 3 s.
const PRE = new Map();
function preload(answers) {
  const keys = Object.keys(answers);
  for (const k of keys) PRE.set(k, answers[k]);
  setTimeout(() => { for (const k of keys) if (PRE.get(k) === answers[k]) PRE.delete(k); }, 3000);
}

let progN = 0, progT = 0;
function prog(d) {
  progN += d;
  const bar = $("#prog");
  if (progN > 0) { clearTimeout(progT); bar.classList.add("on"); }
  else { progN = 0; clearTimeout(progT); progT = setTimeout(() => bar.classList.remove("on"), 120); }
}

// A request for a tab (own) ends when the tab closes; `signal` ends one made for no tab's view.
async function get(route, params = {}, as = "json", own, signal) {
  const key = preKey(route, params);
  if (params.pv === undefined && PRE.has(key)) {
    const v = PRE.get(key);
    PRE.delete(key);
    if (!own || own === kiv.activeTab()) msText("preloaded");
    return v;
  }
  const t0 = performance.now();
  const gen = own ? own.gen : 0;
  prog(1);
  try {
    const sig = signal || (own && own.ctl ? own.ctl.signal : undefined);
    const res = await fetch(url(route, params), sig ? { signal: sig } : undefined);
    const body = await res.text();
    if (own && own.gen !== gen) throw STALE;
    if (!own || own === kiv.activeTab())
      msText("server " + (res.headers.get("X-KIV-Ms") || "?") + " ms · round-trip " + (performance.now() - t0).toFixed(1) + " ms");
    if (res.status < 200 || res.status > 299) {
      let msg = String(res.status), closed;
      try {
        const j = JSON.parse(body);
        if (j && typeof j.error === "string") msg = j.error;
        if (j && typeof j.closed === "string") closed = exactPaths("denied", j).closed;
      } catch (e) { /* not JSON */ }
      const err = new Error(msg);
      err.status = res.status;
      if (closed) err.closed = closed;
      throw err;
    }
    return as === "json" ? exactPaths(route, JSON.parse(body)) : body;
  } finally {
    prog(-1);
  }
}

function mark(ev, fields) {
  if (!TOKEN) return;
  try {
    const ts = (performance.timeOrigin + performance.now()).toFixed(3);
    fetch(url("mark", Object.assign({ ev, vis: document.visibilityState, ts }, fields))).catch(() => {});
  } catch (e) { /* fire and forget */ }
}

// A notice that says why something the user asked for did not happen stays long enough to read.
const HUD_MS = 1500, HUD_WHY_MS = 6000;
let hudT = 0;
function hud(text, ms = HUD_MS) {
  const h = $("#hud");
  h.textContent = text;
  h.hidden = false;
  clearTimeout(hudT);
  hudT = setTimeout(() => { h.hidden = true; }, ms);
}

// Show in Folder hands the file to the desktop; when that cannot be done (no file manager, say)
// the user hears why instead of seeing nothing happen.
function reveal(p) {
  return get("reveal", { p }).catch(e => {
    if (e === STALE) return;
    const why = String((e && e.message) || e).replace(/^reveal: /, "");
    hud("Can't show “" + base(p) + "” in its folder: " + why, HUD_WHY_MS);
  });
}

const ERRORS = [
  [m => m.startsWith("no such file"), () => "File not found", n => "“" + n + "” may have been moved, renamed or deleted.", ["folder", "quick"]],
  [(m, e) => isDenied(e), n => "No permission to read “" + n + "”", () => "The system didn't let KIV read it. Check its permissions in the file manager (Properties).", ["reveal"]],
  [m => m.includes("webview"), () => "Can't show this image", () => "The web view on this computer doesn't draw this format.", ["hex", "reveal"]],
  [m => m.startsWith("markdown: too large to render"), () => "Too large to show formatted", n => "“" + n + "” is too large to render as Markdown; its text can still be read.", ["text", "reveal"]],
  [m => m.startsWith("markdown: too slow to render"), () => "Too slow to show formatted", n => "“" + n + "” has a shape the Markdown renderer would take minutes over; its text can still be read.", ["text", "reveal"]],
  [m => m.startsWith("video: no codec"), () => "Can't play this video", () => "A codec it needs is missing: its format needs a decoder that is not installed (for GStreamer, gstreamer1.0-libav or gstreamer1.0-plugins-bad).", ["hex", "reveal"]],
  [m => /password|encrypt/i.test(m), () => "This file is password-protected", null, ["reveal"]],
  [m => /incomplete|truncat|corrupt|damaged|invalid|not a /i.test(m), () => "This file looks damaged or incomplete", null, ["hex", "again"]],
  [() => true, () => "Can't show this file", null, ["again", "hex", "reveal"]],
];
const ERR_BUTTONS = {
  folder: ["Show Folder", tab => kiv.openFolder(tab, parentOf(tab.path))],
  quick: ["Open Quickly…", () => kiv.openFinder()],
  reveal: ["Show in Folder", (tab, msg, e) => kiv.needsWindow("Show in Folder") || reveal(msg.startsWith("no such") ? parentOf(tab.path) : closedPlace(e, tab.path))],
  hex: ["View as Hex", tab => kiv.openPath(tab.path, "hex", tab)],
  text: ["View as Text", tab => kiv.openPath(tab.path, "text", tab)],
  again: ["Try Again", tab => kiv.openPath(tab.path, tab.mode, tab)],
};

function showError(error, own) {
  if (error === STALE) return;
  const tab = own || kiv.activeTab();
  const msg = String((error && error.message) || error);
  mark("fail", { msg: msg.slice(0, 200) });
  if (!tab) return;
  const [, title, hint, buttons] = ERRORS.find(([test]) => test(msg, error));
  // A refusal names the place that is closed: the file, or a folder on the way to it.
  const name = base(isDenied(error) ? closedPlace(error, tab.path || "") : tab.path || "");
  const box = elt("div", "err");
  box.innerHTML = "<h2>" + esc(title(name)) + "</h2><p>" + esc(hint ? hint(name) : msg) + '</p><div class="btns"></div>';
  buttons.forEach((b, i) => {
    const btn = elt("button", i === 0 ? "btn pri" : "btn", esc(ERR_BUTTONS[b][0]));
    btn.dataset.act = b;
    btn.onclick = () => ERR_BUTTONS[b][1](tab, msg, error);
    box.lastChild.append(btn);
  });
  kiv.dropViewer(tab);
  tab.el.replaceChildren(box);
}

Object.assign(kiv, { url, preload, get, mark, hud, reveal, showError });
