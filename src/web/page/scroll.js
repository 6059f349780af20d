// Scrollers for any number of rows. Only the rows near the view are in the document; the spacer
// is capped at MAX_PX and scroll offsets are scaled through ratio beyond that.

const { elt, $, showError, isDenied } = kiv;

const MAX_PX = 15e6, OVERSCAN = 24, LH = 20, OVER = 400;
// A row in place of one the system does not let us read now (the status line says why).
const SHUT = '<span class="nr">not readable now</span>';

function scrollerShell(host, cls, label) {
  const sc = elt("div", "vscroll " + cls);
  sc.tabIndex = 0;
  sc.setAttribute("role", "document");
  if (label) sc.setAttribute("aria-label", label);
  const space = elt("div", "vspace");
  const rows = elt("div", "vrows");
  sc.append(space);
  host.append(sc);
  return { sc, space, rows };
}

function grabFocus(sc) {
  const a = document.activeElement;
  if (a && ($("#side").contains(a) || a.closest("#findbar,#finder,#prefs"))) return;
  sc.focus({ preventScroll: true });
}

// Wheel notches and scrolling keys move the view by real pixels through move(dy), as far as in
// a small file, wherever offsets are scaled; only the thumb maps to the whole file then. The
// wheel listener (not passive) is added only once a view needs it, so small files keep the
// browser's own scrolling. Gives the key handler for the page's key dispatch (scrollKey).
const ARROW_PX = 40;
function steer(sc, active, move, pageH, ends) {
  let on = false;
  function wheel(e) {
    if (e.ctrlKey || e.metaKey || !active()) return;
    const unit = e.deltaMode === 1 ? ARROW_PX : e.deltaMode === 2 ? pageH() : 1;
    let dx = e.deltaX * unit, dy = e.deltaY * unit;
    if (e.shiftKey && !dx) { dx = dy; dy = 0; }
    e.preventDefault();
    if (dx) sc.scrollLeft += dx;
    if (dy) move(dy);
  }
  return {
    check() { if (!on && active()) { on = true; sc.addEventListener("wheel", wheel, { passive: false }); } },
    key(k) {
      if (!active()) return false;
      const d = { ArrowDown: ARROW_PX, ArrowUp: -ARROW_PX, PageDown: pageH(), PageUp: -pageH() }[k];
      if (d !== undefined) move(d);
      else if (k === "Home" || k === "End") ends(k === "End");
      else return false;
      return true;
    },
  };
}
function pageOf(h) { return Math.max(ARROW_PX, h * 0.875); }

function virtualList(host, cls, rowH, total, renderRow, header, opts = {}) {
  const { sc, space, rows } = scrollerShell(host, cls, opts.label);
  const hdrH = opts.hdrH !== undefined ? opts.hdrH : header ? rowH : 0;
  if (header) { header.classList.add("vhead"); space.append(header); }
  space.append(rows);
  // realTop is the real offset of the view; the scroll offset follows it, divided by ratio. A
  // scroll offset that moved by itself (the thumb, the track) sets it instead. sizedH is the
  // height the offsets were worked out for; pinned, that the view was scrolled to the end, which
  // it keeps when its height changes, as a view following a growing file does.
  let ratio = 1, queued = 0, realTop = 0, knownST = 0, steering = null, sizedH = -1, pinned = false;
  function viewH() { return sc.clientHeight - hdrH; }
  function maxReal() { return Math.max(0, total * rowH - viewH()); }
  function atEnd() { const m = maxReal(); return m > 0 && realTop >= m - Math.max(1, ratio); }
  function sizes() {
    const h = sc.clientHeight;
    // A hidden tab has no height: it is measured again when shown.
    if (!h) return;
    const keepEnd = pinned && h !== sizedH;
    fromScroll();
    sizedH = h;
    const realH = total * rowH, virtH = Math.min(realH, MAX_PX);
    space.style.height = virtH + hdrH + "px";
    ratio = virtH > viewH() ? Math.max(0, realH - viewH()) / Math.max(1, virtH - viewH()) : 1;
    if (steering) steering.check();
    place(keepEnd ? maxReal() : realTop);
  }
  function fromScroll() {
    // After a change of height the browser may have cut the old offset to the new size: that is
    // no scroll of the reader's, and sizes() places the view again.
    if (sc.clientHeight !== sizedH) return;
    const st = sc.scrollTop;
    if (ratio === 1) realTop = st;
    else if (Math.abs(st - knownST) >= 1) realTop = Math.min(maxReal(), st * ratio);
    knownST = st;
    pinned = atEnd();
  }
  function place(real) {
    realTop = Math.max(0, Math.min(maxReal(), real));
    sc.scrollTop = realTop / ratio;
    knownST = sc.scrollTop;
    if (ratio === 1) realTop = knownST;
    if (sc.clientHeight) pinned = atEnd();
  }
  let shownFirst = -1, shownLast = -1, dirty = false;
  // A scroll that keeps the same rows mounted only moves the row box; anything else rebuilds.
  function draw(force = true) {
    queued = 0;
    if (sc.clientHeight && sc.clientHeight !== sizedH) sizes();
    fromScroll();
    const st = sc.scrollTop;
    const first = Math.max(0, Math.floor(realTop / rowH) - OVERSCAN);
    const last = Math.min(total, Math.ceil((realTop + sc.clientHeight) / rowH) + OVERSCAN);
    if (force || dirty || first !== shownFirst || last !== shownLast) {
      dirty = false;
      let html = "";
      for (let i = first; i < last; i++) html += renderRow(i);
      rows.innerHTML = html;
      shownFirst = first;
      shownLast = last;
      if (opts.onDraw) opts.onDraw(rows, first);
    }
    rows.style.transform = "translateY(" + (hdrH + st + (first * rowH - realTop)) + "px)";
  }
  function ask() { if (!queued) queued = requestAnimationFrame(() => draw(false)); }
  function resize() { sizes(); ask(); }
  function move(dy) { fromScroll(); place(realTop + dy); ask(); }
  sc.addEventListener("scroll", ask, { passive: true });
  addEventListener("resize", resize);
  // The pane alone can change size too (the status bar, a panel): drawn with the next frame.
  const watchSize = new ResizeObserver(ask);
  watchSize.observe(sc);
  steering = steer(sc, () => ratio !== 1, move, () => pageOf(viewH()), end => { place(end ? maxReal() : 0); ask(); });
  sizes();
  draw();
  grabFocus(sc);
  const v = {
    scroller: sc,
    redraw() { sizes(); draw(); },
    // Rows that arrived: drawn with the next frame, together with any scroll.
    later() { dirty = true; ask(); },
    setTotal(n) { fromScroll(); total = n; sizes(); draw(); },
    scrollToRow(i) { place(Math.max(0, i * rowH - viewH() / 3)); draw(); },
    topRow() { fromScroll(); return Math.floor(realTop / rowH); },
    setTopRow(i) { place(Math.max(0, i * rowH)); draw(); },
    scrollBy: move,
    scrollKey: steering.key,
    rows() { return Math.ceil(viewH() / rowH); },
    total() { return total; },
    toEnd() { place(maxReal()); draw(); },
    destroy() { removeEventListener("resize", resize); watchSize.disconnect(); if (queued) cancelAnimationFrame(queued); if (opts.destroy) opts.destroy(); },
  };
  return v;
}

// Rows of different heights (wrapped lines). The place is a row (anchor) and how far its top is
// above the view (off); heights are known only for rows drawn lately, so the bookkeeping stays
// the size of a screen whatever the file's length. The thumb stands for the row number.
const WRAP_KEEP = 4000;
function wrapList(host, cls, total, renderRow, widthOf, opts = {}) {
  const { sc, space, rows } = scrollerShell(host, cls, opts.label);
  space.append(rows);
  // sizedW and sizedH: the size the place was worked out for; pinned: the view is held at the
  // end (taken there, or scrolled there), which it keeps when its size or the rows' measured
  // heights change, until the reader moves it.
  let known = new Map(), cols = 80, anchor = 0, off = 0, queued = 0, knownST = -1, atEnd = false, avg = LH, virtH = 0;
  let sizedW = -1, sizedH = -1, pinned = false;
  // Measures the character width; its zero-size box keeps it out of the scrollable area.
  const probeBox = elt("div", "", '<span style="white-space:pre;font:12.5px var(--mono)">' + "0".repeat(100) + "</span>");
  probeBox.style.cssText = "position:absolute;top:0;left:0;width:0;height:0;overflow:hidden;visibility:hidden";
  const probe = probeBox.firstChild;
  sc.append(probeBox);
  function measureCols() {
    const cw = probe.getBoundingClientRect().width / 100 || 7.5;
    return Math.max(10, Math.floor((sc.clientWidth - 70 - 32) / cw));
  }
  function est(i) { const w = widthOf(i); return w == null ? LH : LH * Math.max(1, Math.ceil(w / cols)); }
  function hOf(i) { const k = known.get(i); return k !== undefined ? k : est(i); }
  function sizes() {
    virtH = Math.min(MAX_PX, Math.max(1, total) * avg);
    space.style.height = virtH + "px";
  }
  function maxST() { return Math.max(0, virtH - sc.clientHeight); }
  function span() { return Math.max(1, total - sc.clientHeight / avg); }
  // Moves the place by dy real pixels, row by row.
  function shift(dy) {
    pinned = false;
    off += dy;
    while (off < 0 && anchor > 0) { anchor--; off += hOf(anchor); }
    if (off < 0) off = 0;
    while (anchor < total - 1 && off >= hOf(anchor)) { off -= hOf(anchor); anchor++; }
  }
  function fromScroll() {
    const st = sc.scrollTop;
    if (Math.abs(st - knownST) < 1) return;
    knownST = st;
    pinned = st >= maxST() - 0.5 && st > 0;
    if (pinned) { anchor = Math.max(0, total - 1); off = 0; return; }
    const pos = Math.max(0, Math.min(total - 1, (st / Math.max(1, maxST())) * span()));
    anchor = Math.floor(pos);
    off = (pos - anchor) * hOf(anchor);
  }
  function draw() {
    queued = 0;
    if (!total) { rows.innerHTML = ""; return; }
    resized();
    fromScroll();
    const vh = sc.clientHeight;
    let start = 0, hs = [];
    for (let pass = 0; pass < 4; pass++) {
      anchor = Math.max(0, Math.min(anchor, total - 1));
      start = Math.max(0, anchor - 8);
      let end = anchor, y = -off;
      while (end < total && y < vh + OVER) { y += hOf(end); end++; }
      let html = "";
      for (let i = start; i < end; i++) html += renderRow(i);
      rows.innerHTML = html;
      const kids = rows.children;
      hs = [];
      for (let i = start; i < end; i++) {
        const e = kids[i - start];
        const h = e ? Math.max(LH, e.offsetHeight) : LH;
        hs.push(h);
        if (widthOf(i) != null) known.set(i, h);
      }
      const hAt = i => (i >= start && i < end ? hs[i - start] : hOf(i));
      while (anchor < end - 1 && off >= hAt(anchor)) { off -= hAt(anchor); anchor++; }
      // The end of the file stays at the bottom of the view; a view held at the end is put
      // there again when the measured heights took the last line out of it.
      let below = -off;
      for (let i = anchor; i < end; i++) below += hAt(i);
      atEnd = end === total && below <= vh + 0.5;
      if (pinned && end < total && pass < 3) { anchor = total - 1; off = 0; continue; }
      if (!atEnd && !(pinned && end === total)) break;
      atEnd = true;
      off -= vh - below;
      while (off < 0 && anchor > 0) { anchor--; off += hAt(anchor); }
      while (anchor < end - 1 && off >= hAt(anchor)) { off -= hAt(anchor); anchor++; }
      if (off < 0) off = 0;
      if (anchor >= start) break;
    }
    if (known.size > WRAP_KEEP) for (const k of [...known.keys()]) if (k < start - WRAP_KEEP / 4 || k > start + WRAP_KEEP / 4) known.delete(k);
    let lifted = off;
    for (let i = start; i < anchor; i++) lifted += hs[i - start];
    const sum = hs.reduce((a, b) => a + b, 0);
    if (hs.length) {
      const a = Math.max(LH, sum / hs.length);
      if (Math.abs(a - avg) > avg / 4) { avg = a; sizes(); }
    }
    const pos = anchor + off / Math.max(1, hOf(anchor));
    const want = atEnd ? maxST() : Math.min(maxST(), (pos / span()) * maxST());
    if (Math.abs(sc.scrollTop - want) >= 1) sc.scrollTop = want;
    knownST = sc.scrollTop;
    rows.style.transform = "translateY(" + (knownST - lifted) + "px)";
    if (vh) pinned = atEnd && (anchor > 0 || off > 0);
    if (opts.onDraw) opts.onDraw(rows, start);
  }
  function ask() { if (!queued) queued = requestAnimationFrame(draw); }
  function move(dy) { fromScroll(); shift(dy); ask(); }
  function setTopRow(i) { fromScroll(); anchor = Math.max(0, Math.min(i, total - 1)); off = 0; pinned = false; draw(); }
  // A new size: the lines wrap anew when the columns changed, a view at the end goes back to
  // the end, and an offset the browser cut to the new size is not taken for a scroll. A hidden
  // tab has no size: it is measured again when shown.
  function resized() {
    const w = sc.clientWidth, h = sc.clientHeight;
    if (!h || (w === sizedW && h === sizedH)) return;
    sizedW = w;
    sizedH = h;
    const c = measureCols();
    if (c !== cols) { cols = c; known.clear(); }
    if (pinned) { anchor = Math.max(0, total - 1); off = 0; }
    sizes();
    knownST = sc.scrollTop;
  }
  function resize() { resized(); ask(); }
  sc.addEventListener("scroll", ask, { passive: true });
  addEventListener("resize", resize);
  const watchSize = new ResizeObserver(ask);
  watchSize.observe(sc);
  const steering = steer(sc, () => true, move, () => pageOf(sc.clientHeight), end => { anchor = end ? total - 1 : 0; off = 0; pinned = end; ask(); });
  steering.check();
  resized();
  sizes();
  knownST = sc.scrollTop;
  draw();
  grabFocus(sc);
  return {
    scroller: sc,
    redraw() {
      resized();
      const c = measureCols();
      if (c !== cols) { cols = c; known.clear(); sizes(); }
      draw();
    },
    setTotal(n) { fromScroll(); total = n; for (const k of [...known.keys()]) if (k >= n) known.delete(k); sizes(); draw(); },
    scrollToRow(i) { fromScroll(); anchor = Math.max(0, Math.min(i, total - 1)); off = 0; shift(-sc.clientHeight / 3); draw(); },
    topRow() { fromScroll(); return anchor; },
    setTopRow,
    scrollBy: move,
    scrollKey: steering.key,
    rows() { return Math.ceil(sc.clientHeight / LH); },
    total() { return total; },
    toEnd() { fromScroll(); anchor = Math.max(0, total - 1); off = 0; pinned = true; draw(); },
    // How many rows' heights are held (bounded by WRAP_KEEP).
    held() { return known.size; },
    destroy() { removeEventListener("resize", resize); watchSize.disconnect(); if (queued) cancelAnimationFrame(queued); if (opts.destroy) opts.destroy(); },
  };
}

// A bounded cache of fixed-size pages of rows, fetched on demand. A row that is missing asks for
// its page; a row marked for renewal (renew) keeps answering with what it holds, so it stays
// drawn, until its page comes back fresh. With a gate (oneAtATime) a page is asked only while the
// view asks nothing else, one at a time: the draw that follows every answer asks for what is
// still missing then, so pages scrolled past are never fetched. A page the system refuses to let
// us read leaves the view as it is: the rows held stay, the rows missing say that they cannot
// be read now (shut) and are not asked again, and the tab waits until the file can be read
// (kiv.readRefused), when it is shown afresh at the same place. A page read while the file
// changed is asked again, at most every CHANGED_RETRY_MS, as long as its rows are drawn.
const CHANGED_RETRY_MS = 300;
function pager(pageSize, fetchPage, onLoad, seed, gate, tab) {
  const pages = new Map(), busy = new Set(), renew = new Set();
  // Pages fetched whole: a row missing from one lies past the end it was read at.
  const whole = new Set();
  let held = false, shut = false, retry = 0;
  // Raised by reset: a page read before it is not kept.
  let epoch = 0;
  if (seed) { pages.set(0, seed); whole.add(0); }
  function fetch(p) {
    if (busy.has(p) || shut) return;
    if (gate && (gate.busy() || busy.size)) {
      // Drawn again, and so asked again, once the view's request ends.
      if (!held) { held = true; gate.idle(() => { held = false; onLoad(); }); }
      return;
    }
    busy.add(p);
    let from = epoch;
    const ask = () => { from = epoch; return fetchPage(p * pageSize, pageSize); };
    (gate ? gate.run(ask) : ask()).then(rows => {
      busy.delete(p);
      // Read before the file was written anew: drawn again, the page is asked afresh.
      if (from !== epoch) { onLoad(); return; }
      // Rows past the answer's end that came meanwhile with another answer stay.
      const had = pages.get(p);
      if (had) for (let k = rows.length; k < had.length; k++) if (had[k] !== undefined) rows[k] = had[k];
      pages.delete(p);
      pages.set(p, rows);
      whole.add(p);
      for (const i of renew) if (Math.floor(i / pageSize) === p) renew.delete(i);
      while (pages.size > 200) { const k = pages.keys().next().value; pages.delete(k); whole.delete(k); }
      onLoad();
    }, e => {
      busy.delete(p);
      // A file that moved on while it was read: drawn again a little later, and so asked again,
      // as no draw may come by itself (a view at its end after the last write).
      if (String((e && e.message) || "").startsWith("changed:")) {
        // Not once the tab has moved on (closed, or shown afresh): its view is gone.
        const gen = tab ? tab.gen : 0;
        if (!retry) retry = setTimeout(() => { retry = 0; if (!tab || tab.gen === gen) onLoad(); }, CHANGED_RETRY_MS);
        return;
      }
      if (tab && isDenied(e)) {
        shut = true;
        kiv.readRefused(tab, e);
        onLoad();
        return;
      }
      showError(e, tab);
    });
  }
  function row(i) {
    const p = Math.floor(i / pageSize);
    const pg = pages.get(p);
    const r = pg ? pg[i - p * pageSize] : undefined;
    if ((r === undefined && !(pg && whole.has(p) && i - p * pageSize >= pg.length)) || renew.has(i)) fetch(p);
    return r;
  }
  row.peek = i => { const p = Math.floor(i / pageSize), pg = pages.get(p); return pg ? pg[i - p * pageSize] : undefined; };
  // Row i's page was read whole: a row it lacks lies past the end.
  row.loaded = i => whole.has(Math.floor(i / pageSize));
  // Rows not held are not read now: the system refused a read.
  row.shut = () => shut;
  // Rows from start on that arrived with another answer (the new end of a growing file).
  row.put = (start, rows) => {
    for (let k = 0; k < rows.length; k++) {
      const i = start + k, p = Math.floor(i / pageSize);
      let pg = pages.get(p);
      if (!pg) { pg = []; pages.set(p, pg); }
      pg[i - p * pageSize] = rows[k];
      renew.delete(i);
    }
    while (pages.size > 200) { const k = pages.keys().next().value; pages.delete(k); whole.delete(k); }
  };
  // The file may have been written anew: every row held is forgotten, as is every page still
  // being read, and the rows put after this are the only ones kept.
  row.reset = () => { pages.clear(); whole.clear(); renew.clear(); epoch++; };
  // Row i may have changed (a last line written further): its page is asked again when the row
  // is drawn, and the rows after it that its page lacks are asked too.
  row.renew = i => {
    const p = Math.floor(i / pageSize);
    whole.delete(p);
    if (pages.has(p)) renew.add(i);
  };
  return row;
}

// Runs a view's requests one at a time, in the order asked, so that each answer is at least as
// new as the ones before it.
function oneAtATime() {
  let on = false;
  const waiting = [], idle = [];
  return {
    busy: () => on || waiting.length > 0,
    // fn runs once nothing is asked any more.
    idle(fn) { idle.push(fn); },
    async run(fn) {
      // The turn is handed straight to the next in line, so no call slips in between.
      if (on) await new Promise(r => waiting.push(r));
      else on = true;
      try { return await fn(); } finally {
        const next = waiting.shift();
        if (next) next();
        else {
          on = false;
          for (const fn of idle.splice(0)) fn();
        }
      }
    },
  };
}

// Growth of a file seen several times a second is taken in together: each call gives the same
// promise until its turn comes, and turns are at least `gap` ms apart.
function coalesce(gap, fn) {
  let last = -Infinity, next = null;
  return () => {
    if (next) return next;
    next = (async () => {
      // Runs on after `next` is set, so that it is cleared below and not before.
      await null;
      const wait = last + gap - performance.now();
      if (wait > 0) await new Promise(r => setTimeout(r, wait));
      next = null;
      last = performance.now();
      return fn();
    })();
    return next;
  };
}

function textCols(text) {
  let c = 0;
  for (const ch of text) {
    const u = ch.codePointAt(0);
    if (u === 9) c = (Math.floor(c / 8) + 1) * 8;
    else if ((u >= 0x1100 && u <= 0x115f) || (u >= 0x2e80 && u <= 0xa4cf) || (u >= 0xac00 && u <= 0xd7a3) || (u >= 0xf900 && u <= 0xfaff) ||
      (u >= 0xfe30 && u <= 0xfe4f) || (u >= 0xff00 && u <= 0xff60) || (u >= 0x1f300 && u <= 0x1faff) || (u >= 0x20000 && u <= 0x3fffd)) c += 2;
    else c += 1;
  }
  return c;
}

function plain(html) {
  return String(html).replace(/<[^>]*>/g, "").replace(/&(lt|gt|amp|quot|#39);/g, (m, e) => ({ lt: "<", gt: ">", amp: "&", quot: '"', "#39": "'" })[e]);
}

Object.assign(kiv, { LH, OVERSCAN, SHUT, grabFocus, virtualList, wrapList, pager, oneAtATime, coalesce, textCols, plain });
