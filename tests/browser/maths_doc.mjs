// A Markdown document full of maths, shared by the page tests and the bench: a mermaid diagram at
// its top, then sections of inline and display maths (every formula a little different, as in a
// real set of notes, so no cache answers them) until it is `bytes` long.
export function mathsDoc(bytes) {
  const parts = ["# Notes\n\n```mermaid\ngraph TD; Start-->Middle; Middle-->End\n```\n\n"];
  let size = parts[0].length;
  for (let i = 1; size < bytes; i++) {
    const s = `## Section ${i}\n\nThe energy $E_{${i}} = m c^2 + \\alpha_{${i}}$ and the sum $\\sum_{k=1}^{${i}} k^2$ hold for $n > ${i}$, ` +
      "as the notes before this one showed in a few more words.\n\n" +
      (i % 3 ? `$$\n\\int_0^{${i}} x^2\\,dx = \\frac{${i}^3}{3}\n$$\n\n` : "Nothing more to show here; the next section goes on.\n\n");
    parts.push(s);
    size += s.length;
  }
  return parts.join("");
}

// Every animation frame the page notes, per file shown in the active tab, when its document was
// complete, when that was painted (the frame after: the text), and when its first formula, its
// diagram and all its formulas were drawn. Times are the page's own clock, so a loaded machine
// that slows the test's requests does not count against the page.
export const WATCH = () => {
  window.__seen = {};
  const tick = () => {
    requestAnimationFrame(tick);
    const t = typeof kiv !== "undefined" && kiv.activeTab && kiv.activeTab();
    const f = document.querySelector(".tv:not([hidden]) iframe.doc");
    const d = f && f.contentDocument;
    if (!t || !t.meta || !d || d.readyState !== "complete" || !d.querySelector("h1")) return;
    const s = window.__seen[t.meta.name] || (window.__seen[t.meta.name] = {});
    const now = performance.now();
    if (s.complete === undefined) { s.complete = now; return; }
    if (s.text === undefined) s.text = now;
    // The top of the document only: looking through all of a large one every frame would slow it.
    const maths = d.getElementsByClassName("math"), blocks = d.body.children;
    for (let i = 0; i < 20 && s.math === undefined && maths[i]; i++) if (maths[i].querySelector("math")) s.math = now;
    for (let i = 0; i < 5 && s.diagram === undefined && blocks[i]; i++) {
      if (!blocks[i].matches(".diagram") || !blocks[i].querySelector("svg")) continue;
      s.diagram = now;
      // How many formulas were drawn ahead of it: counted once, when it shows.
      s.drawnBeforeDiagram = d.querySelectorAll("span.math math").length;
    }
  };
  requestAnimationFrame(tick);
};

