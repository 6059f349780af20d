// Settings: S is saved whole through /api/settings after every change; the theme is also kept
// in browser storage so the first paint already has the right colours. S is written here only.

const { shownTheme, store, THEMES, hud, THEME_NAMES, onSysTheme, sysTheme, $, TOKEN, get,
  showError } = kiv;

const DEFAULTS = { sidebar: "auto", theme: "system", zoom: "100", status: true, path: true, resume: true, trace: true, wrap: false, outline: true, hidden: false };
const S = Object.assign({}, DEFAULTS);

function setTheme(theme, keep) {
  const old = shownTheme();
  document.body.dataset.theme = theme;
  store("kiv-theme", theme);
  if (!keep && S.theme !== "system") { S.theme = theme; saveSettings(); syncPrefs(); }
  if (old !== theme) {
    kiv.themeFrames();
    // The native menu bar follows the theme shown, also while the setting follows the system.
    if (kiv.report) kiv.report();
  }
}

function cycleTheme() {
  const next = THEMES[(THEMES.indexOf(shownTheme()) + 1) % THEMES.length];
  setTheme(next);
  hud("Theme: " + THEME_NAMES[next]);
}

onSysTheme(() => { if (S.theme === "system") setTheme(sysTheme(), true); });

function setPref(k, v) {
  S[k] = v;
  const tab = kiv.activeTab();
  if (k === "theme") setTheme(v === "system" ? sysTheme() : v, true);
  if (k === "sidebar" && tab) kiv.setSideToggle(tab, undefined);
  if (k === "wrap") kiv.applyWrap();
  if (k === "outline" && tab) kiv.renderOutline(tab);
  if (k === "hidden") {
    for (const t of kiv.state.tabs) {
      if (t.dir) kiv.listDir(t.dir, t.meta && t.meta.path, t, true).catch(() => {});
      if (t.meta && t.meta.kind === "dir") kiv.reloadTab(t);
    }
  }
  applySettings();
  saveSettings();
  syncPrefs();
}

function applySettings() {
  if (S.theme !== "system" && THEMES.includes(S.theme)) document.body.dataset.theme = S.theme, store("kiv-theme", S.theme);
  $("#wrap").style.zoom = (Number(S.zoom) || 100) / 100;
  document.body.classList.toggle("nostatus", !S.status);
  $("#name").classList.toggle("nopath", !S.path);
  applySide();
  kiv.report();
}

function sideShown() { return !$("#side").hidden; }
function applySide() {
  const tab = kiv.activeTab();
  let on;
  if (tab && tab.sideToggle !== undefined) on = tab.sideToggle;
  else on = S.sidebar === "always" || (S.sidebar === "auto" && !!tab && (tab.browse || (tab.meta && tab.meta.kind === "dir")));
  if (!TOKEN) on = false;
  $("#side").hidden = !on;
  $("#grip").hidden = !on;
  $("#sideBtn").classList.toggle("on", on);
}

// The settings the server put in the page, over the defaults.
function loadSettings(saved) {
  if (saved && typeof saved === "object" && !Array.isArray(saved)) for (const k of Object.keys(DEFAULTS)) if (k in saved) S[k] = saved[k];
  // The stored theme was only for the first paint: following the system, the system decides.
  if (S.theme === "system") setTheme(sysTheme(), true);
  applySettings();
  syncPrefs();
}

// One save at a time: two in flight may reach the server in either order, and the older one
// would then undo the newer. A change made meanwhile is sent, whole, once the save is answered.
let saving = false, saveAgain = false;
function saveSettings() {
  if (saving) { saveAgain = true; return; }
  saving = true;
  get("settings", { v: JSON.stringify(S) }).catch(e => showError(e)).finally(() => {
    saving = false;
    if (saveAgain) { saveAgain = false; saveSettings(); }
  });
}

// applyWrap and renderOutline live with the document frames (doc.js).

function syncPrefs() {
  for (const seg of document.querySelectorAll("#prefs .seg")) {
    for (const b of seg.children) {
      const on = b.dataset.v === String(S[seg.dataset.key]);
      b.classList.toggle("on", on);
      b.setAttribute("aria-pressed", on);
      b.tabIndex = on ? 0 : -1;
    }
  }
  for (const c of document.querySelectorAll("#prefs input[type=checkbox]")) c.checked = !!S[c.dataset.key];
}

function prefsOpen() { return !$("#prefs").hidden; }
function openPrefs() {
  if (prefsOpen()) return closePrefs();
  helpShow(false);
  kiv.closeFinder(true);
  syncPrefs();
  $("#prefs").hidden = false;
  const on = $("#prefs .seg button.on");
  if (on) on.focus();
}
function closePrefs() {
  if (!prefsOpen()) return;
  $("#prefs").hidden = true;
  focusView();
}

function helpShow(on) {
  const h = $("#help");
  if (on === undefined) on = h.hidden;
  if (on) { kiv.closeFinder(true); $("#prefs").hidden = true; }
  h.hidden = !on;
  $("#scrim").hidden = !on && $("#finder").hidden;
  if (!on) focusView();
}

function focusView() {
  const v = kiv.activeTab() && kiv.activeTab().viewer;
  const sc = v && v.scroller;
  if (sc && sc.focus) sc.focus({ preventScroll: true });
}

$("#prefs").addEventListener("click", e => {
  const b = e.target.closest(".seg button");
  if (b) setPref(b.parentElement.dataset.key, b.dataset.v);
});
$("#prefs").addEventListener("change", e => {
  const c = e.target;
  if (c.type === "checkbox") setPref(c.dataset.key, c.checked);
});
$("#prefs").addEventListener("keydown", e => {
  if (e.key === "Escape") { e.preventDefault(); closePrefs(); return; }
  const b = e.target.closest(".seg button");
  if (b && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
    e.preventDefault();
    const bs = [...b.parentElement.children];
    const n = bs[(bs.indexOf(b) + (e.key === "ArrowRight" ? 1 : bs.length - 1)) % bs.length];
    n.focus();
    n.click();
  }
});
$("#prefsClose").onclick = closePrefs;
$("#prefsBtn").onclick = openPrefs;
$("#themeBtn").onclick = cycleTheme;
$("#clearRecent").onclick = () => get("recent", { clear: 1 }).then(() => hud("Recent files cleared"), e => hud(e.message));
$("#forgetPos").onclick = () => { kiv.forgetPositions(); hud("Reading places forgotten"); };
$("#showKeys").onclick = () => { closePrefs(); helpShow(true); };
addEventListener("pointerdown", e => {
  if (prefsOpen() && !e.target.closest("#prefs") && !e.target.closest("#prefsBtn")) closePrefs();
}, true);

Object.assign(kiv, { S, setTheme, cycleTheme, setPref, sideShown, applySide, loadSettings,
  prefsOpen, openPrefs, closePrefs, helpShow, focusView });
