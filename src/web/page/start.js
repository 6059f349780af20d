// Boot: without a token the page only explains how to open it; with one it opens the first tab.

function start() {
  if (!TOKEN) {
    $("#side").hidden = true;
    $("#view").innerHTML = '<div class="empty"><h2>Open this page from KIV</h2><p>The address is missing its access key. Start KIV from Finder or with the <b>kiv</b> command, or use the address it prints.</p></div>';
    return;
  }
  const tab = newTab();
  tab.prov = DEF;
  activate(tab);
  const saved = block("kiv-s");
  if (saved && typeof saved === "object" && !Array.isArray(saved)) for (const k of Object.keys(DEFAULTS)) if (k in saved) S[k] = saved[k];
  applySettings();
  syncPrefs();
  if (!tab.claimed) openPath(Q.get("p") || "/", null, tab);
  const q = window.__kivQ || [];
  const pairs = q.splice(0, q.length);
  for (const [p, pre] of pairs) kivOpenTab(p, pre);
}
start();
