// Small files whose reading is long, for the tests and benches of reads that hold up no one: an
// OpenDocument text of a few dozen KiB whose content inflates to megabytes of text, an RTF letter
// of a given size, and zips holding a member of many megabytes that packs into little.
import fs from 'node:fs';
import { makeZip } from './zip.mjs';

const MiB = 1 << 20;

// `size` bytes repeating `block`.
function repeated(block, size) {
  return Buffer.alloc(size, block);
}

// An OpenDocument text whose content.xml holds about `mib` MiB of paragraph text.
export function writeInflatingOdt(file, mib) {
  const ns = 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"';
  const para = '<text:p>The quarterly figures were read aloud, and everyone agreed to meet again.</text:p>\n';
  const head = `<office:document-content ${ns}><office:body><office:text>`;
  const tail = '</office:text></office:body></office:document-content>';
  const body = repeated(para, Math.floor((mib * MiB) / para.length) * para.length);
  fs.writeFileSync(file, makeZip({
    mimetype: 'application/vnd.oasis.opendocument.text',
    'content.xml': Buffer.concat([Buffer.from(head), body, Buffer.from(tail)]),
  }));
}

// An RTF letter of about `kib` KiB, whose text starts with `first`.
export function writeRtf(file, kib, first = 'Dear reader') {
  const para = '\\pard Some words of the letter, {\\b bold} and {\\i italic}, then more of them.\\par\n';
  const count = Math.max(1, Math.floor((kib * 1024) / para.length));
  fs.writeFileSync(file, `{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\n\\pard ${first}\\par\n${para.repeat(count)}}`);
}

// A zip of `files` where `big` names a member of `mib` MiB of log lines (no archive), deflated.
export function writeZipWithLargeMember(file, big, mib, files = {}) {
  let lines = '';
  for (let i = 0; lines.length < 16384; i++)
    lines += `2024-05-0${i % 9 + 1} 12:${String(i % 60).padStart(2, '0')}:07 INFO request ${i * 7919 % 100000} served in ${i % 97} ms\n`;
  fs.writeFileSync(file, makeZip({ ...files, [big]: repeated(lines, mib * MiB) }));
}

// A zip holding `inner.zip`, which holds `small.txt` with `text`.
export function writeNestedZip(file, text) {
  fs.writeFileSync(file, makeZip({ 'inner.zip': makeZip({ 'small.txt': text }), 'readme.txt': 'outer\n' }));
}
