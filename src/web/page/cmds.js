// Commands by id, shared by the native menu (__kivCmd), the page's keys and its buttons.

const { reopenTab, setQuery, setSideToggle, openFolder, setProvisional, clearFind, activeTab,
  openPath, S, setPref, hud, docFrameOf, needsWindow, get, newTab, activate, showError, finding, $,
  findStep, printFile, prefsOpen, closePrefs, openPrefs, newTabHere, openFinder, closeTab, state,
  copyText, tilde, reloadTab, openFind, sideShown, applySide, report, listDir, parentOf, step,
  helpShow, mark, cycleTheme, finderOpen, closeFinder, plural, post, reveal } = kiv;

function tabHas() { const t = activeTab(); return t && t.meta && t.meta.kind !== "dir" ? t : null; }
function scrollBy(dy) {
  const v = activeTab() && activeTab().viewer, sc = v && v.scroller;
  if (v && v.scrollBy) v.scrollBy(dy);
  else if (sc) sc.scrollTop += dy;
}
function viewH() { const v = activeTab() && activeTab().viewer, sc = v && v.scroller; return sc ? sc.clientHeight : 0; }
function goTop() { const v = activeTab() && activeTab().viewer; if (!v) return; if (v.setTopRow) v.setTopRow(0); else if (v.scroller) v.scroller.scrollTop = 0; }
function goEnd() { const v = activeTab() && activeTab().viewer; if (!v) return; if (v.toEnd) v.toEnd(); else if (v.scroller) v.scroller.scrollTop = v.scroller.scrollHeight; }
function toggleHex() {
  const t = tabHas();
  if (!t) {
    // A file that failed to open has no metadata left, but its error screen may offer the hex view.
    const a = activeTab(), btn = a && a.el.querySelector(".err .btn[data-act=hex]");
    if (btn) btn.click();
    return;
  }
  const inHex = t.mode === "hex" || (!t.mode && t.meta.kind === "binary");
  if (inHex) openPath(t.meta.path, t.meta.kind === "binary" ? "text" : null, t);
  else openPath(t.meta.path, "hex", t);
}
function setZoomStep(id) {
  const steps = ["80", "90", "100", "110", "125", "150"];
  let i = steps.indexOf(String(S.zoom));
  if (i < 0) i = 2;
  const v = id === "zoom-actual" ? "100" : steps[Math.max(0, Math.min(steps.length - 1, i + (id === "zoom-in" ? 1 : -1)))];
  setPref("zoom", v);
  hud("Text size " + v + "%");
}

// The selected text of the page, or else of the shown document frame.
function selectedText() {
  const own = String(getSelection() || "");
  if (own) return own;
  const t = activeTab(), f = t && docFrameOf(t);
  try { return f && f.contentWindow ? String(f.contentWindow.getSelection() || "") : ""; } catch (e) { return ""; }
}
function viewCall(name, ...args) { const v = activeTab() && activeTab().viewer; return v && typeof v[name] === "function" ? v[name](...args) : undefined; }
function chooseFile() {
  if (needsWindow("Open…")) return;
  const t = activeTab();
  get("choose", { p: (t && t.dir) || "" }).then(a => {
    if (!a || !a.path) return;
    const tab = activeTab() || newTab();
    activate(tab);
    openPath(a.path, null, tab);
  }, e => showError(e));
}
function findSelection() {
  const q = selectedText().split(/\r?\n/)[0].trim();
  const t = activeTab();
  if (!t || !q) return;
  setQuery(t, q);
  if (finding()) $("#fq").value = q;
  findStep(false);
}
function zoomCmd(id) {
  const v = activeTab() && activeTab().viewer;
  if (v && typeof v.zoom === "function") v.zoom({ "zoom-actual": "0", "zoom-in": "+", "zoom-out": "-" }[id]);
  else setZoomStep(id);
}

// Select All: a text tab selects its lines (read from the file, not the few rows drawn) in a box
// out of sight, so the clipboard gets the text alone; the rows taken are lit. The engine writes
// the middle-click selection as HTML too, in the style of the box (its background included):
// the box is dark text on white and the hiding is its holder's, so a rich-text paste shows.
// A document selects its own frame; other views their own pane, never the tab bar.
let allTab = null;
async function selectAll() {
  const tab = activeTab(), v = tab && tab.viewer;
  if (!tab) return;
  if (v && v.allText) {
    const { text, n, total } = await v.allText();
    if (tab !== activeTab() || tab.viewer !== v) return;
    let box = $("#selall");
    if (!box) {
      const hold = document.createElement("div");
      hold.id = "selhold";
      hold.setAttribute("aria-hidden", "true");
      box = document.createElement("div");
      box.id = "selall";
      hold.append(box);
      document.body.append(hold);
    }
    box.textContent = text;
    getSelection().selectAllChildren(box);
    allTab = tab;
    v.markAll(n);
    hud(n < total ? "Selected lines 1–" + n.toLocaleString("en-US") + " of " + total.toLocaleString("en-US") : "Selected " + plural(n, " line", " lines"));
    return;
  }
  const f = docFrameOf(tab);
  try {
    if (f && f.contentDocument && f.contentDocument.body) { f.focus(); f.contentWindow.getSelection().selectAllChildren(f.contentDocument.body); return; }
  } catch (e) { /* an unreadable frame: its pane below */ }
  getSelection().selectAllChildren(tab.el);
}
function inAllBox(sel) { const box = $("#selall"); return !!(box && sel && sel.anchorNode && box.contains(sel.anchorNode)); }
// The lines stay lit while the selection is the whole file's.
document.addEventListener("selectionchange", () => {
  if (inAllBox(getSelection()) || !allTab) return;
  if (allTab.viewer && allTab.viewer.markAll) allTab.viewer.markAll(0);
  allTab = null;
});
// A document frame runs no script, so keys pressed inside it never reach onKey in the window:
// the page says where the focus is, and the shell hands the frame's chords over here. The
// window hears no focus event when the page itself moves the focus out of a frame (another
// tab shown, the frame's tab closed), so the tabs ask again then (syncKeys).
let keysInFrame = false;
function keysTo(frame) { if (frame !== keysInFrame) { keysInFrame = frame; post(frame ? "keys:frame" : "keys:page"); } }
function syncKeys() { const a = document.activeElement; keysTo(!!(a && a.tagName === "IFRAME")); }
addEventListener("blur", syncKeys);
document.addEventListener("focusin", syncKeys);
addEventListener("focus", () => keysTo(false));
window.__kivFrameKey = k => {
  const e = {
    target: document.body, key: k.key, code: k.code, keyCode: k.key === "Tab" ? 9 : 0, ctrlKey: k.ctrl, altKey: k.alt,
    shiftKey: k.shift, metaKey: false, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; },
  };
  onKey(e);
  return e.defaultPrevented;
};
// Edit ▸ Select All of the menu bar.
window.__kivSelectAll = () => { runCmd("select-all", "menu"); return true; };

const CMDS = {
  "select-all": () => { selectAll().catch(e => hud("Can't select: " + e.message)); },
  "print": () => { printFile().catch(e => hud("Can't print: " + e.message)); },
  "settings": () => (prefsOpen() ? closePrefs() : openPrefs()),
  "extract": () => {
    const t = tabHas();
    // The desktop's archive tools open every archive the viewer lists, 7z included.
    if (t && t.meta.kind === "zip")
      get("extract", { p: t.meta.path }).then(() => hud("Extracting with the archive tool…"), e => hud(e.message));
    else hud("Extract works on archives");
  },
  "new-tab": () => newTabHere(),
  "open": chooseFile,
  "open-quickly": () => openFinder(),
  "close-tab": () => { const t = activeTab(); if (t) closeTab(t); },
  "reopen-tab": () => reopenTab(),
  "reveal": () => { const t = activeTab(); if (t && t.meta && !needsWindow("Show in Folder")) reveal(t.meta.path); },
  "copy-path": () => {
    const t = activeTab();
    if (!t || !t.meta) return;
    const p = t.meta.path;
    copyText(p).then(() => hud("Copied " + tilde(p)), e => hud(e.message));
  },
  // The sidebar too: a file that grew is listed with its size now.
  "reload": () => {
    const t = activeTab();
    if (!t || !t.meta) return;
    reloadTab(t);
    // A folder shown as the tab lists itself again as it is drawn.
    const self = t.meta.kind === "dir" && t.meta.path === t.dir;
    if (t.dir && t.dirV !== "gone" && !self) listDir(t.dir, t.meta.path, t, true).catch(() => {});
  },
  "find": () => openFind("find"),
  "outline": () => {
    setPref("outline", !S.outline);
    const t = activeTab();
    if (S.outline && !(t && t.heads && t.heads.length)) hud("The outline shows for documents with headings");
  },
  "goto-line": () => openFind("line"),
  "wrap": () => { setPref("wrap", !S.wrap); hud(S.wrap ? "Long lines wrap" : "Long lines scroll sideways"); },
  "find-next": () => findStep(false),
  "find-prev": () => findStep(true),
  "find-selection": findSelection,
  "sidebar": () => {
    const t = activeTab();
    if (!t) return;
    setSideToggle(t, !sideShown());
    applySide();
    report();
    if (sideShown() && !$("#side").firstChild && t.meta) listDir(t.meta.kind === "dir" ? t.meta.path : t.meta.parent || parentOf(t.meta.path), t.meta.path, t).catch(() => {});
  },
  "status": () => setPref("status", !S.status),
  "hex": toggleHex,
  "thumbs": () => viewCall("thumbs"),
  "info": () => viewCall("info"),
  "theme-system": () => { setPref("theme", "system"); hud("Theme: Follow System"); },
  "theme-night": () => { setPref("theme", "night"); hud("Theme: Night"); },
  "theme-light": () => { setPref("theme", "light"); hud("Theme: Light"); },
  "theme-mono": () => { setPref("theme", "mono"); hud("Theme: Mono"); },
  "zoom-actual": () => zoomCmd("zoom-actual"),
  "zoom-in": () => zoomCmd("zoom-in"),
  "zoom-out": () => zoomCmd("zoom-out"),
  "prev-file": () => step(-1),
  "next-file": () => step(1),
  "up": () => {
    const t = activeTab();
    if (!t) return;
    if (t.viewer && t.viewer.up && t.viewer.up()) return;
    const p = t.meta ? (t.meta.kind === "dir" ? (t.meta.parent || "/") : t.meta.parent || parentOf(t.meta.path)) : "/";
    openFolder(t, p);
  },
  "top": goTop,
  "bottom": goEnd,
  "prev-tab": () => { const n = state.tabs.length; if (n > 1) activate(state.tabs[(state.active + n - 1) % n]); },
  "next-tab": () => { const n = state.tabs.length; if (n > 1) activate(state.tabs[(state.active + 1) % n]); },
  "keys": () => helpShow(),
};

function runCmd(id, via) {
  const f = CMDS[id];
  if (!f) return;
  mark("cmd", { id, via });
  f();
}

// On Linux the Command key of the menus is Ctrl and the Control key is Super (no chord uses Super:
// the desktops keep it).
function chord(e) {
  let k = e.key.toLowerCase();
  // Shift+Tab comes as ISO_Left_Tab from X, which not every engine names "Tab".
  if (e.keyCode === 9 || e.code === "Tab") k = "tab";
  if (e.altKey && /^(Key[A-Z]|Digit[0-9])$/.test(e.code)) k = e.code.slice(-1).toLowerCase();
  return (e.altKey ? "alt+" : "") + (e.metaKey ? "ctrl+" : "") + (e.ctrlKey ? "meta+" : "") + (e.shiftKey ? "shift+" : "") + k;
}

const KEYMAP = {
  "meta+a": "select-all", "meta+p": "print", "meta+o": "open", "meta+e": "find-selection", "meta+i": "info", "alt+meta+c": "copy-path", "alt+meta+r": "reveal",
  "alt+meta+2": "thumbs", "meta+shift+?": "keys", "meta+?": "keys",
  "meta+shift+o": "open-quickly", "meta+shift+e": "extract", "meta+f": "find", "meta+,": "settings", "meta+w": "close-tab", "meta+t": "new-tab",
  "meta+shift+t": "reopen-tab", "meta+tab": "next-tab", "meta+pagedown": "next-tab", "meta+shift+}": "next-tab", "meta+shift+]": "next-tab",
  "meta+shift+tab": "prev-tab", "meta+pageup": "prev-tab", "meta+shift+{": "prev-tab", "meta+shift+[": "prev-tab", "meta+g": "find-next",
  "meta+shift+g": "find-prev", "meta+l": "goto-line", "meta+shift+l": "outline", "meta+r": "reload", "meta+[": "prev-file", "meta+]": "next-file",
  "meta+arrowup": "up", "meta+home": "top", "meta+end": "bottom", "meta+shift+x": "hex", "meta+/": "status",
  "meta+0": "zoom-actual", "meta+=": "zoom-in", "meta++": "zoom-in", "meta+shift++": "zoom-in", "meta+-": "zoom-out",
};

const INTERACTIVE = "button,a,input,textarea,select,summary,[contenteditable],[role=button],[role=link],[role=checkbox],[role=radio],[role=switch],[role=tab],[role=menuitem],[role=menuitemcheckbox],[role=menuitemradio],[role=slider],[role=spinbutton],[role=textbox],[role=combobox],[role=listbox],[role=option],[role=treeitem]";

function onKey(e) {
  const tab = activeTab();
  if (tab) setProvisional(tab, false);
  const t = e.target;
  if (t && t.closest && (t.closest("input,textarea,select") || t.closest("#side"))) return;
  if (e.ctrlKey || e.metaKey) {
    const c = chord(e);
    const id = KEYMAP[c];
    if (id) { e.preventDefault(); runCmd(id, "key"); }
    else if (c === "meta+c") copyCmd(e);
    return;
  }
  if (e.altKey) {
    if (e.code === "KeyZ") { e.preventDefault(); runCmd("wrap", "key"); }
    return;
  }
  if (t && t.closest && t.closest(INTERACTIVE)) return;
  const v = tab && tab.viewer;
  if ((e.key === "Backspace" || e.key === "ArrowLeft") && v && v.up && v.up()) { e.preventDefault(); return; }
  if (v && v.move && e.key.startsWith("Arrow")) {
    e.preventDefault();
    const d = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] }[e.key];
    v.move(d[0], d[1], e.shiftKey);
    return;
  }
  if (e.key === "Enter" && v && v.enter) { e.preventDefault(); v.enter(); return; }
  if (v && v.scrollKey && !e.shiftKey && (t === v.scroller || t === document.body) && v.scrollKey(e.key)) { e.preventDefault(); return; }
  const keys = {
    "t": cycleTheme, ":": () => openFind("line"), "[": () => step(-1), "]": () => step(1),
    "j": () => scrollBy(20), "k": () => scrollBy(-20), "d": () => scrollBy(viewH() / 2), " ": () => scrollBy(viewH() * 0.9), "u": () => scrollBy(-viewH() / 2),
    "g": goTop, "G": goEnd, "/": () => openFind("find"), "n": () => findStep(false), "N": () => findStep(true), "x": toggleHex,
    "?": () => helpShow(), "\\": () => runCmd("sidebar", "key"),
    "+": () => viewCall("zoom", "+"), "=": () => viewCall("zoom", "="), "-": () => viewCall("zoom", "-"), "0": () => viewCall("zoom", "0"),
    "i": () => viewCall("info"), "b": () => viewCall("thumbs"), ",": () => viewCall("frame", -1), ".": () => viewCall("frame", 1), "p": () => viewCall("play"),
    "Escape": () => {
      if (finderOpen()) closeFinder();
      else if (!$("#help").hidden) helpShow(false);
      else if (prefsOpen()) closePrefs();
      else if (tab) { clearFind(tab); if (v && v.redraw) v.redraw(); }
    },
  };
  const f = keys[e.key];
  if (f) { e.preventDefault(); f(); }
}
document.addEventListener("keydown", onKey);

// ⌘C: selected text is the system's to copy; a sheet copies its cells; else say what copies.
function copyCmd(e) {
  if (selectedText()) return false;
  const v = activeTab() && activeTab().viewer;
  if (v && typeof v.copy === "function") {
    try { if (v.copy()) { if (e) e.preventDefault(); return true; } } catch (x) { hud("Can't copy: " + x.message); return true; }
  }
  if (e) e.preventDefault();
  hud("Nothing selected · Ctrl+Alt+C copies the file's path");
  return true;
}
// The text of the selected rows of a text or hex view, without their line numbers or offsets:
// WebKitGTK copies unselectable text too. Null when the selection is not in such rows.
function rowsText() {
  const sel = getSelection();
  if (!sel || sel.isCollapsed || !sel.rangeCount) return null;
  const range = sel.getRangeAt(0);
  const box = range.commonAncestorContainer;
  const el = box.nodeType === 1 ? box : box.parentElement;
  if (!el || !el.closest(".vrows")) return null;
  const frag = range.cloneContents();
  if (!frag.querySelector(".ln,.off") && !el.closest(".r")) return null;
  frag.querySelectorAll(".ln,.off").forEach(n => n.remove());
  const rows = frag.querySelectorAll(".r");
  return rows.length ? [...rows].map(r => r.textContent).join("\n") : frag.textContent;
}
// Edit ▸ Copy, or a ⌘C the page left alone: the clipboard event can only take text given at once.
document.addEventListener("copy", e => {
  const sel = getSelection();
  const lines = inAllBox(sel) ? String(sel) : rowsText();
  if (lines != null && e.clipboardData) {
    e.preventDefault();
    e.clipboardData.setData("text/plain", lines);
    return;
  }
  const v = activeTab() && activeTab().viewer;
  if (!v || typeof v.copy !== "function" || selectedText()) return;
  e.preventDefault();
  const text = v.tsvNow ? v.tsvNow() : null;
  if (text != null && e.clipboardData) {
    e.clipboardData.setData("text/plain", text);
    hud("Copied " + plural(text.split("\n").length, " row", " rows"));
  } else if (!v.copy()) hud("Nothing selected · Ctrl+Alt+C copies the file's path");
});
document.addEventListener("pointerdown", () => { const t = activeTab(); if (t) setProvisional(t, false); }, true);
$("#sideBtn").onclick = () => runCmd("sidebar", "button");
$("#olBtn").onclick = () => runCmd("outline", "button");

Object.assign(kiv, { CMDS, runCmd, chord, KEYMAP, onKey, syncKeys });
