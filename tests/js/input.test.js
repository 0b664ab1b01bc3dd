'use strict';
// Input and cursor end to end: front-end mouse and key commands reach the
// loopback host's inputs channel as exact messages, and the host's cursor
// messages come back as "mouse-img" and "mouse-state" events.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runInChild } = require('./lib/tavro-recorder');

const env = { TAVRO_TEST_HOST_JS: path.join(__dirname, 'lib', 'tavro-test-host.js') };

// Runs body(host, rec, ctx, call, inputs) against a host with --input and the
// extra host options; "run" adds keys to the run object, "env" variables to
// the child's environment.
function scenario(body, { hostArgs = [], run = {}, env: extra = {} } = {}) {
  return runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const host = new TestHost(['--input', ...JSON.parse(process.env.TAVRO_INPUT_HOST_ARGS)]);
    const rec = new lib.EventRecorder();
    try {
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port), ...JSON.parse(process.env.TAVRO_INPUT_RUN) });
      await host.waitFor((l) => l.some((x) => x.startsWith('link type 3 ')) &&
        l.some((x) => x.startsWith('link type 4 ')), 10000);
      // The inputs channel is up once its lock-key message arrives.
      await host.waitFor((l) => l.some((x) => x.startsWith('input 103 ')), 10000);
      const call = (name, arg) => rec.call({ type: 100, name, id: name, context: ctx, arg });
      const inputs = () => host.lines.filter((l) => l.startsWith('input ') && !l.startsWith('input 103 '));
      const out = await (0, eval)(`(${process.env.TAVRO_INPUT_BODY})`)(host, rec, ctx, call, inputs, lib);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      return out;
    } finally {
      await host.stop();
    }
  }, {
    env: {
      ...env,
      TAVRO_INPUT_BODY: body.toString(),
      TAVRO_INPUT_HOST_ARGS: JSON.stringify(hostArgs),
      TAVRO_INPUT_RUN: JSON.stringify(run),
      ...extra,
    },
    timeoutMs: 30000,
  });
}

// The text of a general-input line ("input 115 HEX").
const generalText = (line) => {
  assert.match(line, /^input 115 [0-9a-f]+$/);
  return Buffer.from(line.slice('input 115 '.length), 'hex').toString('utf8');
};

// Little-endian hex of a position message: x, y (u32), buttons (u16), display (u8).
const position = (x, y, buttons, display = 0) => {
  const b = Buffer.alloc(11);
  b.writeUInt32LE(x, 0);
  b.writeUInt32LE(y, 4);
  b.writeUInt16LE(buttons, 8);
  b.writeUInt8(display, 10);
  return `input 112 ${b.toString('hex')}`;
};

test('mouse-input: press, motion and release arrive as the exact press, position and release messages', async () => {
  const lines = await scenario(async (host, rec, ctx, call, inputs) => {
    call('mouse-input', { type: 0, x: 10, y: 20, button: 1 });
    call('mouse-input', { type: 1, x: 11, y: 21, button: 1, display_id: 1 });
    call('mouse-input', { type: 2, x: 12, y: 22, button: 1 });
    await host.waitFor(() => inputs().length >= 4, 5000);
    return inputs();
  });
  assert.deepEqual(lines, [
    position(0, 0, 1), // the channel's pending origin goes out before the first click
    'input 113 010100', // press: button 1, buttons state 1
    position(11, 21, 1, 1),
    'input 114 010000', // release: button 1, buttons state 0
  ]);
});

test('mouse-input: motion beyond the window waits for the host acknowledgement', async () => {
  const r = await scenario(async (host, rec, ctx, call, inputs) => {
    for (let x = 1; x <= 12; x++) call('mouse-input', { type: 1, x, y: 5, button: 0 });
    await host.waitFor(() => inputs().length >= 8, 5000);
    await rec.barrier();
    await new Promise((res) => setTimeout(res, 200));
    const before = inputs();
    await host.command('motion-ack');
    await host.waitFor(() => inputs().length >= 9, 5000);
    return { before, after: inputs().slice(8) };
  });
  assert.deepEqual(r.before, Array.from({ length: 8 }, (_, i) => position(i + 1, 5, 0)));
  assert.deepEqual(r.after, [position(12, 5, 0)], 'the latest position goes out on the acknowledgement');
});

test('key-input: key codes become the key map scan codes, down then up', async () => {
  const lines = await scenario(async (host, rec, ctx, call, inputs) => {
    call('key-input', { type: 1, key: 0x41 }); // A
    call('key-input', { type: 0, key: 0x41 });
    call('key-input', { type: 1, key: 0x0d }); // Enter
    call('key-input', { type: 0, key: 0x0d });
    await host.waitFor(() => inputs().length >= 4, 5000);
    return inputs();
  });
  assert.deepEqual(lines, ['input 101 1e000000', 'input 102 9e000000', 'input 101 1c000000', 'input 102 9c000000']);
});

test('host cursor set, move, hide and reset become mouse-img and mouse-state events', async () => {
  const events = await scenario(async (host, rec, ctx, call) => {
    for (const c of ['cursor-set 2 1', 'cursor-move 5 6', 'cursor-hide', 'cursor-reset']) await host.command(c);
    const mine = (m) => m.filter((x) => x.context === ctx && (x.name === 'mouse-img' || x.name === 'mouse-state'));
    await rec.waitFor((m) => mine(m).length >= 5, 5000);
    return mine(rec.messages()).map((x) => ({ name: x.name, arg: x.arg }));
  });
  const pixels = Buffer.from([0x33, 0x22, 0x11, 0x80, 0x33, 0x22, 0x11, 0x80]).toString('base64');
  assert.deepEqual(events, [
    { name: 'mouse-img', arg: { x: 0, y: 0, width: 2, height: 1, display_id: 0, data: pixels } },
    { name: 'mouse-state', arg: { state: 1, display_id: 0 } },
    { name: 'mouse-state', arg: { state: 4, display_id: 0 } },
    { name: 'mouse-state', arg: { state: 2, display_id: 0 } },
    { name: 'mouse-state', arg: { state: 3, display_id: 0 } },
  ]);
});

// The combined down-and-up message needs both inputs capabilities (atomic
// scancode bytes, bit 0, and the combined form, bit 2) and a guest that is
// neither Windows nor "Andriod"; otherwise a key is a down and an up.
const downA = 'input 101 1e000000', upA = 'input 102 9e000000';
for (const c of [
  { name: 'Linux guest, both capabilities', osName: 'Ubuntu', caps: '5', keyA: ['input 116 1e9e', upA] },
  { name: 'Windows guest', osName: 'Windows 10', caps: '5', keyA: [downA, upA] },
  { name: 'guest named Andriod', osName: 'Andriod', caps: '5', keyA: [downA, upA] },
  // The combined form without the scancode capability falls back to a down
  // and an up; the key still counts as held, so its release sends an up too.
  { name: 'host without the scancode capability', osName: 'Ubuntu', caps: '4', keyA: [downA, upA, upA] },
]) {
  test(`key-input: combined message rule, ${c.name}`, async () => {
    const lines = await scenario(async (host, rec, ctx, call, inputs) => {
      call('key-input', { type: 1, key: 0x41 }); // A: a character key
      call('key-input', { type: 0, key: 0x41 });
      call('key-input', { type: 1, key: 0x0d }); // Enter: never combined
      call('key-input', { type: 0, key: 0x0d });
      await host.waitFor((l) => l.some((x) => x === 'input 102 9c000000'), 5000);
      return inputs();
    }, { hostArgs: ['--inputs-caps', c.caps], run: { osName: c.osName } });
    assert.deepEqual(lines, [...c.keyA, 'input 101 1c000000', 'input 102 9c000000']);
  });
}

test('general-input: the whole arg object arrives as one compact text', async () => {
  const lines = await scenario(async (host, rec, ctx, call, inputs) => {
    call('general-input', { text: 'h\u00e9llo "quoted"', n: 7 });
    await host.waitFor(() => inputs().length >= 1, 5000);
    return inputs();
  });
  assert.equal(lines.length, 1);
  assert.equal(generalText(lines[0]), '{"text":"h\u00e9llo \\"quoted\\"","n":7}');
});

test('touch-input: items arrive as a formatted type 1 text; no items, nothing', async () => {
  const items = [{ id: 1, x: 10, y: 20, state: 0 }, { id: 2, x: 30.5, y: 40, state: 1 }];
  const lines = await scenario(async (host, rec, ctx, call, inputs) => {
    call('touch-input', { items: [] });
    call('touch-input', { items: 'not an array' });
    call('touch-input', { items: [{ id: 1, x: 10, y: 20, state: 0 }, { id: 2, x: 30.5, y: 40, state: 1 }] });
    await host.waitFor(() => inputs().length >= 1, 5000);
    call('key-input', { type: 1, key: 0x0d }); // marker: nothing else went out in between
    await host.waitFor(() => inputs().length >= 2, 5000);
    return inputs();
  });
  assert.equal(lines.length, 2);
  const text = generalText(lines[0]);
  assert.deepEqual(JSON.parse(text), { type: 1, data: items });
  assert.match(text, /^\{\n\t"type":\t1,\n\t"data":\t\[/, 'formatted form');
  assert.equal(lines[1], 'input 101 1c000000');
});

test('mouse-raw-input: nothing until the guest asks for raw input, then a formatted raw record', async () => {
  const lines = await scenario(async (host, rec, ctx, call, inputs) => {
    const raw = { btn_flag: 1, btn_data: 120, dx: 3, dy: -2, x: 640, y: 480 };
    call('mouse-raw-input', raw);
    call('key-input', { type: 1, key: 0x0d }); // marker
    await host.waitFor(() => inputs().length >= 1, 5000);
    await host.command('agent-custom {"type":29,"data":{"enable":1}}');
    await rec.waitFor((m) => m.some((x) => x.name === 'vdagent-data' && x.arg.data.includes('"type":29')), 5000);
    call('mouse-raw-input', raw);
    await host.waitFor(() => inputs().length >= 2, 5000);
    return inputs();
  }, { hostArgs: ['--agent-connected', '--agent-tokens', '4'] });
  assert.equal(lines.length, 2);
  assert.equal(lines[0], 'input 101 1c000000', 'no raw record before the guest asked');
  const text = generalText(lines[1]);
  assert.deepEqual(JSON.parse(text), { type: 2, data: { raw: '#3#-2#640#480#1#120#0#' } });
  assert.match(text, /^\{\n\t"type":\t2,/, 'formatted form');
});

// Key codes by mode: Qt key codes through the Qt table (codes it does not
// hold go on as scan codes), keysyms in virtual-app mode with a session mode
// other than 0, virtual keys otherwise (252 and up refused). Enter (virtual
// key 13, Qt 0x1000004, keysym 65293) ends each run as a marker.
for (const c of [
  { name: 'qt mode', run: { 'qt-mode': 1 }, keys: [65, 97], enter: 0x1000004,
    lines: ['input 101 1e000000', 'input 101 61000000'] },
  { name: 'virtual-app mode, session mode 1', run: { sessionMode: 1 }, keys: [65508, 65536], enter: 65293,
    lines: ['input 101 e01d0000'] },
  { name: 'virtual keys', run: {}, keys: [252, -1], enter: 13, lines: [] },
]) {
  test(`key-input: key codes in ${c.name}`, async () => {
    const lines = await scenario(async (host, rec, ctx, call, inputs) => {
      const c = JSON.parse(process.env.TAVRO_INPUT_CASE);
      for (const key of c.keys) call('key-input', { type: 1, key });
      call('key-input', { type: 1, key: c.enter });
      await host.waitFor((l) => l.includes('input 101 1c000000'), 5000);
      return inputs();
    }, { run: c.run, env: { TAVRO_INPUT_CASE: JSON.stringify(c) } });
    assert.deepEqual(lines, [...c.lines, 'input 101 1c000000']);
  });
}

test('mouse-img in qt mode carries the cursor pixels with red and blue swapped', async () => {
  const img = await scenario(async (host, rec, ctx) => {
    await host.command('cursor-set 1 1');
    await rec.waitFor((m) => m.some((x) => x.context === ctx && x.name === 'mouse-img'), 5000);
    return rec.messages().find((x) => x.name === 'mouse-img').arg;
  }, { run: { 'qt-mode': 1 } });
  assert.equal(img.data, Buffer.from([0x11, 0x22, 0x33, 0x80]).toString('base64'));
});
