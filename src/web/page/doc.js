// Document frames: converted HTML in a sandboxed frame without scripts, styled by DOC_CSS and the
// theme's colours. Maths and diagrams are drawn afterwards by one hidden frame that may run scripts.

const { setHeads, setRefined, live, reloadTab, shownTheme, elt, prefsOpen, closePrefs, S, activeTab,
  stCount, plural, hasShell, get, hud, parentOf, kivOpenTab, STALE, state, report, $, esc,
  NONCE, vendor, linkPath } = kiv;

const FRAME_VARS = ["--bg", "--bg2", "--bg3", "--fg", "--dim", "--acc", "--line", "--sans", "--mono"];

const DOC_CSS = [
  "body{max-width:860px;margin:0 auto;padding:40px 48px;background:var(--bg);color:var(--fg);font:15px/1.65 var(--sans)}",
  "a{color:var(--acc)}",
  "pre,code{font:13px var(--mono);background:var(--bg3);border-radius:4px}",
  "pre{padding:12px;overflow-x:auto}",
  "body.wrap pre{white-space:pre-wrap;overflow-wrap:break-word}",
  "code{padding:1px 4px}pre code{padding:0;background:none}",
  "table{border-collapse:collapse;margin:12px 0}",
  "td,th{border:1px solid var(--line);padding:4px 10px;vertical-align:top}",
  "th{background:var(--bg2);text-align:left;font-weight:600}",
  "img{max-width:100%;border-radius:3px}",
  "blockquote{border-left:3px solid var(--line);margin:0;padding-left:14px;color:var(--dim)}",
  "h1,h2{border-bottom:1px solid var(--line);padding-bottom:.3em}",
  "h1,h2,h3{line-height:1.25;margin:1.4em 0 .6em}",
  "h1:first-child,h2:first-child{margin-top:0}",
  "hr{border:0;border-top:1px solid var(--line);margin:2em 0}",
  "p.empty{min-height:1em}",
  "p.li{margin:.2em 0 .2em 1em}",
  "div.deck:empty::before{content:\"No slides\";margin-top:2em;color:var(--dim)}",
  ".diagram{text-align:center;margin:16px 0;overflow:auto}",
  ".diagram svg{max-width:100%;height:auto}",
  "math[display=block]{margin:12px 0;overflow-x:auto}",
  "mark{color:#1a1b26;background:#e0af68}",
  "::selection{background:#e0af6880}",
  "sup.fn,sup.cm{font-size:.75em;line-height:0}",
  "sup a,a.back{text-decoration:none}",
  "mark.cm{background:none;color:inherit;border-bottom:2px solid var(--acc)}",
  "section.footnotes,section.comments{font-size:.9em;color:var(--dim);margin-top:2em}",
  "section.footnotes hr{border:0;border-top:1px solid var(--line)}",
  "section.footnotes li p,section.comments li p{margin:.2em 0}",
  "section.comments h3{border-top:1px solid var(--line);padding-top:.8em}",
  "p.cm-meta span{color:var(--dim)}",
  "li.task{list-style:none;margin-left:-1.4em}",
  "li.task>input[type=checkbox]{margin:0 .5em 0 0;position:relative;top:1px}",
  // A document whose own colours are meant for a light page, shown in a dark theme: a light sheet
  // on the theme's background (see fitColours).
  "html.paper{background:var(--desk)}",
  "html.paper body{margin:24px auto;border-radius:3px;box-shadow:0 1px 6px rgba(0,0,0,.5);color-scheme:light}",
].join("\n");

// The light theme's colours, read from the page's own style sheet once: the sheet a document is
// drawn on when its colours do not fit a dark theme.
let paperColours = null;
function paperVars() {
  if (paperColours === null) {
    paperColours = "";
    for (const sheet of document.styleSheets) {
      let rules = [];
      try { rules = sheet.cssRules; } catch (e) { /* not ours to read */ }
      for (const r of rules) {
        if (!r.style || !/^body\[data-theme="?light"?\]$/.test(r.selectorText || "")) continue;
        paperColours = FRAME_VARS.map(n => [n, r.style.getPropertyValue(n).trim()]).filter(([, v]) => v)
          .map(([n, v]) => n + ":" + v).join(";");
      }
    }
  }
  return paperColours;
}

function frameVars() {
  const cs = getComputedStyle(document.body);
  const light = shownTheme() === "light";
  return ":root{" + FRAME_VARS.map(n => n + ":" + cs.getPropertyValue(n).trim()).join(";") +
    ";color-scheme:" + (light ? "light" : "dark") + "}" +
    (light ? "" : ":root.paper{" + paperVars() + ";--desk:" + cs.getPropertyValue("--bg").trim() + "}");
}

function docFrames(tab) { return tab && tab.el ? tab.el.querySelectorAll("iframe.doc") : []; }

// The frame's own scroll position, read and written like an element's.
function frameScroller(f) {
  const win = () => f.contentWindow;
  const se = () => (f.contentDocument && f.contentDocument.scrollingElement) || null;
  return {
    get scrollTop() { const w = win(); return w ? w.scrollY : 0; },
    set scrollTop(v) { const w = win(); if (w) w.scrollTo(w.scrollX, v); },
    get scrollLeft() { const w = win(); return w ? w.scrollX : 0; },
    set scrollLeft(v) { const w = win(); if (w) w.scrollTo(v, w.scrollY); },
    get clientHeight() { const s = se(); return s ? s.clientHeight : 0; },
    get scrollHeight() { const s = se(); return s ? s.scrollHeight : 0; },
    focus() { f.focus(); },
  };
}

// Scrolls an element of a frame's document to the top of the frame (never the page's own boxes).
function frameScrollTo(f, el) {
  const w = f.contentWindow;
  if (w && el) w.scrollTo(w.scrollX, el.getBoundingClientRect().top + w.scrollY);
}

function docFrame(html, tab) {
  const gen = tab.gen;
  const f = elt("iframe", "fill doc");
  f.setAttribute("sandbox", "allow-same-origin");
  f.title = (tab.meta && tab.meta.name) || "Document";
  // The tag names are split so that the page's own one-style-sheet check does not count them.
  const st = "style";
  f.srcdoc = "<!doctype html><meta charset=utf-8><" + st + " id=kivv>" + frameVars() + "</" + st + "><" + st + " id=kivd>" + DOC_CSS + "</" + st + ">" + html;
  // The libraries are fetched and started while the document is laid out.
  if (html.includes('class="math')) loadLib("katex.min.js").catch(() => {});
  if (html.includes("language-mermaid")) loadLib("mermaid.min.js").catch(() => {});
  let lastQ = "";
  const viewer = {
    isDoc: true, frame: f, scroller: frameScroller(f),
    destroy() { forget(f); },
    find(q, rev) {
      const w = f.contentWindow;
      if (!w) return "no matches";
      // A query that changed while typing grows from the current match instead of jumping on.
      if (q !== lastQ) { const sel = w.getSelection(); if (sel && sel.rangeCount) sel.collapseToStart(); }
      lastQ = q;
      return w.find(q, /\p{Lu}/u.test(q), !!rev, true, false, false, false) ? "found" : "no matches";
    },
  };
  viewer.ready = new Promise(resolve => {
    f.addEventListener("load", () => {
      try { if (gen === tab.gen) frameLoaded(f, tab, gen); } catch (e) { /* the document shows as it is */ }
      resolve();
    }, { once: true });
  });
  tab.el.append(f);
  return viewer;
}

function frameLoaded(f, tab, gen) {
  const doc = f.contentDocument;
  if (!doc || !doc.body) return;
  doc.addEventListener("keydown", kiv.onKey);
  doc.addEventListener("click", e => docLink(e, f, tab));
  doc.addEventListener("pointerdown", () => { if (prefsOpen()) closePrefs(); });
  doc.body.classList.toggle("wrap", !!S.wrap);
  fitFrame(f);
  for (const box of doc.querySelectorAll("li>input[type=checkbox]")) box.parentElement.classList.add("task");
  headingIds(doc);
  const slides = [...doc.querySelectorAll("section.slide")];
  setHeads(tab, outlineEntries(doc, slides));
  f.contentWindow.addEventListener("scroll", () => { if (tab === activeTab()) outlineNow(tab); }, { passive: true });
  if (tab === activeTab()) renderOutline(tab);
  stCount(tab, docCount(doc, slides.length));
  enhanceDoc(f, tab, gen);
}

// ---- documents with colours of their own

// Converters write the colours a document had on paper (LibreOffice: black text in its style
// sheet and on runs, white and grey cells, highlights, dark blue links). In a dark theme such text
// can vanish into the page. The document is then drawn on a light sheet, where the colours it
// was made with read as intended, when that leaves less of its text under the minimum contrast
// than the theme's own page does. The light theme shows every document as it always did.
const MIN_CONTRAST = 4.5;
// Elements that set colours of their own, and what else can: a style sheet, the body's text colour.
const RUN_COLOURS = "[color],[bgcolor],[style*=color i],[style*=background i]";
const OWN_COLOURS = RUN_COLOURS + ",[text],body style,head style:not(#kivv):not(#kivd)";
// The elements looked at, at most, of each kind: bounded for huge documents, and spread over all
// of it, so both the colours of a style sheet and a lone highlight are seen.
const FIT_SAMPLE = 2000;

function fitColours(doc) {
  const root = doc.documentElement;
  root.classList.remove("paper");
  if (shownTheme() === "light" || !doc.querySelector(OWN_COLOURS)) return;
  const runs = textRuns(doc);
  const onTheme = unreadable(doc, runs);
  if (!onTheme) return;
  root.classList.add("paper");
  if (unreadable(doc, runs) >= onTheme) root.classList.remove("paper");
}

// Every nth element that holds text of its own, and the first such element inside every nth one
// that sets its own colours; each with the length of its text.
function textRuns(doc) {
  const all = new Map();
  const walk = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const len = n.data.trim().length;
    if (len && n.parentElement) all.set(n.parentElement, (all.get(n.parentElement) || 0) + len);
  }
  const runs = new Map();
  const els = [...all.keys()];
  const step = Math.ceil(els.length / FIT_SAMPLE) || 1;
  for (let i = 0; i < els.length; i += step) runs.set(els[i], all.get(els[i]));
  const own = doc.body.querySelectorAll(RUN_COLOURS);
  const ownStep = Math.ceil(own.length / FIT_SAMPLE) || 1;
  for (let i = 0; i < own.length; i += ownStep) {
    const inner = doc.createTreeWalker(own[i], NodeFilter.SHOW_TEXT);
    for (let n = inner.nextNode(); n; n = inner.nextNode()) {
      if (all.has(n.parentElement)) { runs.set(n.parentElement, all.get(n.parentElement)); break; }
    }
  }
  return runs;
}

// A frame in a hidden tab has no size, and an engine need not work out its styles: it is fitted
// once it is shown, in the theme of then.
const fitLater = new WeakSet();
function fitFrame(f) {
  if (f.clientWidth > 0) {
    const doc = f.contentDocument;
    if (doc && doc.body) fitColours(doc);
    return;
  }
  if (fitLater.has(f)) return;
  fitLater.add(f);
  const shown = new ResizeObserver(() => {
    if (!f.clientWidth) return;
    shown.disconnect();
    fitLater.delete(f);
    fitFrame(f);
  });
  shown.observe(f);
}

// [r, g, b, alpha] of a computed colour ("rgb(…)" or "rgba(…)"); null for anything else.
function rgba(text) {
  const m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:\s*[,/]\s*([\d.]+)(%?))?\s*\)$/.exec(text);
  if (!m) return null;
  const a = m[4] === undefined ? 1 : m[5] ? m[4] / 100 : +m[4];
  return [+m[1], +m[2], +m[3], a];
}
function over(top, under) {
  const a = top[3];
  return a >= 1 ? top : [0, 1, 2].map(i => top[i] * a + under[i] * (1 - a)).concat(1);
}
function luminance(c) {
  const lin = v => (v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
}
function contrast(a, b) {
  const x = luminance(a), y = luminance(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// Characters of the runs drawn under the minimum contrast against the colour behind them (the
// backgrounds of the element and its ancestors, laid over each other).
function unreadable(doc, runs) {
  const win = doc.defaultView;
  const behind = new Map();
  const backOf = el => {
    // Up to the nearest element already known (or the top), then down again: no recursion, as
    // documents nest deeper than the call stack allows.
    const chain = [];
    for (let e = el; e && !behind.has(e); e = e.parentElement) chain.push(e);
    const top = chain.length ? chain[chain.length - 1].parentElement : el;
    let c = top && behind.has(top) ? behind.get(top) : [255, 255, 255, 1];
    for (let i = chain.length - 1; i >= 0; i--) {
      const own = rgba(win.getComputedStyle(chain[i]).backgroundColor);
      if (own && own[3] > 0) c = over(own, c);
      behind.set(chain[i], c);
    }
    return behind.get(el);
  };
  let bad = 0;
  for (const [el, len] of runs) {
    const cs = win.getComputedStyle(el);
    const fg = rgba(cs.color);
    if (!fg || cs.display === "none" || cs.visibility !== "visible") continue;
    const back = backOf(el);
    if (contrast(over(fg, back), back) < MIN_CONTRAST) bad += len;
  }
  return bad;
}

function headingIds(doc) {
  const used = new Map();
  for (const h of doc.querySelectorAll("h1,h2,h3,h4,h5,h6")) {
    if (h.id) continue;
    const slug = h.textContent.trim().toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, "").replace(/\s/gu, "-");
    const n = used.get(slug) || 0;
    used.set(slug, n + 1);
    h.id = n ? slug + "-" + n : slug;
  }
}

// Text of an element with its blocks (paragraphs, cells, list items) kept apart by spaces, less
// what matches skip. A walk with a stack: documents nest deeper than the call stack allows.
const INLINE = new Set("A ABBR B BDI BDO CITE CODE DATA DEL DFN EM FONT I INS KBD LABEL MARK Q S SAMP SMALL SPAN STRONG SUB SUP TIME U VAR".split(" "));
const NOT_TEXT = "style,script,template,.noimg,.obj,section.comments,sup.fn,sup.cm,a.back";
function blockText(root, skip) {
  const parts = [], stack = [root];
  while (stack.length) {
    const n = stack.pop();
    if (n === null) { parts.push(" "); continue; }
    if (n.nodeType === 3) { parts.push(n.data); continue; }
    if (n.nodeType !== 1 || (n !== root && n.matches(skip || NOT_TEXT))) continue;
    const block = !INLINE.has(n.tagName);
    if (block) { parts.push(" "); stack.push(null); }
    for (let c = n.lastChild; c; c = c.previousSibling) stack.push(c);
  }
  return parts.join("").replace(/\s+/g, " ").trim();
}
// Words hold a letter or a digit (a bullet or a dash alone is none).
function wordCount(text) { return (text.match(/\S+/g) || []).filter(w => /[\p{L}\p{N}]/u.test(w)).length; }
// At most n characters, cut at a word boundary.
function cutWords(t, n) {
  if (t.length <= n) return t;
  const c = t.slice(0, n + 1), i = c.lastIndexOf(" ");
  return (i > n / 2 ? c.slice(0, i) : t.slice(0, n)).replace(/[\s,;:.–—-]+$/, "") + "…";
}

// A slide's entry is its title, else its first paragraph with text; a document's are the
// headings of its body (not those quoted in comments and notes).
function outlineEntries(doc, slides) {
  let heads = [];
  if (slides.length) {
    slides.forEach((s, i) => {
      const prev = s.previousElementSibling;
      let line = "";
      const title = s.querySelector(".title");
      if (title) line = blockText(title);
      if (!line) for (const p of s.querySelectorAll("p")) if ((line = blockText(p).replace(/^[•◦▪‣·–-]\s*/u, ""))) break;
      line = cutWords(line, 80);
      heads.push({ el: prev && prev.matches("h2.num") ? prev : s, level: 1, text: line ? i + 1 + " · " + line : "Slide " + (i + 1) });
    });
  } else {
    for (const h of doc.querySelectorAll("h1,h2,h3,h4")) {
      if (h.closest("section.footnotes,section.comments")) continue;
      const text = h.textContent.trim();
      if (text) heads.push({ el: h, level: +h.tagName[1], text });
    }
  }
  const min = Math.min(...heads.map(h => h.level));
  heads = heads.map(h => ({ el: h.el, level: h.level - min + 1, text: h.text }));
  return heads;
}

// Words are counted per block; a deck counts the text on its slides only.
function docCount(doc, slides) {
  const words = slides ? [...doc.querySelectorAll("section.slide")].reduce((n, s) => n + wordCount(blockText(s)), 0) : wordCount(blockText(doc.body));
  let t = slides ? plural(slides, " slide · ", " slides · ") : "";
  t += plural(words, " word", " words");
  if (!slides && words > 400) t += " · " + Math.round(words / 230) + " min read";
  return t;
}

function docLink(e, f, tab) {
  // An href in any namespace: SVG links may carry theirs as xlink:href.
  const a = e.target && e.target.closest ? e.target.closest("[*|href]") : null;
  if (!a) return;
  e.preventDefault();
  const href = (a.getAttribute("href") || a.getAttributeNS("http://www.w3.org/1999/xlink", "href") || "").trim();
  const doc = f.contentDocument;
  if (href.startsWith("#")) {
    let id = href.slice(1);
    try { id = decodeURIComponent(id); } catch (x) { /* kept as written */ }
    frameScrollTo(f, doc.getElementById(id) || doc.getElementsByName(id)[0]);
    return;
  }
  if (/^(https?|mailto):/i.test(href)) {
    if (!hasShell()) { window.open(href, "_blank", "noopener,noreferrer"); return; }
    get("openurl", { u: href }).then(() => hud("Opened in your browser"), err => hud(err.message));
    return;
  }
  const m = tab.meta;
  if (/^[a-z][a-z0-9+.-]*:/i.test(href) || !m) return;
  // Escapes are bytes: a name that is not UTF-8 is reached by its bytes, never by its escapes.
  const p = linkPath(href.split(/[?#]/)[0]);
  if (!p) return;
  const full = p.startsWith("/") ? p : (m.parent || parentOf(m.path)) + "/" + p;
  const segs = [];
  for (const s of full.split("/")) {
    if (!s || s === ".") continue;
    if (s === "..") segs.pop(); else segs.push(s);
  }
  kivOpenTab("/" + segs.join("/"));
}

// ---- kinds shown in a document frame

// The full converter takes one file at a time and every one asked for is converted in its turn.
// The page keeps at most two of those requests open (one converting, one next) so that waiting
// conversions never take the connections the page's other requests need; the rest wait here, a
// tab's own view ahead of background refinements. A closed tab's conversion is never sent, or is
// ended (its connection closed) so the server drops it.
const FULL = { open: 0, waiting: [] };
function fullConversion(path, tab, own, first) {
  return new Promise((resolve, reject) => {
    const w = { tab, go() {
      FULL.open++;
      get("doc", { p: path }, "text", own, tab.ctl.signal).then(resolve, reject).finally(() => { FULL.open--; nextFull(); });
    }, stop() { reject(STALE); } };
    if (first) FULL.waiting.unshift(w); else FULL.waiting.push(w);
    nextFull();
  });
}
function nextFull() {
  while (FULL.open < 2 && FULL.waiting.length) {
    const w = FULL.waiting.shift();
    if (w.tab.ctl.signal.aborted) w.stop(); else w.go();
  }
}

async function viewDoc(meta, tab) {
  const k = meta.kind;
  // The renderer frame starts while the document converts: once the document is in, the page is
  // busy laying it out and would hear late that the frame is ready for the libraries.
  if (k === "markdown") renderer();
  // The version the metadata named, and no other: a file saved in place may be half written by
  // the time it is read, which the server then answers as changed (the watch brings the next).
  const pin = meta.v || undefined;
  if (k !== "doc") return docFrame(await get(k === "markdown" ? "md" : k, { p: meta.path, v: pin }, "text", tab), tab);
  // Without the full converter, or converted fully already (then answered from the cache).
  if (!meta.refine || tab.refinedV === meta.v) return docFrame(await get("doc", { p: meta.path, v: pin }, "text", tab), tab);
  let quick = null;
  try { quick = await get("doc", { p: meta.path, fast: 1, v: pin }, "text", tab); } catch (e) { if (e === STALE || String(e.message).startsWith("changed:")) throw e; }
  // No quick view (a type only the full converter reads): the full conversion is the view.
  if (quick === null) {
    const viewer = docFrame(await fullConversion(meta.path, tab, tab, true), tab);
    setRefined(tab, meta.v);
    return viewer;
  }
  const gen = tab.gen, v = meta.v;
  const viewer = docFrame(quick, tab);
  live(tab, "converting fully…");
  fullConversion(meta.path, tab).then(() => {
    if (gen !== tab.gen || tab.v !== v) return;
    setRefined(tab, v);
    reloadTab(tab, tab.meta, true).then(() => { if (tab.st.live === "converting fully…") live(tab, ""); });
  }, () => { if (gen === tab.gen && tab.st.live === "converting fully…") live(tab, ""); });
  return viewer;
}

// ---- theme, wrapping and the outline

function themeFrames() {
  const vars = frameVars();
  for (const t of state.tabs) {
    for (const f of docFrames(t)) {
      const s = f.contentDocument && f.contentDocument.getElementById("kivv");
      if (s) s.textContent = vars;
      fitFrame(f);
    }
    // Diagrams carry their own colours: draw them again in the new theme.
    const f = t.viewer && t.viewer.isDoc ? t.viewer.frame : null;
    if (f && f.contentDocument && f.contentDocument.querySelector(".diagram,pre>code.language-mermaid")) reloadTab(t, t.meta, true);
  }
}

function applyWrap() {
  for (const t of state.tabs) {
    for (const f of docFrames(t)) {
      const b = f.contentDocument && f.contentDocument.body;
      if (b) b.classList.toggle("wrap", !!S.wrap);
    }
    if (t.viewer && t.viewer.isText) reloadTab(t, t.meta, true);
  }
  report();
}

function renderOutline(tab) {
  const heads = tab && tab.heads;
  const frame = tab && tab.el.querySelector("iframe.doc");
  const has = !!(heads && heads.length >= 2 && frame);
  $("#olBtn").hidden = !has;
  $("#olBtn").classList.toggle("on", has && !!S.outline);
  $("#outline").hidden = !(has && S.outline);
  const list = $("#olList");
  if (!has) { list.replaceChildren(); return; }
  list.innerHTML = heads.map((h, i) => '<div class="ol l' + Math.min(4, h.level) + '" data-i="' + i + '" title="' + esc(h.text) + '">' + esc(h.text) + "</div>").join("");
  outlineNow(tab);
}
$("#olList").addEventListener("click", e => {
  const row = e.target.closest(".ol");
  const tab = activeTab();
  if (!row || !tab || !tab.heads) return;
  const h = tab.heads[+row.dataset.i];
  const f = tab.el.querySelector("iframe.doc");
  if (h && f) frameScrollTo(f, h.el);
});

let olFrame = 0;
function outlineNow(tab) {
  if (olFrame) return;
  olFrame = requestAnimationFrame(() => {
    olFrame = 0;
    if (tab !== activeTab() || !tab.heads) return;
    let cur = -1;
    tab.heads.forEach((h, i) => { if (h.el.isConnected && h.el.getBoundingClientRect().top <= 90) cur = i; });
    const rows = $("#olList").children;
    for (let i = 0; i < rows.length; i++) rows[i].classList.toggle("on", i === cur);
    const r = rows[cur], ol = $("#outline");
    if (r && !ol.hidden) {
      const top = r.offsetTop - ol.offsetTop;
      if (top < ol.scrollTop || top + r.offsetHeight > ol.scrollTop + ol.clientHeight) ol.scrollTop = top - ol.clientHeight / 2;
    }
  });
}

// ---- maths and diagrams: one hidden frame that may run scripts, shared by every tab

const RENDER_DOC = `<!doctype html><meta charset=utf-8><body><${"script"} nonce="${NONCE}">
const NONCE = document.currentScript.nonce;
parent.postMessage({hello: 1}, "*");
addEventListener("message", async e => {
  if (e.source !== parent) return;
  const d = e.data || {};
  if (d.lib) {
    const s = document.createElement("script");
    s.nonce = NONCE;
    s.textContent = d.code;
    document.head.append(s);
    parent.postMessage({loaded: d.lib}, "*");
    return;
  }
  // A batch of formulas is drawn for a few milliseconds at most and answered with those done: in
  // a web view this frame shares the page's thread, which must stay free for the reader.
  if (d.batch) {
    const out = [], t0 = performance.now();
    for (const m of d.batch) {
      try {
        out.push({html: katex.renderToString(m.src, {displayMode: !!m.display, output: "mathml", throwOnError: false}), err: ""});
      } catch (x) {
        out.push({html: "", err: String((x && x.message) || x)});
      }
      if (performance.now() - t0 >= d.budget) break;
    }
    parent.postMessage({id: d.id, out}, "*");
    return;
  }
  let html = "", err = "";
  try {
    if (d.kind === "math") {
      html = katex.renderToString(d.src, {displayMode: !!d.display, output: "mathml", throwOnError: false});
    } else {
      mermaid.initialize({startOnLoad: false, securityLevel: "strict", theme: d.theme});
      html = (await mermaid.render("m" + d.id, d.src)).svg;
    }
  } catch (x) {
    err = String((x && x.message) || x);
    for (const el of document.querySelectorAll('[id^="dm"]')) el.remove();
  }
  parent.postMessage({id: d.id, html, err}, "*");
});
</${"script"}>`;

const RND = { frame: null, ready: null, up: false, hello: null, libs: new Map(), jobs: new Map(), last: 0, cache: new Map() };

function renderer() {
  if (RND.ready) return RND.ready;
  const f = elt("iframe", "renderer");
  f.setAttribute("sandbox", "allow-scripts");
  f.setAttribute("aria-hidden", "true");
  f.tabIndex = -1;
  // Diagrams measure text, so the frame is laid out: off screen, never display:none.
  f.style.cssText = "position:fixed;left:-12000px;top:0;width:1200px;height:900px;border:0;visibility:hidden";
  RND.frame = f;
  RND.ready = new Promise(resolve => { RND.hello = () => { RND.up = true; resolve(f); kick(); }; });
  f.srcdoc = RENDER_DOC;
  document.body.append(f);
  return RND.ready;
}

addEventListener("message", e => {
  if (!RND.frame || e.source !== RND.frame.contentWindow) return;
  const d = e.data || {};
  if (d.hello) RND.hello();
  else if (d.loaded) {
    const lib = RND.libs.get(d.loaded);
    if (lib && lib.state === "starting") { lib.state = "loaded"; lib.done(); }
  } else if (d.id) {
    const r = RND.jobs.get(d.id);
    if (!r) return;
    RND.jobs.delete(d.id);
    if (Array.isArray(d.out)) r(d.out.map(o => ({ html: String((o && o.html) || ""), err: String((o && o.err) || "") })));
    else r({ id: d.id, html: String(d.html || ""), err: String(d.err || "") });
  }
});

// A library is fetched as soon as it is asked for and started in the renderer when its turn
// comes (nextStep): its code runs for long in the renderer, which then does nothing else.
// Settles once started; a failed fetch is tried again by the next document that asks.
function loadLib(name) {
  let lib = RND.libs.get(name);
  if (lib && lib.state === "failed") { RND.libs.delete(name); lib = null; }
  if (!lib) {
    lib = { name, state: "fetching", code: null };
    lib.promise = new Promise((resolve, reject) => { lib.done = resolve; lib.fail = reject; });
    lib.promise.catch(() => {});
    RND.libs.set(name, lib);
    renderer();
    fetch(vendor(name)).then(res => {
      if (!res.ok) throw new Error(name + ": " + res.status);
      return res.text();
    }).then(code => { lib.code = code; lib.state = "ready"; kick(); }, e => { lib.state = "failed"; lib.fail(e); kick(); });
  }
  return lib.promise;
}

function startLib(lib) {
  lib.state = "starting";
  RND.frame.contentWindow.postMessage({ lib: lib.name, code: lib.code }, "*");
  lib.code = null;
  return lib.promise;
}

const jobKey = (kind, src, extra) => kind + "\0" + (kind === "math" ? (extra.display ? "display" : "inline") : extra.theme) + "\0" + src;
function remember(key, res) {
  RND.cache.set(key, res);
  if (RND.cache.size > 500) RND.cache.delete(RND.cache.keys().next().value);
}

async function renderJob(kind, src, extra = {}) {
  const key = jobKey(kind, src, extra);
  const hit = RND.cache.get(key);
  if (hit) return hit;
  await loadLib(kind === "math" ? "katex.min.js" : "mermaid.min.js");
  const f = await renderer();
  const id = ++RND.last;
  const res = await new Promise(resolve => {
    RND.jobs.set(id, resolve);
    f.contentWindow.postMessage(Object.assign({ id, kind, src }, extra), "*");
  });
  remember(key, res);
  return res;
}

// Formulas in one message: as many as the renderer draws in its slice of time. Answers one
// result per formula drawn, in order (maybe fewer than asked).
async function renderMaths(list, budget) {
  await loadLib("katex.min.js");
  const f = await renderer();
  const id = ++RND.last;
  const out = await new Promise(resolve => {
    RND.jobs.set(id, resolve);
    f.contentWindow.postMessage({ id, batch: list, budget }, "*");
  });
  return Array.isArray(out) ? out : [];
}

// ---- what is drawn when
// Thousands of formulas are never asked for at once: the renderer would be busy for minutes in
// document order, with the diagram at the top and every other tab waiting behind them, and all
// their results held at once. Each document frame keeps what it has left to draw; an observer of
// the frame's own viewport says what is on or near its screen. The renderer gets one piece of
// work at a time, the most urgent first: a document being printed, then the active tab's near
// the screen (nearest first), then a background tab's. Until it comes near, a formula stays as
// its source text and nothing of it is built.
const NEAR = "100% 0px";        // a view's height above and below the screen counts as near
const SEED = 24;                // drawn ahead, from its top, in a frame that was never shown
// Every batch written into a large document costs a layout of it, which takes far longer than
// drawing the formulas: a batch is a screenful.
const MATH_BATCH = 120;         // formulas asked for in one message
const MATH_SLICE_MS = 40;       // the renderer's time for one message
const PRINT_BATCH = 400;        // the same for a copy being printed, which the reader waits for
const PRINT_SLICE_MS = 50;
const PICK_MAX = 400;           // near pieces weighed against each other per pick
const LAZY = new Set();         // the frames with something left to draw
const WORK = { busy: false };

const isDiagram = el => el.tagName === "PRE";

function enhanceDoc(f, tab, gen) {
  const doc = f.contentDocument;
  if (!doc) return;
  forget(f);
  const els = [];
  for (const el of doc.querySelectorAll("span.math, pre>code.language-mermaid")) els.push(el.tagName === "CODE" ? el.parentElement : el);
  if (!els.length) return;
  if (els.some(el => !isDiagram(el))) loadLib("katex.min.js");
  if (els.some(isDiagram)) loadLib("mermaid.min.js");
  const rec = { f, tab, gen, doc, theme: shownTheme() === "light" ? "default" : "dark", left: new Set(els), near: new Set(), dist: new Map(), all: null, io: null, copy: false };
  // A frame that takes no room (a tab in the background) knows nothing of its screen: what a
  // reader sees first when it is shown is most likely its top.
  if (!f.clientHeight) for (const el of els.slice(0, SEED)) rec.near.add(el);
  rec.io = new IntersectionObserver(entries => {
    // A frame being hidden says nothing is near: what was near stays so, to be drawn in the
    // background's turn.
    const shown = f.clientHeight > 0;
    for (const e of entries) {
      if (!rec.left.has(e.target)) continue;
      if (e.isIntersecting) {
        rec.near.add(e.target);
        // How far off the screen it was then: the nearest go first, without a layout of the
        // document asked for between batches.
        const b = e.boundingClientRect, h = shown ? f.clientHeight : 0;
        rec.dist.set(e.target, b.bottom < 0 ? -b.bottom : b.top > h ? b.top - h : 0);
      } else if (shown) {
        rec.near.delete(e.target);
        rec.dist.delete(e.target);
      }
    }
    kick();
  }, { root: doc, rootMargin: NEAR });
  for (const el of els) rec.io.observe(el);
  LAZY.add(rec);
  kick();
}

function forget(f) {
  for (const rec of LAZY) if (rec.f === f) drop(rec);
}
function drop(rec) {
  LAZY.delete(rec);
  if (rec.io) rec.io.disconnect();
  rec.near.clear();
  rec.dist.clear();
  rec.left.clear();
  if (rec.all) rec.all();
}
const gone = rec => rec.tab.gen !== rec.gen || !rec.f.isConnected || rec.f.contentDocument !== rec.doc;

// The frame's body as HTML with every formula and diagram drawn, for printing: what the frame
// has left is drawn into a copy of its body, never laid out, so the view itself stays as light
// as it was.
async function drawnBody(f) {
  const doc = f.contentDocument;
  if (!doc || !doc.body) throw new Error("the document frame is not readable");
  const rec = [...LAZY].find(r => r.f === f && !r.copy);
  if (!rec || !rec.left.size) return doc.body.innerHTML;
  const body = doc.body.cloneNode(true);
  const sel = "span.math, pre>code.language-mermaid", mine = doc.body.querySelectorAll(sel), theirs = body.querySelectorAll(sel);
  const left = [];
  mine.forEach((el, i) => {
    const piece = el.tagName === "CODE" ? el.parentElement : el;
    if (rec.left.has(piece) && theirs[i]) left.push(theirs[i].tagName === "CODE" ? theirs[i].parentElement : theirs[i]);
  });
  if (left.length) {
    await new Promise(resolve => {
      LAZY.add({ f, tab: rec.tab, gen: rec.gen, doc, theme: rec.theme, left: new Set(left), near: new Set(), dist: new Map(), all: resolve, io: null, copy: true });
      kick();
    });
  }
  return body.innerHTML;
}

// The most urgent pieces of a kind: the frame's rank (0 a copy being printed, 1 the active tab,
// 2 another) and up to max of its pieces, the nearest first (a copy: in document order).
function pick(kind, max) {
  const want = el => isDiagram(el) === (kind === "diagram");
  let best = null, rank = 9;
  const act = activeTab();
  for (const rec of [...LAZY]) {
    if (gone(rec)) { drop(rec); continue; }
    const r = rec.copy ? 0 : rec.tab === act ? 1 : 2;
    if (r >= rank) continue;
    let has = false;
    for (const el of rec.near) if (want(el)) { has = true; break; }
    if (!has && rec.copy) for (const el of rec.left) if (want(el)) { has = true; break; }
    if (has) { best = rec; rank = r; }
  }
  if (!best) return null;
  let els = [];
  for (const el of best.near) { if (want(el)) els.push(el); if (els.length >= PICK_MAX) break; }
  if (els.length) els.sort((a, b) => (best.dist.get(a) || 0) - (best.dist.get(b) || 0));
  else for (const el of best.left) { if (want(el)) els.push(el); if (els.length >= max) break; }
  return { rec: best, els: els.slice(0, max), rank };
}

function kick() {
  if (WORK.busy) return;
  WORK.busy = true;
  setTimeout(work, 0);
}

async function work() {
  for (;;) {
    let step = null;
    try { step = nextStep(); } catch (e) { /* nothing to do then */ }
    if (!step) { WORK.busy = false; return; }
    try { await step(); } catch (e) { /* what it was drawing stays as it was */ }
    // One piece of work per task: the page's own events come between.
    await new Promise(r => setTimeout(r, 0));
  }
}

// The renderer's next piece of work. The maths library (small) starts as soon as it is in; the
// formulas and diagrams go by urgency, then by distance from the screen, then in reading order.
// A piece whose library is still on its way does not hold up the others.
function nextStep() {
  if (!RND.up) return null;
  const katex = RND.libs.get("katex.min.js"), mermaid = RND.libs.get("mermaid.min.js");
  const has = lib => lib && lib.state === "loaded";
  if (katex && katex.state === "ready") return () => startLib(katex);
  let m = pick("math", MATH_BATCH);
  if (m && m.rec.copy) m = pick("math", PRINT_BATCH);
  const d = pick("diagram", 1);
  // Without its library a piece stays as its source.
  for (const [p, lib] of [[m, katex], [d, mermaid]]) {
    if (p && lib && lib.state === "failed") return () => { for (const el of p.els) done(p.rec, el); };
    if (p && !lib) loadLib(p === m ? "katex.min.js" : "mermaid.min.js");
  }
  const maths = m && has(katex) ? () => drawMaths(m.rec, m.els) : null;
  // The diagrams' library runs for long, in web views on the page's own thread: it waits while
  // formulas near the active screen wait.
  if (mermaid && mermaid.state === "ready" && !(maths && m.rank <= 1)) return () => startLib(mermaid);
  const diagram = d && has(mermaid) ? () => drawDiagram(d.rec, d.els[0]) : null;
  if (maths && diagram) return before(d, m) ? diagram : maths;
  return maths || diagram;
}

// Whether the first piece of a goes before b's.
function before(a, b) {
  if (a.rank !== b.rank) return a.rank < b.rank;
  const x = a.els[0], y = b.els[0];
  const dx = a.rec.dist.get(x) || 0, dy = b.rec.dist.get(y) || 0;
  if (dx !== dy || a.rec !== b.rec) return dx < dy;
  return !!(x.compareDocumentPosition(y) & Node.DOCUMENT_POSITION_FOLLOWING);
}

async function drawMaths(rec, els) {
  const ask = [], keys = [];
  for (const el of els) {
    const display = el.classList.contains("math-display"), src = el.textContent;
    const key = jobKey("math", src, { display });
    const hit = RND.cache.get(key);
    if (hit) { putMath(rec, el, hit); continue; }
    ask.push({ el, src, display });
    keys.push(key);
  }
  if (!ask.length) return;
  const out = await renderMaths(ask.map(a => ({ src: a.src, display: a.display })), rec.copy ? PRINT_SLICE_MS : MATH_SLICE_MS);
  out.forEach((r, i) => { remember(keys[i], r); putMath(rec, ask[i].el, r); });
}

function putMath(rec, el, r) {
  if (!done(rec, el) || !r.html) return;
  // A find match in a formula's source, drawn as it came on screen, stays found: the drawn
  // formula is selected in its place, and the next match is looked for after it.
  const sel = rec.copy ? null : rec.doc.getSelection();
  const held = sel && sel.rangeCount && el.contains(sel.anchorNode);
  el.innerHTML = r.html;
  if (held) sel.selectAllChildren(el);
}

async function drawDiagram(rec, pre) {
  const code = pre.querySelector("code");
  let r;
  try {
    r = await renderJob("diagram", code ? code.textContent : "", { theme: rec.theme });
  } catch (e) {
    done(rec, pre);
    return;
  }
  if (!done(rec, pre)) return;
  const box = rec.doc.createElement("div");
  box.className = "diagram";
  if (r.html) box.innerHTML = r.html; else box.textContent = "mermaid: " + r.err;
  pre.replaceWith(box);
}

// Takes a piece off its frame's list; answers whether its result may be written (the tab has not
// moved on).
function done(rec, el) {
  rec.left.delete(el);
  rec.near.delete(el);
  rec.dist.delete(el);
  if (rec.io) rec.io.unobserve(el);
  const ok = !gone(rec) && (rec.copy || el.isConnected);
  if (!rec.left.size || gone(rec)) drop(rec);
  return ok;
}

Object.assign(kiv, { DOC_CSS, frameVars, viewDoc, themeFrames, applyWrap, renderOutline, drawnBody });
