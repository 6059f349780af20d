// PDF and image views. PDFs show in the web view's own viewer with PDF.js thumbnails beside it,
// or drawn by PDF.js alone; pictures zoom and pan, animated GIF and WebP play frame by frame.

const { url, Q, elt, msText, STALE, stCount, plural, $, extOf, hud, esc, sep, get,
  grabFocus, vendor } = kiv;

let pdfjsLoad = null;
function loadPdfjs() {
  if (!pdfjsLoad) {
    pdfjsLoad = import(vendor("pdf.min.mjs")).then(m => {
      m.GlobalWorkerOptions.workerSrc = vendor("pdf.worker.min.mjs");
      return m;
    });
    pdfjsLoad.catch(() => { pdfjsLoad = null; });
  }
  return pdfjsLoad;
}

async function drawPdfPage(doc, num, canvas, w) {
  const page = await doc.getPage(num);
  const scale = w / page.getViewport({ scale: 1 }).width * (devicePixelRatio || 1);
  const vp = page.getViewport({ scale });
  canvas.width = Math.max(1, Math.floor(vp.width));
  canvas.height = Math.max(1, Math.floor(vp.height));
  canvas.style.width = w + "px";
  canvas.style.height = "";
  await page.render({ canvasContext: canvas.getContext("2d"), viewport: vp }).promise;
}

async function viewPdf(meta, tab) {
  const gen = tab.gen;
  const src = url("raw", { p: meta.path });
  const native = navigator.pdfViewerEnabled !== false && !Q.has("pdfjs");
  const box = elt("div", "pdfv");
  const side = elt("div", "thumbs");
  side.hidden = true;
  const main = elt("div", "pdfmain");
  box.append(side, main);
  tab.el.append(box);
  // The built-in viewer's own side panes stay closed: the thumbnails are the page's (b). Engines
  // do not follow a page fragment changed in place, so going to a page loads a new frame.
  let frame = null;
  function nativeFrame(page) {
    const f = elt("iframe", "fill");
    f.title = meta.name;
    f.src = src + "#" + (page ? "page=" + page + "&" : "") + "navpanes=0";
    // Chords pressed inside the engine's own viewer reach the page's keys too, where its
    // document lets us listen.
    f.addEventListener("load", () => { try { f.contentDocument.addEventListener("keydown", kiv.onKey); } catch (e) { /* not ours to read */ } });
    if (frame) frame.replaceWith(f); else main.append(f);
    frame = f;
  }
  if (native) nativeFrame(0);
  const observers = [];
  let doc = null, task = null, built = false, noThumbs = "", ratio = 1.294, dead = false;

  // One box per page; each is drawn once, the first time it comes within 400px of the view.
  function pages(host, w) {
    const io = new IntersectionObserver(entries => {
      for (const en of entries) {
        if (!en.isIntersecting || dead) continue;
        io.unobserve(en.target);
        drawPdfPage(doc, +en.target.dataset.page, en.target.firstChild, w).then(() => en.target.classList.add("drawn"), () => {});
      }
    }, { root: host, rootMargin: "400px" });
    observers.push(io);
    const frag = document.createDocumentFragment();
    for (let i = 1; i <= doc.numPages; i++) {
      const b = elt("div", "pg", '<canvas style="width:' + w + "px;height:" + Math.round(w * ratio) + 'px"></canvas><span>' + i + "</span>");
      b.dataset.page = i;
      frag.append(b);
    }
    host.append(frag);
    for (const b of host.children) io.observe(b);
  }
  function thumbs() {
    if (noThumbs) { msText(noThumbs); return; }
    if (!doc) return;
    side.hidden = !side.hidden;
    if (!side.hidden && !built) { built = true; pages(side, 120); }
  }
  side.addEventListener("click", e => {
    const b = e.target.closest(".pg");
    if (!b) return;
    for (const x of side.querySelectorAll(".pg.on")) x.classList.remove("on");
    b.classList.add("on");
    if (native) nativeFrame(+b.dataset.page);
    else {
      const pg = main.querySelector('.pg[data-page="' + b.dataset.page + '"]');
      if (pg) main.scrollTop = pg.offsetTop - 12;
    }
  });
  function destroy() {
    dead = true;
    for (const io of observers) io.disconnect();
    if (doc) doc.destroy().catch(() => {}); else if (task) task.destroy().catch(() => {});
  }
  const viewer = { scroller: native ? null : main, thumbs, destroy, pdf: true, pages: () => (doc ? doc.numPages : 0) };
  try {
    const lib = await loadPdfjs();
    if (gen !== tab.gen) throw STALE;
    task = lib.getDocument({ url: src, isEvalSupported: false, enableXfa: false });
    doc = await task.promise;
  } catch (e) {
    if (e === STALE) throw e;
    const msg = String((e && e.message) || e);
    if (!native) throw new Error("pdf: " + msg);
    noThumbs = "no thumbnails: " + msg;
    return viewer;
  }
  if (gen !== tab.gen) { destroy(); throw STALE; }
  try {
    const p1 = (await doc.getPage(1)).getViewport({ scale: 1 });
    if (p1.width > 0) ratio = p1.height / p1.width;
  } catch (e) { /* boxes keep the A4 shape */ }
  stCount(tab, plural(doc.numPages, " page", " pages") + (native ? " · b: thumbnails" : " · pdf.js"));
  if (!native) {
    const w = Math.max(120, Math.min(900, (main.clientWidth || $("#view").clientWidth) - 48));
    pages(main, w);
    if (doc.numPages > 1) thumbs();
  }
  return viewer;
}

// ---- pictures

function camelWords(k) { return String(k).replace(/(\p{Ll})(\p{Lu})/gu, "$1 $2"); }

function viewImage(src, meta, tab) {
  const gen = tab.gen;
  const ext = extOf(meta.name);
  const wrap = elt("div", "imgwrap");
  wrap.tabIndex = 0;
  const img = elt("img");
  img.alt = meta.name;
  img.draggable = false;
  const cv = elt("canvas");
  cv.hidden = true;
  wrap.append(img, cv);
  const panel = elt("div", "exif glass", "<p>…</p>");
  panel.hidden = true;
  const bar = elt("div", "scrub", '<button class="hb play" title="Play (p)" aria-label="Play">▶</button><input type="range" min="0" max="0" value="0" aria-label="Frame"><span class="ft"></span>');
  bar.hidden = true;
  const [btn, range, ft] = bar.children;
  tab.el.append(wrap, panel, bar);

  let z = null, F = null, cur = -1, pending = null, timer = 0, playing = false, chain = Promise.resolve(), dead = false;
  let base = "", exifRows = false;
  const bitmaps = new Map();
  const pic = () => (F ? cv : img);
  const natW = () => (F ? F.w : img.naturalWidth);
  const count = () => stCount(tab, base + (exifRows ? " · EXIF" : ""));
  function scale() {
    if (z !== null) return z;
    const nw = natW();
    return nw ? pic().getBoundingClientRect().width / nw / zoomK() : 1;
  }
  // Screen pixels per pixel of the pane's own (the text-size zoom).
  function zoomK() { return wrap.getBoundingClientRect().width / (wrap.offsetWidth || 1) || 1; }

  function zoomTo(s, pt, quiet) {
    const nw = natW();
    if (!nw) return;
    const r = wrap.getBoundingClientRect(), k = zoomK();
    if (!pt) pt = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    const el = pic(), er = el.getBoundingClientRect();
    const fx = er.width ? (pt.x - er.left) / er.width : 0.5, fy = er.height ? (pt.y - er.top) / er.height : 0.5;
    z = s === null ? null : Math.min(32, Math.max(0.02, s));
    wrap.classList.toggle("zoomed", z !== null);
    el.style.width = z === null ? "" : nw * z + "px";
    const nr = el.getBoundingClientRect();
    wrap.scrollLeft += (nr.left + fx * nr.width - pt.x) / k;
    wrap.scrollTop += (nr.top + fy * nr.height - pt.y) / k;
    if (!quiet) hud(z === null ? "Fit · " + Math.round(scale() * 100) + "%" : Math.round(z * 100) + "%");
  }

  wrap.addEventListener("wheel", e => {
    if (!e.ctrlKey && !e.metaKey) return;
    e.preventDefault();
    const k = e.ctrlKey ? 0.01 : 0.004;
    zoomTo(scale() * Math.exp(-Math.max(-50, Math.min(50, e.deltaY)) * k), { x: e.clientX, y: e.clientY });
  }, { passive: false });
  let g0 = 1;
  wrap.addEventListener("gesturestart", e => { e.preventDefault(); g0 = scale(); });
  wrap.addEventListener("gesturechange", e => { e.preventDefault(); zoomTo(g0 * e.scale, { x: e.clientX, y: e.clientY }, true); });
  wrap.addEventListener("gestureend", e => { e.preventDefault(); hud(Math.round(scale() * 100) + "%"); });
  wrap.addEventListener("dblclick", e => {
    const pt = { x: e.clientX, y: e.clientY };
    if (z === null && scale() < 0.999) zoomTo(1, pt); else zoomTo(null, pt);
  });
  let drag = null;
  wrap.addEventListener("pointerdown", e => {
    if (e.button !== 0 || z === null) return;
    drag = { x: e.clientX, y: e.clientY, l: wrap.scrollLeft, t: wrap.scrollTop };
    wrap.setPointerCapture(e.pointerId);
    wrap.classList.add("grab");
  });
  wrap.addEventListener("pointermove", e => {
    if (!drag) return;
    const k = zoomK();
    wrap.scrollLeft = drag.l - (e.clientX - drag.x) / k;
    wrap.scrollTop = drag.t - (e.clientY - drag.y) / k;
  });
  const endDrag = () => { drag = null; wrap.classList.remove("grab"); };
  wrap.addEventListener("pointerup", endDrag);
  wrap.addEventListener("pointercancel", endDrag);

  function showExif(o) {
    const rows = o && typeof o === "object" ? Object.entries(o) : [];
    exifRows = rows.length > 0;
    panel.innerHTML = exifRows
      ? "<table>" + rows.map(([k, v]) => "<tr><th>" + esc(camelWords(k)) + "</th><td>" + esc(typeof v === "string" ? v : JSON.stringify(v)) + "</td></tr>").join("") + "</table>"
      : "<p>No EXIF metadata</p>";
    if (exifRows) count();
  }

  // ---- frames of animated pictures
  function bitmap(i) {
    if (!bitmaps.has(i)) {
      const p = fetch(url("frame", { p: meta.path, i })).then(r => {
        if (!r.ok) throw new Error("frame " + i + ": " + r.status);
        return r.blob();
      }).then(b => createImageBitmap(b));
      p.catch(() => bitmaps.delete(i));
      bitmaps.set(i, p);
    }
    return bitmaps.get(i);
  }
  async function drawTo(i) {
    const ctx = cv.getContext("2d");
    const gif = ext === "gif";
    if (i < cur) { ctx.clearRect(0, 0, cv.width, cv.height); cur = -1; pending = null; }
    for (let k = cur + 1; k <= i; k++) {
      const bm = await bitmap(k);
      if (gen !== tab.gen || dead) return;
      if (pending) {
        const p = F.frames[pending.k];
        if (pending.saved) ctx.putImageData(pending.saved, p.x, p.y);
        else if ((gif && p.dispose === 2) || (!gif && p.dispose === 1)) ctx.clearRect(p.x, p.y, p.w, p.h);
      }
      const fr = F.frames[k];
      if (!gif && (fr.blend === false || fr.blend === 0)) ctx.clearRect(fr.x, fr.y, fr.w, fr.h);
      const saved = gif && fr.dispose === 3 && fr.w > 0 && fr.h > 0 ? ctx.getImageData(fr.x, fr.y, fr.w, fr.h) : null;
      ctx.drawImage(bm, fr.x, fr.y);
      pending = { k, saved };
      cur = k;
    }
    range.value = i;
    ft.textContent = "frame " + (i + 1) + " / " + F.frames.length + " · " + (F.frames[i].delay || 0) + " ms";
  }
  function show(i) {
    const run = () => drawTo(i);
    chain = chain.then(run, run).catch(() => {});
    return chain;
  }
  function stop() {
    playing = false;
    clearTimeout(timer);
    btn.textContent = "▶";
  }
  function next() {
    const fr = F.frames[Math.max(0, cur)];
    timer = setTimeout(() => show((Math.max(0, cur) + 1) % F.frames.length).then(() => { if (playing) next(); }), Math.max(20, fr.delay || 100));
  }
  function play() {
    if (!F) return;
    if (playing) { stop(); return; }
    playing = true;
    btn.textContent = "❚❚";
    next();
  }
  function step(delta) {
    if (!F) return;
    stop();
    const n = F.frames.length;
    show((((Math.max(0, cur) + delta) % n) + n) % n);
  }
  btn.addEventListener("click", play);
  range.addEventListener("input", () => { stop(); show(+range.value); });

  function useFrames(a) {
    if (!a || !Array.isArray(a.frames) || a.frames.length < 2 || !(a.w > 0) || !(a.h > 0) || dead) return;
    F = a;
    cv.width = a.w;
    cv.height = a.h;
    img.hidden = true;
    cv.hidden = false;
    range.max = a.frames.length - 1;
    bar.hidden = false;
    base = sep(a.w) + " × " + sep(a.h) + " px · " + sep(a.frames.length) + " frames · , . step · p play · i: info";
    count();
    show(0);
  }

  const ready = new Promise((resolve, reject) => {
    img.onload = () => {
      base = sep(img.naturalWidth) + " × " + sep(img.naturalHeight) + " px · double-click: actual size · i: info";
      count();
      get("exif", { p: meta.path }, "json", tab).then(showExif, e => { if (e !== STALE) showExif(null); });
      if (ext === "gif" || ext === "webp") get("frames", { p: meta.path }, "json", tab).then(useFrames, () => {});
      resolve();
    };
    img.onerror = () => reject(new Error("this image format is not supported by the system webview"));
  });
  img.src = src;
  grabFocus(wrap);

  return {
    ready, scroller: wrap, isImage: true, play, pause: stop,
    zoom(key) {
      if (key === "0") zoomTo(z === null ? 1 : null);
      else if (key === "+" || key === "=") zoomTo(scale() * 1.25);
      else if (key === "-") zoomTo(scale() * 0.8);
    },
    info() { panel.hidden = !panel.hidden; },
    frame: step,
    scale,
    destroy() {
      dead = true;
      stop();
      for (const p of bitmaps.values()) p.then(b => b.close(), () => {});
      bitmaps.clear();
    },
  };
}

Object.assign(kiv, { loadPdfjs, viewPdf, viewImage });
