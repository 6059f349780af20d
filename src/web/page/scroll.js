// Scrollers for any number of rows. Only the rows near the view are in the document; the spacer
// is capped at MAX_PX and scroll offsets are scaled through ratio beyond that.

const MAX_PX = 15e6, OVERSCAN = 24, LH = 20, OVER = 400;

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

function virtualList(host, cls, rowH, total, renderRow, header, opts = {}) {
  const { sc, space, rows } = scrollerShell(host, cls, opts.label);
  const hdrH = opts.hdrH !== undefined ? opts.hdrH : header ? rowH : 0;
  if (header) { header.classList.add("vhead"); space.append(header); }
  space.append(rows);
  let ratio = 1, queued = 0;
  function viewH() { return sc.clientHeight - hdrH; }
  function sizes() {
    const realH = total * rowH, virtH = Math.min(realH, MAX_PX);
    space.style.height = virtH + hdrH + "px";
    ratio = virtH > viewH() ? Math.max(0, realH - viewH()) / Math.max(1, virtH - viewH()) : 1;
  }
  let shownFirst = -1, shownLast = -1, dirty = false;
  // A scroll that keeps the same rows mounted only moves the row box; anything else rebuilds.
  function draw(force = true) {
    queued = 0;
    const st = sc.scrollTop, realTop = st * ratio;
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
  sc.addEventListener("scroll", ask, { passive: true });
  addEventListener("resize", resize);
  sizes();
  draw();
  grabFocus(sc);
  const v = {
    scroller: sc,
    redraw() { sizes(); draw(); },
    // Rows that arrived: drawn with the next frame, together with any scroll.
    later() { dirty = true; ask(); },
    setTotal(n) { total = n; sizes(); draw(); },
    scrollToRow(i) { sc.scrollTop = Math.max(0, i * rowH - viewH() / 3) / ratio; draw(); },
    topRow() { return Math.floor((sc.scrollTop * ratio) / rowH); },
    setTopRow(i) { sc.scrollTop = Math.max(0, i * rowH) / ratio; draw(); },
    rows() { return Math.ceil(viewH() / rowH); },
    total() { return total; },
    toEnd() { sc.scrollTop = sc.scrollHeight; draw(); },
    destroy() { removeEventListener("resize", resize); if (queued) cancelAnimationFrame(queued); if (opts.destroy) opts.destroy(); },
  };
  return v;
}

// Rows of different heights (wrapped lines): heights start as estimates and are replaced by
// measured ones as rows are drawn; a Fenwick tree gives the height above any row in log time.
function wrapList(host, cls, total, renderRow, widthOf, opts = {}) {
  const { sc, space, rows } = scrollerShell(host, cls, opts.label);
  space.append(rows);
  let h, tree, measured, cols = 80, ratio = 1, queued = 0, sum = 0;
  function build(n, keep) {
    const nh = new Float64Array(n).fill(LH), nm = new Uint8Array(n);
    if (keep) { const m = Math.min(n, h.length); nh.set(h.subarray(0, m)); nm.set(measured.subarray(0, m)); }
    h = nh; measured = nm;
    tree = new Float64Array(n + 1);
    sum = 0;
    for (let i = 0; i < n; i++) { tree[i + 1] += h[i]; sum += h[i]; const j = (i + 1) + ((i + 1) & -(i + 1)); if (j <= n) tree[j] += tree[i + 1]; }
  }
  function setH(i, v) { const d = v - h[i]; if (!d) return; h[i] = v; sum += d; for (let j = i + 1; j <= total; j += j & -j) tree[j] += d; }
  function top(i) { let s = 0; for (let j = i; j > 0; j -= j & -j) s += tree[j]; return s; }
  function find(y) {
    let pos = 0, rem = y;
    for (let step = 1 << 30; step; step >>= 1) {
      const nx = pos + step;
      if (nx <= total && tree[nx] <= rem) { pos = nx; rem -= tree[nx]; }
    }
    return Math.min(pos, Math.max(0, total - 1));
  }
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
  function sizes() {
    const virtH = Math.min(sum, MAX_PX);
    space.style.height = virtH + "px";
    ratio = virtH > sc.clientHeight ? Math.max(0, sum - sc.clientHeight) / Math.max(1, virtH - sc.clientHeight) : 1;
  }
  function draw() {
    queued = 0;
    if (!total) { rows.innerHTML = ""; sizes(); return; }
    const realTop = sc.scrollTop * ratio;
    const anchor = find(realTop), start = Math.max(0, anchor - 8);
    const before = top(anchor);
    const limit = realTop + sc.clientHeight + OVER;
    let y = top(start), end = start;
    while (end < total && y < limit) { if (!measured[end]) setH(end, est(end)); y += h[end]; end++; }
    let html = "";
    for (let i = start; i < end; i++) html += renderRow(i);
    rows.innerHTML = html;
    const kids = rows.children;
    for (let i = start; i < end; i++) {
      const e = kids[i - start];
      if (!e) break;
      setH(i, Math.max(LH, e.offsetHeight));
      if (widthOf(i) != null) measured[i] = 1;
    }
    sizes();
    const moved = top(anchor) - before;
    if (moved) sc.scrollTop += moved / ratio;
    rows.style.transform = "translateY(" + (sc.scrollTop + (top(start) - sc.scrollTop * ratio)) + "px)";
    if (opts.onDraw) opts.onDraw(rows, start);
  }
  function ask() { if (!queued) queued = requestAnimationFrame(draw); }
  function topRow() { return find(sc.scrollTop * ratio); }
  function setTopRow(i) { sc.scrollTop = top(Math.max(0, Math.min(i, total))) / ratio; draw(); }
  function resize() {
    const c = measureCols();
    if (c !== cols) { const t = topRow(); cols = c; h.fill(LH); measured.fill(0); build(total, true); sizes(); setTopRow(t); }
    else { sizes(); ask(); }
  }
  sc.addEventListener("scroll", ask, { passive: true });
  addEventListener("resize", resize);
  build(total, false);
  cols = measureCols();
  sizes();
  draw();
  grabFocus(sc);
  return {
    scroller: sc,
    redraw() { const c = measureCols(); if (c !== cols) resize(); else draw(); },
    setTotal(n) { const t = topRow(); total = n; build(n, true); sizes(); setTopRow(t); },
    scrollToRow(i) { sc.scrollTop = Math.max(0, top(Math.min(i, total)) - sc.clientHeight / 3) / ratio; draw(); },
    topRow, setTopRow,
    rows() { return Math.ceil(sc.clientHeight / LH); },
    total() { return total; },
    toEnd() { sc.scrollTop = sc.scrollHeight; draw(); sc.scrollTop = sc.scrollHeight; draw(); },
    destroy() { removeEventListener("resize", resize); if (queued) cancelAnimationFrame(queued); if (opts.destroy) opts.destroy(); },
  };
}

// A bounded cache of fixed-size pages of rows, fetched on demand.
function pager(pageSize, fetchPage, onLoad, seed) {
  const pages = new Map(), busy = new Set();
  let epoch = 0;
  if (seed) pages.set(0, seed);
  function row(i) {
    const p = Math.floor(i / pageSize);
    const pg = pages.get(p);
    if (pg) return pg[i - p * pageSize];
    if (!busy.has(p)) {
      busy.add(p);
      const my = epoch;
      fetchPage(p * pageSize, pageSize).then(rows => {
        if (my !== epoch) return;
        busy.delete(p);
        pages.set(p, rows);
        if (pages.size > 200) pages.delete(pages.keys().next().value);
        onLoad();
      }, e => {
        if (my === epoch) busy.delete(p);
        showError(e);
      });
    }
    return undefined;
  }
  row.peek = i => { const p = Math.floor(i / pageSize), pg = pages.get(p); return pg ? pg[i - p * pageSize] : undefined; };
  row.loaded = i => pages.has(Math.floor(i / pageSize));
  row.drop = i => {
    const from = Math.floor(i / pageSize);
    for (const k of [...pages.keys()]) if (k >= from) pages.delete(k);
    busy.clear();
    epoch++;
  };
  return row;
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
