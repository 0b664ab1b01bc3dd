'use strict';
// Session services through a front end: the hidden debug panel against a
// host with and without the debug-options capability, the tuning commands
// and the measured network speed, and the self-test driver that stops its
// own connection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

const DEBUG_CAP = String(1 << 12);

// The four values of each debug-options message (124) the host received.
function debugMessages(lines) {
  return lines.filter((l) => l.startsWith('channel 1:0 body 124 ')).map((l) => {
    const hex = l.split(' ')[4];
    const b = Buffer.from(hex, 'hex');
    return [0, 4, 8, 12, 16].map((o) => b.readUInt32LE(o));
  });
}

test('debug panel: the switches, their messages to the server and the server\'s text', async () => {
  const r = await scenario(['--main-caps', DEBUG_CAP, '--dump', '124'], async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
    const panel = async (arg) => {
      const id = `d-${rec.texts.length}`;
      rec.call({ type: 100, name: 'tavro-debug-interact', id, context: ctx, arg });
      await rec.reply(id);
      return rec.messages().filter((x) => x.name === 'tavro-debug-interact' && x.context === ctx).pop();
    };
    const list = async () => (await panel({ type: 0 })).arg.debugOptions;
    const before = await list();
    await panel({ type: 1, debugOptions: [
      { name: 'DebugSwitch1', uiComponentsType: 'button', defaultValue: true },
      { name: 'DebugSwitchAll', uiComponentsType: 'button' },
      { name: 'NoSuchButton', uiComponentsType: 'button', defaultValue: 1 },
      { uiComponentsType: 'slidingList', range: [3] },
      { uiComponentsType: 'wheel' },
      { name: 7, uiComponentsType: 'button', defaultValue: true },
      'not an item',
    ] });
    const after = await list();
    await host.command('debug-opts {"fps":30,"codec":"h264"}');
    await lib.waitForLog('DebugOpts {"fps":30,"codec":"h264"} ');
    await panel({ type: 1, debugOptions: [{ name: 'FpsSwitch', uiComponentsType: 'button', defaultValue: true }] });
    await host.waitFor((l) => l.filter((x) => x.startsWith('channel 1:0 body 124 ')).length >= 4);
    const shown = rec.messages().filter((x) => x.name === 'tavro-debug-display' && x.context === ctx);
    await host.command('debug-opts not json');
    await lib.waitForLog('DebugOpts not json ');
    await panel({ type: 1, debugOptions: [{ name: 'FpsSwitch', uiComponentsType: 'button', defaultValue: true }] });
    const shownAfterGarbage = rec.messages().filter((x) => x.name === 'tavro-debug-display' && x.context === ctx);
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
    return { before, after, lines: host.lines, shown, shownAfterGarbage, log: lib.readLog() };
  });
  r.sent = debugMessages(r.lines);
  assert.deepEqual(r.before.map((o) => [o.name, o.defaultValue, o.uiComponentsType, o.status]), [
    ['DebugSwitchAll', false, 'button', '1'], ['DebugSwitch1', false, 'button', '1'],
    ['DebugSwitch2', false, 'button', '1'], ['FpsSwitch', false, 'button', '1']]);
  assert.deepEqual(r.after.map((o) => o.defaultValue), [false, true, false, false]);
  assert.deepEqual(r.sent.slice(0, 4), [[1, 2, 1, 0, 0], [0, 1, 0, 0, 0], [3, 2, 1, 2, 0], [2, 2, 1, 0, 0]]);
  assert.deepEqual(r.shown[0].arg, { debugPanelDisplaying: { displayText: { 'debug-info': { fps: 30, codec: 'h264' } } } });
  assert.deepEqual(r.shownAfterGarbage.pop().arg, { debugPanelDisplaying: { displayText: {} } });
  for (const line of ['DebugOpts Executing default action for button: NoSuchButton.',
    'DebugOpts Sliding List Range: 3 to 100', 'DebugOpts Undefined component type wheel',
    'DebugOpts Executing action for DebugSwitchAll with defaultValue 0.']) {
    assert.ok(r.log.includes(line), line);
  }
});

test('without the capability the panel is empty and switches send nothing to the server', async () => {
  const r = await scenario(['--dump', '124'], async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
    rec.call({ type: 100, name: 'tavro-debug-interact', id: 'l', context: ctx, arg: { type: 0 } });
    await rec.reply('l');
    const listed = rec.messages().find((x) => x.name === 'tavro-debug-interact').arg;
    rec.call({ type: 100, name: 'tavro-debug-interact', id: 'a', context: ctx, arg: { type: 1, debugOptions: [
      { name: 'DebugSwitchAll', uiComponentsType: 'button', defaultValue: true },
      { name: 'DebugSwitch2', uiComponentsType: 'button', defaultValue: true }] } });
    await rec.reply('a');
    rec.call({ type: 100, name: 'stop', id: 's', context: ctx });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
    return { listed, lines: host.lines, log: lib.readLog() };
  });
  r.sent = debugMessages(r.lines);
  assert.deepEqual(r.listed.debugOptions, []);
  assert.deepEqual(r.sent, []);
  assert.ok(r.log.includes('[Stuck_Detection] send program switch msg to agent: {"type":136,"data":{"switch":true}}'));
});

test('tuning commands answer and the network speed is measured', async () => {
  const r = await scenario(['--desktop', '320x240', '--guest', '--agent-connected', '--agent-tokens', '1000'],
    async (lib, host, rec) => {
    const port = await host.port();
    const control = JSON.stringify({ itemValue: { usbIn: 100, fileRedirectOut: 12 } });
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port),
      clientStrategy: { bandWidthControl: control } });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
    const ask = async (name, arg = {}) => {
      const id = `${name}-${rec.texts.length}`;
      rec.call({ type: 100, name, id, context: ctx, arg });
      return (await rec.reply(id)).data;
    };
    const first = await ask('network-speed');
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    await sleep(1100);
    await host.command('play 10 20');
    const second = await ask('network-speed');
    // The agent hears of display settings once it says it is new enough:
    // when it says so, and at each setting afterwards.
    const settingsToAgent = () => host.lines.filter((l) => l.startsWith('agent-msg ') && l.includes('"type":31'));
    await ask('display-setting', {});
    const beforeVersion = settingsToAgent().length;
    await host.command('agent-custom {"type":11,"data":{"version":102040000}}');
    await host.waitFor(() => settingsToAgent().length > 0, 10000).catch(() => {});
    const atVersion = settingsToAgent().length;
    const replies = [
      await ask('stuck-set-params', { time_recv_pic_stuck: 3, count_recv_pic_alert: 'x' }),
      await ask('display-setting', {}),
      await ask('audio-setting', { bufferTime: 300 }),
      await ask('audio-setting', { bufferTime: 300, audioSpeed: 1.25 }),
      await ask('audio-setting', { bufferTime: 'x', audioSpeed: [] }),
    ];
    await host.waitFor(() => settingsToAgent().length > atVersion, 10000).catch(() => {});
    const told = { before: beforeVersion, atVersion, after: settingsToAgent().length };
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
    return { first, second, replies, told, log: lib.readLog() };
  });
  assert.deepEqual(r.told, { before: 0, atVersion: 1, after: 2 }, 'the display setting reaches a new agent only');
  assert.deepEqual(r.first, { upload: 0, download: 0 });
  assert.ok(r.second.download > 0 && r.second.upload >= 0, JSON.stringify(r.second));
  assert.deepEqual(r.replies, [{}, {}, {}, {}, {}]);
  assert.ok(r.log.includes('speed limit usb in speed 100'));
  assert.ok(r.log.includes('speed limit samba out speed 12'));
  const audio = r.log.split('\n').filter((l) => l.includes('tavro_set_audio_setting --> '));
  assert.equal(audio.length, 1, audio.join('\n'));
  assert.ok(audio[0].includes('buffer time: 300, audio speed: 1.250000'));
});

test('"enable-test" drives layouts and stops its own connection', async () => {
  // The host answers heartbeats, as a real one does: the session's silence
  // time-out, shortened by the time scale, must not be what ends it. The
  // driver's stop comes 9 s after the run, scaled: at half, a loaded machine
  // under a sanitizer still connects well before it.
  const r = await scenario(['--desktop', '320x240', '--heartbeat-answer', '0'], async (lib, host, rec) => {
    const port = await host.port();
    const custom = JSON.stringify([{ key: 'enable-test', value: '1' }]);
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port), clientStrategy: { customSettings: custom } });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5 && x.context === ctx),
      15000);
    const states = rec.messages().filter((x) => x.name === 'connect-state' && x.context === ctx)
      .map((x) => x.arg.state).filter((s) => s !== 3);
    return { states, log: lib.readLog() };
  }, { TAVRO_TEST_TIME_SCALE: '0.5' });
  assert.deepEqual(r.states, [1, 2, 4, 5]);
  const injected = r.log.split('\n').filter((l) => l.includes('[self-test] '));
  assert.ok(injected.length >= 2, injected.join('\n'));
  assert.ok(injected.some((l) => l.includes('"name":"stop"')));
  assert.ok(r.log.includes('[DISPLAY][MONITOR]update display id = 0'));
});
