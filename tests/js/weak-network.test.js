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
    const fs = require('node:fs');
    const pathm = require('node:path');
    const zlib = require('node:zlib');
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const W = 480;
    const H = 320;
    const host = new TestHost(['--desktop', `${W}x${H}`, '--input', '--srt-port', '0',
      ...JSON.parse(process.env.TAVRO_SRT_HOST_ARGS)]);
    const rec = new lib.EventRecorder();
    try {
      const port = await host.port();
      await host.waitFor((l) => l.some((x) => x.startsWith('srt-port ')));
      const srtPort = Number(host.lines.find((x) => x.startsWith('srt-port ')).slice(9));
      // Link detection stored UDP for this target earlier.
      const dir = pathm.join(process.env.XDG_CONFIG_HOME, 'KavetVelmoraUniversal', 'tavro_srt');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(pathm.join(dir, 'connectstate.ini'), `[info]\n127.0.0.1:${srtPort} = 1`);
      const ctx = await rec.run({
        host: '127.0.0.1', port: String(port),
        clientStrategy: { weakNetwork: '2', weakNetworkPort: String(srtPort) },
      });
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
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 0) ||
        m.some((x) => x.name === 'disconnect' && x.context === ctx), 20000).catch(() => null);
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
    const fs = require('node:fs');
    const pathm = require('node:path');
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const host = new TestHost(['--srt-port', '0']);
    const rec = new lib.EventRecorder();
    const port = await host.port();
    await host.waitFor((l) => l.some((x) => x.startsWith('srt-port ')));
    const srtPort = Number(host.lines.find((x) => x.startsWith('srt-port ')).slice(9));
    const dir = pathm.join(process.env.XDG_CONFIG_HOME, 'KavetVelmoraUniversal', 'tavro_srt');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(pathm.join(dir, 'connectstate.ini'), `[info]\n127.0.0.1:${srtPort} = 1`);
    const ctx = await rec.run({
      host: '127.0.0.1', port: String(port),
      clientStrategy: { weakNetwork: '2', weakNetworkPort: String(srtPort) },
    });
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
