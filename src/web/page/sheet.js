// Sheet view: workbooks and CSV/TSV as a grid. Rows come in pages while the server still loads
// the file; only the rows and columns near the view are in the document, so a million rows by
// five hundred columns costs what a screenful does.

const { setSheet, setViewer, elt, get, stCount, sep, activeTab, msText, esc, pager,
  virtualList, hud, plural, coalesce, reloadTab, OVERSCAN, SHUT } = kiv;

const SHEET_PAGE = 200, RH = 26, MAX_COLS = 500, MAX_FROZEN = 20, COL_MIN = 28, COL_MAX = 640, ROWNUM_MIN = 60;
const STAT_ROWS = 50000, COPY_ROWS = 100000, COPY_STEP = 2000, SHEET_POLL_MS = 300, COL_OVERSCAN = 2;
// A load that is not done yet is often done a few milliseconds later: look again soon at first.
const SHEET_POLL_FIRST = [20, 50, 100];
// A CSV that grows is read again at most this often, however fast it is written.
const SHEET_GROW_GAP_MS = 300;
const NUM = /^\(?[-+−]?[$€£¥₹]?\s?(\d{1,3}(,\d{3})+|\d+)(\.\d+)?([eE][-+]?\d+)?\s?%?\)?$/;

function isNum(text) { return text != null && text !== "" && NUM.test(String(text)); }

function numOf(text) {
  const t = String(text).trim();
  const v = Number(t.replace(/[^0-9.eE+-]/g, "").replace(/^[+-]/, ""));
  const lead = t.slice(0, t.search(/\d/) < 0 ? t.length : t.search(/\d/));
  const neg = /[(−-]/.test(lead);
  // "(5%)" is a percentage too: the closing parenthesis comes after the sign.
  return (neg ? -v : v) / (/%\)?$/.test(t) ? 100 : 1);
}

function colName(i) {
  let s = "";
  for (let n = i + 1; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

// Text widths in the grid's font (the cells' padding and border come on top: CELL_PAD). A canvas
// measures without laying anything out.
const CELL_PAD = 13;
let measureCtx = null;
function textWidth(text, bold) {
  if (!measureCtx) measureCtx = document.createElement("canvas").getContext("2d");
  const mono = getComputedStyle(document.documentElement).getPropertyValue("--mono").trim() || "monospace";
  measureCtx.font = (bold ? "700 " : "") + "12.5px " + mono;
  // A cell shows one line: the widest line of the text is what must fit.
  let w = 0;
  for (const line of String(text).split("\n")) w = Math.max(w, measureCtx.measureText(line).width);
  return w;
}

function fmtStat(n) { return n.toLocaleString(undefined, { maximumFractionDigits: 4 }); }

async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) { await navigator.clipboard.writeText(text); return; }
  } catch (e) { /* no permission or no focus: the copy command below still works */ }
  const ta = elt("textarea");
  ta.value = text;
  ta.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
  document.body.append(ta);
  ta.select();
  const ok = document.execCommand("copy");
  ta.remove();
  if (!ok) throw new Error("clipboard: the copy was refused");
}

// Cells of one row as text for the clipboard: tabs and line breaks would split the cell.
function tsvRow(row, c0, c1) {
  const out = [];
  for (let c = c0; c <= c1; c++) out.push(String((row && row[c]) ?? "").replace(/[\t\r\n]/g, " "));
  return out.join("\t");
}

async function viewSheet(meta, sheetIdx, tab) {
  const p = meta.path, gen = tab.gen;
  setSheet(tab, sheetIdx);
  const ask = (s, n) => get("sheet", { p, sheet: sheetIdx, s, n }, "json", tab);
  const first = await ask(0, SHEET_PAGE);
  const fx = new Map();
  const addF = (a, s) => { for (const [r, c, f] of a.f || []) fx.set((s + r) + "," + c, f); };
  addF(first, 0);
  const sheets = Array.isArray(first.sheets) ? first.sheets : [];
  const realCols = Number(first.cols) || 0;
  const ncols = Math.max(1, Math.min(realCols, MAX_COLS));
  let total = Number(first.total) || 0, done = first.done !== false;
  const rows0 = first.rows || [];
  const fileFrozen = Array.isArray(first.frozen) ? first.frozen : [0, 0];

  // A CSV whose first row reads as distinct names is a header row.
  let header = false;
  if (meta.kind === "csv" && !(fileFrozen[0] > 0) && total > 1 && rows0.length) {
    const r = rows0[0], seen = new Set();
    header = true;
    for (let c = 0; c < ncols && header; c++) {
      const v = r[c];
      if (v == null || v === "" || isNum(v) || seen.has(v)) header = false;
      seen.add(v);
    }
  }
  const fr = header ? 1 : Math.max(0, Math.min(Number(fileFrozen[0]) || 0, MAX_FROZEN, rows0.length));
  const fc = Math.max(0, Math.min(Number(fileFrozen[1]) || 0, ncols));

  const widths = new Array(ncols), lefts = new Array(ncols + 1);
  const defw = Number(first.defw) || 0;
  // Widths fit the text as shown, measured in the grid's font: a file's own width was set for
  // its own program's font and formats (a date written longer here would show cut), so it only
  // ever widens a column. Fitted columns take their longest text among the rows loaded so far.
  const fileW = new Array(ncols).fill(0), fitLen = new Array(ncols).fill(0), fitPx = new Array(ncols).fill(0);
  const fitWidth = c => {
    const text = fitPx[c] ? Math.min(360, fitPx[c] + CELL_PAD + 7) : 0;
    const w = fileW[c] ? Math.max(fileW[c], text) : Math.max(defw, Math.min(360, Math.max(56, text)));
    return Math.round(Math.max(COL_MIN, Math.min(COL_MAX, w)));
  };
  // The texts worth measuring in a column: in a monospace font only those near the longest can
  // be the widest (wide characters count twice at most).
  function measureRows(rows, from, bold) {
    const lens = new Array(ncols).fill(0);
    for (const r of rows) {
      if (!r) continue;
      const n = Math.min(ncols, r.length);
      for (let c = 0; c < n; c++) if (r[c] != null) lens[c] = Math.max(lens[c], String(r[c]).length);
    }
    let wider = false;
    rows.forEach((r, i) => {
      if (!r) return;
      const n = Math.min(ncols, r.length);
      for (let c = 0; c < n; c++) {
        if (r[c] == null || r[c] === "") continue;
        const t = String(r[c]);
        if (t.length * 2 < lens[c] || t.length * 2 < fitLen[c]) continue;
        fitLen[c] = Math.max(fitLen[c], t.length);
        const px = textWidth(t, bold && from + i === 0);
        if (px > fitPx[c]) { fitPx[c] = px; wider = true; }
      }
    });
    return wider;
  }
  for (let c = 0; c < ncols; c++) {
    const w = first.widths && Number(first.widths[c]);
    if (w) fileW[c] = Math.max(COL_MIN, Math.min(COL_MAX, w));
    fitPx[c] = textWidth(colName(c));
  }
  measureRows(rows0, 0, header);
  for (let c = 0; c < ncols; c++) widths[c] = fitWidth(c);
  // The row-number column holds the largest row number of the sheet; it grows as rows arrive.
  let rnW = ROWNUM_MIN;
  const rnWidth = () => Math.max(ROWNUM_MIN, Math.ceil(textWidth(String(Math.max(1, total))) + CELL_PAD + 2));
  rnW = rnWidth();
  let gridW = 0, frozenW = 0;
  const layout = () => {
    lefts[0] = 0;
    for (let c = 0; c < ncols; c++) lefts[c + 1] = lefts[c] + widths[c];
    gridW = rnW + lefts[ncols];
    frozenW = lefts[fc];
  };
  layout();

  const count = () => stCount(tab, sep(total) + " rows × " + sep(realCols) + " cols" + (realCols > MAX_COLS ? " (showing 500)" : "") + (done ? "" : " · loading"));
  count();
  const warnNow = () => { if (first.warn && tab === activeTab()) msText("warning: " + first.warn); };

  const box = elt("div", "sheetv");
  const bar = elt("div", "sbar", '<span class="addr">—</span><span class="val">Click a cell to see its value and formula · ⇧ arrows select</span><span class="stat"></span>');
  const host = elt("div", "sgrid");
  box.append(bar, host);
  const active = Math.min(sheetIdx, Math.max(0, sheets.length - 1));
  if (sheets.length > 1) {
    const tabs = elt("div", "stabs");
    tabs.setAttribute("role", "tablist");
    tabs.innerHTML = sheets.map((n, i) => '<button role="tab" data-s="' + i + '" class="' + (i === active ? "on" : "") + '" aria-selected="' + (i === active) + '">' + esc(n || "Sheet " + (i + 1)) + "</button>").join("");
    tabs.addEventListener("click", e => {
      const b = e.target.closest("button[data-s]");
      if (!b || tab.gen !== gen || +b.dataset.s === active) return;
      v.destroy();
      tab.el.replaceChildren();
      viewSheet(meta, +b.dataset.s, tab).then(nv => { if (tab.gen === gen) setViewer(tab, nv); }, e2 => { if (tab.gen === gen) kiv.viewFailed(tab, e2); });
    });
    box.append(tabs);
  }
  tab.el.append(box);

  let list = null, sel = null, c0 = fc, c1 = Math.min(ncols, fc + 30), pollT = 0, dead = false;
  // A wider text in rows that arrive later widens its fitted column; columns never narrow.
  function widen(rows) {
    if (!measureRows(rows, -1, false)) return;
    let wider = false;
    for (let c = 0; c < ncols; c++) {
      const w = fitWidth(c);
      if (w > widths[c]) { widths[c] = w; wider = true; }
    }
    if (wider && list) relayout();
  }
  function relayout() {
    layout();
    for (const e of list.scroller.querySelectorAll(".vspace,.vrows")) e.style.width = gridW + "px";
    head.style.width = gridW + "px";
    list.scroller.style.setProperty("--rnw", rnW + "px");
    colRange();
    list.later();
  }
  const noteWarn = a => { if (a.warn && a.warn !== first.warn) { first.warn = a.warn; if (done) warnNow(); } };
  const pg = pager(SHEET_PAGE, async (s, n) => {
    // A window may come back short: a file still loading (the server waited long already), or a
    // CSV window that ended at its byte budget. Ask again for the rest of the page.
    const rows = [];
    for (;;) {
      const at = s + rows.length, a = await ask(at, n - rows.length);
      addF(a, at);
      noteWarn(a);
      const got = a.rows || [];
      widen(got);
      for (const r of got) rows.push(r);
      if (rows.length >= n || dead) return rows;
      if (a.done !== false) {
        if (!got.length || at + got.length >= (Number(a.total) || 0)) return rows;
        continue;
      }
      await new Promise(r => setTimeout(r, SHEET_POLL_MS));
    }
  }, () => { if (list) list.later(); if (sel) paintBar(); }, rows0.length >= Math.min(SHEET_PAGE, total) ? rows0 : null, null, tab);

  const inSel = (r, c) => sel && r >= Math.min(sel.r0, sel.r1) && r <= Math.max(sel.r0, sel.r1) && c >= Math.min(sel.c0, sel.c1) && c <= Math.max(sel.c0, sel.c1);
  function cell(r, c, text) {
    let cls = "cl";
    if (c < fc) cls += " fz";
    if (isNum(text)) cls += " num";
    if (inSel(r, c)) cls += " sel";
    if (fx.has(r + "," + c)) cls += " fx";
    const st = c < fc ? "width:" + widths[c] + "px;left:" + (rnW + lefts[c]) + "px" : "width:" + widths[c] + "px";
    return '<span class="' + cls + '" data-c="' + c + '" style="' + st + '">' + (text == null ? "" : esc(text)) + "</span>";
  }
  function rowHtml(r, cls) {
    const row = pg.peek(r);
    let h = '<div class="sr' + cls + '" data-r="' + r + '" style="width:' + gridW + 'px"><span class="rn">' + (r + 1) + "</span>";
    if (row === undefined) {
      pg(r);
      return h + (pg.shut() ? SHUT : '<span class="sk"></span>') + "</div>";
    }
    for (let c = 0; c < fc; c++) h += cell(r, c, row[c]);
    if (c0 > fc) h += '<i class="gap" style="width:' + (lefts[c0] - lefts[fc]) + 'px"></i>';
    for (let c = c0; c < c1; c++) h += cell(r, c, row[c]);
    return h + "</div>";
  }
  function headHtml() {
    let h = '<div class="sr lt" style="width:' + gridW + 'px"><span class="rn"></span>';
    const letter = c => '<span class="cl' + (c < fc ? " fz" : "") + '" style="width:' + widths[c] + "px" + (c < fc ? ";left:" + (rnW + lefts[c]) + "px" : "") + '">' + colName(c) + "</span>";
    for (let c = 0; c < fc; c++) h += letter(c);
    if (c0 > fc) h += '<i class="gap" style="width:' + (lefts[c0] - lefts[fc]) + 'px"></i>';
    for (let c = c0; c < c1; c++) h += letter(c);
    h += "</div>";
    for (let r = 0; r < fr; r++) h += rowHtml(r, header ? " frz hdr" : " frz");
    return h;
  }
  // The columns past the frozen ones that meet the view, a few either side.
  function colRange() {
    const sc = list.scroller, x0 = sc.scrollLeft + frozenW, x1 = sc.scrollLeft + sc.clientWidth - rnW;
    let lo = fc, hi = ncols;
    while (lo < hi) { const m = (lo + hi) >> 1; if (lefts[m + 1] > x0) hi = m; else lo = m + 1; }
    let a = lo, b = lo;
    while (b < ncols && lefts[b] < x1) b++;
    a = Math.max(fc, a - COL_OVERSCAN);
    b = Math.min(ncols, b + COL_OVERSCAN);
    const changed = a !== c0 || b !== c1;
    c0 = a; c1 = b;
    return changed;
  }
  const head = elt("div", "shead");
  const label = meta.name + ", sheet " + (sheets[active] || String(active + 1));
  list = virtualList(host, "sheet", RH, Math.max(0, total - fr), i => rowHtml(i + fr, ""), head, {
    label, hdrH: RH * (1 + fr),
    onDraw() { head.innerHTML = headHtml(); },
    destroy() { dead = true; clearTimeout(pollT); },
  });
  const sc = list.scroller;
  sc.classList.toggle("hashdr", header);
  sc.style.setProperty("--rnw", rnW + "px");
  for (const e of sc.querySelectorAll(".vspace,.vrows")) e.style.width = gridW + "px";
  head.style.width = gridW + "px";
  const onX = () => { if (colRange()) list.later(); };
  sc.addEventListener("scroll", onX, { passive: true });
  addEventListener("resize", onX);
  colRange();
  list.redraw();

  function paintBar() {
    const [addr, val, stat] = bar.children;
    if (!sel) { addr.textContent = "—"; return; }
    const nr = Math.abs(sel.r1 - sel.r0) + 1, nc = Math.abs(sel.c1 - sel.c0) + 1;
    addr.textContent = colName(sel.c1) + (sel.r1 + 1) + (nr * nc > 1 ? " · " + nr + "×" + nc : "");
    const row = pg.peek(sel.r1), text = row ? String(row[sel.c1] ?? "") : "";
    const f = fx.get(sel.r1 + "," + sel.c1);
    val.textContent = f != null ? (String(f).startsWith("=") ? f : "=" + f) + "   → " + text : text;
    const top = Math.min(sel.r0, sel.r1), bot = Math.min(Math.max(sel.r0, sel.r1), top + STAT_ROWS - 1);
    const ca = Math.min(sel.c0, sel.c1), cb = Math.max(sel.c0, sel.c1);
    let filled = 0, nums = 0, sum = 0, partial = false;
    for (let r = top; r <= bot; r++) {
      const rw = pg.peek(r);
      if (rw === undefined) { partial = true; continue; }
      for (let c = ca; c <= cb; c++) {
        const t = rw[c];
        if (t == null || t === "") continue;
        filled++;
        if (isNum(t)) { const x = numOf(t); if (Number.isFinite(x)) { sum += x; nums++; } }
      }
    }
    stat.textContent = filled < 2 ? "" : (nums ? "Sum " + fmtStat(sum) + " · Average " + fmtStat(sum / nums) + " · " : "") + "Count " + sep(filled) + (partial ? " (loaded rows)" : "");
  }
  function repaint() { paintBar(); list.later(); }
  function setSel(s) {
    if (!s) { sel = null; repaint(); return; }
    const ok = [s.r0, s.r1].every(r => Number.isInteger(r) && r >= 0 && r < total) && [s.c0, s.c1].every(c => Number.isInteger(c) && c >= 0 && c < ncols);
    if (!ok) return;
    sel = { r0: s.r0, c0: s.c0, r1: s.r1, c1: s.c1 };
    repaint();
  }
  sc.addEventListener("mousedown", e => {
    const ce = e.target.closest(".cl[data-c]"), re = ce && ce.closest(".sr[data-r]");
    if (!re) return;
    const r = +re.dataset.r, c = +ce.dataset.c;
    if (e.shiftKey && sel) { sel.r1 = r; sel.c1 = c; e.preventDefault(); }
    else sel = { r0: r, c0: c, r1: r, c1: c };
    repaint();
  });
  function showCol(c) {
    if (c < fc) return;
    const x = lefts[c], w = widths[c], left = sc.scrollLeft + frozenW, right = sc.scrollLeft + sc.clientWidth - rnW;
    if (x < left) sc.scrollLeft = x - frozenW;
    else if (x + w > right) sc.scrollLeft = x + w - (sc.clientWidth - rnW);
  }
  function move(dr, dc, extend) {
    if (!total) return;
    if (!sel) sel = { r0: Math.min(fr, total - 1), c0: 0, r1: Math.min(fr, total - 1), c1: 0 };
    const r = Math.max(0, Math.min(total - 1, sel.r1 + dr)), c = Math.max(0, Math.min(ncols - 1, sel.c1 + dc));
    sel.r1 = r; sel.c1 = c;
    if (!extend) { sel.r0 = r; sel.c0 = c; }
    if (r >= fr) {
      const top = list.topRow(), n = list.rows();
      if (r - fr < top || r - fr >= top + n - 1) list.scrollToRow(r - fr);
    }
    showCol(c);
    repaint();
  }
  const bounds = () => {
    const top = Math.min(sel.r0, sel.r1);
    return { top, bot: Math.min(Math.max(sel.r0, sel.r1), top + COPY_ROWS - 1), ca: Math.min(sel.c0, sel.c1), cb: Math.max(sel.c0, sel.c1) };
  };
  function tsvNow() {
    if (!sel) return null;
    const { top, bot, ca, cb } = bounds(), out = [];
    for (let r = top; r <= bot; r++) {
      const row = pg.peek(r);
      if (row === undefined) return null;
      out.push(tsvRow(row, ca, cb));
    }
    return out.join("\n");
  }
  async function copyAll() {
    const { top, bot, ca, cb } = bounds(), out = [];
    // A window may hold fewer rows than asked (a CSV window ends at its byte budget): go on
    // from the row after the last one received.
    for (let s = top; s <= bot;) {
      const a = await ask(s, Math.min(COPY_STEP, bot - s + 1));
      const got = a.rows || [];
      for (const row of got) out.push(tsvRow(row, ca, cb));
      if (!got.length) break;
      s += got.length;
    }
    await copyText(out.join("\n"));
    hud("Copied " + plural(out.length, " row", " rows"));
  }

  async function poll() {
    if (dead) return;
    try {
      const a = await ask(0, 1);
      if (dead) return;
      done = a.done !== false;
      if (a.warn) first.warn = a.warn;
      const n = Number(a.total) || 0;
      // A file read again after it grew counts its rows from the start: the rows shown stay.
      if (n > total || (done && n < total)) {
        total = n;
        list.setTotal(Math.max(0, total - fr));
        const w = rnWidth();
        if (w !== rnW) { rnW = w; relayout(); }
        if (wantTop != null) {
          list.setTopRow(wantTop);
          if (done || list.topRow() >= wantTop) wantTop = null;
        } else if (followEnd) list.toEnd();
      }
      if (done && (Number(a.cols) || 0) > realCols && tab.gen === gen) {
        // A CSV scanned behind its first window turned out wider than that window: build the
        // grid again with every column.
        v.destroy();
        tab.el.replaceChildren();
        viewSheet(meta, sheetIdx, tab).then(nv => { if (tab.gen === gen) setViewer(tab, nv); }, e2 => { if (tab.gen === gen) kiv.viewFailed(tab, e2); });
        return;
      }
      count();
      if (done) { followEnd = false; warnNow(); paintBar(); return; }
      pollT = setTimeout(poll, nextPoll());
    } catch (e) { /* a failed poll ends polling; the rows already shown stay */ }
  }
  // A place past the rows loaded so far (the view shown again where it was left while the file
  // loads again, a row gone to): taken as the rows reach it, unless the reader moves meanwhile.
  // followEnd: the view was at the end when the file grew past what one read holds.
  let wantTop = null, followEnd = false;
  function setTopRow(i) {
    followEnd = false;
    list.setTopRow(i);
    wantTop = !done && i > list.topRow() ? i : null;
  }
  const moved = () => { wantTop = null; followEnd = false; };
  for (const ev of ["wheel", "keydown", "mousedown", "touchstart"]) sc.addEventListener(ev, moved, { passive: true });
  let polls = 0;
  const nextPoll = () => SHEET_POLL_FIRST[polls++] ?? SHEET_POLL_MS;
  if (!done) pollT = setTimeout(poll, nextPoll());
  else warnNow();

  // A CSV written at its end takes its new rows in place, as a text view does, at most every
  // SHEET_GROW_GAP_MS. The watch takes a file written anew in place, larger, for one that grew,
  // so no row held is trusted: the rows that will be on screen (the frozen ones, and the rows in
  // view or, for a view at the end, from there to the new end) are read again, with one request
  // (the frozen rows come as its head). Any of them reading differently now (but the old last row,
  // which may have been half written) means the file was written anew: it is shown afresh, as
  // are more columns than the grid has. Otherwise they are kept and every other row is
  // forgotten, to be read when it is drawn.
  const grow = coalesce(SHEET_GROW_GAP_MS, async () => {
    if (dead) return;
    const top = fr + list.topRow(), atEnd = top + list.rows() >= total - 1;
    let s = Math.max(0, Math.min(top - OVERSCAN, total - 1));
    const e = atEnd ? s + SHEET_PAGE : Math.min(total, top + list.rows() + OVERSCAN);
    if (fr && s <= SHEET_PAGE) s = 0;
    const h = fr && s ? fr : undefined;
    const a = await get("sheet", { p, sheet: sheetIdx, s, n: Math.max(1, e - s), h }, "json", tab);
    if (dead) return;
    const got = a.rows || [], n = Number(a.total) || 0, loading = a.done === false;
    const differ = (rows, at) => rows.slice(0, Math.max(0, total - 1 - at)).some((r, k) => {
      const old = pg.peek(at + k);
      return old !== undefined && JSON.stringify(old) !== JSON.stringify(r);
    });
    const head = h ? (a.head || []).slice(0, fr) : [];
    if (differ(got, s) || differ(head, 0) || (Number(a.cols) || 0) > realCols || (!loading && n < total)) { reloadTab(tab); return; }
    addF(a, s);
    noteWarn(a);
    widen(got);
    pg.reset();
    pg.put(0, head);
    pg.put(s, got);
    const now = Math.max(total, n);
    if (atEnd && now > s + got.length) {
      const at = Math.max(0, now - SHEET_PAGE), b = await ask(at, SHEET_PAGE);
      if (dead) return;
      addF(b, at);
      widen(b.rows || []);
      pg.put(at, b.rows || []);
    }
    if (loading && done) { done = false; polls = 0; pollT = setTimeout(poll, nextPoll()); }
    // A view at the end follows the rows the file is still being read for, as they come.
    if (loading && atEnd) followEnd = true;
    if (now > total) {
      total = now;
      list.setTotal(Math.max(0, total - fr));
      const w = rnWidth();
      if (w !== rnW) { rnW = w; relayout(); }
      if (atEnd) list.toEnd();
    } else list.later();
    count();
  });

  const v = Object.assign({}, list, {
    isSheet: true,
    frozen: [fr, fc],
    setTopRow,
    toEnd() { wantTop = null; list.toEnd(); },
    scrollToRow(i) { wantTop = null; followEnd = false; list.scrollToRow(i); },
    getSel() { return sel ? Object.assign({}, sel) : null; },
    setSel,
    move,
    tsvNow,
    copy() {
      if (!sel) return false;
      // A refused copy leaves the sheet as it is and says so briefly.
      copyAll().catch(e => hud("Can't copy: " + (e && e.message || e)));
      return true;
    },
    destroy() { sc.removeEventListener("scroll", onX); removeEventListener("resize", onX); list.destroy(); },
  });
  if (meta.kind === "csv") v.refresh = grow;
  return v;
}

Object.assign(kiv, { isNum, copyText, viewSheet });
