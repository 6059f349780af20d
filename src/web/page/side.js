// Sidebar, live reload and reading positions.

const { setListing, keepSide, setVersion, live, setSize, reloadTab, $, get, S, base, esc, joinPath,
  dot, fmtSize, activeTab, hud, focusView, openPath, load, store, state, TOKEN, url, localTime,
  mark, sep, pathEnc, isDenied, exactPaths, deniedNow, STALE, parentOf, closedPlace, placeName } = kiv;

const side = $("#side");

// The newest listing asked for a tab's sidebar wins, and an older one still coming is dropped;
// a reload of the tab's view meanwhile drops none, or the sidebar would never be listed.
const listAsked = new WeakMap();
async function listDir(dir, current, tab, keep) {
  const n = keep ? 0 : (listAsked.get(tab) || 0) + 1;
  if (!keep) listAsked.set(tab, n);
  let a;
  try {
    a = await get("ls", { p: dir }, "json", undefined, keep ? undefined : tab.ctl.signal);
  } catch (e) {
    if (!keep && listAsked.get(tab) !== n) throw STALE;
    if (!keep && e !== STALE && isDenied(e)) unreadable(dir, tab, closedPlace(e, dir));
    throw e;
  }
  if (!keep && listAsked.get(tab) !== n) throw STALE;
  if (keep && tab.dir !== a.dir && tab.dir !== dir) return;
  showListing(a, current, tab, keep);
}

const DENIED_DIR = "No permission to read this folder";
// The sidebar's word for a listed folder we may not read: it, or the folder on the way that is
// closed to us.
function deniedDir(dir, closed) { return !closed || closed === dir ? DENIED_DIR : "No permission to read " + placeName(closed); }
// The status line of a listed folder we may not read now, naming what is closed: the tab's own
// folder, the shown file's folder, another one browsed to in the sidebar, or a folder on the way
// to one of these. A shown file that is gone or closed, or the error view of one we may not
// read, says so instead.
function dirDenied(tab, dir, closed = dir) {
  if (tab.v === "gone" || tab.v === "denied" || (!tab.meta && tab.denied)) return;
  const own = tab.meta && tab.meta.kind === "dir" && tab.meta.path === dir && closed === dir;
  const its = tab.meta && tab.meta.kind !== "dir" && parentOf(tab.meta.path) === dir && closed === dir;
  if (tab.entries.length) live(tab, "no permission to read " + (own || its ? "the folder" : placeName(closed)) + " · showing the last listing", true);
  else live(tab, "no permission to read " + (own ? "this folder" : its ? "its folder" : placeName(closed)) + " · listed once it can be read", true);
}

// A folder we may not read: the sidebar and the status line say so, and the folder is watched
// at "denied", so that it lists itself once it can be read.
function unreadable(dir, tab, closed = dir) {
  const own = tab.meta && tab.meta.kind === "dir" && tab.meta.path === dir;
  setListing(tab, dir, "denied", [], true);
  const name = dir === "/" ? "/" : base(dir);
  const parent = dir === "/" ? null : parentOf(dir);
  let html = '<div class="sh" title="' + esc(dir) + '">' + esc(name) + '</div><ul role="listbox" aria-label="Files in ' + esc(name) + '">';
  if (parent) html += '<li class="up dir" data-p="' + esc(parent) + '" data-d="1" aria-label="Enclosing folder"><i class="dot"></i><span class="nm">↩ ..</span></li>';
  html += '</ul><p class="denied">' + esc(deniedDir(dir, closed)) + "</p>";
  if (tab === activeTab()) { side.innerHTML = html; side.scrollTop = 0; keepSide(tab, html, 0); } else keepSide(tab, html, 0);
  if (own && tab.viewer && tab.viewer.denied) tab.viewer.denied(deniedDir(dir, closed));
  dirDenied(tab, dir, closed);
  watchActive();
}

// Puts a listing answer in the tab's sidebar (and in its folder overview when the tab shows
// that folder), then watches the folder at the answer's version.
function showListing(a, current, tab, keep) {
  setListing(tab, a.dir, a.v, (a.entries || []).filter(e => S.hidden || !String(e[0]).startsWith(".")));
  const name = a.dir === "/" ? "/" : base(a.dir);
  const parent = a.parent || null;
  let html = '<div class="sh" title="' + esc(a.dir) + '">' + esc(name) + '</div><ul role="listbox" aria-label="Files in ' + esc(name) + '">';
  if (parent) html += '<li class="up dir" data-p="' + esc(parent) + '" data-d="1" aria-label="Enclosing folder"><i class="dot"></i><span class="nm">↩ ..</span></li>';
  for (const [n, isDir, size] of tab.entries) {
    const p = joinPath(a.dir, n);
    html += '<li class="' + (isDir ? "dir" : "file") + (p === current ? " cur" : "") + '" data-p="' + esc(p) + '"' + (isDir ? ' data-d="1"' : "") + ">" +
      dot(n, isDir) + '<span class="nm">' + esc(n) + "</span>" + (isDir ? "" : '<span class="sz">' + fmtSize(size) + "</span>") + "</li>";
  }
  html += "</ul>";
  // A folder shown as the tab's file draws its overview from the same listing.
  if (tab.viewer && tab.viewer.listed && tab.meta && tab.meta.kind === "dir" && tab.meta.path === a.dir) tab.viewer.listed(a);
  if (tab === activeTab()) {
    const keepSel = keep && side.querySelector("li.sel");
    const selPath = keepSel && keepSel.dataset.p;
    const scroll = side.scrollTop;
    side.innerHTML = html;
    if (keep) {
      side.scrollTop = scroll;
      if (selPath) for (const li of side.querySelectorAll("li")) if (li.dataset.p === selPath) li.classList.add("sel");
    } else {
      side.scrollTop = 0;
      const cur = side.querySelector("li.cur");
      if (cur) cur.scrollIntoView({ block: "nearest" });
    }
    keepSide(tab, side.innerHTML, side.scrollTop);
  } else {
    keepSide(tab, html, keep ? undefined : 0);
  }
  watchActive();
}

function markCurrent(path) {
  for (const li of side.querySelectorAll("li.cur")) li.classList.remove("cur");
  for (const li of side.querySelectorAll("li")) if (li.dataset.p === path) { li.classList.add("cur"); li.scrollIntoView({ block: "nearest" }); }
}

function openItem(li) {
  const tab = activeTab();
  if (!li || !tab) return;
  const p = li.dataset.p;
  if (li.dataset.d) {
    // Going up selects the folder we came from. A folder we may not read says so in the
    // sidebar and the status line already.
    const from = tab.dir;
    listDir(p, tab.meta && tab.meta.path, tab).then(() => {
      const items = [...side.querySelectorAll("li:not(.up)")];
      const sel = items.find(x => x.dataset.p === from) || items[0];
      if (sel) sideSel(sel);
    }, e => { if (e !== STALE && !isDenied(e)) hud(e.message); });
    return;
  }
  if (tab.meta && tab.meta.path === p) {
    get("meta", { p }).catch(() => {});
    focusView();
    return;
  }
  openPath(p, null, tab).then(() => focusView());
}

function sideSel(li) {
  for (const o of side.querySelectorAll("li.sel")) o.classList.remove("sel");
  if (!li) return;
  li.classList.add("sel");
  li.scrollIntoView({ block: "nearest" });
}

let peekTimer = 0;
function peek(li) {
  clearTimeout(peekTimer);
  if (!li || li.dataset.d) return;
  const tab = activeTab();
  if (tab && tab.meta && tab.meta.path === li.dataset.p) return;
  peekTimer = setTimeout(() => { if (activeTab() === tab) openPath(li.dataset.p, null, tab, true); }, 70);
}

side.addEventListener("click", e => {
  const li = e.target.closest("li");
  if (!li) return;
  sideSel(li);
  openItem(li);
});
side.addEventListener("keydown", e => {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  const items = [...side.querySelectorAll("li")];
  const sel = side.querySelector("li.sel") || side.querySelector("li.cur");
  const i = items.indexOf(sel);
  const k = e.key;
  let handled = true;
  if (k === "ArrowDown" || k === "j") { const n = items[Math.min(items.length - 1, i + 1)]; sideSel(n); peek(n); }
  else if (k === "ArrowUp" || k === "k") { const n = items[Math.max(0, i - 1)]; sideSel(n); peek(n); }
  else if (k === "Enter" || k === "ArrowRight" || k === "l") { clearTimeout(peekTimer); openItem(sel); }
  else if (k === "ArrowLeft" || k === "Backspace" || k === "h") { const up = side.querySelector("li.up"); if (up) openItem(up); }
  else if (k === "Escape") focusView();
  else handled = false;
  if (handled) { e.preventDefault(); e.stopPropagation(); }
});

function step(delta) {
  const tab = activeTab();
  if (!tab || !tab.dir) return;
  const files = tab.entries.filter(e => !e[1]).map(e => joinPath(tab.dir, e[0]));
  if (!files.length) return;
  let i = files.indexOf(tab.meta ? tab.meta.path : tab.path);
  i = i < 0 ? 0 : (((i + delta) % files.length) + files.length) % files.length;
  openPath(files[i], null, tab);
}

// Sidebar width: drag the grip; a double click forgets the stored width.
{
  const w = Number(load("kiv-side"));
  if (w >= 170 && w <= 520) side.style.width = w + "px";
  const grip = $("#grip");
  grip.addEventListener("pointerdown", e => {
    e.preventDefault();
    grip.setPointerCapture(e.pointerId);
    const x0 = e.clientX, w0 = side.getBoundingClientRect().width / ((Number(S.zoom) || 100) / 100);
    const move = ev => { side.style.width = Math.max(170, Math.min(520, w0 + (ev.clientX - x0) / ((Number(S.zoom) || 100) / 100))) + "px"; };
    const up = () => {
      grip.removeEventListener("pointermove", move);
      grip.removeEventListener("pointerup", up);
      store("kiv-side", String(Math.round(parseFloat(side.style.width))));
      for (const t of state.tabs) if (t.viewer && t.viewer.redraw) t.viewer.redraw();
    };
    grip.addEventListener("pointermove", move);
    grip.addEventListener("pointerup", up);
  });
  grip.addEventListener("dblclick", () => { store("kiv-side", null); side.style.width = ""; });
}

// ---- live reload: one watch for the active tab's file and listed folder
// The watch goes over one WebSocket per page: a long poll held for each page would take one of
// the few connections a browser (or the window's engine) opens to one host, and from the
// seventh page on every request would wait behind the others' polls. Each message on the socket
// is one watch request (the long poll's query, numbered by n); the answer names its n, and only
// the newest request's answer counts. Where no socket can be opened at all, the long poll is
// used as before. While kiv cannot be reached the page says so once and asks again less and
// less often, until it answers.
const CLIENT = Math.random().toString(36).slice(2, 10);
let poll = null, pollTimer = 0;
// The socket (open or opening), whether sockets work here ("ws", else the long poll, "http"),
// the last request number, and the state of a page whose kiv is not reachable: the delay of
// the next try, which doubles up to 30 s.
let sock = null, how = "ws", sockN = 0, down = false, downText = "", downDelay = 1000, downTimer = 0;
const DOWN = "live reload stopped: kiv is not running";
// A kiv started again has a new address (its token): this page's requests are refused now.
const RESTARTED = "live reload stopped: kiv was started again · open the address it printed";

// The two clocks of a window that shows something: a dropped watch is asked again, and the
// reading position is kept. A window emptied to wait hidden for the next file stops both, so
// it costs nothing until it shows a file again.
let watchTick = 0, posTick = 0;
function startTicks() {
  if (!watchTick) watchTick = setInterval(() => { if (!poll && !down) watchActive(); }, 2000);
  if (!posTick) posTick = setInterval(() => { const t = activeTab(); if (t) savePos(t); }, 1500);
}
function ticking() { return !!(watchTick || posTick); }

function stopWatch() {
  if (poll && poll.ctl) poll.ctl.abort();
  poll = null;
  clearTimeout(pollTimer);
  clearTimeout(gapTimer);
  clearTimeout(quietTimer);
  quietTimer = 0;
  clearInterval(watchTick);
  clearInterval(posTick);
  watchTick = posTick = 0;
  closeSock();
  clearTimeout(downTimer);
  if (down) { down = false; kiv.setLiveDown(""); }
  downDelay = 1000;
}

function closeSock() {
  if (!sock) return;
  const s = sock;
  sock = null;
  s.onopen = s.onmessage = s.onclose = s.onerror = null;
  try { s.close(1000); } catch (e) { /* closing anyway */ }
}

function watchQuery() {
  const tab = activeTab();
  const q = { c: CLIENT };
  // A paced tab is watched at the newest version its watch named (slowDown).
  if (tab && tab.meta && tab.meta.kind !== "dir") { q.p = tab.meta.path; q.v = tab.paceV || tab.v || ""; }
  // An error view of a path we may not read waits for it to be readable.
  else if (tab && !tab.meta && tab.denied && tab.path) { q.p = tab.path; q.v = "denied"; }
  // A file that failed to show waits for its next change.
  else if (tab && !tab.meta && tab.waitV !== null && tab.path) { q.p = tab.path; q.v = tab.waitV; }
  if (tab && tab.dir) { q.d = tab.dir; q.dv = tab.dirV || ""; }
  return { tab, q };
}

function watchActive() {
  if (!TOKEN || down) return;
  const { tab, q } = watchQuery();
  if (tab && tab.paceV) armQuiet();
  const now = performance.now();
  // A tab just answered waits out the gap.
  const wait = tab && tab === gapTab ? gapUntil - now : 0;
  const key = JSON.stringify(q);
  if (poll && poll.key === key) return;
  if (wait > 0) {
    if (poll && poll.ctl) poll.ctl.abort();
    poll = null;
    clearTimeout(gapTimer);
    gapTimer = setTimeout(watchActive, wait);
    return;
  }
  if (poll && poll.ctl) poll.ctl.abort();
  poll = null;
  clearTimeout(pollTimer);
  if (!q.p && !q.d) return;
  startTicks();
  const me = { key, q, tab, at: now };
  poll = me;
  if (how === "ws") watchOverSocket(me); else watchOverHttp(me);
}

// A paced tab's file is read with the first change named once the pace has ended (paceOver), or
// as soon as it has gone still (quiet): unchanged for QUIET_MS since the answer that named its
// newest version (`paceAt`). The watch at that version tells: the watcher compares versions as it
// takes a watch in and at every change, and holds the answer only while a burst of writes goes
// on (HELD_MS is more than a save takes; the watcher's own limit is 200 ms). So a watch that is
// out (for SURE_MS at least, the time an answer takes to come back) and not answered, or one
// answered for the folder alone, shows the file unchanged from that answer up to HELD_MS ago.
// `stillAt` is the latest time so shown.
const QUIET_MS = 300, HELD_MS = 150, SURE_MS = 100, QUIET_TICK_MS = 50;
let quietTimer = 0;
function armQuiet() {
  if (quietTimer) return;
  quietTimer = setTimeout(() => {
    quietTimer = 0;
    const tab = activeTab();
    if (!tab || !tab.paceV || down) return;
    const me = poll, now = performance.now();
    if (me && me.tab === tab && me.sentAt && me.q.v === tab.paceV && now - me.sentAt >= SURE_MS)
      kiv.noteStill(tab, now - HELD_MS);
    if (tab.stillAt >= tab.paceAt + QUIET_MS) quiet(tab);
    else armQuiet();
  }, QUIET_TICK_MS);
}
// The file has gone still: read now what the watch named last. The pace ends, and the next one,
// should the file change at once again, is as long as this one was.
function quiet(tab) {
  const v = tab.paceV, meta = tab.paceMeta;
  kiv.endPace(tab);
  kiv.setChanging(tab, false);
  if (v && v !== tab.v) readNow(tab, meta && meta.v === v ? meta : null);
  else watchActive();
}
// The pace ran out. A file that changed meanwhile is read with the next change its watch names
// (just settled, so that its read has the most time before the save after it) or once it has gone
// still; one that did not is watched at its shown version again, as is a tab in the back once it
// comes forward.
function paceOver(tab) {
  kiv.paceEnded(tab);
  if (tab !== activeTab() || !tab.paceV || tab.paceV === tab.v) kiv.endPace(tab);
  if (tab === activeTab()) watchActive();
}
// A read of the active tab outside a watch answer: its watch waits for it, as after an answer.
async function readNow(tab, known) {
  if (poll && poll.tab === tab) {
    if (poll.ctl) poll.ctl.abort();
    poll = null;
  }
  await reloadTab(tab, known);
  watchActive();
}

// A failed watch is asked again after a while, longer each time it fails again.
let retryDelay = 1000;
// A path that changes all the time is taken in again at most every WATCH_GAP_MS: the tab's next
// watch goes out that long after the last answer came, and then brings only the newest version.
// Another tab made active is watched at once.
const WATCH_GAP_MS = 300, STILL_MS = 1000;
let gapTimer = 0, gapTab = null, gapUntil = 0;
function retryLater(me) {
  if (poll !== me) return;
  pollTimer = setTimeout(() => { if (poll === me) { poll = null; watchActive(); } }, retryDelay);
  retryDelay = Math.min(30000, retryDelay * 2);
}

// An answer to the newest watch request, over either way.
async function takeAnswer(me, status, body) {
  if (poll !== me) return;
  if (body.p && body.p.meta) exactPaths("meta", body.p.meta);
  for (const x of [body.p, body.d]) if (x && x.denied) exactPaths("denied", x);
  if (status < 200 || status > 299) return retryLater(me);
  retryDelay = 1000;
  poll = null;
  const tab = me.tab;
  gapTab = tab;
  gapUntil = performance.now() + WATCH_GAP_MS;
  // An answer that took a while: the file was still meanwhile, and is read at once again.
  if (tab) {
    kiv.setChanging(tab, gapUntil - me.at < STILL_MS + WATCH_GAP_MS);
    if (!tab.changing) kiv.dropPace(tab);
  }
  // Answered for the folder alone (or at its time limit): the file is as the watch had it (but
  // for a save going on, which the watcher holds back).
  if (tab && tab.paceV && !body.p && !body.replaced && me.q.v === tab.paceV) kiv.noteStill(tab, performance.now() - HELD_MS);
  try {
    if (body.p && activeTab() === tab) {
      // A paced tab only notes the version (read once the pace has ended, or once it stays the
      // newest); a file deleted or closed to us says so at once.
      if (body.p.gone || body.p.denied) kiv.dropPace(tab);
      if (tab.paceUntil && tab.meta) kiv.paceSeen(tab, body.p);
      else {
        kiv.endPace(tab);
        await onChange(tab, body.p);
      }
    }
    if (body.d && activeTab() === tab && tab.dir) await onDirChange(tab, body.d);
  } catch (e) { /* the next watch tries again */ }
  watchActive();
}

function watchOverHttp(me) {
  me.ctl = new AbortController();
  me.sentAt = performance.now();
  fetch(url("watch", me.q), { signal: me.ctl.signal }).then(async res => {
    const body = await res.json().catch(() => ({}));
    await takeAnswer(me, res.status, body);
  }, () => {
    // Not even an answer: kiv may have stopped.
    if (poll !== me) return;
    poll = null;
    unreachable();
  });
}

function sendWatch(me) {
  me.n = ++sockN;
  let text = "n=" + me.n;
  for (const [k, v] of Object.entries(me.q)) text += "&" + encodeURIComponent(k) + "=" + pathEnc(v);
  try { sock.send(text); me.sent = true; me.sentAt = performance.now(); } catch (e) { /* the close that follows says more */ }
}

function watchOverSocket(me) {
  if (sock && sock.readyState === WebSocket.OPEN) return sendWatch(me);
  if (!sock) openSock();  // the request goes out once it opens
}

function openSock() {
  let s;
  try {
    s = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + url("watch", {}));
  } catch (e) {
    return probe(true);
  }
  sock = s;
  let opened = false, openedAt = 0;
  s.onopen = () => {
    opened = true;
    openedAt = performance.now();
    if (poll && !poll.sent) sendWatch(poll);
  };
  s.onmessage = ev => {
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (!m || !poll || poll.n !== m.n) return;
    takeAnswer(poll, Number(m.status), m.answer || {});
  };
  s.onclose = () => {
    if (sock !== s) return;
    sock = null;
    if (poll) poll.sent = false;
    // A socket that worked and closed: kiv may have stopped, or only this socket went; a new
    // one tells. One that never opened: ask over HTTP whether kiv is there at all.
    if (!opened) return probe(true);
    // A socket that lived a while is opened again at once; one closed soon after it opened
    // waits first, so that a kiv that keeps closing sockets is not asked in a loop.
    if (performance.now() - openedAt > 5000) return openSock();
    pollTimer = setTimeout(() => { if (!sock && !down) openSock(); }, retryDelay);
    retryDelay = Math.min(30000, retryDelay * 2);
  };
}

// Whether kiv answers at all, and to this page: one quick request (a watch of nothing, answered
// at once). An answer that takes our token after a socket could not be opened means that kiv
// runs but sockets do not work here: the long poll takes over. No answer, or one that refuses
// our token (a kiv started anew has another), means live reload has stopped.
function probe(socketFailed) {
  fetch(url("watch", {})).then(res => {
    if (res.status === 403) return unreachable(RESTARTED);
    if (down) kiv.setLiveDown("");
    down = false;
    downDelay = 1000;
    clearTimeout(downTimer);
    if (socketFailed) how = "http";
    poll = null;
    watchActive();
  }, () => unreachable());
}

// Says once that live reload stopped, and asks again later, each time later (up to 30 s).
function unreachable(text = DOWN) {
  if (!down || downText !== text) kiv.setLiveDown(text);
  down = true;
  downText = text;
  if (poll && poll.ctl) poll.ctl.abort();
  poll = null;
  clearTimeout(pollTimer);
  clearTimeout(downTimer);
  downTimer = setTimeout(() => probe(false), downDelay);
  downDelay = Math.min(30000, downDelay * 2);
}

async function onChange(tab, change) {
  if (!tab.meta) {
    // The error view of a path we could not read: it can be read now.
    if (tab.denied && !change.denied) await openPath(tab.path, tab.mode, tab);
    else if (!tab.denied && tab.waitV !== null) kiv.waitedChanged(tab, change);
    return;
  }
  if (change.denied) {
    setVersion(tab, "denied");
    live(tab, deniedNow(tab, change.closed), true);
    return;
  }
  if (change.gone) {
    setVersion(tab, "gone");
    live(tab, "deleted from disk · showing the last version", true);
    return;
  }
  if (change.grew && tab.viewer && tab.viewer.refresh) {
    // A view that read the file again keeps the version it read (true): the watch's may be one
    // that its reads never saw, which they would take for a rewritten file.
    const own = await tab.viewer.refresh(change);
    const m = change.meta;
    if (m && tab.meta && m.size != null && (!m.path || m.path === tab.meta.path)) setSize(tab, m.size);
    if (change.v && !own) setVersion(tab, change.v);
    live(tab, "updated " + localTime());
    mark("reload", { how: "grew", v: change.v });
    return;
  }
  await reloadTab(tab, change.meta);
}

// The listed folder changed. A folder that is gone keeps its last listing, as a deleted file
// keeps its view, and is watched as "gone": only its return answers, and lists it afresh.
async function onDirChange(tab, change) {
  const dir = tab.dir;
  if (change.gone) {
    setListing(tab, dir, "gone", tab.entries);
    // A deleted file shown from it says so already.
    if (tab.v !== "gone") live(tab, tab.meta && tab.meta.kind === "dir" && tab.meta.path === dir ? "deleted from disk · showing the last version" : "folder deleted from disk · showing the last listing", true);
    return;
  }
  if (change.denied) {
    // Closed to us (itself, or a folder on the way): it is there, only not readable now.
    setListing(tab, dir, "denied", tab.entries, true);
    dirDenied(tab, dir, closedPlace(change, dir));
    return;
  }
  const back = tab.dirV === "gone" || tab.dirDenied;
  try {
    await listDir(dir, tab.meta && tab.meta.path, tab, true);
  } catch (e) {
    // A folder that cannot be listed now waits for its next change (one we may not read, until
    // it can be read) instead of being asked again at once.
    const denied = isDenied(e);
    if (tab.dir === dir) setListing(tab, dir, denied ? "denied" : change.v || "", tab.entries, denied);
    if (denied) dirDenied(tab, dir, closedPlace(e, dir));
    throw e;
  }
  // The error view of a file we may not read says so until the file itself shows.
  if (back && tab.v !== "gone" && tab.v !== "denied" && (tab.meta || !tab.denied)) live(tab, "updated " + localTime());
}

// ---- reading positions
let POS = new Map();
try { for (const [p, v] of JSON.parse(load("kiv-pos") || "[]")) POS.set(p, v); } catch (e) { POS = new Map(); }

function forgetPositions() {
  POS = new Map();
  store("kiv-pos", null);
}

function savePos(tab) {
  const v = tab && tab.viewer, m = tab && tab.meta;
  if (!v || !m || !S.resume || m.kind === "dir" || tab.mode || tab.el.hidden) return;
  let pos = null;
  if (v.topRow) pos = { r: v.topRow() };
  else if (v.scroller && v.scroller.scrollTop > 0) pos = { y: Math.round(v.scroller.scrollTop) };
  const old = POS.get(m.path);
  if (JSON.stringify(old || null) === JSON.stringify(pos)) return;
  if (!(pos && (pos.r > 0 || pos.y > 0)) && !old) return;
  POS.delete(m.path);
  if (pos && (pos.r > 0 || pos.y > 0)) POS.set(m.path, pos);
  while (POS.size > 300) POS.delete(POS.keys().next().value);
  store("kiv-pos", JSON.stringify([...POS]));
}

function restorePos(tab, meta) {
  const v = tab.viewer;
  if (!S.resume || !v || tab.find.line >= 0 || tab.mode) return;
  const pos = POS.get(meta.path);
  if (!pos) return;
  if (pos.r > 0 && v.setTopRow && v.total && pos.r < v.total()) {
    v.setTopRow(pos.r);
    hud("Back where you left off · " + (meta.kind === "sheet" || meta.kind === "csv" ? "row " : "line ") + sep(pos.r + 1) + " · g for top");
  } else if (pos.y > 0 && v.scroller) {
    v.scroller.scrollTop = pos.y;
    hud("Back where you left off · g for top");
  }
}

document.addEventListener("visibilitychange", () => { if (document.hidden) for (const t of state.tabs) savePos(t); });
addEventListener("pagehide", () => { for (const t of state.tabs) savePos(t); });

Object.assign(kiv, { listDir, showListing, dirDenied, markCurrent, step, stopWatch, ticking, watchActive, paceOver, forgetPositions,
  savePos, restorePos });
