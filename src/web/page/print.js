// Printing: the shown file is laid out again in a print area that only print media shows (light,
// no virtual scrolling, bounded), then the shell or the browser prints the page.

const { get, elt, esc, sep, isNum, loadPdfjs, url, frameVars, DOC_CSS, activeTab, hud, $, hasShell,
  post, vendor } = kiv;

const PRINT_MAX_LINES = 20000, PRINT_MAX_ROWS = 5000, PRINT_MAX_PAGES = 300, PRINT_LINE_STEP = 5000, PRINT_ROW_STEP = 2000;

// The document frame's style sheet, rewritten to apply inside the print area only.
function scopeCss(css) {
  const one = s => {
    s = s.trim();
    if (!s) return s;
    if (s === "body" || s.startsWith(":root")) return "#printv" + (s.startsWith(":root") ? s.slice(5) : "");
    if (s.startsWith("body.")) return "#printv" + s.slice(4);
    if (/^body[\s>+~[:]/.test(s)) return "#printv" + s.slice(4);
    return "#printv " + s;
  };
  let out = "", i = 0;
  const n = css.length;
  // One pass over the rules; at-rule blocks holding rules (@media, @supports) are walked inside,
  // others (@font-face, @keyframes, @page) are kept as they are.
  while (i < n) {
    const open = css.indexOf("{", i);
    if (open < 0) { out += css.slice(i); break; }
    const pre = css.slice(i, open);
    const semi = pre.lastIndexOf(";");
    if (semi >= 0 && pre.trimStart().startsWith("@")) { out += pre.slice(0, semi + 1); i += semi + 1; continue; }
    let depth = 1, j = open + 1;
    while (j < n && depth) { if (css[j] === "{") depth++; else if (css[j] === "}") depth--; j++; }
    const body = css.slice(open + 1, j - 1), head = pre.trim();
    if (/^@(media|supports|container|layer)/.test(head)) out += head + "{" + scopeCss(body) + "}";
    else if (head.startsWith("@")) out += head + "{" + body + "}";
    else out += head.split(",").map(one).join(",") + "{" + body + "}";
    i = j;
  }
  return out;
}

function imagesSettled(area) {
  return Promise.all([...area.querySelectorAll("img")].map(img => img.complete ? null : new Promise(r => { img.onload = img.onerror = r; })));
}

async function printText(area, meta, known) {
  const total = known !== undefined ? known : (await get("lines", { p: meta.path, s: 0, n: 1 })).total || 0;
  const n = Math.min(total, PRINT_MAX_LINES);
  area.append(elt("h1", "", esc(meta.name)));
  const frag = document.createDocumentFragment();
  for (let s = 0; s < n; s += PRINT_LINE_STEP) {
    const a = await get("lines", { p: meta.path, s, n: Math.min(PRINT_LINE_STEP, n - s), hl: 1 });
    const rows = Array.isArray(a.html) ? a.html : (a.lines || []).map(esc);
    const box = elt("div", "", rows.map((h, k) => '<div class="pl"><span class="pn">' + (s + k + 1) + '</span><span class="tx">' + h + "</span></div>").join(""));
    frag.append(...box.childNodes);
    if (!rows.length) break;
  }
  area.append(frag);
  if (n < total) area.append(elt("p", "note", "First " + sep(n) + " of " + sep(total) + " lines."));
}

async function printSheet(area, meta, sheetIdx) {
  let total = Infinity, got = 0, html = "";
  while (got < Math.min(total, PRINT_MAX_ROWS)) {
    const want = Math.min(PRINT_ROW_STEP, PRINT_MAX_ROWS - got);
    const a = await get("sheet", { p: meta.path, sheet: sheetIdx, s: got, n: want });
    total = Number(a.total) || 0;
    const rows = a.rows || [];
    for (const r of rows) html += "<tr>" + (r || []).map(c => "<td" + (isNum(c) ? ' class="num"' : "") + ">" + esc(c ?? "") + "</td>").join("") + "</tr>";
    got += rows.length;
    if (!rows.length) break;
  }
  area.append(elt("h1", "", esc(meta.name)), elt("table", "pt", "<tbody>" + html + "</tbody>"));
  if (got < total) area.append(elt("p", "note", "First " + sep(got) + " of " + sep(total) + " rows."));
}

async function printPdf(area, meta) {
  const lib = await loadPdfjs();
  if (lib.GlobalWorkerOptions && !lib.GlobalWorkerOptions.workerSrc) lib.GlobalWorkerOptions.workerSrc = vendor("pdf.worker.min.mjs");
  const doc = await lib.getDocument({ url: url("raw", { p: meta.path }), isEvalSupported: false }).promise;
  try {
    const pages = Math.min(doc.numPages, PRINT_MAX_PAGES);
    for (let i = 1; i <= pages; i++) {
      const page = await doc.getPage(i);
      const vp = page.getViewport({ scale: 2 });
      const cv = document.createElement("canvas");
      cv.width = Math.ceil(vp.width);
      cv.height = Math.ceil(vp.height);
      await page.render({ canvasContext: cv.getContext("2d"), viewport: vp }).promise;
      const img = elt("img", "ppdf");
      img.src = cv.toDataURL("image/jpeg", 0.92);
      area.append(img);
      page.cleanup();
    }
  } finally {
    doc.destroy();
  }
}

// The print copy of a document: the frame's document again, in light colours and without the
// screen's margins. Document HTML is never parsed in the page itself, where its attributes
// (onerror, ontoggle, a refresh) would act with the page's token: the copy is made in a frame
// of its own that runs no script, and that frame prints itself.
const PRINT_DOC_CSS = ":root{--bg:#fff;--bg2:#f2f3f6;--bg3:#eef0f4;--fg:#22262f;--dim:#6d7585;--acc:#2f6feb;--line:#dfe2e9;color-scheme:light}" +
  "body{max-width:none;margin:0;padding:0}pre,body.wrap pre{white-space:pre-wrap;overflow-wrap:anywhere}@page{margin:14mm}";

function printDocHtml(body) {
  const st = "style";
  return "<!doctype html><meta charset=utf-8><" + st + ">" + frameVars() + "</" + st + "><" + st + ">" + DOC_CSS + "\n" + PRINT_DOC_CSS + "</" + st + ">" + body;
}

async function printDocFrame(frame) {
  // Maths and diagrams are drawn as they come near the screen: the copy has them all.
  const html = printDocHtml(await kiv.drawnBody(frame));
  // In the window the shell lays the copy out in a view of its own that runs no script and
  // prints it through the same panel, paper and margins as every other view.
  if (hasShell()) { post("print-html:" + html); return; }
  for (const old of document.querySelectorAll("iframe.pdoc")) old.remove();
  const f = elt("iframe", "pdoc");
  // allow-modals lets the frame's own print() run; no scripts, so nothing of the document does.
  f.setAttribute("sandbox", "allow-same-origin allow-modals");
  f.setAttribute("aria-hidden", "true");
  f.tabIndex = -1;
  f.style.cssText = "position:fixed;left:-12000px;top:0;width:800px;height:600px;border:0";
  const loaded = new Promise(resolve => f.addEventListener("load", resolve, { once: true }));
  f.srcdoc = html;
  document.body.append(f);
  await loaded;
  const doc = f.contentDocument;
  if (!doc || !doc.body) throw new Error("the print frame is not readable");
  await imagesSettled(doc);
  f.contentWindow.print();
}

// The shown document frame, when the view is one.
function docFrameOf(tab) {
  const v = tab.viewer;
  if (v && v.frame instanceof HTMLIFrameElement) return v.frame;
  return tab.el.querySelector("iframe.doc");
}

async function printFile() {
  const t = activeTab();
  if (!t || !t.meta || t.meta.kind === "dir") { hud("Open a file to print it"); return; }
  const meta = t.meta, v = t.viewer, area = $("#printv");
  const frame = docFrameOf(t);
  if (frame) {
    hud("Preparing to print…");
    area.replaceChildren();
    try {
      await printDocFrame(frame);
    } catch (e) {
      hud("Can't print: " + ((e && e.message) || e));
    }
    return;
  }
  let job = null;
  if (meta.kind === "image") job = () => { const img = elt("img", "pimg"); img.src = url("raw", { p: meta.path }); area.append(img); };
  else if (v && v.isSheet) job = () => printSheet(area, meta, t.sheet || 0);
  else if (v && v.total && t.mode !== "hex" && !(meta.kind === "binary" && !t.mode)) job = () => printText(area, meta, v.total());
  else if (meta.kind === "pdf") job = () => printPdf(area, meta);
  if (!job) { hud("This view can't be printed"); return; }
  hud("Preparing to print…");
  area.replaceChildren();
  area.dataset.theme = "light";
  try {
    await job();
  } catch (e) {
    area.replaceChildren();
    hud("Can't print: " + ((e && e.message) || e));
    return;
  }
  await imagesSettled(area);
  if (hasShell()) post("print");
  else window.print();
}

// A print the page itself asks for (Ctrl+P that reached the engine, a script's print()) takes
// the same way as the menu's: the engine's own panel would be modal and ignore our margins.
if (hasShell()) window.print = () => { printFile().catch(e => hud("Can't print: " + e.message)); };

Object.assign(kiv, { scopeCss, docFrameOf, printFile });
