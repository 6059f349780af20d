// Local clients without the token cannot lock the page's own client out: busy keep-alive
// clients that read every answer, a flood of connections that never send, and more unfinished
// heads than the server holds. The connection cap is lowered (KIV_MAX_CONNECTIONS) so that a few
// hundred busy clients are enough.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { busyClients, largeHeads, partialHeads, silentClients, slowHeads, startCapped, timedGet } from './attackers.mjs';
import { until } from './lib.mjs';

const CAP = 32;
// Generous on a loaded machine; the answers come in milliseconds. Before, the busy clients
// held every place for as long as they went on, the flood was let in 32 every 2 s, and
// unfinished heads were never closed to take a new connection in: the owner's waited 8-10 s.
const BOUND = 5000;
// More than the server holds without a thread (4,096 at most).
const UNFINISHED = 6000;
// Clients sending heads over the size limit, as many as the server holds without a thread.
const LARGE = 4096;

// The connections waiting in the listen backlog of the server on 127.0.0.1:`port` (the receive
// queue of a listening socket in /proc/net/tcp), 0 where that cannot be read.
function backlog(port) {
  let table = '';
  try { table = fs.readFileSync('/proc/net/tcp', 'utf8'); } catch { return 0; }
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const line of table.split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f[1] === local && f[3] === '0A') return parseInt(f[4].split(':')[1], 16);
  }
  return 0;
}

describe('clients without the token', () => {
  let kiv;
  let dir;
  before(async () => {
    ({ kiv, dir } = await startCapped(CAP));
  });
  after(() => kiv?.stop());

  // Asks /api/meta with the token `n` times, each on a fresh connection; all must be answered.
  // `long`: the token stands after 20,000 bytes of the request line (a long find query).
  // Resolves with the times in milliseconds.
  async function probe(t, what, n, { long = false } = {}) {
    const target = long
      ? `/api/meta?p=${encodeURIComponent(`${dir}/a.txt`)}&q=${'x'.repeat(20000)}&t=${kiv.token}`
      : kiv.apiTarget('meta', { p: `${dir}/a.txt` });
    const times = [];
    for (let i = 0; i < n; i++) {
      const r = await timedGet(kiv.port, target, BOUND);
      assert.equal(r.status, 200, `no answer within ${BOUND} ms (probe ${i + 1})`);
      times.push(r.ms);
    }
    t.diagnostic(`/api/meta ${what}: ${times.map((m) => m.toFixed(0)).join(', ')} ms`);
    return times;
  }

  test(`${2 * CAP} busy keep-alive clients over a cap of ${CAP} leave the token holder answered`, async (t) => {
    const busy = busyClients(kiv.port, 2 * CAP);
    try {
      // The clients have filled the cap and go on asking.
      await until(() => busy.answers >= 4 * CAP, 'the busy clients to fill the cap');
      await probe(t, `beside ${2 * CAP} busy clients`, 5);
      await probe(t, `with a 20 KB request line beside ${2 * CAP} busy clients`, 3, { long: true });
      t.diagnostic(`busy clients: ${busy.answers} answers, ${busy.closed} connections closed by the server`);
    } finally {
      busy.stop();
    }
  });

  test('a flood of 400 silent connections does not hold the token holder back', async (t) => {
    const silent = await silentClients(kiv.port, 400);
    try {
      await probe(t, 'behind 400 silent connections', 3);
      t.diagnostic(`silent connections closed by the server: ${silent.closed}`);
    } finally {
      silent.stop();
    }
    const r = await kiv.request('/logo.svg');
    assert.equal(r.status, 200);
  });

  test('30 clients sending 128 KiB heads in 64-byte pieces are answered, and so is the token holder', async (t) => {
    const slow = slowHeads(kiv.port, 30);
    try {
      // Each has had a whole head answered, and goes on with the next.
      await until(() => slow.answers >= 30, 'the slow heads to be answered');
      await probe(t, 'beside 30 heads sent in 64-byte pieces', 3);
      assert.equal(slow.refused, 0, 'a head sent in pieces was refused');
      t.diagnostic(`slow heads: ${slow.answers} answered, ${slow.closed} connections closed by the server`);
    } finally {
      await slow.stop();
    }
  });

  test(`${LARGE} heads over the size limit that come back when closed leave the token holder answered`, async (t) => {
    const large = largeHeads(kiv.port, LARGE);
    try {
      // Every client has been refused (or closed) once and has come back.
      await until(() => large.closed >= LARGE, 'the large heads to be refused once');
      const times = await probe(t, `beside ${LARGE} heads of 200 KB`, 9);
      // A few milliseconds here (bench/server_attack.mjs large gives the figures at the
      // default limits: before, 0.25-0.6 s and up to 2-4 s); the bound leaves room for a loaded
      // machine. The test after this one shows the order that makes the difference.
      const median = [...times].sort((a, b) => a - b)[4];
      assert.ok(median < 500, `median ${median.toFixed(0)} ms`);
      t.diagnostic(`large heads: ${large.opened} connections, ${large.refused} answered 431`);
    } finally {
      await large.stop();
    }
  });

  test('the token holder\'s head is looked at before 3,000 heads over the size limit that came first are read to it', async (t) => {
    // The server is stopped while the clients connect and send, so that every one of their
    // heads waits in the listen backlog before the owner's request when it goes on. Before, the
    // accept thread read each to the limit and queued it for the pool before it looked at the
    // owner's, and the pool's threads refused the first ones meanwhile; now each has a turn of a
    // few kilobytes first, so none can have been refused when the owner is answered.
    const n = 3000;
    // The clients of the test before, killed in the backlog, must be taken off it first, or the
    // heads would not all fit in it: a loaded machine may not have got to them yet.
    await until(() => backlog(kiv.port) === 0, 'the backlog to be taken in');
    const large = largeHeads(kiv.port, n, { again: false });
    // Their processes go however the test ends: left running, they would keep the run from ending.
    try {
      process.kill(kiv.proc.pid, 'SIGSTOP');
      let answer;
      try {
        await until(() => large.opened >= n, 'the large heads to connect');
        answer = timedGet(kiv.port, kiv.apiTarget('meta', { p: `${dir}/a.txt` }), 60000);
        await until(() => answer.connected, 'the token holder to connect');
      } finally {
        process.kill(kiv.proc.pid, 'SIGCONT');
      }
      const r = await answer;
      const done = large.closed;
      t.diagnostic(`answered after ${r.ms.toFixed(0)} ms; large heads closed by then ${done}, ` +
        `answered 431 ${large.refused}`);
      assert.equal(r.status, 200);
      assert.ok(done < 16, `${done} large heads closed before the token holder was answered`);
      await until(() => large.gone >= n, 'the large heads to be refused');
    } finally {
      await large.stop();
    }
  });

  test('100 refused clients that send a byte every 200 ms are closed in time and hold nobody up', async () => {
    // Before, each refused connection kept a thread of the pool reading its bytes for as long
    // as they came: the pool was held for ever and no client without the token was served.
    const drips = largeHeads(kiv.port, 100, { drip: 100000, again: false });
    try {
      await until(() => drips.refused >= 100, 'the dripping heads to be answered 431');
      const r = await timedGet(kiv.port, '/logo.svg', BOUND);
      assert.equal(r.status, 200, `no answer within ${BOUND} ms`);
      // Each is closed a refusal's time (2 s) after its answer, however it drips.
      await until(() => drips.gone >= 100, 'the dripping connections to be closed', 30000);
    } finally {
      await drips.stop();
    }
  });

  test(`${UNFINISHED} unfinished heads that come back when closed leave the token holder answered`, async (t) => {
    const partial = partialHeads(kiv.port, UNFINISHED);
    try {
      await until(() => partial.opened >= UNFINISHED, 'the unfinished heads to connect');
      await probe(t, `beside ${UNFINISHED} unfinished heads`, 3);
      t.diagnostic(`unfinished heads: ${partial.opened} connections, ${partial.closed} closed by the server`);
    } finally {
      await partial.stop();
    }
    const r = await kiv.request('/logo.svg');
    assert.equal(r.status, 200);
  });
});
