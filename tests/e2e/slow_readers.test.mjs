// Clients without the token that pipeline page requests and then read their answers slowly or
// never: with the connection cap lowered (KIV_MAX_CONNECTIONS) a few hundred of them fill every
// slot, and a normal client must still get its /api/meta answer at once, not after the
// attackers' answers time out one by one.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { startCapped, timedGet } from './attackers.mjs';
import { until } from './lib.mjs';

const CAP = 50;
const ATTACKERS = 200;
const PIPELINED = 400;

// Opens `n` connections that each pipeline PIPELINED requests for the page at once. Every one
// takes its first chunk of answer (so `admitted` counts the connections the server has taken
// in); then the even ones never read again and the odd ones read one chunk a second.
function slowReaders(port, n) {
  const socks = [];
  const state = { admitted: 0, closed: 0 };
  const burst = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`.repeat(PIPELINED);
  for (let i = 0; i < n; i++) {
    const s = net.connect(port, '127.0.0.1');
    socks.push(s);
    s.on('connect', () => s.write(burst));
    s.once('data', () => { state.admitted++; s.pause(); });
    s.on('close', () => { state.closed++; });
    s.on('error', () => {});
  }
  const trickle = setInterval(() => {
    for (let i = 1; i < socks.length; i += 2) {
      const s = socks[i];
      if (s.destroyed || !s.isPaused()) continue;
      s.once('data', () => s.pause());
      s.resume();
    }
  }, 1000);
  state.stop = () => { clearInterval(trickle); for (const s of socks) s.destroy(); };
  return state;
}

describe('slow readers of pipelined answers', () => {
  let kiv;
  let dir;
  before(async () => {
    ({ kiv, dir } = await startCapped(CAP));
  });
  after(() => kiv?.stop());

  test(`${ATTACKERS} slow readers over a cap of ${CAP} leave a normal client answered`, async (t) => {
    const attack = slowReaders(kiv.port, ATTACKERS);
    try {
      // Every slot is taken by an attacker before the normal client comes.
      await until(() => attack.admitted >= CAP, 'the attackers to fill the cap', 60000);
      // The pre-change server answered it only after an attacker's 60 s write timeout, or
      // never while the trickling readers held their slots: 15 s is far from both, and far
      // above the few hundred milliseconds it takes.
      const target = kiv.apiTarget('meta', { p: `${dir}/a.txt` });
      const times = [];
      for (let i = 0; i < 3; i++) {
        const r = await timedGet(kiv.port, target, 15000);
        times.push(r.ms);
        assert.equal(r.status, 200, `no answer within 15 s (attempt ${i + 1})`);
      }
      t.diagnostic(`/api/meta beside ${ATTACKERS} slow readers (cap ${CAP}): ` +
        `${times.map((m) => m.toFixed(0)).join(', ')} ms; attackers taken in ${attack.admitted}, ` +
        `closed by the server ${attack.closed}`);
    } finally {
      attack.stop();
    }
    // The server is still whole.
    const r = await kiv.request('/logo.svg');
    assert.equal(r.status, 200);
  });
});
