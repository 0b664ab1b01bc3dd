'use strict';
// The guest agent's side end to end: a child node process loads tavro.node
// and "run"s against the test host playing the guest agent (--guest): the
// agent set-up sequence, custom messages both ways with the screen-viewer
// role filter, big custom data over the data channel and the printer
// connectivity question answered over the data channel (in a private
// network: the question reaches nothing on the user's own machine).
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');
const { withNetnsPair, OTHER_IP } = require('./lib/tavro-netns');
const { failureBound } = require('./lib/test-time');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '1000'];

// The custom messages (agent type 28) the host received, parsed.
function customs(lines) {
  return lines.filter((l) => l.startsWith('agent-msg 28 ')).map((l) => JSON.parse(l.slice('agent-msg 28 '.length)));
}

test('agent set-up reaches the agent in order with the "run" settings', async () => {
  const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
    const port = await host.port();
    await rec.run({
      host: '127.0.0.1', port: String(port), usbReadonly: 1, dragFileOut: '1', clipBoard: 2,
      clientStrategy: {
        customSettings: '[{"key":"k","value":"v"}]',
        bandWidthControl: '{"itemValue":{"usbIn":100}}',
        desktopDetail: '{"name":"d"}', desktopWatermark: 'not json',
        diskAllowList: '{"devices":["0x1234"]}',
        agentStrategy: '{"s":1}',
      },
    });
    const vcam = (l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93'));
    const lines = await host.waitFor(vcam, 15000);
    return lines.filter((l) => l.startsWith('agent-msg 28 '));
  });
  const msgs = r.map((l) => JSON.parse(l.slice('agent-msg 28 '.length)));
  assert.deepEqual(msgs.map((m) => m.type), [124, 125, 3, 21, 22, 79, 45, 94, 52, 82, 93],
    'no type 51: the watermark is not JSON; 82 from the default "lossless-codec"');
  assert.equal(msgs[0].data.keyboardSync, 1);
  assert.deepEqual(msgs[1].data.customSettings, [{ key: 'k', value: 'v' }]);
  assert.equal(msgs[2].data.status, 1, 'usbReadonly');
  assert.equal(msgs[3].data.status, 1, 'dragFileOut');
  assert.equal(msgs[4].data.status, 0, 'clipBoard 2');
  assert.deepEqual(msgs[5].data, { strategyOn: 0 }, 'no cloud-printer client strategy: printing off');
  assert.deepEqual(msgs[6].data, { usbIn: 100 });
  assert.deepEqual(msgs[7].data, { devices: ['0x1234'] });
  assert.deepEqual(msgs[8].data, { s: 1 });
  assert.ok('lossless-codec' in msgs[9].data);
  assert.equal(msgs[10].data['vcam-ret'], -1);
});

test('guest custom messages become vdagent-data events; front-end ones reach the agent', async () => {
  const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
    await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 15000);
    await host.command('agent-custom {"type":23,"data":{"dpi_current":150}}');
    const big = JSON.stringify({ type: 99, data: { text: 'x'.repeat(3000) } });
    await host.command(`bigdata 700 ${big}`);
    await host.command('agent-custom {"type":113,"data":{"keyStates":[{"scanCode":58,"state":1}]}}');
    rec.call({ type: 100, name: 'vdagent-send', id: 's1', context: ctx, arg: { data: '{"type":27,"data":{}}' } });
    rec.call({ type: 100, name: 'vdagent-text', id: 's2', context: ctx, arg: { data: 'plain words' } });
    const events = await rec.waitFor((m) => m.filter((x) => x.name === 'vdagent-data').length >= 3, 10000);
    const lines = await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 22 ')) &&
      l.some((x) => x.startsWith('agent-msg 28 {"type":114')) && l.some((x) => x.startsWith('agent-msg 28 {"type":27')));
    return { events: events.filter((x) => x.name === 'vdagent-data').map((x) => x.arg.data), lines, big };
  });
  // The main channel and the data channel are separate streams: no order
  // between them.
  assert.ok(r.events.some((e) => JSON.parse(e).type === 23));
  assert.ok(r.events.includes(r.big), 'big data arrives whole');
  assert.ok(r.events.some((e) => JSON.parse(e).type === 113));
  const sent = customs(r.lines);
  const keys = sent.find((m) => m.type === 114);
  assert.equal(keys.data.keyStates[0].scanCode, 58);
  assert.ok(sent.some((m) => m.type === 27));
  assert.ok(r.lines.includes('agent-msg 22 plain words'));
});

test('a screen viewer sends the agent only types 10, 13 and 126', async () => {
  const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port), screenSharingRole: 'screenViewer' });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
    for (const text of ['{"type":27,"data":{}}', '{"type":126,"data":{}}', '{"no":"type"}', '{"type":10,"data":{}}']) {
      rec.call({ type: 100, name: 'vdagent-send', id: text, context: ctx, arg: { data: text } });
    }
    return host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":10')));
  });
  assert.deepEqual(customs(r).map((m) => m.type), [126, 10], 'no set-up messages, no type 27, no text without a type');
});

test('printer connectivity: this machine is unreachable whatever listens there; a LAN listener answers 0',
  { timeout: failureBound(120000) }, async (t) => {
  await withNetnsPair(t, async (pair, open) => {
    const fe = open(pair.teacher);
    const r = await fe.eval(async (state, lib, a) => {
      const net = require('node:net');
      const listen = (host) => new Promise((resolve) => {
        const server = net.createServer((s) => { server.reached = (server.reached || 0) + 1; s.destroy(); });
        server.listen(0, host, () => resolve(server));
      });
      const own = await listen('127.0.0.1');
      const lan = await listen(a.lanIp);
      const gone = await listen('127.0.0.1');
      const closedPort = gone.address().port;
      await new Promise((resolve) => gone.close(resolve));
      const { TestHost } = require(a.hostLib);
      state.host = new TestHost(a.hostArgs);
      const host = state.host;
      await state.rec.run({ host: '127.0.0.1', port: String(await host.port()) });
      await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 15000);
      const question = (id, where, p) => {
        const h = Buffer.from(where);
        const b = Buffer.alloc(12);
        b.writeUInt32LE(h.length, 0);
        b.writeUInt32LE(p, 4);
        b.writeUInt32LE(id, 8);
        return Buffer.concat([b, h]).toString('hex');
      };
      await host.command(`data-hex 18 5 ${question(41, '127.0.0.1', own.address().port)}`);
      await host.command(`data-hex 18 0 ${question(42, '127.0.0.1', closedPort)}`);
      await host.command(`data-hex 18 0 ${question(43, 'localhost', own.address().port)}`);
      await host.command(`data-hex 18 0 ${question(44, a.lanIp, lan.address().port)}`);
      const lines = await host.waitFor((l) => l.filter((x) => x.startsWith('data-msg 19 ')).length >= 4, 15000);
      const out = {
        answers: lines.filter((x) => x.startsWith('data-msg 19 ')).map((x) => {
          const b = Buffer.from(x.split(' ')[3], 'hex');
          return [b.readUInt32LE(0), b.readUInt32LE(4)];
        }).sort(),
        ownReached: own.reached || 0,
      };
      own.close();
      lan.close();
      return out;
    }, { hostLib: require.resolve('./lib/tavro-test-host'), hostArgs: HOST_ARGS, lanIp: OTHER_IP });
    assert.deepEqual(r.answers, [[41, 1], [42, 1], [43, 1], [44, 0]]);
    assert.equal(r.ownReached, 0, 'nothing connected to the listener on this machine');
  });
});

test('type 11 sets the agent up; an agent that floods without granting tokens holds a bounded queue', async () => {
  // The host answers heartbeats, as a real one does: working through the
  // flood can take the client longer than the 20 s after which channels
  // that heard nothing end the session.
  const r = await scenario(['--guest', '--agent-connected', '--agent-tokens', '1', '--heartbeat-answer', '0'],
    async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({
      host: '127.0.0.1', port: String(port), fileRedirect: 1, fileRedirectJson: '{"readWrite":"1,1,1,0,1"}',
    });
    await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
    // Custom messages are handled in order, each before its "vdagent-data"
    // event: once the event of a display-scale message sent last is in,
    // the messages before it have been handled. (The flood below makes the
    // log rotate: the test reads the log only before it.)
    let syncs = 0;
    const sync = async () => {
      const text = JSON.stringify({ type: 23, data: { dpi_current: 100 }, sync: ++syncs });
      await host.command(`agent-custom ${text}`);
      await rec.waitFor((m) => m.some((x) => x.name === 'vdagent-data' && x.arg.data === text), 60000);
    };

    // Type 11 (its messages to the agent wait for tokens): an agent too old
    // for file redirection stops the set-up; one in the range opens it and
    // asks for larger SMB2 read pieces.
    const cases = [];
    for (const [name, data] of [['old', { version: 101100000 }], ['redirect', { version: 101230000, readBufferSize: 1 }]]) {
      await host.command(`agent-custom ${JSON.stringify({ type: 11, data })}`);
      await sync();
      const end = 'agent appmode vprinter';
      await lib.waitForLog(name === 'old' ? 'agent not supported' : end, 20000);
      const all = lib.readLog();
      const start = all.lastIndexOf(`agent version ${data.version}`);
      const text = all.slice(start);
      cases.push({
        name,
        stopped: text.includes('agent not supported'),
        usb: text.includes('[USB] agent'),
        largeReads: text.includes('samba support larger read buffer'),
      });
    }

    // 100,000 capability announcements asking for the client's (display
    // configuration and clipboard size capabilities), then 2,000 key-state
    // messages that each want a reply; the one token went to the client's
    // own announcement.
    const u32 = (...v) => Buffer.concat(v.map((x) => { const b = Buffer.alloc(4); b.writeUInt32LE(x); return b; }));
    await host.command(`agent-repeat 100000 6 ${u32(1, (1 << 10) | (1 << 4), 0).toString('hex')}`);
    const keys = Buffer.from('{"type":113,"data":{"keyStates":[{"scanCode":58,"state":1}]}}').toString('hex');
    await host.command(`agent-repeat 2000 27 ${keys}`);
    await sync();
    await host.command('tokens 1000000');
    // The full queue takes no text until the client has the tokens: it
    // has them once the first waiting reply reaches the host. A text
    // queued then goes out after everything that waited.
    await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":114')), 20000);
    rec.call({ type: 100, name: 'vdagent-text', id: 't1', context: ctx, arg: { data: 'drained' } });
    await host.waitFor((l) => l.includes('agent-msg 22 drained'), 20000);
    const sent = host.lines.filter((l) => l.startsWith('agent-msg '));
    return {
      cases,
      shares: sent.filter((x) => x.startsWith('agent-msg 28 {"type":2,'))
        .map((x) => JSON.parse(x.slice('agent-msg 28 '.length)).data).map((d) => `${d.status} ${d.name}`),
      caps: sent.filter((l) => l.startsWith('agent-msg 6 ')).length,
      clipboardSize: sent.filter((l) => l.startsWith('agent-msg 14 ')).length,
      replies: sent.filter((l) => l.startsWith('agent-msg 28 {"type":114')).length,
    };
  }, {}, 120000);
  assert.deepEqual(r.cases, [
    { name: 'old', stopped: true, usb: false, largeReads: false },
    { name: 'redirect', stopped: false, usb: true, largeReads: true },
  ]);
  // Only the agent in the range opened file redirection: no share yet
  // (status 6), then the home folder (status 4).
  assert.deepEqual(r.shares, ['6 empty', '4 Home']);
  // The announcement at start and one reply for the 100,000 requests (the
  // reply replaces the announcement when that still waits).
  assert.ok(r.caps >= 1 && r.caps <= 2, `${r.caps} capability messages`);
  assert.equal(r.clipboardSize, 1);
  // What the set-up queued holds its places among the 1,024.
  assert.ok(r.replies <= 1024 && r.replies > 900, `${r.replies} key-state replies`);
});
