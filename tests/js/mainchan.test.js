'use strict';
// The main channel and the connect flow end to end: a child node process
// loads tavro.node, "run"s against the loopback test host program and
// follows the connection states to the end of the connection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runInChild } = require('./lib/tavro-recorder');
const { scenario } = require('./lib/tavro-test-host');

test('"run" connects: states 1 then 2, the start-up messages in order; "stop" ends with 4 then 5', async () => {
  const r = await scenario([], async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port), proxykey: 'sEcReT-proxy',
      kavetAccessToken: 'sEcReT-token', clientKey: Buffer.from('sEcReT-key').toString('base64') });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
    // The host's record reaches us on its own pipe, possibly after the event.
    await host.waitFor(() => host.messages().includes(116));
    const startup = host.messages();
    const link = host.lines.find((l) => l.startsWith('link type 1 '));
    const states = (m) => m.filter((x) => x.name === 'connect-state' && x.context === ctx).map((x) => x.arg.state);
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => states(m).includes(5), 10000);
    rec.call({ type: 100, name: 'echo-heart', id: 'after', context: ctx });
    rec.call({ type: 100, name: 'no-such-command', id: 'dead', context: ctx });
    await rec.barrier();
    const events = rec.messages().filter((m) => m.context === ctx && m.type === 101).map((m) => m.name);
    const log = lib.readLog();
    return { ctx, link, startup, states: states(rec.messages()), events,
      deadReply: rec.messages().some((m) => m.id === 'dead'),
      secrets: ['sEcReT-proxy', 'sEcReT-token', 'sEcReT-key'].filter((s) => log.includes(s)),
      logHasStop: log.includes('[tavro] internal_disconnect_proc') };
  });
  assert.equal(r.link, 'link type 1 id 0 connection 0 common 0x9 caps 0x806');
  assert.deepEqual(r.startup, [104, 116], 'attach channels, then attach done');
  assert.deepEqual(r.states, [1, 2, 4, 5]);
  const stop = r.events.indexOf('system-state');
  assert.ok(stop >= 0 && stop < r.events.lastIndexOf('connect-state'), 'system-state 2 before the final states');
  assert.equal(r.deadReply, false, 'a context that left the registry gets no reply');
  assert.deepEqual(r.secrets, [], 'secrets never reach the log');
  assert.ok(r.logHasStop);
});

test('with version negotiation the client sends 121 and 116, and the release version', async () => {
  const r = await scenario(['--main-caps', String(1 << 8)], async (lib, host, rec) => {
    const port = await host.port();
    await rec.run({ host: '127.0.0.1', port: String(port) });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
    await host.waitFor(() => host.messages().includes(116));
    return { messages: host.messages(), sizes: host.sizes(121) };
  });
  assert.deepEqual(r.messages.slice(0, 2), [121, 116]);
  assert.deepEqual(r.sizes, [20]);
});

for (const [name, hostArgs, trigger, childEnv] of [
  ['the host closing the connection', [], 'close', {}],
  ['a silent host past the heartbeat time-out', ['--silent'], null, { TAVRO_TEST_TIME_SCALE: '0.02' }],
  ['"stop" racing the host closing', [], 'close+stop', {}],
]) {
  test(`${name} ends the session once: states 4 then 5`, async () => {
    const r = await scenario(hostArgs, async (lib, host, rec) => {
      const trigger = process.env.TAVRO_TEST_TRIGGER;
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx));
      await host.waitFor((l) => l.some((x) => x.startsWith('link type 1 ')));
      if (trigger === 'close+stop') {
        rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
        await host.command('close');
      } else if (trigger === 'close') {
        await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
        await host.command('close');
      }
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5), 15000);
      await new Promise((resolve) => setTimeout(resolve, 300));
      await rec.barrier();
      const all = rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx);
      return all.map((m) => m.arg.state);
    }, { ...childEnv, TAVRO_TEST_TRIGGER: trigger || '' });
    assert.deepEqual(r.filter((s) => s >= 4), [4, 5]);
    assert.equal(r[0], 1);
  });
}

test('the guest agent reaches the front end: agent state and custom messages as events', async () => {
  const r = await scenario(['--agent-connected', '--agent-tokens', '4'], async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
    await rec.waitFor((m) => m.some((x) => x.name === 'vdagent-state' && x.context === ctx));
    const text = JSON.stringify({ type: 27, data: { pad: 'p'.repeat(5000) } });
    await host.command(`agent-custom ${text}`);
    await rec.waitFor((m) => m.some((x) => x.name === 'vdagent-data'));
    await host.command('agent-oversize 2000000000');
    await lib.waitForLog('exceeds the limit of');
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5), 10000);
    const data = rec.messages().find((x) => x.name === 'vdagent-data');
    await host.waitFor(() => host.messages().includes(116));
    return { state: rec.messages().find((x) => x.name === 'vdagent-state').arg, same: data.arg.data === text,
      start: host.messages() };
  });
  assert.deepEqual(r.state, { state: 1 });
  assert.equal(r.same, true, 'the 5 kB message arrives whole');
  // The agent set-up that the connected agent triggers goes out as further
  // agent data (107) before the attach.
  assert.deepEqual(r.start.slice(0, 2), [106, 107], 'agent start and announcement first');
  assert.deepEqual(r.start.filter((t) => t !== 107).slice(0, 3), [106, 104, 116], 'then the attach');
});

test('"run" keys: bad weak-network values, the cache length mode range, WebGL and the video type', async () => {
  const r = await runInChild(async (lib) => {
    const rec = new lib.EventRecorder();
    const strategy = (mode) => ({ weakNetwork: '3',
      customSettings: JSON.stringify([{ key: 'bbenc-lru-length-mode', value: mode }]) });
    // Port 1 refuses the connection: the flow still applies every key.
    const first = await rec.run({ host: '127.0.0.1', port: '1', notWebGL: 1, clientStrategy: strategy('17') });
    await lib.waitForLog('illegal bbenc-lru-length-mode[17]');
    const second = await rec.run({ host: '127.0.0.1', port: '1', clientStrategy: strategy('16'),
      screenSharingRole: 'screenViewer' });
    await lib.waitForLog('get_tavro_custom_config bbenc-lru-length-mode[16]');
    await rec.waitFor((m) => [first, second].every((c) => m.some((x) => x.context === c
      && x.name === 'connect-state' && x.arg.state === 5)), 10000);
    const log = lib.readLog();
    const videoType = (c) => rec.messages().find((x) => x.context === c && x.name === 'video-type').arg.type;
    return { weak: log.includes('weakNetwork 3') && log.includes('net_accl_enable = 0, net_accl_port = 18011'),
      webgl: log.includes('[tavro] no-webgl-support[1]'), viewer: log.includes('[info] screenSharingRole screenViewer'),
      types: [videoType(first), videoType(second)] };
  });
  assert.equal(r.weak, true, '"weakNetwork" "3" counts as 0');
  assert.equal(r.webgl, true);
  assert.equal(r.viewer, true);
  // Without WebGL the client decodes video itself (data type 5, event type 0);
  // with WebGL and no GPU the front end does (data type 0, event type 1).
  assert.deepEqual(r.types, [0, 1]);
});

test('"run" numbers beyond the 64-bit range count as absent keys', async () => {
  const r = await runInChild(async (lib) => {
    const rec = new lib.EventRecorder();
    const ctx = await rec.run({ host: '127.0.0.1', port: '1', sessionMode: 1e30, userId: -1e300, desktopId: 1e19 });
    await rec.waitFor((m) => m.some((x) => x.context === ctx && x.name === 'connect-state' && x.arg.state === 5),
      10000);
    await lib.waitForLog('"desktopId" is out of range');
    const log = lib.readLog();
    return { ignored: ['sessionMode', 'userId', 'desktopId'].filter((k) => log.includes(`"${k}" is out of range`)),
      vapp: log.includes('set env vapp-mode') };
  });
  assert.deepEqual(r.ignored, ['sessionMode', 'userId', 'desktopId']);
  assert.equal(r.vapp, false, 'no virtual-app mode from an out-of-range session mode');
});
