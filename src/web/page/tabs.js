// Tabs, navigation and the script side of the native bridge.

const { localTime, hud, elt, $, applySide, base, tilde, HOME, esc, parentOf, dot, sideShown, S,
  preload, get, fmtSize, STALE, CHANGED, mark, T0, msText, showError, url, sep, pathEnc, isDenied, closedPlace, placeName } = kiv;

const state = { tabs: [], active: -1, closed: [] };
// The status bar names the file's own format where one view serves several: a .ppt is shown by
// the deck view of pptx files, an .rtf or .odt by the doc view.
function formatName(meta) {
  const shared = meta.kind === "pptx" || meta.kind === "docx" || meta.kind === "doc";
  return String(shared && meta.ext ? meta.ext : meta.kind).toUpperCase();
}

function activeTab() { return state.tabs[state.active]; }
// The status line of a shown file that may not be read now, naming what is closed to us: the
// file ("it") or a folder on the way.
function deniedNow(tab, closed) {
  const p = tab.meta ? tab.meta.path : tab.path;
  return "no permission to read " + (!closed || closed === p ? "it" : placeName(closed)) + " now · showing the last version";
}
// A read of the shown file refused while it shows: the view keeps what it holds, the status line
// says why, and the watch waits at "denied" until the file can be read, then shows it afresh at
// the same place (reloadTab keeps the place of the view it replaces).
function readRefused(tab, e) {
  if (!tab.meta || tab.meta.kind === "dir") return;
  tab.v = "denied";
  live(tab, deniedNow(tab, closedPlace(e, tab.meta.path)), true);
  if (tab === activeTab()) kiv.watchActive();
}
const hasShell = () => !!(window.ipc && typeof window.ipc.postMessage === "function");
// What only the native window can do answers with a short toast in a plain browser.
function needsWindow(what) { if (hasShell()) return false; hud(what + " needs the KIV window"); return true; }
function post(msg) { if (hasShell()) try { window.ipc.postMessage(msg); } catch (e) { /* the shell went away */ } }

// A tab: path and meta (the server's answer) of what it shows, its folder listing (dir, dirV,
// entries) and saved sidebar, its viewer and mode ("hex", "text" or null), gen (one more for
// every navigation: answers for an older one are dropped), v (the shown file's version), find
// state, status texts (st), its pane el, whether it is provisional (prov; claimed once a hand-over
// took it), browsing a folder (browse), the outline's headings, the sheet shown, a line gone to,
// the version a quick conversion was refined for, a reload running (and one asked again), the
// open not yet counted (opening), and whether its path, or its listed folder, may not be read now
// (denied, dirDenied: watched until it can be).
function newTab() {
  const el = elt("div", "tv");
  el.hidden = true;
  const splash = $("#splash");
  if (splash) splash.remove();
  $("#view").append(el);
  const tab = {
    path: null, meta: null, dir: null, dirV: null, entries: [], viewer: null, mode: null, gen: 0, v: "",
    find: { q: "", line: -1, stat: "" }, sideToggle: undefined, sideHTML: "", sideScroll: 0,
    st: { kind: "", size: "", count: "", live: "", note: "" }, el, prov: false, claimed: false, browse: false,
    heads: null, sheet: 0, goto: undefined, refinedV: null, reloading: false, again: false, warn: false,
    opening: null, denied: false, dirDenied: false,
    // A file that failed to show: the version the watch holds for it, and the open that follows
    // its change.
    waitV: null, waitOpen: null, waitTimer: 0, waitDue: 0,
    // A shown file that keeps changing: whether it does, and the pace its reads go at (slowDown).
    changing: false, pace: 0, paceUntil: 0, paceV: null, paceMeta: null, paceAt: 0, stillAt: 0, paceTimer: 0,
    // Aborted when the tab closes: its requests still open end, and the server drops their work.
    ctl: new AbortController(),
  };
  state.tabs.push(tab);
  return tab;
}

// ---- the tab record: newTab makes it and only this file writes it; the others read it and call
// these.
// While a reload draws the new version beside the old one, the status bar keeps the old view's
// count: the new one shows with the view it counts (reloadTab).
function stCount(tab, t) { tab.st.count = t; if (tab === activeTab() && !tab.reloading) $("#st-count").textContent = t; }
function setSize(tab, size) {
  tab.meta.size = size;
  tab.st.size = fmtSize(size);
  if (tab === activeTab()) $("#st-size").textContent = tab.st.size;
}
function live(tab, text, warn) {
  tab.st.live = text;
  tab.warn = !!warn;
  if (tab === activeTab()) paintLive(tab);
}
// Live reload of the whole page has stopped (kiv is not running): said in every tab's place of
// the live text until it works again, when each tab's own text is back.
let liveDown = "";
function setLiveDown(text) {
  liveDown = text;
  const tab = activeTab();
  if (tab) paintLive(tab);
  else { const l = $("#st-live"); l.textContent = text; l.classList.toggle("warn", !!text); }
}
function paintLive(tab) {
  const l = $("#st-live");
  l.textContent = liveDown || tab.st.live || "";
  l.classList.toggle("warn", !!liveDown || !!tab.warn);
}
function setViewer(tab, viewer) { tab.viewer = viewer; }
function dropViewer(tab) {
  if (tab.viewer && tab.viewer.destroy) try { tab.viewer.destroy(); } catch (e) { /* going anyway */ }
  tab.viewer = null;
}
// The version of the file the view shows ("gone" once deleted); live reload asks from it.
function setVersion(tab, v) { tab.v = v; }
function setQuery(tab, q) { tab.find.q = q; tab.find.line = -1; }
// The find bar's counter for this tab ("1 match · line 2", "no matches", "").
function setFindStat(tab, text) { tab.find.stat = text; }
function setFound(tab, line) { tab.find.line = line; }
function clearFind(tab) { tab.find = { q: "", line: -1, stat: "" }; tab.goto = undefined; }
function setGoto(tab, row) { tab.goto = row; }
function setHeads(tab, heads) { tab.heads = heads; }
function setRefined(tab, v) { tab.refinedV = v; }
function setSheet(tab, i) { tab.sheet = i; }
// A provisional tab is the window's first, still empty one: a file handed over takes it.
function setProvisional(tab, on) { tab.prov = on; }
function setSideToggle(tab, on) { tab.sideToggle = on; }
function setListing(tab, dir, v, entries, denied = false) { tab.dir = dir; tab.dirV = v; tab.entries = entries; tab.dirDenied = denied; }
function keepSide(tab, html, scroll) { tab.sideHTML = html; if (scroll !== undefined) tab.sideScroll = scroll; }
function openFolder(tab, path) { tab.browse = true; openPath(path, null, tab); }

// The address names the path by its bytes (pathEnc), so that a reload opens the same file.
function setAddress(path) {
  if (!path) return;
  try {
    const pieces = location.search.slice(1).split("&").filter(x => x);
    const i = pieces.findIndex(x => x.startsWith("p="));
    const p = "p=" + pathEnc(path);
    if (i < 0) pieces.push(p); else pieces[i] = p;
    history.replaceState(null, "", location.pathname + "?" + pieces.join("&") + location.hash);
  } catch (e) { /* some embedders refuse */ }
}

function stash(tab) {
  if (!tab) return;
  if (tab.viewer && tab.viewer.pause) try { tab.viewer.pause(); } catch (e) { /* best effort */ }
  const side = $("#side");
  tab.sideHTML = side.innerHTML;
  tab.sideScroll = side.scrollTop;
  tab.st = { kind: $("#st-kind").textContent, size: $("#st-size").textContent, count: $("#st-count").textContent, live: tab.st.live, note: tab.st.note };
}

function paintStatus(tab) {
  $("#st-kind").textContent = tab.st.kind;
  $("#st-size").textContent = tab.st.size;
  $("#st-count").textContent = tab.st.count;
  if (tab.st.note) $("#st-ms").textContent = tab.st.note;
  paintLive(tab);
}

function activate(tab) {
  const i = state.tabs.indexOf(tab);
  if (i < 0 || i === state.active) return;
  const prev = activeTab();
  if (prev) { kiv.savePos(prev); stash(prev); prev.el.hidden = true; }
  state.active = i;
  tab.el.hidden = false;
  const side = $("#side");
  side.innerHTML = tab.sideHTML;
  side.scrollTop = tab.sideScroll;
  paintStatus(tab);
  paintName(tab);
  if (tab.path) setAddress(tab.meta ? tab.meta.path : tab.path);
  applySide();
  kiv.renderOutline(tab);
  kiv.paintFind(tab);
  renderTabs();
  if (tab.viewer && tab.viewer.redraw) tab.viewer.redraw();
  kiv.watchActive();
  // A frame of the tab left behind may hold the focus: keys would go to a hidden document.
  const a = document.activeElement;
  if (a && a.tagName === "IFRAME" && !tab.el.contains(a)) {
    kiv.focusView();
    if (document.activeElement === a) { a.blur(); window.focus(); }
  }
  if (kiv.syncKeys) kiv.syncKeys();
  if (tab.lazy) { tab.lazy = false; openPath(tab.path, null, tab); }
}

function paintName(tab) {
  const n = $("#name");
  const full = tab && (tab.meta ? tab.meta.path : tab.path);
  if (!full) { n.replaceChildren(); n.title = ""; document.title = "KIV"; return; }
  n.title = full;
  document.title = base(full) + " — KIV";
  const shown = full === "/" ? "" : tilde(full);
  const parts = shown.split("/");
  const last = parts.pop();
  let html = "", real = "";
  parts.forEach((seg, i) => {
    if (i === 0 && seg === "") { html += "/"; return; }
    real = i === 0 ? (seg === "~" ? HOME : seg) : real + "/" + seg;
    html += '<a data-p="' + esc(real || "/") + '">' + esc(seg) + "</a>/";
  });
  n.innerHTML = '<span class="crumbs"><span>' + html + "</span></span><b>" + esc(last || "/") + "</b>";
  const c = n.firstChild;
  c.classList.toggle("fade", c.scrollWidth > c.clientWidth);
}
$("#name").addEventListener("click", e => {
  const a = e.target.closest("a[data-p]");
  if (!a) return;
  e.preventDefault();
  if (e.ctrlKey || e.metaKey) return kivOpenTab(a.dataset.p);
  openFolder(activeTab(), a.dataset.p);
});
// A narrower window must not leave the active tab out of sight in the strip.
addEventListener("resize", () => { if (activeTab()) paintName(activeTab()); showActiveTab(); });

function tabName(t) { return t.meta ? t.meta.name : t.path ? base(t.path) : "New Tab"; }

function renderTabs() {
  report();
  const strip = $("#tabs");
  const many = state.tabs.length >= 2;
  strip.hidden = !many;
  $("#name").hidden = many;
  if (!many) { strip.replaceChildren(); return; }
  const count = {};
  for (const t of state.tabs) count[tabName(t)] = (count[tabName(t)] || 0) + 1;
  let html = "";
  state.tabs.forEach((t, i) => {
    const nm = tabName(t);
    const full = t.meta ? t.meta.path : t.path;
    const chip = count[nm] > 1 && full ? '<span class="chip">' + esc(base(parentOf(full))) + "</span>" : "";
    html += '<button class="tab' + (i === state.active ? " on" : "") + '" data-i="' + i + '" title="' + esc(full ? tilde(full) : "New Tab") + '">' +
      dot(nm, t.meta && t.meta.kind === "dir") + '<span class="nm">' + esc(nm) + "</span>" + chip + '<span class="x" title="Close (Ctrl+W)">×</span></button>';
  });
  html += '<button class="add" title="New tab (Ctrl+T)">+</button>';
  strip.innerHTML = html;
  requestAnimationFrame(showActiveTab);
}
// The strip scrolls sideways (and nothing around it) so that the active tab is wholly in sight.
function showActiveTab() {
  const strip = $("#tabs"), on = strip.querySelector(".tab.on");
  if (!on || strip.hidden) return;
  const s = strip.getBoundingClientRect(), b = on.getBoundingClientRect();
  if (b.left < s.left) strip.scrollLeft -= s.left - b.left;
  else if (b.right > s.right) strip.scrollLeft += Math.min(b.right - s.right, b.left - s.left);
}
$("#tabs").addEventListener("click", e => {
  if (e.target.closest(".add")) return newTabHere();
  const b = e.target.closest(".tab");
  if (!b) return;
  const tab = state.tabs[+b.dataset.i];
  if (e.target.closest(".x")) closeTab(tab); else activate(tab);
});
$("#tabs").addEventListener("auxclick", e => {
  const b = e.target.closest(".tab");
  if (b && e.button === 1) { e.preventDefault(); closeTab(state.tabs[+b.dataset.i]); }
});
// The strip scrolls sideways when the tabs do not fit; a wheel turned over it scrolls it too.
$("#tabs").addEventListener("wheel", e => {
  const s = e.currentTarget;
  if (e.ctrlKey || s.scrollWidth <= s.clientWidth || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
  e.preventDefault();
  s.scrollLeft += e.deltaY;
}, { passive: false });
$("#tabs").addEventListener("dblclick", e => { if (e.target === e.currentTarget) newTabHere(); });

function report() {
  if (!hasShell()) return;
  const paths = state.tabs.map(t => (t.meta ? t.meta.path : t.path)).filter(Boolean).map(pathEnc);
  post("tabs:" + state.active + "\n" + paths.join("\n"));
  const t = activeTab();
  post("state:sidebar=" + (sideShown() ? 1 : 0) + ";status=" + (S.status ? 1 : 0) + ";theme=" + S.theme +
    ";hex=" + (t && t.mode === "hex" ? 1 : 0) + ";wrap=" + (S.wrap ? 1 : 0) + ";outline=" + (S.outline ? 1 : 0) + ";shown=" + kiv.shownTheme());
}

function newTabHere() {
  const cur = activeTab();
  let dir = "/";
  if (cur) {
    if (cur.meta && cur.meta.kind === "dir") dir = cur.meta.path;
    else if (cur.meta && cur.meta.parent) dir = cur.meta.parent;
    else if (cur.path) dir = parentOf(cur.path);
  }
  const t = newTab();
  activate(t);
  openPath(dir, null, t);
}

// A tab let go of: its answers still coming are dropped, its open requests end (so the server
// drops their work) and its view goes.
function dropTab(tab) {
  tab.gen++;
  endOpening(tab);
  stopWaiting(tab);
  dropPace(tab);
  tab.ctl.abort();
  if (tab.viewer && tab.viewer.destroy) try { tab.viewer.destroy(); } catch (e) { /* going anyway */ }
  tab.el.remove();
}

function closeTab(tab) {
  const i = state.tabs.indexOf(tab);
  if (i < 0) return;
  kiv.savePos(tab);
  const path = tab.meta ? tab.meta.path : tab.path;
  if (!tab.prov && path) {
    state.closed = [path, ...state.closed.filter(p => p !== path)].slice(0, 20);
  }
  dropTab(tab);
  const wasActive = i === state.active;
  state.tabs.splice(i, 1);
  if (!state.tabs.length) {
    state.active = -1;
    if (hasShell()) { post("close"); __kivReset(); return; }
    const t = newTab();
    activate(t);
    openPath("/", null, t);
    return;
  }
  if (wasActive) {
    state.active = -1;
    activate(state.tabs[Math.min(i, state.tabs.length - 1)]);
  } else {
    if (i < state.active) state.active--;
    renderTabs();
  }
}

// The tab closed last, open again.
function reopenTab() {
  const p = state.closed.shift();
  if (!p) return hud("No closed tabs to reopen");
  const t = newTab();
  activate(t);
  openPath(p, null, t);
}

function kivOpenTab(path, preloaded) {
  if (preloaded && typeof preloaded === "object") preload(preloaded);
  const same = state.tabs.find(t => t.path === path || (t.meta && t.meta.path === path));
  if (same) { activate(same); return; }
  if (state.tabs.length === 1 && state.tabs[0].prov) {
    const t = state.tabs[0];
    t.prov = false;
    t.browse = false;
    t.claimed = true;
    activate(t);
    return openPath(path, null, t);
  }
  const t = newTab();
  activate(t);
  return openPath(path, null, t);
}

// A restored window: its page address opened paths[active]; the other saved tabs come back in
// their places without loading (a window may keep a thousand) and load when first shown.
function __kivRestore(paths, active) {
  const cur = activeTab();
  const tabs = paths.map((p, i) => {
    if (i === active && cur) return cur;
    const t = newTab();
    t.path = p;
    t.lazy = true;
    return t;
  });
  state.tabs = tabs.concat(state.tabs.filter(t => !tabs.includes(t)));
  state.active = cur ? state.tabs.indexOf(cur) : -1;
  post("restored");
  if (cur) renderTabs(); else activate(state.tabs[Math.min(active, state.tabs.length - 1)]);
}

function __kivCmd(id) {
  const m = /^select-tab-(\d+)$/.exec(String(id));
  if (m) { const t = state.tabs[+m[1]]; if (t) activate(t); return; }
  kiv.runCmd(String(id), "menu");
}

function __kivReset() {
  for (const t of state.tabs) dropTab(t);
  state.tabs = [];
  state.active = -1;
  winRoot = "";
  kiv.stopWatch();
  const t = newTab();
  t.prov = true;
  activate(t);
  paintName(null);
  for (const id of ["#st-kind", "#st-size", "#st-count", "#st-live", "#st-ms"]) $(id).textContent = "";
  $("#side").replaceChildren();
  t.sideHTML = "";
}

function __kivDrag(on) { document.body.classList.toggle("drag", !!on); }

// How long the first file took to show, from the script's start (0 until then).
let firstOpen = true, boot = 0;
function bootTime() { return boot; }

// An open is counted once, when the file first shows: by its own view, or by a reload in place
// that took the view over before that one had loaded (a quick document view that the full
// conversion replaced while its frame was still loading, a reload asked for meanwhile). The
// reload raises the tab's generation like a navigation does, so the generation cannot tell the
// two apart: the tab's `opening` can, which a reload leaves be and a navigation ends.
function startOpening(tab, t0) {
  endOpening(tab);
  let end;
  const op = { t0, metaAt: 0, counted: false, ended: new Promise(r => { end = r; }) };
  op.end = end;
  tab.opening = op;
  return op;
}
function endOpening(tab) {
  const op = tab.opening;
  tab.opening = null;
  if (op) op.end();
}
// The tab's file shows: counts the open still pending there, if any (the first one in the page
// also gives the page's boot time).
function openShown(tab) {
  const op = tab.opening, meta = tab.meta;
  if (!op || !meta) return;
  op.counted = true;
  endOpening(tab);
  const now = performance.now();
  kiv.restorePos(tab, meta);
  mark("open", { kind: meta.kind, ext: meta.ext, size: meta.size, ms: (now - op.t0).toFixed(1), meta: ((op.metaAt || now) - op.t0).toFixed(1), p: meta.path });
  kiv.watchActive();
  if (firstOpen) {
    firstOpen = false;
    boot = now - T0;
    msText("ready in " + Math.round(boot) + " ms");
    get("ready", { ms: Math.round(boot) }).catch(() => {});
  }
}
// The window's folder: the first one shown, or the folder of the first file. Open Quickly
// searches it while the shown file lies inside it.
let winRoot = "";
function windowRoot() { return winRoot; }
async function openPath(path, mode, tab, peek) {
  if (!tab) tab = activeTab();
  if (!tab) { tab = newTab(); activate(tab); }
  const t0 = performance.now();
  kiv.savePos(tab);
  const gen = ++tab.gen;
  const op = startOpening(tab, t0);
  dropViewer(tab);
  stopWaiting(tab);
  dropPace(tab);
  tab.mode = mode || null;
  tab.path = path;
  tab.goto = undefined;
  tab.heads = null;
  tab.find.line = -1;
  tab.find.stat = "";
  tab.st.note = "";
  if (tab === activeTab()) { kiv.renderOutline(tab); kiv.paintFind(tab); }
  // The strip names the tab after what it opens while that loads (not "New Tab").
  renderTabs();
  // The version this open read, once its metadata came.
  let tried = null, read = null;
  try {
    const meta = await get("meta", peek ? { p: path, peek: 1 } : { p: path }, "json", tab);
    tried = meta.v;
    read = meta;
    op.metaAt = performance.now();
    tab.meta = meta;
    tab.denied = false;
    tab.path = meta.path;
    tab.v = meta.v;
    tab.st.live = "";
    tab.warn = false;
    if (meta.kind === "dir") tab.browse = true;
    tab.st.kind = formatName(meta);
    tab.st.size = meta.kind === "dir" ? "" : fmtSize(meta.size);
    tab.st.count = "";
    if (tab === activeTab()) {
      applySide();
      paintName(tab);
      paintStatus(tab);
      setAddress(meta.path);
    }
    renderTabs();
    const folder = meta.kind === "dir" ? meta.path : meta.parent || parentOf(meta.path);
    if (!winRoot) winRoot = folder;
    if (folder !== tab.dir) kiv.listDir(folder, meta.path, tab).catch(() => {});
    else if (tab === activeTab()) kiv.markCurrent(meta.path);
    const viewer = await render(meta, tab.mode, tab);
    if (gen !== tab.gen) throw STALE;
    tab.viewer = viewer || null;
    tab.savingWait = 0;
    // A view replaced in place before it loaded never loads: the open ends with its replacement.
    if (viewer && viewer.ready) await Promise.race([viewer.ready, op.ended]);
    if (tab.opening === op) openShown(tab);
    else if (!op.counted) throw STALE;
    return tab.viewer;
  } catch (err) {
    const e = gen === tab.gen ? await readFailure(err, read, tab) : err;
    // Stale: a navigation ended this open, or a reload in place took it over (and counts it).
    if (e === STALE) return;
    if (tab === activeTab()) {
      for (const id of ["#st-kind", "#st-size", "#st-count"]) $(id).textContent = "";
      tab.st.kind = tab.st.size = tab.st.count = "";
      tab.meta = null;
      paintName(tab);
      renderTabs();
    } else tab.meta = null;
    const reopen = () => openPath(path, mode, tab, peek);
    if (gen === tab.gen && String((e && e.message) || "").startsWith("changed:")) {
      // The file moved on while it was read (it is being saved): nothing is wrong with it. It is
      // opened again once the writing has paused, however long it goes on (a download).
      endOpening(tab);
      live(tab, "the file is being written · shown once it is saved");
      if (tried) return waitForChange(tab, tried, reopen, true);
      const wait = tab.savingWait = Math.min(3000, (tab.savingWait || 150) * 2);
      setTimeout(() => { if (gen === tab.gen) reopen(); }, wait);
      return;
    }
    if (gen === tab.gen) {
      endOpening(tab);
      showError(e, tab);
      // A path we may not read is still there: the error view waits for it to be readable and
      // then shows it by itself.
      tab.denied = isDenied(e);
      // A file that cannot be shown as it is (cut short, still downloading, damaged) waits for
      // its next change, and is opened again once that has settled.
      if (!tab.denied && tried) waitForChange(tab, tried, reopen);
      if (tab.denied) {
        const closed = closedPlace(e, path);
        live(tab, "no permission to read " + (closed === path ? "it" : placeName(closed)) + " · shown once it can be read", true);
        // The sidebar shows where it is: the file's folder, or that folder's own refusal.
        if (parentOf(path) !== tab.dir) kiv.listDir(parentOf(path), path, tab).catch(() => {});
        kiv.watchActive();
      }
    }
  }
}

// A file that failed to show is watched at the version that failed (`v`); each change of it
// moves that version on, and once it has been still for SETTLE_MS it is opened again. A file
// written for long is so read once its writing pauses, not at each write, and one left as it is
// costs nothing. One met while it was being saved (`saving`) may never pause that long (saved
// every few milliseconds): it is opened again while it changes too, at a pace that slows to one
// try in 3 s, so that it shows between two saves.
const SETTLE_MS = 700;
function waitForChange(tab, v, reopen, saving) {
  tab.waitV = v;
  tab.waitOpen = reopen;
  tab.waitDue = 0;
  tab.waitPaced = !!saving;
  kiv.watchActive();
}
function stopWaiting(tab) {
  clearTimeout(tab.waitTimer);
  tab.waitV = tab.waitOpen = null;
  tab.waitDue = 0;
}
// The watch's answer for a waiting tab's file.
function waitedChanged(tab, change) {
  clearTimeout(tab.waitTimer);
  tab.waitV = change.v || "";
  // A file deleted meanwhile waits for its return.
  if (change.gone) { tab.waitDue = 0; return; }
  const now = performance.now();
  if (!tab.waitDue) tab.waitDue = now + (tab.waitPaced ? (tab.savingWait = Math.min(3000, (tab.savingWait || 150) * 2)) : SETTLE_MS);
  const gen = tab.gen, reopen = tab.waitOpen;
  tab.waitTimer = setTimeout(() => {
    tab.waitDue = 0;
    if (gen === tab.gen && tab.waitOpen === reopen) reopen();
  }, Math.max(0, Math.min(SETTLE_MS, tab.waitDue - now)));
}

// A shown file that keeps changing (`changing`: its watch was answered within a second) and
// whose reads keep meeting saves is read again at a pace that slows from PACE_MS to one try in
// PACE_MAX_MS (`pace`; `paceUntil` the end of the one running, 0 when none). Meanwhile its watch
// goes on at the newest version it named (`paceV`, with its metadata `paceMeta`, named at
// `paceAt`), so that a file gone still is read at once instead of at the end of the pace, and
// one still changing with its first change after it (side.js: quiet, paceOver).
const PACE_MS = 300, PACE_MAX_MS = 3000;
function slowDown(t, v) {
  t.pace = Math.min(PACE_MAX_MS, Math.max(PACE_MS, (t.pace || 0) * 2));
  const now = performance.now();
  clearTimeout(t.paceTimer);
  t.paceUntil = now + t.pace;
  t.paceV = v || t.v;
  t.paceMeta = null;
  t.paceAt = now;
  t.stillAt = 0;
  t.paceTimer = setTimeout(() => kiv.paceOver(t), t.pace);
}
// The pace running ends, and the newest version it noted with it (the next pace is as long
// again); dropPace forgets the pace too.
function endPace(t) {
  clearTimeout(t.paceTimer);
  t.paceUntil = 0;
  t.paceV = t.paceMeta = null;
}
function dropPace(t) { endPace(t); t.pace = 0; }
// What the watch learns of a paced tab (side.js): its file was seen unchanged up to `at`, whether
// it keeps changing, and the end of the pace's own time.
function noteStill(t, at) { t.stillAt = Math.max(t.stillAt, at); }
function setChanging(t, on) { t.changing = on; }
function paceEnded(t) { t.paceUntil = 0; }
// A change the watch named while the tab is paced: read once the pace ends, or once it has
// stayed the newest for a while.
function paceSeen(t, change) {
  t.paceV = change.v || "";
  t.paceMeta = change.meta || null;
  t.paceAt = performance.now();
  t.stillAt = 0;
}

// What a failed read of the version `meta` names says. One the file left while it was read (a
// save going on) says nothing of the file as it is: it counts as the server's "changed:" does, so
// the tab keeps what it shows and the watch brings the next version. A refusal stays one.
const isChanged = e => e !== STALE && String((e && e.message) || "").startsWith("changed:");
async function readFailure(e, meta, tab) {
  if (e === STALE || isChanged(e) || isDenied(e) || !meta || !meta.v) return e;
  let now;
  try {
    now = await get("meta", { p: meta.path, peek: 1 }, "json", tab);
  } catch (x) {
    return x === STALE || isDenied(x) ? x : e;
  }
  return now.v !== meta.v ? new Error(CHANGED) : e;
}
// A view drawing part of its file again in place (another sheet, a level of an archive) whose
// read met a save (or failed on a version the file has left since it showed), or was refused:
// no error is drawn for it. The tab is read again, as for a change (its pace holds a file still
// being saved), or waits until the file can be read.
async function viewFailed(tab, e) {
  const gen = tab.gen;
  const why = await readFailure(e, tab.meta, tab);
  if (why === STALE || gen !== tab.gen) return;
  if (isChanged(why)) reloadTab(tab);
  else if (isDenied(why)) readRefused(tab, why);
  else showError(e, tab);
}
async function reloadTab(t, known, refine) {
  if (t.reloading) { t.again = true; return; }
  t.reloading = true;
  const t0 = performance.now();
  const oldPane = t.el, oldViewer = t.viewer, oldMeta = t.meta, oldV = t.v;
  // What render clears of the status bar, put back when the new version does not show.
  const oldCount = t.st.count, oldNote = t.st.note;
  const keep = {};
  if (oldViewer) {
    if (oldViewer.topRow && oldViewer.total) {
      keep.top = oldViewer.topRow();
      keep.end = keep.top + oldViewer.rows() >= oldViewer.total();
    }
    const sc = oldViewer.scroller;
    if (sc) { keep.x = sc.scrollLeft; keep.y = sc.scrollTop; }
    if (oldViewer.getSel) keep.sel = oldViewer.getSel();
  }
  const pane = elt("div", "tv ghost");
  pane.hidden = oldPane.hidden;
  oldPane.after(pane);
  t.el = pane;
  const gen = ++t.gen;
  const findLine = t.find.line;
  let tMeta = 0, tried = null, failed = false, read = null;
  try {
    const fresh = !(known && known.path === t.path);
    const meta = fresh ? await get("meta", { p: t.path }, "json", t) : known;
    // Found emptied by a read of our own: most likely the middle of a save in place. The watch
    // holds such a file until it is rewritten, or answers it once it has stayed empty.
    if (fresh && meta.size === 0 && oldMeta && oldMeta.size > 0 && meta.kind !== "dir") throw new Error(CHANGED);
    tried = meta.v;
    read = meta;
    tMeta = performance.now() - t0;
    if (t.opening && !t.opening.metaAt) t.opening.metaAt = performance.now();
    t.meta = meta;
    t.v = meta.v;
    const viewer = await render(meta, t.mode, t);
    if (viewer && viewer.ready) await viewer.ready;
    if (gen !== t.gen) throw STALE;
    if (viewer) {
      if (findLine >= 0 && viewer.total && findLine < viewer.total()) { t.find.line = findLine; viewer.redraw && viewer.redraw(); }
      if (keep.sel && viewer.setSel) viewer.setSel(keep.sel);
      const restore = () => {
        if (keep.end && viewer.toEnd) viewer.toEnd();
        else if (keep.top !== undefined && viewer.setTopRow) viewer.setTopRow(keep.top);
        else if (viewer.scroller && keep.y !== undefined) { viewer.scroller.scrollTop = keep.y; viewer.scroller.scrollLeft = keep.x; }
      };
      restore();
      if (viewer.scroller && keep.x !== undefined && viewer.setTopRow) viewer.scroller.scrollLeft = keep.x;
      if (oldViewer && oldViewer.destroy) try { oldViewer.destroy(); } catch (e) { /* replaced */ }
      oldPane.remove();
      pane.classList.remove("ghost");
      t.viewer = viewer;
      restore();
    } else {
      if (oldViewer && oldViewer.destroy) try { oldViewer.destroy(); } catch (e) { /* replaced */ }
      oldPane.remove();
      pane.classList.remove("ghost");
      t.viewer = null;
    }
    if (t === activeTab()) {
      t.st.size = meta.kind === "dir" ? "" : fmtSize(meta.size);
      $("#st-size").textContent = t.st.size;
      paintName(t);
    }
    openShown(t);
    // Markdown and text, quick to read again, are shown at the watch's pace while their reads
    // work; any other view of a file that keeps changing is read again less and less often (a
    // document saved every moment would be converted whole a few times a second).
    if (!refine) {
      if (meta.kind === "markdown" || meta.kind === "text" || t.mode) {
        endPace(t);
        if (t.pace) t.pace = t.pace > PACE_MS ? t.pace / 2 : 0;
      } else if (t.changing) slowDown(t, meta.v);
      else endPace(t);
    }
    if (refine) mark("refine", { kind: meta.kind, ms: (performance.now() - t0).toFixed(1) });
    else {
      live(t, "updated " + localTime());
      mark("reload", { how: "render", kind: meta.kind, ms: (performance.now() - t0).toFixed(1), meta: tMeta.toFixed(1), v: meta.v });
    }
  } catch (err) {
    const e = gen === t.gen ? await readFailure(err, read, t) : err;
    if (gen !== t.gen) {
      // A newer navigation draws into the new pane now.
      oldPane.remove();
      pane.classList.remove("ghost");
      if (oldViewer && oldViewer.destroy && oldViewer !== t.viewer) try { oldViewer.destroy(); } catch (x) { /* gone */ }
    } else {
      pane.remove();
      oldPane.hidden = t !== activeTab();
      t.el = oldPane;
      t.meta = oldMeta;
      t.v = oldV;
      t.viewer = oldViewer;
      const newNote = t.st.note;
      t.st.count = oldCount;
      t.st.note = oldNote;
      if (t === activeTab() && newNote !== oldNote) $("#st-ms").textContent = oldNote;
      if (isDenied(e)) {
        dropPace(t);
        // Not readable now: the last view stays, and the watch waits until it can be read (a
        // folder shown as the tab: its listing; a file: the file).
        if (oldMeta && oldMeta.kind === "dir" && oldMeta.path === t.dir) {
          setListing(t, t.dir, "denied", t.entries, true);
          kiv.dirDenied(t, t.dir, e.closed);
        } else {
          t.v = "denied";
          live(t, deniedNow(t, e.closed), true);
        }
        kiv.watchActive();
      } else if (isChanged(e)) {
        // Saved again while it was read: the next version is read once the file has gone still,
        // else after a pace that grows each time this happens again, so that a file saved
        // without pause costs a read every few seconds.
        failed = true;
        slowDown(t, tried || oldV);
      } else if (e !== STALE) {
        // The version that failed is the one held from now on: the watch waits for the file's
        // next change (a file cut short and left so is not read again and again).
        dropPace(t);
        if (tried) t.v = tried;
        live(t, "can't show the new version: " + e.message, true);
      }
    }
  } finally {
    t.reloading = false;
    // The status bar shows the count (and note) of the view that shows now.
    if (t === activeTab()) {
      $("#st-count").textContent = t.st.count;
      if (t.st.note) $("#st-ms").textContent = t.st.note;
    }
    // (After a read that met a save, the paced watch asks again.)
    if (t.again) { t.again = false; if (!failed) reloadTab(t); }
  }
}

// ---- viewers
// render() draws a file into tab.el and gives back its viewer (or null), kept as tab.viewer. Every
// member is optional; callers test for what they use. The members and who calls them:
//   scroller        the element that scrolls (a document frame's is a stand-in with the same
//                   scrollTop, scrollLeft, clientHeight, scrollHeight and focus()): keys, reading
//                   positions, reload, focus
//   ready           a promise settled once the view shows: openPath and reloadTab wait for it
//   destroy()       listeners, timers, workers and media let go: the tab closes or shows another view
//   pause()         the tab goes to the background (media stop playing)
//   redraw()        draw again: the tab comes to the front, the find marks changed, the pane resized
//   refresh(change) the file grew: fetch its new end in place (live reload); else the tab reloads.
//                   Answers true when the view took the file's new version from its own reads
//   find(q, rev, from)  the next match; answers the find bar's status text (text: on the server,
//                   from a row; documents: the frame's own find)
// Rows (text, hex and sheets, scroll.js's virtualList and wrapList):
//   total() rows() topRow() setTopRow(i) scrollToRow(i) toEnd() setTotal(n) later()
//   scrollBy(dy) scrollKey(key)   the wheel and scrolling keys where offsets are scaled
//   held()          how many row heights a wrapped view holds
// Kinds, marked by a flag and what only they do:
//   isText          reloaded when wrapping changes
//   isDoc, frame    the document's iframe: theme, wrap, outline and print reach into it
//   isSheet, frozen, getSel() setSel(s) move(dr, dc, extend) tsvNow() copy()   cell selection
//   isImage, zoom(key) info() frame(delta) play() scale()   pictures and their frames
//   pdf, thumbs() pages()   the PDF viewer and its thumbnails
//   up() move(dr, dc) enter()   archive entries (up: back out of a nested archive)
async function render(meta, mode, tab) {
  tab.st.count = "";
  tab.st.note = "";
  if (tab === activeTab() && !tab.reloading) $("#st-count").textContent = "";
  tab.find.line = -1;
  tab.el.replaceChildren();
  const k = meta.kind;
  if (mode === "hex" && k !== "dir") return kiv.viewHex(meta, tab);
  if (mode === "text" || k === "text") return kiv.viewText(meta, tab);
  const raw = url("raw", { p: meta.path });
  switch (k) {
    case "markdown": case "docx": case "pptx": case "doc": return kiv.viewDoc(meta, tab);
    case "iwork":
      // A package kiv cannot read is still a zip: list it, its preview picture shown.
      try {
        // Numbers tables are sheets: their rows come in windows, so a table of any size shows
        // its first rows at once.
        if (/\.(numbers|nmbtemplate)$/i.test(meta.name || meta.path)) return await kiv.viewSheet(meta, tab.reloading ? tab.sheet || 0 : 0, tab);
        return await kiv.viewDoc(meta, tab);
      } catch (e) {
        // A read that met a save (or closed to us) says nothing of the package: the view in
        // place stays, or the open waits, until the saved version reads.
        const why = await readFailure(e, meta, tab);
        if (why === STALE || isChanged(why) || isDenied(why)) throw why;
        const v = await kiv.viewZip(meta, meta.preview, "", tab);
        // The reason holds the timing slot: the requests that follow (the preview picture,
        // the first load's report) would write their timings over it.
        tab.st.note = "preview only: " + e.message;
        if (tab === activeTab() && !tab.reloading) msText(tab.st.note);
        return v;
      }
    case "pdf": return kiv.viewPdf(meta, tab);
    case "image": return kiv.viewImage(raw, meta, tab);
    case "video": {
      const v = elt("video", "media");
      v.controls = true; v.autoplay = true; v.src = raw;
      // A format the installed codecs cannot decode would leave a black box: say what is missing.
      const gen = tab.gen;
      let gone = false;
      const noCodec = why => { if (!gone && tab.gen === gen) showError(new Error("video: no codec to play it (" + why + ")"), tab); };
      v.addEventListener("error", () => noCodec((v.error && v.error.message) || "the format is not supported"));
      v.addEventListener("loadedmetadata", () => { if (!v.videoWidth && !v.videoHeight) noCodec("no video track it can decode"); });
      tab.el.append(v);
      return { scroller: null, pause: () => v.pause(), destroy: () => { gone = true; v.pause(); v.removeAttribute("src"); v.load(); } };
    }
    case "audio": {
      const box = elt("div", "audio", "<h2>" + esc(meta.name) + "</h2>");
      const a = elt("audio");
      a.controls = true; a.autoplay = true; a.src = raw;
      box.append(a);
      tab.el.append(box);
      return { pause: () => a.pause(), destroy: () => { a.pause(); a.removeAttribute("src"); a.load(); } };
    }
    case "sheet": case "csv": {
      await get("sheet", { p: meta.path, s: 0, n: 1 }, "json", tab);
      return kiv.viewSheet(meta, tab.reloading ? tab.sheet || 0 : 0, tab);
    }
    case "zip": return kiv.viewZip(meta, null, "", tab);
    case "dir": return kiv.viewDir(meta, tab);
    default: {
      const v = kiv.viewHex(meta, tab);
      stCount(tab, sep(meta.size) + " bytes · binary, shown as hex · x for text");
      return v;
    }
  }
}

// The native side calls these on window.
Object.assign(window, { kivOpenTab, __kivCmd, __kivReset, __kivDrag, __kivRestore });

Object.assign(kiv, { state, activeTab, hasShell, needsWindow, post, newTab, activate, report,
  newTabHere, closeTab, kivOpenTab, bootTime, windowRoot, openPath, setSize, live, setViewer,
  dropViewer, waitedChanged, setVersion, setQuery, setFindStat, setFound, clearFind, setGoto, setHeads, setRefined, setSheet,
  setProvisional, setSideToggle, setListing, keepSide, openFolder, reloadTab, stCount, reopenTab,
  deniedNow, readRefused, setLiveDown, endPace, dropPace, paceSeen, noteStill, setChanging, paceEnded, viewFailed });
