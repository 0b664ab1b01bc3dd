'use strict';
// The network delay probe: every two seconds a UDP round trip to the
// server's host at the TLS port. An echoing peer gives "udp-delay" events
// with the measured delay and, from the sixth run on, "net-delay" too; a
// silent peer gives 460.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runInChild } = require('./lib/tavro-recorder');

const env = { TAVRO_TEST_HOST_JS: path.join(__dirname, 'lib', 'tavro-test-host.js') };

function probeAgainst(echo, runs) {
  return runInChild(async (lib) => {
    const dgram = require('node:dgram');
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const peer = dgram.createSocket('udp4');
    let datagrams = 0;
    peer.on('message', (msg, from) => {
      datagrams++;
      if (process.env.TAVRO_PROBE_ECHO === '1') peer.send(msg, from.port, from.address);
    });
    await new Promise((r) => peer.bind(0, '127.0.0.1', r));
    const host = new TestHost([]);
    const rec = new lib.EventRecorder();
    try {
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port), tlsPort: String(peer.address().port) });
      const runs = Number(process.env.TAVRO_PROBE_RUNS);
      const ofCtx = (m, name) => m.filter((x) => x.name === name && x.context === ctx);
      await rec.waitFor((m) => ofCtx(m, 'udp-delay').length >= runs, 30000);
      const all = rec.messages();
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        10000).catch(() => null);
      // Events in arrival order, "u" for udp-delay and "n" for net-delay.
      const order = all.filter((x) => x.context === ctx && (x.name === 'udp-delay' || x.name === 'net-delay'))
        .map((x) => (x.name === 'udp-delay' ? 'u' : 'n')).join('');
      return {
        udp: ofCtx(all, 'udp-delay').map((x) => x.arg.delay),
        net: ofCtx(all, 'net-delay').map((x) => x.arg.delay),
        order,
        datagrams,
      };
    } finally {
      peer.close();
      await host.stop();
    }
  }, { env: { ...env, TAVRO_PROBE_ECHO: echo ? '1' : '0', TAVRO_PROBE_RUNS: String(runs) }, timeoutMs: 60000 });
}

test('an echoing peer: measured delays, net-delay from the sixth run on', async () => {
  const r = await probeAgainst(true, 7);
  assert.ok(r.udp.length >= 7);
  // An echo that the loaded test machine delays past the limit counts as
  // 460, as the probe says; the others are measured.
  for (const d of r.udp) assert.ok(d >= 1 && d <= 460, `delay ${d}`);
  assert.ok(r.udp.some((d) => d < 460), `delays ${r.udp}`);
  // Five runs report udp-delay alone; from the sixth run net-delay comes
  // first, then udp-delay.
  assert.equal(r.order.slice(0, 7), 'uuuuunu');
  for (const d of r.net) assert.ok(d >= 1 && d <= 460, `net delay ${d}`);
  assert.ok(r.datagrams >= 7);
});

test('a silent peer: every run counts as 460 ms', async () => {
  const r = await probeAgainst(false, 2);
  assert.deepEqual(r.udp.slice(0, 2), [460, 460]);
  assert.ok(r.datagrams >= 2);
});
