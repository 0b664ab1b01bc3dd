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
  }, {
    // The runs come every 400 ms rather than 2 s (the client's timers run
    // five times faster); the echo's limit stays.
    env: { ...env, TAVRO_PROBE_ECHO: echo ? '1' : '0', TAVRO_PROBE_RUNS: String(runs), TAVRO_TEST_TIME_SCALE: '0.2' },
    timeoutMs: 60000,
  });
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

// A session against a host that answers every heartbeat 40 ms late, with a
// silent UDP peer at the TLS port; fn(lib, rec, ctx) runs in the child and
// what it gives back is the result, once the session has stopped.
function silentPeerSession(fn, childEnv) {
  const body = `async (lib) => {
    const dgram = require('node:dgram');
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const peer = dgram.createSocket('udp4');
    await new Promise((done) => peer.bind(0, '127.0.0.1', done));
    const host = new TestHost(['--heartbeat-answer', '40', '--desktop', '32x32', '--input']);
    const rec = new lib.EventRecorder();
    try {
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port), tlsPort: String(peer.address().port) });
      const result = await (${fn.toString()})(lib, rec, ctx);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        10000).catch(() => null);
      return result;
    } finally {
      peer.close();
      await host.stop();
    }
  }`;
  // eslint-disable-next-line no-new-func
  return runInChild(new Function(`return ${body}`)(), { env: { ...env, ...childEnv }, timeoutMs: 60000 });
}

// A silent UDP peer and a host that answers every heartbeat 40 ms late: with
// no echo in the first five runs, "net-delay" carries the main channel's
// heartbeat average, and the statistics text carries each channel's average
// (16 main, 17 playback, 18 inputs, 19 display, 20 data) beside this run's
// delay (12). The client's timers run ten times faster.
test('a silent peer: net-delay and the statistics text carry the heartbeat averages', async () => {
  const r = await silentPeerSession(async (lib, rec, ctx) => {
    const all = await rec.waitFor((m) => m.some((x) => x.name === 'net-delay' && x.context === ctx), 30000);
    rec.call({ type: 100, name: 'tavro-kd-check-param', id: 'kd', context: ctx });
    const text = (await rec.reply('kd')).data.data;
    return {
      udp: all.filter((x) => x.name === 'udp-delay' && x.context === ctx).map((x) => x.arg.delay),
      net: all.find((x) => x.name === 'net-delay' && x.context === ctx).arg.delay,
      text,
    };
  }, { TAVRO_TEST_TIME_SCALE: '0.1' });
  assert.deepEqual(r.udp.slice(0, 5), [460, 460, 460, 460, 460]);
  // The late answers come 40 ms after each heartbeat; a loaded machine adds to it.
  assert.ok(r.net >= 40 && r.net < 460, `net-delay ${r.net}`);
  const fields = Object.fromEntries(r.text.split('#').map((f) => f.split(':').map(Number)));
  assert.deepEqual(Object.keys(fields).map(Number), [3, 4, 5, 7, 8, 9, 11, 12, 16, 17, 18, 19, 20], r.text);
  assert.equal(fields[12], 460, r.text);
  for (const f of [16, 18, 19]) assert.ok(fields[f] >= 40 && fields[f] < 460, `field ${f} in ${r.text}`);
  assert.equal(fields[17], 0, `no playback channel: ${r.text}`);
  assert.equal(fields[20], 0, `no data channel: ${r.text}`);
});

// The usage report carries what the probe measured: with a silent peer
// every run counts as a delay alert, the heartbeats answered 40 ms late give
// the main channel's delay, and the probe's rate reports give the frame
// rates' extremes. The report comes every 3.6 s here; the session's own
// timers run ten times faster.
test('the usage report carries the probe\'s delay alerts, channel delays and frame rates', async () => {
  const r = await silentPeerSession(async (lib, rec, ctx) => {
    const isReport = (x) => x.context === ctx && x.name === 'tavro-feature-state'
      && x.arg.subType === 'net_lossrate_times';
    const all = await rec.waitFor((m) => m.some(isReport), 30000);
    // The figures of the first report, and the probe runs whose events came
    // before it (the events keep the order they were sent in).
    const first = all.findIndex((x) => x.context === ctx && x.name === 'tavro-feature-state');
    const report = {};
    for (const x of all.slice(first)) {
      if (x.context !== ctx || x.name !== 'tavro-feature-state') continue;
      if (x.arg.subType in report) break;
      report[x.arg.subType] = x.arg.mValue;
    }
    const runs = all.slice(0, first).filter((x) => x.context === ctx && x.name === 'udp-delay');
    return { report, runs: runs.length, delays: [...new Set(runs.map((x) => x.arg.delay))] };
  }, { TAVRO_TEST_TIME_SCALE: '0.1', TAVRO_TEST_REPORT_TIME_SCALE: '0.001' });
  assert.deepEqual(r.delays, [460], 'a silent peer: every run timed out');
  assert.ok(r.runs >= 1);
  assert.equal(r.report.net_delay_times, r.runs, 'one delay alert a timed-out run');
  assert.ok(r.report.con_main_delay >= 40, `main channel delay ${r.report.con_main_delay}`);
  assert.ok(r.report.dec_recv_fps_min < 32767, `fps min ${r.report.dec_recv_fps_min}`);
  assert.ok(r.report.dec_recv_fps_max <= 32767);
});
