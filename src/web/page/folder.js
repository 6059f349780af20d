// Archive view (entries beside a preview, nested archives opened in place) and folder overview.

const { setViewer, get, stCount, plural, elt, base, esc, fmtSize, dot, sep, extOf, url,
  STALE, $, hasShell, S, tilde, parentOf, openPath, isDenied, closedPlace, placeName } = kiv;

const extSet = s => new Set(s.split(" "));
const IMG_EXT = extSet("png jpg jpeg gif webp bmp ico svg heic avif tif tiff");
const TEXT_EXT = extSet("txt md json xml htm html css js ts rs go py rb java c h cpp swift kt toml yaml yml ini cfg conf csv tsv log sh sql plist properties gradle mf rels");
const ARCH_EXT = extSet("zip jar apk epub whl ipa xpi nupkg tar tgz taz gz gzip txz xz 7z");
const KINDS = [
  ["Documents", extSet("md markdown txt pdf doc docx rtf odt pages ppt pptx key epub")],
  ["Sheets", extSet("xlsx xlsm xlsb xls ods csv tsv numbers")],
  ["Images", IMG_EXT],
  ["Code", extSet("js ts jsx tsx py rs go c h cpp swift kt java rb sh json yaml yml toml htm html css sql")],
  ["Archives", ARCH_EXT],
  ["Media", extSet("mp4 mov webm mp3 wav m4a")],
  ["Logs", extSet("log")],
];

const ZIP_SHOWN = 5000;
const ZIP_LISTED = 100000;
// The address of the levels `names` (nested archives, then an entry) as the server takes it
// exactly (m): joined by "!/", every "!" inside a name doubled, so that a name holding "!/" (a
// member under a folder whose name ends in "!", or named like an archive's member) is one name.
const exactAddr = names => names.map(n => n.replaceAll("!", "!!")).join("!/");

// inner: the nested archives opened, as the list of their names, level by level (a name may hold
// "!/", the separator of the levels in an entry's address, so the list is never split from it).
async function viewZip(meta, previewName, inner, tab) {
  const levels = Array.isArray(inner) ? inner : inner ? [inner] : [];
  const gen = tab.gen;
  const a = await get("zip", levels.length ? { p: meta.path, m: exactAddr(levels) } : { p: meta.path }, "json", tab);
  const all = a.entries || [];
  stCount(tab, plural(all.length, " entry", " entries") + (a.truncated ? " (truncated)" : ""));
  const entries = all.slice(0, ZIP_SHOWN);
  const box = elt("div", "zipv");
  if (levels.length) {
    const names = [meta.name, ...levels.map(l => base(l))];
    box.append(elt("div", "crumb", names.map((n, i) => i < names.length - 1 ? '<a data-l="' + i + '">' + esc(n) + "</a>" : "<b>" + esc(n) + "</b>").join(" › ")));
  }
  const files = entries.filter(e => !e[3]);
  const total = files.reduce((s, e) => s + (Number(e[1]) || 0), 0);
  const body = elt("div", "body");
  const list = elt("div", "list");
  list.tabIndex = 0;
  let head = '<div class="lh">' + esc(plural(files.length, " file", " files") + " · " + fmtSize(total));
  if (!levels.length) head += '<button class="btn" data-x="1" title="Extract with the archive tool (Ctrl+Shift+E)">Extract</button>';
  head += "</div>";
  let rows = "";
  entries.forEach((e, i) => {
    rows += '<div class="zr' + (e[3] ? " dir" : "") + '" data-i="' + i + '">' + dot(e[0], e[3]) + '<span class="nm">' + esc(e[0]) + "</span>" +
      (e[3] ? "" : '<span class="sz">' + fmtSize(Number(e[1]) || 0) + "</span>") + "</div>";
  });
  // A listing is cut at ZIP_LISTED rows; one cut before that stopped where the archive could not be read.
  const unreadable = a.truncated && all.length < ZIP_LISTED;
  if (all.length > entries.length || a.truncated)
    rows += '<div class="more">' + esc("Showing the first " + sep(entries.length) + (unreadable ? " entries; the rest of the archive could not be read (it is cut short or damaged)" :
      a.truncated ? " entries; the archive holds more" : " of " + sep(all.length) + " entries")) + "</div>";
  list.innerHTML = head + rows;
  const pv = elt("div", "pv", entries.length ? "Select an entry to preview · ↑↓ to move" : "This archive is empty");
  body.append(list, pv);
  box.append(body);
  tab.el.append(box);
  let cur = -1;
  const entry = name => ({ p: meta.path, m: exactAddr([...levels, name]) });

  // from: the entry of the new level to select (the nested archive we leave).
  function openLevel(chain, from) {
    const g = tab.gen;
    const old = tab.viewer;
    tab.el.replaceChildren();
    viewZip(meta, from || null, chain, tab).then(v => {
      if (tab.gen !== g) return;
      if (old && old.destroy) old.destroy();
      setViewer(tab, v);
      if (v.scroller) v.scroller.focus({ preventScroll: true });
    }, e => { if (tab.gen === g) kiv.viewFailed(tab, e); });
  }
  function show(i, dive = true) {
    const e = entries[i];
    if (!e) return;
    const old = list.querySelector(".zr.on");
    if (old) old.classList.remove("on");
    const row = list.querySelector('.zr[data-i="' + i + '"]');
    row.classList.add("on");
    row.scrollIntoView({ block: "nearest" });
    cur = i;
    const [name, size, , isDir] = e;
    const x = extOf(name);
    if (isDir) {
      const under = entries.filter(o => o[0] !== name && o[0].startsWith(name.endsWith("/") ? name : name + "/")).length;
      pv.innerHTML = "<h3>" + esc(base(name.replace(/\/+$/, ""))) + "</h3><p>Folder · " + esc(plural(under, " item", " items")) + "</p>";
    } else if (ARCH_EXT.has(x)) {
      if (dive) return openLevel([...levels, name]);
      pv.innerHTML = "<h3>" + esc(base(name)) + "</h3><p>" + fmtSize(Number(size) || 0) + ' · archive · <span class="key">⏎</span> to open it here</p>';
    } else if (IMG_EXT.has(x)) {
      pv.innerHTML = "";
      const img = elt("img");
      img.src = url("zipentry", entry(name));
      img.alt = name;
      pv.append(img);
    } else if (TEXT_EXT.has(x) && Number(size) < 4000000) {
      pv.innerHTML = "<pre></pre>";
      const got = get("zipentry", entry(name), "text", tab);
      got.then(t => { if (cur === i) pv.firstChild.textContent = t; },
        err => { if (err !== STALE && cur === i) pv.firstChild.textContent = err.message; });
      return got;
    } else {
      pv.innerHTML = "<h3>" + esc(base(name)) + "</h3><p>" + fmtSize(Number(size) || 0) + " · no inline preview</p>";
    }
  }
  list.addEventListener("click", e => {
    if (e.target.closest("[data-x]")) return kiv.runCmd("extract", "button");
    const r = e.target.closest(".zr");
    if (r) show(+r.dataset.i, true);
  });
  box.addEventListener("click", e => {
    const l = e.target.closest(".crumb a[data-l]");
    if (l) openLevel(levels.slice(0, +l.dataset.l), levels[+l.dataset.l]);
  });
  let first = previewName ? entries.findIndex(e => e[0] === previewName) : -1;
  if (first < 0) first = entries.findIndex(e => !e[3] && !ARCH_EXT.has(extOf(e[0])));
  const shown = first >= 0 && gen === tab.gen ? show(first, false) : undefined;
  // The view is whole with its first preview: an archive saved again (or closed to us) while
  // that was read fails the view, so that a reload keeps the one shown (an error of the entry
  // itself is its preview).
  const ready = shown && shown.then(() => {}, e => {
    if (e === STALE || isDenied(e) || String(e.message).startsWith("changed:")) throw e;
  });
  if (ready) ready.catch(() => { /* a level opened in place is not waited for */ });
  if (!$("#side").contains(document.activeElement)) list.focus({ preventScroll: true });
  return {
    ready,
    scroller: list,
    up() { if (!levels.length) return false; openLevel(levels.slice(0, -1), levels[levels.length - 1]); return true; },
    move(dr, dc) {
      if (dc > 0) return show(cur, true);
      if (!dr) return;
      show(Math.max(0, Math.min(entries.length - 1, (cur < 0 ? -1 : cur) + dr)), false);
    },
    enter() { show(cur, true); },
  };
}

function viewDir(meta, tab) {
  const box = elt("div", "dirv");
  const k = s => '<span class="key">' + s + "</span>";
  box.innerHTML = "<h1>" + esc(meta.name || meta.path) + '</h1><p class="sum"></p><div class="chips"></div><div class="rec"></div><p class="hint">' +
    [k("↑") + " " + k("↓") + " in the sidebar preview each file", k("⏎") + " opens it", k("[") + " " + k("]") + " step through files",
      k("Ctrl+Shift+O") + " find one"].concat(hasShell() ? ["drop files here to open them"] : []).join(" · ") + "</p>";
  tab.el.append(box);
  const gen = tab.gen;
  // The summary and the chips, from the first listing and from every new one of the sidebar.
  const listed = a => {
    const es = (a.entries || []).filter(e => S.hidden || !String(e[0]).startsWith("."));
    let files = 0, dirs = 0, bytes = 0;
    const counts = new Map();
    for (const [n, isDir, size] of es) {
      if (isDir) { dirs++; continue; }
      files++;
      bytes += Number(size) || 0;
      const x = extOf(n);
      const g = (KINDS.find(([, set]) => set.has(x)) || ["Other"])[0];
      counts.set(g, (counts.get(g) || 0) + 1);
    }
    let sum = es.length ? plural(files, " file", " files") + " · " + plural(dirs, " folder", " folders") + (files ? " · " + fmtSize(bytes) : "") : "This folder is empty";
    if (a.truncated) sum += " · first " + sep((a.entries || []).length) + " shown";
    box.querySelector(".sum").textContent = sum;
    const chips = [...counts].sort((x, y) => y[1] - x[1]);
    box.querySelector(".chips").innerHTML = chips.map(([g, n]) => "<span>" + esc(g) + "<b>" + sep(n) + "</b></span>").join("");
  };
  // The sidebar of a folder shown again takes the same answer: sizes as they are now.
  // A folder we may not read says so here; its listing once it can be read replaces the words.
  const denied = text => {
    box.querySelector(".sum").textContent = text;
    box.querySelector(".chips").replaceChildren();
  };
  // Reloaded while we may not read it, the folder keeps its last view: the reload fails.
  const reload = tab.reloading;
  const ls = get("ls", { p: meta.path }, "json", tab).then(a => {
    if (gen !== tab.gen) return;
    listed(a);
    if (tab.dir === a.dir) kiv.showListing(a, meta.path, tab, true);
  }, e => {
    if (reload && isDenied(e)) throw e;
    if (gen !== tab.gen || !isDenied(e)) return;
    const closed = closedPlace(e, meta.path);
    denied("No permission to read " + (closed === meta.path ? "this folder" : placeName(closed)));
  });
  get("recent", {}, "json", tab).then(a => {
    if (gen !== tab.gen) return;
    const six = (a.files || []).slice(0, 6);
    if (!six.length) return;
    const rec = box.querySelector(".rec");
    rec.innerHTML = "<h4>Recently opened</h4>" + six.map(p => '<div data-p="' + esc(p) + '">' + dot(p) + "<span>" + esc(base(p)) +
      '</span><span class="pp"><span>' + esc(tilde(parentOf(p))) + "</span></span></div>").join("");
    rec.addEventListener("click", e => { const d = e.target.closest("[data-p]"); if (d) openPath(d.dataset.p, null, tab); });
  }, () => {});
  return { scroller: box, listed, denied, ready: reload ? ls : undefined };
}

Object.assign(kiv, { viewZip, viewDir });
