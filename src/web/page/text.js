// Text and hex views. A text view holds a few pages of lines at most, whatever the file's size.

const { setVersion, setGoto, setFound, reloadTab, elt, get, stCount, plural, pager, STALE, CHANGED, esc, $,
  sep, S, wrapList, textCols, plain, virtualList, LH, OVERSCAN, url, oneAtATime, coalesce, exactPaths, SHUT } = kiv;

const TEXT_PAGE = 500, HEX_ROW = 16, HEX_PAGE = 256, SELECT_MAX_LINES = 20000, SELECT_STEP = 5000;
// A file that grows is read again at most this often, however fast it is written; a view near
// its end takes up to a screenful of new lines with that one request, and reads the new end by
// itself when more came, never the lines between, however long they are.
const GROW_GAP_MS = 300;

function emptyFile(tab) {
  tab.el.append(elt("div", "empty", "<h2>Empty file</h2><p>Nothing in it yet. Anything written to it shows up here by itself.</p>"));
}

// The HTML parser reads a carriage return as a line break, which would push a line with CR-only
// line ends out of its row: it goes in as a reference instead, which the parser keeps, and is
// drawn as a dim mark, so the row stays one line and a copy keeps the byte.
function crs(h) { return h.indexOf("\r") < 0 ? h : h.replace(/\r/g, '<span class="cr">&#13;</span>'); }

async function viewText(meta, tab) {
  const p = meta.path;
  // A reload reads the version its metadata named: one the file has left meanwhile (saved again
  // in place, maybe half written) is not shown for it, and the watch brings the next.
  const pv = tab.reloading && meta.v ? meta.v : undefined;
  const first = await get("lines", { p, s: 0, n: TEXT_PAGE, hl: 1, pv }, "json", tab);
  if (first.stale) throw new Error(CHANGED);
  setVersion(tab, first.v);
  let total = first.total;
  const isHtml = Array.isArray(first.html);
  // The number column is as wide as the largest number.
  const count = () => { stCount(tab, plural(total, " line", " lines")); tab.el.style.setProperty("--lnd", String(Math.max(total, 1)).length); };
  count();
  if (total === 0) {
    emptyFile(tab);
    return { isText: true, refresh() { reloadTab(tab); } };
  }
  let list = null;
  // Select All took the first `chosen` lines: those rows are lit, wherever the view is.
  let chosen = 0;
  const rowsOf = a => (isHtml ? a.html : a.lines) || [];
  // Lines are asked one request at a time, so every answer is at least as new as the last one.
  const gate = oneAtATime();
  let dead = false;
  const later = () => list && (list.later ? list.later() : list.redraw());
  // The line count of the newest version an answer came from. Its last line may have been half
  // written: once an answer shows the file grew past it, it is asked again (and drawn as it was
  // until then), unless that answer holds it already.
  let tail = total;
  function seen(a) {
    if (!(a.total > tail)) return;
    const n = rowsOf(a).length;
    if (!(a.start <= tail - 1 && tail - 1 < a.start + n)) pg.renew(tail - 1);
    tail = a.total;
  }
  // Growth is taken in at most every GROW_GAP_MS: the rows on screen stay as they are, the old
  // last line and the new lines come with one answer, and only then is the total raised, so a
  // view at the end shows the new lines with their text. The server calls a version grown when
  // the bytes just before its old end are as they were, which a file written anew in place can
  // keep: the rows in view (and those mounted around them) come again with that answer, a row
  // held that reads differently now shows the file afresh, and every other row held is
  // forgotten, to be read when it is drawn.
  const grow = coalesce(GROW_GAP_MS, () => gate.run(async () => {
    if (dead) return;
    const top = list.topRow(), rows = list.rows(), near = total - 1 < top + rows + OVERSCAN;
    const s = Math.max(0, Math.min(top - OVERSCAN, total - 1));
    const e = near ? total + rows + OVERSCAN : Math.min(total, top + rows + OVERSCAN);
    const a = await get("lines", { p, s, n: e - s, hl: 1, pv: tab.v }, "json", tab);
    if (a.stale) { reloadTab(tab); return; }
    if (dead) return;
    const got = rowsOf(a);
    // The old last line may have been half written. Highlighting stops past a size in one
    // answer, so highlighted lines are compared by their text.
    const differs = (old, r) => old !== undefined && old !== r && (!isHtml || plain(old) !== plain(r));
    if (got.slice(0, Math.max(0, total - 1 - a.start)).some((r, k) => differs(pg.peek(a.start + k), r))) {
      reloadTab(tab);
      return;
    }
    const atEnd = list.topRow() + list.rows() >= total - 1;
    seen(a);
    pg.reset();
    pg.put(a.start, got);
    if (a.total <= total) { setVersion(tab, a.v); later(); return; }
    // The version kept is the one whose line count shows, and only once it shows: a version
    // the count lags behind would be what the watch waits past, and the lines written meanwhile
    // would never come.
    let v = a.v;
    if (atEnd && a.total > a.start + got.length) {
      // More was written than one answer holds: the lines that will be on screen at the new end
      // are read before they show.
      const m = list.rows() + 2 * OVERSCAN;
      const b = await get("lines", { p, s: Math.max(0, a.total - m), n: m, hl: 1, pv: a.v }, "json", tab);
      if (b.stale) { reloadTab(tab); return; }
      if (dead) return;
      seen(b);
      pg.put(b.start, rowsOf(b));
      // Lines written since a was read come with another turn, at its new end.
      if (b.total === a.total) v = b.v;
      else grow().catch(() => {});
    }
    setVersion(tab, v);
    total = a.total;
    count();
    list.setTotal(total);
    if (atEnd) list.toEnd();
  }));
  const pg = pager(TEXT_PAGE, (s, n) => get("lines", { p, s, n, hl: 1, pv: tab.v }, "json", tab).then(a => {
    if (a.stale) { reloadTab(tab); throw STALE; }
    seen(a);
    // The rows shown grow with the next turn of grow (this request holds the view's turn now).
    if (a.total > total) grow().catch(() => {});
    return rowsOf(a);
  }), later, rowsOf(first), gate, tab);
  function renderRow(i) {
    const t = pg(i);
    const cls = (i === tab.find.line || i === tab.goto ? " hit" : "") + (i < chosen ? " all" : "");
    // The number is drawn by CSS from data-n: no selection, copy or middle-click paste takes it.
    if (t === undefined) return '<div class="r' + cls + '"><span class="ln" data-n="' + (i + 1) + '"></span>' + (pg.shut() ? SHUT : '<span class="sk"></span>') + "</div>";
    // An empty line holds a line break, or copying a selection would leave it out.
    return '<div class="r' + cls + '"><span class="ln" data-n="' + (i + 1) + '"></span><span class="tx">' + (crs(isHtml ? t : esc(t)) || "<br>") + "</span></div>";
  }
  function onDraw(box) {
    const q = tab.find.q;
    if (q && (!$("#findbar").hidden || tab.find.line >= 0)) for (const tx of box.querySelectorAll(".tx")) kiv.markText(tx, q);
  }
  const label = meta.name + ", " + sep(total) + " lines";
  list = S.wrap
    ? wrapList(tab.el, "text wrapped", total, renderRow, i => { const t = pg.peek(i); return t === undefined ? null : textCols(isHtml ? plain(t) : t); }, { label, onDraw })
    : virtualList(tab.el, "text", LH, total, renderRow, null, { label, onDraw });
  const v = Object.assign({}, list, {
    isText: true,
    destroy() { dead = true; list.destroy(); },
    // The file's lines as text, the first SELECT_MAX_LINES at most (Select All).
    async allText() {
      const n = Math.min(total, SELECT_MAX_LINES), out = [];
      for (let s = 0; s < n; s += SELECT_STEP) {
        const a = await get("lines", { p, s, n: Math.min(SELECT_STEP, n - s) }, "json", tab);
        const rows = a.lines || [];
        out.push(...rows);
        if (!rows.length) break;
      }
      return { text: out.join("\n"), n: out.length, total };
    },
    // Unlit in place: drawing the rows again would drop the selection that ended Select All's.
    markAll(n) {
      if (n === chosen) return;
      chosen = n;
      if (n) list.redraw();
      else for (const r of tab.el.querySelectorAll(".r.all")) r.classList.remove("all");
    },
    // The file grew (live reload): its new end is fetched in place, with its version.
    async refresh() { await grow(); return true; },
    async find(q, rev, from) {
      setGoto(tab, undefined);
      const cur = from >= 0 ? from - 1 : tab.find.line >= 0 ? tab.find.line : list.topRow() - (rev ? 0 : 1);
      const a = await get("find", { p, q, s: rev ? Math.max(0, cur) : cur + 1, rev: rev ? 1 : 0 }, "json", tab);
      if (a.line == null) { setFound(tab, -1); list.redraw(); return "no matches"; }
      setFound(tab, a.line);
      list.scrollToRow(a.line);
      list.redraw();
      return (a.count != null ? plural(a.count, " match", " matches") + " · " : "") + "line " + sep(a.line + 1) + (a.wrapped ? " · wrapped" : "");
    },
  });
  return v;
}

function hexRow(i, b) {
  let hx = "", ch = "";
  for (let k = 0; k < HEX_ROW; k++) {
    hx += k < b.length ? (b[k] < 16 ? "0" : "") + b[k].toString(16) + " " : "   ";
    if (k === 7) hx += " ";
    if (k < b.length) ch += b[k] >= 32 && b[k] <= 126 ? String.fromCharCode(b[k]) : ".";
  }
  const off = (i * HEX_ROW).toString(16).padStart(8, "0");
  return '<div class="r"><span class="off">' + off + '</span><span class="hx">' + hx + '</span><span class="ch">' + esc(ch) + "</span></div>";
}

function viewHex(meta, tab) {
  let size = meta.size;
  const rowsOf = n => Math.max(1, Math.ceil(n / HEX_ROW));
  let total = rowsOf(size);
  // A binary file shows as hex by itself; a file asked for as hex says so.
  const count = () => stCount(tab, sep(size) + (tab.mode === "hex" ? " bytes · hex" : " bytes · binary, shown as hex · x for text"));
  count();
  const raw = url("raw", { p: meta.path });
  let list = null, dead = false;
  const gate = oneAtATime();
  // Rows first .. first + count - 1 of the file's first `size` bytes.
  async function range(first, count) {
    const a = first * HEX_ROW, b = Math.min(size, (first + count) * HEX_ROW) - 1;
    if (b < a) return [new Uint8Array(0)];
    const gen = tab.gen;
    const res = await fetch(raw, { headers: { Range: "bytes=" + a + "-" + b } });
    // An answer for a view the tab has moved on from is dropped, as get() drops it.
    if (gen !== tab.gen) throw STALE;
    if (!res.ok) {
      let msg = String(res.status), closed;
      try {
        const j = await res.json();
        msg = j.error || msg;
        if (typeof j.closed === "string") closed = exactPaths("denied", j).closed;
      } catch (e) { /* not JSON */ }
      const err = new Error(msg);
      err.status = res.status;
      if (closed) err.closed = closed;
      throw err;
    }
    let buf = new Uint8Array(await res.arrayBuffer());
    if (res.status === 200) buf = buf.subarray(a, b + 1);
    const rows = [];
    for (let o = 0; o < buf.length; o += HEX_ROW) rows.push(buf.subarray(o, o + HEX_ROW));
    if (!rows.length) rows.push(new Uint8Array(0));
    return rows;
  }
  const pg = pager(HEX_PAGE, range, () => list && list.later(), null, gate, tab);
  // A file that grows keeps its rows on screen, at most every GROW_GAP_MS. The watch takes a file
  // written anew in place, larger, for one that grew, and no byte read before says which it was:
  // the rows that will be on screen (the new end for a view at the end) are read again with the
  // new size, and every other row held is forgotten, to be read when it is drawn. Only then does
  // the new size show, so the rows on screen go from the old bytes straight to the new. A view at
  // its end reads the rows mounted at the new end and no byte between, however far the file grew.
  let known = null;
  const grow = coalesce(GROW_GAP_MS, () => gate.run(async () => {
    let n = known;
    known = null;
    if (n == null) n = (await get("meta", { p: meta.path }, "json", tab)).size;
    if (dead || n === size) return;
    if (n < size) { reloadTab(tab); return; }
    const top = list.topRow(), atEnd = top + list.rows() >= total - 1, rows = rowsOf(n);
    const from = Math.max(0, atEnd ? rows - Math.max(HEX_PAGE, list.rows() + 2 * OVERSCAN) : top - OVERSCAN);
    const to = atEnd ? rows : Math.min(rows, top + list.rows() + OVERSCAN);
    const was = size;
    size = n;
    let got;
    try { got = await range(from, to - from); } catch (e) { size = was; throw e; }
    if (dead) return;
    pg.reset();
    pg.put(from, got);
    total = rows;
    count();
    list.setTotal(total);
    if (atEnd) list.toEnd();
  }));
  list = virtualList(tab.el, "hex", LH, total, i => {
    const b = pg(i);
    if (b === undefined) {
      if (pg.loaded(i)) return hexRow(i, new Uint8Array(0));
      return '<div class="r"><span class="off">' + (i * HEX_ROW).toString(16).padStart(8, "0") + "</span>" + (pg.shut() ? SHUT : '<span class="sk"></span>') + "</div>";
    }
    return hexRow(i, b);
  }, null, { label: meta.name + ", hex" });
  return Object.assign({}, list, {
    destroy() { dead = true; list.destroy(); },
    // The file grew (live reload): the new size comes with the watch's answer, else it is asked.
    refresh(change) {
      if (change && change.meta && change.meta.size != null) known = change.meta.size;
      return grow();
    },
  });
}

Object.assign(kiv, { viewText, viewHex });
