'use strict';
// Sessions over the weak-network transport: with "weakNetwork" set and a
// stored connection type of UDP for the target, every channel runs over SRT
// to the host's SRT port. The desktop, its pixels and input behave as over
// TCP, also with a seeded share of the host's datagrams dropped.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runInChild } = require('./lib/tavro-recorder');

const env = { TAVRO_TEST_HOST_JS: path.join(__dirname, 'lib', 'tavro-test-host.js') };

// Runs a desktop session over SRT against a host started with extra
// arguments; returns what the session showed.
function desktopOverSrt(hostArgs) {
  return runInChild(async (lib) => {
    const zlib = require('node:zlib');
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const W = 480;
    const H = 320;
    const host = new TestHost(['--desktop', `${W}x${H}`, '--input', '--srt-port', '0',
      ...JSON.parse(process.env.TAVRO_SRT_HOST_ARGS)]);
    const rec = new lib.EventRecorder();
    try {
      // Link detection stored UDP for this target earlier.
      const { ctx } = await lib.runWeakNetwork(rec, host, 2, 1);
      const changes = (m) => m.filter((x) => x.name === 'image-change' && x.context === ctx);
      const hostCrc = async (n) => {
        await host.command(`crc ${n} 0 0 ${W} ${H}`);
        return Number(host.lines.filter((x) => x.startsWith('crc ')).pop().slice(4));
      };
      const pullCrc = () => {
        const out = Buffer.alloc(W * H * 4);
        const info = Buffer.alloc(64);
        const result = rec.tavro._TavroGetImage(out, info, ctx);
        return result === 0 ? zlib.crc32(out) : -1;
      };
      await rec.waitFor((m) => changes(m).length >= 1, 20000);
      const frames = [pullCrc() === await hostCrc(0)];
      for (let n = 1; n <= 4; n++) {
        const before = changes(rec.messages()).length;
        await host.command(`frame ${n}`);
        await rec.waitFor((m) => changes(m).length > before, 20000);
        frames.push(pullCrc() === await hostCrc(n));
      }
      await host.waitFor((l) => l.some((x) => x.startsWith('input 103 ')), 20000);
      rec.call({ type: 100, name: 'mouse-input', id: 'm', context: ctx, arg: { type: 0, x: 10, y: 20, button: 1 } });
      await host.waitFor((l) => l.some((x) => x.startsWith('input 113 ')), 20000);
      await host.command('srt-stats');
      const stats = host.lines.filter((x) => x.startsWith('srt-stats ')).pop().split(' ');
      const field = (name) => Number(stats[stats.indexOf(name) + 1]);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        20000).catch(() => null);
      const all = rec.messages().filter((m) => m.context === ctx);
      const log = lib.readLog();
      return {
        states: all.filter((m) => m.name === 'connect-state').map((m) => m.arg.state),
        displayChange: all.some((m) => m.name === 'display-change'),
        frames,
        srtLinks: host.lines.filter((x) => x.startsWith('link type ')).length,
        srtUsed: log.includes('uv_srt_connect conn') && log.includes('get srt conn type:1, accl: 2'),
        retransmitted: field('retransmitted'),
        dropped: field('dropped'),
        statsLine: stats.join(' '),
      };
    } finally {
      await host.stop();
    }
  }, { env: { ...env, TAVRO_SRT_HOST_ARGS: JSON.stringify(hostArgs) }, timeoutMs: 90000 });
}

test('weakNetwork 2 with a stored UDP type: the desktop, its pixels and input over SRT', async () => {
  const r = await desktopOverSrt([]);
  assert.equal(r.srtUsed, true);
  assert.ok(r.states.includes(2), `connect states ${r.states}`);
  assert.equal(r.displayChange, true);
  assert.deepEqual(r.frames, [true, true, true, true, true]);
  assert.ok(r.srtLinks >= 3, `links ${r.srtLinks}`);
});

test('weakNetwork 2 over a link that drops 5% of the host datagrams: every frame intact, losses repaired', async () => {
  const r = await desktopOverSrt(['--srt-loss', '5:11']);
  assert.equal(r.srtUsed, true);
  assert.deepEqual(r.frames, [true, true, true, true, true]);
  assert.ok(r.dropped > 0, `dropped ${r.dropped}`);
  assert.ok(r.retransmitted > 0, r.statsLine);
});

test('a host that vanishes mid-session over SRT ends the session once: states 4 then 5, no hang', async () => {
  const states = await runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const host = new TestHost(['--srt-port', '0']);
    const rec = new lib.EventRecorder();
    const { ctx } = await lib.runWeakNetwork(rec, host, 2, 1);
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 2),
      20000);
    // No goodbye on any channel: the host process is gone at once.
    host.child.kill('SIGKILL');
    await host.exited;
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
      20000);
    await new Promise((resolve) => setTimeout(resolve, 300));
    await rec.barrier();
    return rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx).map((m) => m.arg.state);
  }, { env: { ...env, TAVRO_TEST_TIME_SCALE: '0.02' }, timeoutMs: 60000 });
  assert.deepEqual(states.filter((s) => s >= 4), [4, 5]);
});


test('weakNetwork 1: the unreliable channel brings the UDP side channel up; pings, pongs and the UDP choice reach the host', async () => {
  const r = await runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    // Main channel message 122 is the UDP control message.
    const host = new TestHost(['--srt-port', '0', '--channel', '13:0', '--dump', '122']);
    const rec = new lib.EventRecorder();
    try {
      const { ctx } = await lib.runWeakNetwork(rec, host, 1, 1);
      // Once a pong came back the probe chooses UDP and says (0, 1).
      await host.waitFor((l) => l.includes('channel 1:0 body 122 0000000001000000'), 30000);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        20000);
      const log = lib.readLog();
      return {
        udpLinks: host.lines.filter((x) => x === 'srt udp-link').length,
        pings: host.lines.filter((x) => x === 'udp datagram type 3 length 24').length,
        pongs: host.lines.filter((x) => x === 'udp pong').length,
        pongSeen: log.includes('receive udp pong msg'),
        switched: log.includes('so switch to UDP send data'),
        auto: log.includes('get srt conn type:1, accl: 1'),
      };
    } finally {
      await host.stop();
    }
  }, { env, timeoutMs: 60000 });
  assert.equal(r.udpLinks, 1);
  assert.ok(r.pings >= 1 && r.pongs >= 1, `pings ${r.pings} pongs ${r.pongs}`);
  assert.deepEqual([r.pongSeen, r.switched, r.auto], [true, true, true]);
});

// A session whose target has no stored type runs over TCP while link
// detection probes the host's SRT port (detection periods shortened, the
// rest as in production); the host answers probes as the server does.
function detectThroughSession(hostArgs) {
  return runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const host = new TestHost(['--srt-port', '0', '--srt-detect-peer', ...JSON.parse(process.env.TAVRO_SRT_HOST_ARGS)]);
    const rec = new lib.EventRecorder();
    const stored = lib.storedSrtValue;
    try {
      const states = (ctx) => rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx)
        .map((m) => m.arg.state);
      // Nothing stored: the session runs over TCP.
      const { ctx, srtPort } = await lib.runWeakNetwork(rec, host, 1, null);
      const key = `127.0.0.1:${srtPort}`;
      // Detection runs beside the session from the connect on.
      const end = Date.now() + lib.failureBound(40000);
      while (stored(key) === null && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      const verdict = stored(key);
      const result = { verdict, mss: stored(`mtu_${key}`) !== null, overTcp: lib.readLog().includes('get srt conn type:0, accl: 0') };
      if (verdict === '1') {
        // The switch ends the session; the next one runs over SRT.
        await rec.waitFor(() => states(ctx).includes(5), 20000);
        const { ctx: again } = await lib.runWeakNetwork(rec, host, 1, null);
        await rec.waitFor(() => states(again).includes(2), 20000);
        result.secondOverSrt = lib.readLog().includes('get srt conn type:1, accl: 1');
        rec.call({ type: 100, name: 'stop', id: 'stop2', context: again });
        await rec.waitFor(() => states(again).includes(5), 20000);
      } else {
        rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
        await rec.waitFor(() => states(ctx).includes(5), 20000);
      }
      result.switchAsked = (lib.readLog().match(/srt link detection asks to switch/g) || []).length;
      return result;
    } finally {
      await host.stop();
    }
  }, { env: { ...env, TAVRO_SRT_HOST_ARGS: JSON.stringify(hostArgs), TAVRO_TEST_SRT_DETECT_SCALE: '0.002' },
    timeoutMs: 90000 });
}

// The host's losses are repaired only by the erasure code in time (the host
// drops every 20th data packet and, for half a second, its retransmissions),
// so every burst counts repairs however fast or loaded the machine is.
test('link detection in the connect flow: a lossy link stores "1" and switches the session to SRT once', async () => {
  const r = await detectThroughSession(['--srt-fec-loss', '20']);
  assert.deepEqual(r, { verdict: '1', mss: true, overTcp: true, secondOverSrt: true, switchAsked: 1 });
});

test('two overlapping sessions share link detection: the verdict switches the one that stayed, never the one gone', async () => {
  const r = await runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const host = new TestHost(['--srt-port', '0', '--srt-detect-peer', '--srt-fec-loss', '20']);
    const rec = new lib.EventRecorder();
    const states = (ctx) => rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx)
      .map((m) => m.arg.state);
    try {
      // No verdict before both sessions ran and the first one ended.
      await host.command('srt-probes off');
      const { ctx: first, srtPort } = await lib.runWeakNetwork(rec, host, 1, null);
      await rec.waitFor(() => states(first).includes(2), 20000);
      const { ctx: second } = await lib.runWeakNetwork(rec, host, 1, null);
      await rec.waitFor(() => states(second).includes(2), 20000);
      rec.call({ type: 100, name: 'stop', id: 'stop1', context: first });
      await rec.waitFor(() => states(first).includes(5), 20000);
      await host.command('srt-probes on');
      const key = `127.0.0.1:${srtPort}`;
      const end = Date.now() + lib.failureBound(40000);
      while (lib.storedSrtValue(key) !== '1' && Date.now() < end) await new Promise((x) => setTimeout(x, 50));
      // The switch ends the second session.
      await rec.waitFor(() => states(second).includes(5), 20000);
      await new Promise((x) => setTimeout(x, 300));
      return {
        verdict: lib.storedSrtValue(key),
        firstEnded: states(first).includes(5),
        secondEnded: states(second).includes(5),
        switchAsked: (lib.readLog().match(/srt link detection asks to switch/g) || []).length,
      };
    } finally {
      await host.stop();
    }
  }, { env: { ...env, TAVRO_TEST_SRT_DETECT_SCALE: '0.002' }, timeoutMs: 90000 });
  assert.deepEqual(r, { verdict: '1', firstEnded: true, secondEnded: true, switchAsked: 1 });
});

test('link detection in the connect flow: a clean link stores "0" after its bursts, no switch', async () => {
  const r = await detectThroughSession([]);
  assert.deepEqual(r, { verdict: '0', mss: true, overTcp: true, switchAsked: 0 });
});

test('a stop right after the SRT host stopped acknowledging ends the session within 2 s', async () => {
  // The client's SRT channels close with input the host never acknowledged:
  // their lingering closes end in the SRT stack on their own, and neither
  // the teardown nor the front end waits for them.
  const r = await runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const host = new TestHost(['--desktop', '320x200', '--input', '--srt-port', '0']);
    const rec = new lib.EventRecorder();
    try {
      const { ctx } = await lib.runWeakNetwork(rec, host, 2, 1);
      await host.waitFor((l) => l.some((x) => x.startsWith('input 103 ')), 20000);
      await host.command('srt-stall');
      await host.waitFor((l) => l.includes('srt stalled'), 5000);
      for (let i = 0; i < 20; i++) {
        rec.call({ type: 100, name: 'mouse-input', id: `m${i}`, context: ctx,
          arg: { type: 0, x: 10 + i, y: 20, button: 1 } });
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
      const stopAt = Date.now();
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        20000);
      const ms = Date.now() - stopAt;
      return {
        ms,
        states: rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx).map((m) => m.arg.state),
      };
    } finally {
      await host.stop();
    }
  }, { env, timeoutMs: 90000 });
  console.log(`stop after the SRT stall: state 5 after ${r.ms} ms`);
  assert.deepEqual(r.states.filter((s) => s >= 4), [4, 5]);
  assert.ok(r.ms < 2000, `state 5 after ${r.ms} ms`);
});
