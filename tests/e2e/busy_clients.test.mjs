// Local clients without the token cannot lock the page's own client out: busy keep-alive
// clients that read every answer, a flood of connections that never send, and more unfinished
// heads than the server holds. The connection cap is lowered (KIV_MAX_CONNECTIONS) so that a few
// hundred busy clients are enough.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { busyClients, partialHeads, silentClients, slowHeads, startCapped, timedGet } from './attackers.mjs';
import { until } from './lib.mjs';

const CAP = 32;
// Generous on a loaded machine; the answers come in milliseconds. Before, the busy clients
// held every place for as long as they went on, the flood was let in 32 every 2 s, and
// unfinished heads were never closed to take a new connection in: the owner's waited 8-10 s.
const BOUND = 5000;
// More than the server holds without a thread (4,096 at most).
const UNFINISHED = 6000;

describe('clients without the token', () => {
  let kiv;
  let dir;
  before(async () => {
    ({ kiv, dir } = await startCapped(CAP));
  });
  after(() => kiv?.stop());

  // Asks /api/meta with the token `n` times, each on a fresh connection; all must be answered.
  // `long`: the token stands after 20,000 bytes of the request line (a long find query).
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
