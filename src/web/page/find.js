// Find bar (find and Go to Line) and Open Quickly.

const { setFound, setQuery, setFindStat, setGoto, $, activeTab, sep, focusView, STALE, hud, windowRoot, base,
  get, esc, tilde, plural, dot, kivOpenTab, openPath, helpShow } = kiv;

let findMode = "find", findTimer = 0, findChain = Promise.resolve();
const fbar = $("#findbar"), fq = $("#fq"), fstat = $("#fstat");

// Whether the find bar is open to find (not to go to a line).
function finding() { return !fbar.hidden && findMode === "find"; }

// The same rule as the server's find: any upper-case letter (É too) makes the query match case,
// so the marks on screen are the matches it counted and jumped to.
function smartFold(q) { return !/\p{Uppercase}/u.test(q); }
function asciiLower(s) { return s.replace(/[A-Z]/g, c => String.fromCharCode(c.charCodeAt(0) + 32)); }

// Marks every match of q in the element's text, also across the highlighter's spans.
function markText(root, q) {
  if (!q) return;
  const fold = smartFold(q), needle = fold ? asciiLower(q) : q;
  const nodes = [], starts = [];
  let text = "";
  const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) { nodes.push(n); starts.push(text.length); text += n.data; }
  const hay = fold ? asciiLower(text) : text;
  const found = [];
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) found.push(i);
  for (let m = found.length - 1; m >= 0; m--) {
    const a = found[m], b = a + needle.length;
    for (let k = nodes.length - 1; k >= 0; k--) {
      const ns = starts[k], ne = ns + nodes[k].data.length;
      if (ne <= a || ns >= b) continue;
      let target = nodes[k];
      const s = Math.max(a, ns) - ns, e = Math.min(b, ne) - ns;
      if (s > 0) target = target.splitText(s);
      if (e - s < target.data.length) target.splitText(e - s);
      const mk = document.createElement("mark");
      target.replaceWith(mk);
      mk.append(target);
    }
  }
}

function openFind(mode) {
  findMode = mode === "line" ? "line" : "find";
  const tab = activeTab(), v = tab && tab.viewer;
  fbar.hidden = false;
  fbar.classList.remove("fail");
  fbar.classList.toggle("line", findMode === "line");
  fstat.textContent = "";
  if (tab) setFindStat(tab, "");
  if (findMode === "line") {
    lineHint(v);
    fq.value = "";
  } else {
    fq.placeholder = "Find";
    fq.value = tab ? tab.find.q : "";
  }
  fq.focus();
  fq.select();
}

function lineHint(v) { fq.placeholder = "Go to line" + (v && v.total ? " (1–" + sep(v.total()) + ")" : ""); }

// The open bar shows the active tab's own counter, and its query once the tab changed; Go to
// Line gives the range of the shown view, not of the one it was opened over.
function paintStat(tab) {
  if (fbar.hidden || findMode !== "find") return;
  const stat = tab ? tab.find.stat : "";
  fstat.textContent = stat;
  fbar.classList.toggle("fail", stat === "no matches");
}
function paintFind(tab) {
  if (fbar.hidden) return;
  if (findMode === "line") { lineHint(tab && tab.viewer); return; }
  fq.value = tab ? tab.find.q : "";
  paintStat(tab);
}

function closeFind() {
  fbar.hidden = true;
  clearTimeout(findTimer);
  const tab = activeTab();
  if (tab) { setFound(tab, -1); if (tab.viewer && tab.viewer.redraw) tab.viewer.redraw(); }
  focusView();
}

// The search belongs to the tab shown when it was asked for: it may wait behind another one
// while the user shows a different tab (or closes this one).
function findStep(rev, from) {
  const tab = activeTab();
  const run = async () => {
    if (!tab || !tab.find.q || !kiv.state.tabs.includes(tab)) return;
    const v = tab.viewer;
    const show = text => { setFindStat(tab, text); if (tab === activeTab()) paintStat(tab); };
    if (!v || !v.find) { show("can't search this file"); return; }
    show("…");
    try {
      show(await v.find(tab.find.q, !!rev, from === undefined ? -1 : from));
    } catch (e) {
      if (e !== STALE) show(e.message);
    }
  };
  findChain = findChain.then(run, run);
  return findChain;
}

function takeQuery() {
  const tab = activeTab();
  if (tab && fq.value !== tab.find.q) setQuery(tab, fq.value);
}

fq.addEventListener("input", () => {
  if (findMode !== "find") return;
  clearTimeout(findTimer);
  findTimer = setTimeout(() => {
    const tab = activeTab();
    if (!tab || fq.value === tab.find.q) return;
    const from = tab.find.line;
    setQuery(tab, fq.value);
    if (!tab.find.q) {
      setFindStat(tab, "");
      paintStat(tab);
      if (tab.viewer && tab.viewer.redraw) tab.viewer.redraw();
      return;
    }
    findStep(false, from);
  }, 120);
});
fq.addEventListener("keydown", e => {
  e.stopPropagation();
  // Chords of commands (find next, Go to Line, tabs, print…) work while typing here too.
  const id = (e.ctrlKey || e.metaKey) && kiv.KEYMAP[kiv.chord(e)];
  if (id) {
    e.preventDefault();
    if (findMode === "find" && (id === "find-next" || id === "find-prev")) { clearTimeout(findTimer); takeQuery(); }
    kiv.runCmd(id, "key");
    return;
  }
  if (e.key === "Escape") { e.preventDefault(); closeFind(); return; }
  if (e.key !== "Enter") return;
  e.preventDefault();
  if (findMode === "line") {
    const t = fq.value.trim();
    if (/^\d+$/.test(t) && +t > 0) { gotoLine(+t); closeFind(); }
    return;
  }
  clearTimeout(findTimer);
  takeQuery();
  findStep(e.shiftKey);
});
$("#fprev").onclick = () => { takeQuery(); findStep(true); fq.focus(); };
$("#fnext").onclick = () => { takeQuery(); findStep(false); fq.focus(); };
$("#fclose").onclick = closeFind;

function gotoLine(n) {
  const tab = activeTab(), v = tab && tab.viewer;
  if (!v || !v.setTopRow || !v.total) { hud("Go to Line works in text files and sheets"); return; }
  const row = Math.max(0, Math.min(n - 1, v.total() - 1));
  if (v.setSel) {
    const fr = v.frozen ? v.frozen[0] || 0 : 0;
    v.setSel({ r0: row, c0: 0, r1: row, c1: 0 });
    v.setTopRow(Math.max(0, row - fr));
    return;
  }
  setGoto(tab, row);
  v.scrollToRow(row);
  v.redraw();
}

// ---- Open Quickly
const fz = { files: [], lower: [], root: "", recent: [], hits: [], on: 0, head: "" };
const finder = $("#finder"), fzIn = $("#fz"), fzList = $("#fzlist"), fzFoot = $("#fzfoot");

function fuzzy(q, s) {
  let score = 0, j = 0, run = 0, prev = -2;
  const pos = [];
  for (const ch of q) {
    const k = s.indexOf(ch, j);
    if (k < 0) return null;
    run = k === prev + 1 ? run + 1 : 0;
    const start = k === 0 || "/_-. ".includes(s[k - 1]);
    score += 1 + run * 3 + (start ? 4 : 0) - Math.min(k - j, 8) * 0.1;
    pos.push(k);
    prev = k;
    j = k + 1;
  }
  if (pos.length && pos[0] > s.lastIndexOf("/")) score += 6;
  return { score: score - s.length * 0.01, pos };
}

function finderOpen() { return !finder.hidden; }
async function openFinder() {
  $("#prefs").hidden = true;
  $("#help").hidden = true;
  finder.hidden = false;
  $("#scrim").hidden = false;
  fzIn.value = "";
  fz.on = 0;
  fz.head = "";
  const tab = activeTab();
  const here = tab ? tab.dir || (tab.meta ? tab.meta.path : tab.path) : "";
  const winRoot = windowRoot();
  const inside = winRoot && winRoot !== "/" && here && (here === winRoot || here.startsWith(winRoot + "/"));
  const root = inside ? winRoot : here;
  const want = root ? root.replace(/\/+$/, "") || "/" : "";
  fzIn.placeholder = root ? "Search " + base(want) + " and recent files" : "Open Quickly";
  if (want !== fz.root) { fz.files = []; fz.lower = []; }
  fzRender();
  fzIn.focus();
  const cur = tab && tab.meta ? tab.meta.path : null;
  const jobs = [get("recent").then(a => { fz.recent = (a.files || []).filter(p => p !== cur).slice(0, 20); })];
  if (root && !(fz.root === want && fz.files.length)) {
    jobs.push(get("files", { p: root }).then(a => {
      fz.root = String(a.root).replace(/\/+$/, "") || "/";
      fz.files = a.files || [];
      fz.lower = fz.files.map(f => f.toLowerCase());
    }));
  }
  try { await Promise.all(jobs); } catch (e) { if (e !== STALE) fz.head = e.message; }
  if (finderOpen()) fzRender();
}

function closeFinder(quiet) {
  if (finder.hidden) return;
  finder.hidden = true;
  $("#scrim").hidden = $("#help").hidden;
  if (!quiet) focusView();
}

function fzLabel(path, pos, off) {
  const lbl = path;
  const cut = lbl.lastIndexOf("/") + 1;
  const bold = new Set((pos || []).map(p => p + off));
  const part = (a, b) => { let s = ""; for (let i = a; i < b; i++) s += bold.has(i) ? "<b>" + esc(lbl[i]) + "</b>" : esc(lbl[i]); return s; };
  return { dir: part(0, cut), name: part(cut, lbl.length) };
}

function fzRender() {
  const t0 = performance.now();
  const q = fzIn.value.trim().toLowerCase();
  const rootShown = fz.root ? tilde(fz.root) : "/";
  const hits = [];
  let head = fz.head;
  if (!q) {
    for (const p of fz.recent) hits.push({ path: p, label: tilde(p), pos: [], off: 0, recent: true });
    if (!head && hits.length) head = "Recent";
    fzFoot.innerHTML = "<span>" + (fz.files.length || fz.root ? esc(sep(fz.files.length) + " files in " + rootShown) : "") + "</span><span>" + (fz.files.length ? "↑↓ ⏎ · Ctrl+Enter new tab" : "") + "</span>";
  } else {
    const seen = new Set();
    for (const p of fz.recent) {
      const label = tilde(p);
      const cut = q.includes("/") ? 0 : label.lastIndexOf("/") + 1;
      const m = fuzzy(q, label.slice(cut).toLowerCase());
      if (m) { hits.push({ path: p, label, score: m.score + 8, pos: m.pos, off: cut, recent: true }); seen.add(p); }
    }
    const prefix = fz.root === "/" ? "/" : fz.root + "/";
    for (let i = 0; i < fz.lower.length; i++) {
      const m = fuzzy(q, fz.lower[i]);
      if (!m) continue;
      const path = prefix + fz.files[i];
      if (seen.has(path)) continue;
      hits.push({ path, label: fz.files[i], score: m.score, pos: m.pos, off: 0 });
    }
    hits.sort((a, b) => b.score - a.score);
    hits.length = Math.min(hits.length, 60);
    if (!hits.length && !head) head = "No file matches “" + q + "”";
    const n = hits.length;
    fzFoot.innerHTML = "<span>" + esc(plural(n, " match", " matches") + " · " + sep(fz.files.length) + " files in " + rootShown) + "</span><span>" + (performance.now() - t0).toFixed(1) + " ms</span>";
  }
  fz.hits = hits;
  fz.on = Math.max(0, Math.min(fz.on, hits.length - 1));
  let html = head ? '<div class="hd">' + esc(head) + "</div>" : "";
  hits.forEach((h, i) => {
    const l = fzLabel(h.label, h.pos, h.off);
    html += '<div class="fr' + (i === fz.on ? " on" : "") + '" role="option" data-i="' + i + '">' + dot(h.path) + '<span class="nm">' + l.name +
      '</span><span class="dir"><span>' + l.dir + "</span></span>" + (h.recent ? '<span class="chip">recent</span>' : "") + "</div>";
  });
  fzList.innerHTML = html;
  const on = fzList.querySelector(".fr.on");
  if (on) on.scrollIntoView({ block: "nearest" });
}

function fzOpen(i, newTabToo) {
  const h = fz.hits[i];
  if (!h) return;
  closeFinder();
  if (newTabToo) kivOpenTab(h.path); else openPath(h.path);
}

fzIn.addEventListener("input", () => { fz.on = 0; fzRender(); });
fzIn.addEventListener("keydown", e => {
  e.stopPropagation();
  const k = e.key;
  const down = k === "ArrowDown" || (e.ctrlKey && (k === "n" || k === "j"));
  const up = k === "ArrowUp" || (e.ctrlKey && (k === "p" || k === "k"));
  if (down || up) {
    e.preventDefault();
    fz.on = Math.max(0, Math.min(fz.hits.length - 1, fz.on + (down ? 1 : -1)));
    fzRender();
  } else if (k === "Enter") {
    e.preventDefault();
    fzOpen(fz.on, e.metaKey || e.ctrlKey);
  } else if (k === "Escape") {
    e.preventDefault();
    closeFinder();
  }
});
fzList.addEventListener("click", e => {
  const r = e.target.closest(".fr");
  if (r) fzOpen(+r.dataset.i, e.metaKey || e.ctrlKey);
});
$("#scrim").addEventListener("click", () => { closeFinder(); helpShow(false); });
$("#fzBtn").onclick = () => kiv.runCmd("open-quickly", "button");

Object.assign(kiv, { finding, paintFind, markText, openFind, findStep, fuzzy, finderOpen, openFinder,
  closeFinder });
