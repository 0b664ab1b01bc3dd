'use strict';
// A virtual-app session ("sessionMode" in "run") plays and records through
// PulseAudio: its GStreamer pipelines name pulsesink and pulsesrc, against a
// PulseAudio daemon of the test's own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

// A PulseAudio daemon with a null sink, as the audio back end's own tests
// start it; null when the machine has none.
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
  const spawned = await new Promise((resolve) => {
    daemon.on('error', () => resolve(false));
    daemon.on('spawn', () => resolve(true));
  });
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
