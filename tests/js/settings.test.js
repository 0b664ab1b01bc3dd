'use strict';
// Settings given in "run" reach what the host is told and what the client
// decodes with: one connection says one thing and does the same.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

// Little-endian 32-bit words of a hex body.
const words = (hex) => Array.from({ length: hex.length / 8 }, (_, i) => Buffer.from(hex.slice(8 * i, 8 * i + 8),
  'hex').readUInt32LE(0));

test('custom display settings reach the host and the decoder: quality group, turbo, 4:4:4, cache length', async () => {
  // The host negotiates versions (main capability 8) and announces a
  // version-2 block encoder, so the decoder's cache length follows the
  // setting.
  const r = await scenario(['--main-caps', String(1 << 8), '--desktop', '32x32', '--dump', '113', '--dump', '121'],
    async (lib, host, rec) => {
      const port = await host.port();
      const settings = [['bbenc-params-group', '2'], ['bbenc-frame-turbo', '2'], ['video-yuv444-mode', '2'],
        ['bbenc-lru-length-mode', '1']].map(([key, value]) => ({ key, value }));
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port),
        clientStrategy: { customSettings: JSON.stringify(settings) } });
      const body = (channel, type) => {
        const line = host.lines.find((l) => l.startsWith(`channel ${channel} body ${type} `));
        return line && line.split(' ')[4];
      };
      await host.waitFor(() => body('2:0', 113) && body('1:0', 121), 20000);
      await lib.waitForLog('lru_length[', 20000);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        10000);
      const link = host.lines.find((l) => l.startsWith('link type 2 '));
      const cache = lib.readLog().match(/enc_lru_length_mode\[(\d+)\] lru_length\[(\d+)\]/);
      return { params: body('2:0', 113), negotiate: body('1:0', 121), caps: link.split(' caps ')[1].split(' ')[0],
        cache: cache && [Number(cache[1]), Number(cache[2])] };
    });
  // lossless off, JPEG quality 95 (group 2), 100 blocks, the packed word
  // with frame turbo 2 in its second byte, no zlib or zstd levels.
  assert.deepEqual(words(r.params), [0, 95, 100, 0x5291, 0, 0]);
  assert.equal(Number(r.caps) & (1 << 28), 0, `4:4:4 mode 2 announces no H.264 4:4:4 (caps ${r.caps})`);
  assert.equal(words(r.negotiate)[3], 1, 'the main channel tells the host cache length mode 1');
  assert.deepEqual(r.cache, [1, 2048], 'the decoder keeps the small cache of mode 1');
});

// A PulseAudio daemon of the test's own with a null sink, as the audio
// back end's own tests start it; null when the machine has none.
async function startPulse() {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { spawn } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-pulse-'));
  const socket = path.join(dir, 'native');
  const daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '--load=module-null-sink sink_name=tavro_null', '--load', `module-native-protocol-unix socket=${socket}`],
  { stdio: 'ignore', env: { ...process.env, PULSE_RUNTIME_PATH: dir } });
  const stop = () => { daemon.kill('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); };
  const spawned = await new Promise((resolve) => { daemon.on('error', () => resolve(false)); daemon.on('spawn', () => resolve(true)); });
  for (let i = 0; spawned && i < 500 && !fs.existsSync(socket); i++) await new Promise((r) => setTimeout(r, 10));
  if (!fs.existsSync(socket)) {
    stop();
    return null;
  }
  return { env: { PULSE_RUNTIME_PATH: dir, PULSE_SERVER: `unix:${socket}` }, stop };
}

test('a virtual-app session plays to pulsesink and records from pulsesrc', async (t) => {
  const pulse = await startPulse();
  if (!pulse) {
    t.skip('no PulseAudio here');
    return;
  }
  try {
    const r = await scenario(['--audio'], async (lib, host, rec) => {
      const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()), sessionMode: 1,
        screenSharingRole: 'screenMaster' });
      await host.waitFor((l) => ['5', '6'].every((t) => l.some((x) => x.startsWith(`link type ${t} `))), 30000);
      await host.command('playback-start');
      await host.command('record-start');
      await lib.waitForLog('gstaudioplayback playback pipeline:', 20000);
      await lib.waitForLog('gstaudiorecord audio capture pipeline:', 20000);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        10000);
      const line = (mark) => lib.readLog().split('\n').find((l) => l.includes(mark));
      return { playback: line('gstaudioplayback playback pipeline:'),
        record: line('gstaudiorecord audio capture pipeline:') };
    }, pulse.env, 60000);
    assert.match(r.playback, /! pulsesink\b/);
    assert.match(r.record, /pulsesrc\b/);
  } finally {
    pulse.stop();
  }
});
