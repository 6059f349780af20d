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
