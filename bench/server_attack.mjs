// The server at its default settings under the local attacks on its connections, as the token
// holder sees them: starts `kiv --serve` (KIV_BIN, default build/kiv) and prints the latency of
// /api/meta with the token, or how far a steady reader with the token gets.
//   node bench/server_attack.mjs busy [seconds]   520 keep-alive clients asking /logo.svg every
//                                                 100-200 ms and reading every answer
//   node bench/server_attack.mjs silent [count]   3,000 (or count) connections that never send
//   node bench/server_attack.mjs partial [count] [line]
//                                                 6,000 (or count) connections that each send
//                                                 one byte (with `line`: a request line and no
//                                                 end of head) and connect again when closed
//   node bench/server_attack.mjs long [seconds]   as busy, the token after 20,000 bytes of the
//                                                 request line (a long find query)
//   node bench/server_attack.mjs large [count] [bytes]
//                                                 4,096 (or count) connections that each send a
//                                                 head of 200,000 (or bytes) bytes, over the head
//                                                 limit, and connect again when closed
//   node bench/server_attack.mjs burst [count]    2,000 (or count) simultaneous keep-alive
//                                                 clients asking /logo.svg: the time until all
//                                                 are answered
//   node bench/server_attack.mjs slow [count] [seconds]
//                                                 30 (or count) keep-alive clients sending 128 KiB
//                                                 heads in 64-byte pieces at 35 KB/s each: the
//                                                 server's processor time over 20 s (or seconds)
//   node bench/server_attack.mjs reader           a 4 MiB file and an 8 MiB range read at
//                                                 16 KiB/s, and 40 pipelined 256 KiB ranges
//                                                 read at 80 KB/s (minutes: the reads' own pace)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { busyClients, largeHeads, partialHeads, silentClients, slowHeads, timedGet } from '../tests/e2e/attackers.mjs';
import { startKiv, tempDir } from '../tests/e2e/lib.mjs';

const mode = process.argv[2] || 'busy';
const dir = tempDir('kiv-attack-');
fs.writeFileSync(path.join(dir, 'a.txt'), 'hello\n');
fs.writeFileSync(path.join(dir, 'big.bin'), Buffer.alloc(16 << 20, 7));
const kiv = await startKiv(dir);
const meta = kiv.apiTarget('meta', { p: path.join(dir, 'a.txt') });
const BOUND = 60000;

function summary(times) {
  const got = times.filter((r) => r.status === 200).map((r) => r.ms).sort((a, b) => a - b);
  const at = (q) => got.length ? got[Math.min(got.length - 1, Math.floor(q * got.length))].toFixed(0) : '-';
  return `${times.length} probes, ${times.length - got.length} without an answer within ${BOUND / 1000} s; ` +
    `median ${at(0.5)} ms, p90 ${at(0.9)} ms, worst ${got.length ? got[got.length - 1].toFixed(0) : '-'} ms`;
}

// Reads `target` with the token at `rate` bytes per second (one slice every 250 ms), pipelining
// `repeat` requests: { bytes, seconds, end: 'complete' | 'closed' | 'reset' }.
function steadyReader(target, { rate, range, repeat = 1, expect }) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const sock = net.connect(kiv.port, '127.0.0.1');
    let bytes = 0;
    let end = null;
    const head = `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${kiv.port}\r\n${range ? `Range: ${range}\r\n` : ''}\r\n`;
    sock.on('connect', () => sock.write(head.repeat(repeat)));
    sock.pause();
    const tick = setInterval(() => {
      let want = rate / 4;
      for (let b; want > 0 && (b = sock.read(Math.min(want, sock.readableLength || want)));) {
        bytes += b.length;
        want -= b.length;
      }
      if (bytes >= expect) finish('complete');
    }, 250);
    const finish = (how) => {
      if (end) return;
      end = how;
      clearInterval(tick);
      sock.destroy();
      resolve({ bytes, seconds: (performance.now() - t0) / 1000, end });
    };
    sock.on('error', (e) => finish(e.code === 'ECONNRESET' ? 'reset' : e.code));
    sock.on('end', () => finish('closed'));
  });
}

try {
  if (mode === 'busy' || mode === 'long') {
    const seconds = Number(process.argv[3] || 60);
    const target = mode === 'busy' ? meta
      : `/api/meta?p=${encodeURIComponent(path.join(dir, 'a.txt'))}&q=${'x'.repeat(20000)}&t=${kiv.token}`;
    const busy = busyClients(kiv.port, 520);
    while (busy.answers < 2000) await new Promise((r) => setTimeout(r, 50));
    const times = [];
    const stop = performance.now() + seconds * 1000;
    while (performance.now() < stop) {
      times.push(await timedGet(kiv.port, target, BOUND));
      await new Promise((r) => setTimeout(r, 250));
    }
    busy.stop();
    console.log(`${mode}: 520 keep-alive clients: ${summary(times)}; their answers ${busy.answers}, closed ${busy.closed}`);
  } else if (mode === 'partial') {
    const count = Number(process.argv[3] || 6000);
    const line = process.argv[4] === 'line';
    const partial = partialHeads(kiv.port, count, line ? `GET /logo.svg?${'x'.repeat(100)} HTTP/1.1\r\n` : 'G');
    while (partial.opened < count) await new Promise((r) => setTimeout(r, 50));
    const times = [];
    for (let i = 0; i < 10; i++) {
      times.push(await timedGet(kiv.port, meta, BOUND));
      await new Promise((r) => setTimeout(r, 250));
    }
    await partial.stop();
    console.log(`partial: ${count} ${line ? 'request lines' : 'one-byte heads'}: ${summary(times)}; ` +
      `connections ${partial.opened}, closed by the server ${partial.closed}`);
  } else if (mode === 'large') {
    const count = Number(process.argv[3] || 4096);
    const size = Number(process.argv[4] || 200000);
    const large = largeHeads(kiv.port, count, { size });
    while (large.opened < count) await new Promise((r) => setTimeout(r, 50));
    // The flood at its steady pace: every client has been refused and has come back.
    while (large.closed < count) await new Promise((r) => setTimeout(r, 50));
    const closed0 = large.closed;
    const t0 = performance.now();
    const times = [];
    for (let i = 0; i < 40; i++) {
      times.push(await timedGet(kiv.port, meta, BOUND));
      await new Promise((r) => setTimeout(r, 250));
    }
    const rate = (large.closed - closed0) / ((performance.now() - t0) / 1000);
    await large.stop();
    console.log(`large: ${count} clients sending ${size}-byte heads: ${summary(times)}; ` +
      `their connections ${large.opened}, closed by the server ${large.closed} ` +
      `(${rate.toFixed(0)} a second while probed), answered 431 ${large.refused}`);
  } else if (mode === 'burst') {
    const count = Number(process.argv[3] || 2000);
    const t0 = performance.now();
    const results = await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
      const sock = net.connect(kiv.port, '127.0.0.1');
      let got = '';
      sock.on('connect', () => sock.write(`GET /logo.svg HTTP/1.1\r\nHost: 127.0.0.1:${kiv.port}\r\n\r\n`));
      sock.on('data', (d) => {
        got += d.toString('latin1');
        const end = got.indexOf('\r\n\r\n');
        const length = Number(/\r\ncontent-length: (\d+)/i.exec(got)?.[1]);
        if (end >= 0 && got.length >= end + 4 + length) resolve({ sock, status: Number(got.slice(9, 12)) });
      });
      sock.on('close', () => resolve({ sock, status: 0 }));
      sock.on('error', () => {});
    })));
    const ms = performance.now() - t0;
    for (const r of results) r.sock.destroy();
    console.log(`burst: ${count} keep-alive clients answered in ${ms.toFixed(0)} ms; ` +
      `without an answer ${results.filter((r) => r.status !== 200).length}`);
  } else if (mode === 'slow') {
    const count = Number(process.argv[3] || 30);
    const seconds = Number(process.argv[4] || 20);
    const slow = slowHeads(kiv.port, count);
    // The server's user and system time so far, in seconds.
    const tick = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
    const cpu = () => {
      const fields = fs.readFileSync(`/proc/${kiv.proc.pid}/stat`, 'utf8').split(') ')[1].split(' ');
      return (Number(fields[11]) + Number(fields[12])) / tick;
    };
    // Every client has connected and sent a good part of its first head.
    await new Promise((r) => setTimeout(r, 3000));
    const cpu0 = cpu();
    const sent0 = slow.sent;
    const t0 = performance.now();
    const times = [];
    while (performance.now() - t0 < seconds * 1000) {
      times.push(await timedGet(kiv.port, meta, BOUND));
      await new Promise((r) => setTimeout(r, 250));
    }
    const elapsed = (performance.now() - t0) / 1000;
    const share = (cpu() - cpu0) / elapsed;
    // The pace the clients kept (a loaded machine may hold them back).
    const pace = (slow.sent - sent0) / elapsed / count / 1000;
    await slow.stop();
    console.log(`slow: ${count} clients sending 128 KiB heads in 64-byte pieces at 35 KB/s: server ` +
      `${(share * 100).toFixed(0)} % of a core; ${summary(times)}; their answers ${slow.answers}, ` +
      `refused ${slow.refused}, closed ${slow.closed}; pace kept ${pace.toFixed(1)} KB/s each`);
  } else if (mode === 'silent') {
    const count = Number(process.argv[3] || 3000);
    const silent = await silentClients(kiv.port, count);
    const times = [];
    for (let i = 0; i < 5; i++) times.push(await timedGet(kiv.port, meta, BOUND));
    console.log(`silent: ${count} connections: first ${times[0].ms.toFixed(0)} ms (status ${times[0].status}); ${summary(times)}`);
    silent.stop();
  } else if (mode === 'reader') {
    const raw = kiv.apiTarget('raw', { p: path.join(dir, 'big.bin') });
    const runs = {
      '4 MiB at 16 KiB/s': { rate: 16384, range: 'bytes=0-4194303', expect: 4 << 20 },
      '8 MiB range at 16 KiB/s': { rate: 16384, range: 'bytes=4194304-12582911', expect: 8 << 20 },
      '40 pipelined 256 KiB at 80 KB/s': { rate: 80000, range: 'bytes=0-262143', repeat: 40, expect: 40 * (256 << 10) },
    };
    await Promise.all(Object.entries(runs).map(([name, how]) => steadyReader(raw, how).then((r) =>
      console.log(`reader ${name}: ${r.end} after ${r.seconds.toFixed(0)} s, ${(r.bytes / 1024).toFixed(0)} KiB read`))));
  }
} finally {
  kiv.stop();
}
