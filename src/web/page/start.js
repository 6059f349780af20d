// Boot: without a token the page only explains how to open it; with one it opens the first tab.

const { setProvisional, TOKEN, $, newTab, DEF, activate, loadSettings, block, openPath,
  addressPath, kivOpenTab } = kiv;

function start() {
  if (!TOKEN) {
    $("#side").hidden = true;
    $("#view").innerHTML = '<div class="empty"><h2>Open this page from KIV</h2><p>The address is missing its access key. Start KIV from the applications menu or with the <b>kiv</b> command, or use the address it prints.</p></div>';
    return;
  }
  const tab = newTab();
  setProvisional(tab, DEF);
  activate(tab);
  loadSettings(block("kiv-s"));
  if (!tab.claimed) openPath(addressPath() || "/", null, tab);
  const q = window.__kivQ || [];
  const pairs = q.splice(0, q.length);
  for (const [p, pre] of pairs) kivOpenTab(p, pre);
}
start();

// Nothing for the others: this file runs the page.
Object.assign(kiv, {});
