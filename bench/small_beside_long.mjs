// Latency of small documents beside long reads of other files: starts `kiv --serve` (KIV_BIN,
// default build/kiv) and, each round on fresh copies (no cache answers):
//   - a 60 KB RTF's quick view alone, then while a 61 KB ODT's quick view makes MiB of text;
//   - a small entry of a nested zip alone, then while another zip's large member (log lines, no
//     archive) is asked for as an archive level, whose own time and the viewer's memory (resident
//     set before, highest seen while it ran, and the peak) are printed too.
//   node bench/small_beside_long.mjs [ODT text MiB, default 60] [member MiB, default 250] [rounds, default 3]
import fs from 'node:fs';
import path from 'node:path';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';
import { writeInflatingOdt, writeNestedZip, writeRtf, writeZipWithLargeMember } from '../tests/e2e/long_reads.mjs';

const odtMib = Number(process.argv[2] || 60);
const memberMib = Number(process.argv[3] || 250);
const rounds = Number(process.argv[4] || 3);
const dir = tempDir('kiv-beside-long-');

writeInflatingOdt(path.join(dir, 'long.odt'), odtMib);
writeRtf(path.join(dir, 'letter.rtf'), 60);
writeZipWithLargeMember(path.join(dir, 'logs.zip'), 'big.log', memberMib);
writeNestedZip(path.join(dir, 'nested.zip'), 'small entry\n');
const copies = (name, n) => Array.from({ length: n }, (_, i) => {
  const p = path.join(dir, `${i}-${name}`);
  fs.copyFileSync(path.join(dir, name), p);
  return p;
});
const odts = copies('long.odt', rounds);
const rtfs = copies('letter.rtf', 2 * rounds);
const logs = copies('logs.zip', rounds);
const nesteds = copies('nested.zip', 2 * rounds);

const kiv = await startKiv(dir);
const kib = (field) => {
  const m = fs.readFileSync(`/proc/${kiv.proc.pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
};
const mb = (k) => (k / 1024).toFixed(0);
const timed = async (route, params) => {
  const t0 = performance.now();
  const r = await kiv.api(route, params);
  return { ms: performance.now() - t0, status: r.status, size: r.body.length, text: r.text };
};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

try {
  console.log(`${odtMib} MiB-of-text ODT (${(fs.statSync(odts[0]).size / 1024).toFixed(0)} KB), ` +
    `${(fs.statSync(rtfs[0]).size / 1024).toFixed(0)} KB RTF, ${memberMib} MiB member in a ` +
    `${(fs.statSync(logs[0]).size / 1e6).toFixed(1)} MB zip`);
  for (let i = 0; i < rounds; i++) {
    const alone = await timed('doc', { p: rtfs[2 * i], fast: '1' });
    const t0 = performance.now();
    const odt = timed('doc', { p: odts[i], fast: '1' });
    await pause(300);  // the ODT's reading is under way
    const askedAt = performance.now() - t0;
    const beside = await timed('doc', { p: rtfs[2 * i + 1], fast: '1' });
    const long = await odt;
    console.log(`round ${i}: RTF quick view alone ${alone.ms.toFixed(1)} ms (${alone.status}), ` +
      `beside the ODT's ${beside.ms.toFixed(1)} ms (${beside.status}), asked ${askedAt.toFixed(0)} ms ` +
      `after it; the ODT's own ${long.ms.toFixed(0)} ms (${long.status}, ${(long.size / 1e6).toFixed(1)} MB)`);
  }
  for (let i = 0; i < rounds; i++) {
    const entry = { e: 'inner.zip!/small.txt' };
    const alone = await timed('zipentry', { p: nesteds[2 * i], ...entry });
    const rssBefore = kib('VmRSS');
    let rssMax = rssBefore;
    let running = true;
    const sampler = (async () => {
      while (running) { rssMax = Math.max(rssMax, kib('VmRSS')); await pause(10); }
    })();
    const big = timed('zip', { p: logs[i], e: 'big.log' });
    await pause(100);  // the member's reading is under way
    const beside = await timed('zipentry', { p: nesteds[2 * i + 1], ...entry });
    const long = await big;
    running = false;
    await sampler;
    console.log(`round ${i}: nested entry alone ${alone.ms.toFixed(1)} ms (${alone.status}), beside the ` +
      `member's ${beside.ms.toFixed(1)} ms (${beside.status}); the member as a level ${long.ms.toFixed(0)} ms ` +
      `(${long.status} ${long.text.slice(0, 80)}), viewer resident ${mb(rssBefore)} -> ${mb(rssMax)} MB ` +
      `(peak so far ${mb(kib('VmHWM'))} MB)`);
  }
} finally {
  await kiv.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
