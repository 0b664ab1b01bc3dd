'use strict';
// The X11 platform layer end to end: a tavro.node process on its own Xvfb,
// connected to the loopback host. Keys typed with xdotool while the key hook
// is on reach the host's inputs channel as scan codes; relative pointer
// motion reaches it as raw mouse records once the guest asks for them; a
// CLIPBOARD owner change made with xclip reaches the front end.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runInChild } = require('./lib/tavro-recorder');
const { startXvfb, stopXvfb } = require('./lib/xvfb');

// Runs body(t) in a tavro.node process with DISPLAY set, connected to a host
// started with --input and the extra host arguments. t holds host, rec, ctx,
// call(name, arg), inputs() (the host's input lines without the lock-key
// messages), x(argv) (an X program, run to its end) and lib.
function scenario(display, hostArgs, body) {
  return runInChild(async (lib) => {
    const { execFileSync } = require('node:child_process');
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const { plainEnv } = require(process.env.TAVRO_XVFB_JS);
    const host = new TestHost(['--input', ...JSON.parse(process.env.TAVRO_HOST_ARGS)]);
    const rec = new lib.EventRecorder();
    try {
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
      await host.waitFor((l) => l.some((x) => x.startsWith('input 103 ')), 10000);
      const t = {
        host, rec, ctx, lib,
        call: (name, arg) => rec.call({ type: 100, name, id: name, context: ctx, arg }),
        inputs: () => host.lines.filter((l) => l.startsWith('input ') && !l.startsWith('input 103 ')),
        x: (argv) => execFileSync(argv[0], argv.slice(1), { env: plainEnv(), stdio: 'ignore', timeout: 10000 }),
      };
      const out = await (0, eval)(`(${process.env.TAVRO_PLATFORM_BODY})`)(t);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      return out;
    } finally {
      await host.stop();
    }
  }, {
    env: {
      DISPLAY: display,
      TAVRO_TEST_HOST_JS: path.join(__dirname, 'lib', 'tavro-test-host.js'),
      TAVRO_XVFB_JS: path.join(__dirname, 'lib', 'xvfb.js'),
      TAVRO_HOST_ARGS: JSON.stringify(hostArgs),
      TAVRO_PLATFORM_BODY: body.toString(),
    },
    timeoutMs: 40000,
  });
}

// "input TYPE HEX" lines of a key press and release: the scan code as four
// little-endian bytes, E0 keys as E0 then the code, the release with bit 7.
const keyLines = (code) => {
  const bytes = (release) => {
    const b = Buffer.alloc(4);
    if (code >= 0x100) b.writeUInt8(0xe0, 0);
    b.writeUInt8((code & 0x7f) | (release ? 0x80 : 0), code >= 0x100 ? 1 : 0);
    return b.toString('hex');
  };
  return [`input 101 ${bytes(false)}`, `input 102 ${bytes(true)}`];
};

describe('X11 platform layer through tavro.node', () => {
  let x;
  before(async () => { x = await startXvfb(); });
  after(() => stopXvfb(x));

  it('key hook: xdotool keys reach the host as scan codes while on, and stay local when off', async () => {
    const r = await scenario(x.display, [], async (t) => {
      t.call('key-hook', { enabled: 1 });
      await t.lib.waitForLog('keyboard grabbed', 10000);
      t.x(['xdotool', 'key', 'Escape', 'Return', 'a', 'KP_Enter']);
      const keyEvents = () => t.rec.messages().filter((m) => m.name === 'key-input' && m.context === t.ctx)
        .map((m) => m.arg);
      await t.host.waitFor(() => t.inputs().length >= 8, 10000);
      await t.rec.waitFor(() => keyEvents().length >= 8, 10000);
      const hooked = t.inputs();
      const events = keyEvents();

      // A key held when the hook goes off is released on the remote desktop.
      t.x(['xdotool', 'keydown', 'Control_L']);
      await t.host.waitFor(() => t.inputs().length >= 9, 10000);
      t.call('key-hook', { enabled: 0 });
      await t.lib.waitForLog('keyboard released', 10000);
      t.x(['xdotool', 'keyup', 'Control_L']);
      t.x(['xdotool', 'key', 'Escape']);
      // A front-end key after the typed one: once it arrives, anything the
      // hook had forwarded would have arrived before it.
      t.call('key-input', { type: 1, key: 0x42 }); // B
      t.call('key-input', { type: 0, key: 0x42 });
      await t.host.waitFor(() => t.inputs().length >= 12, 10000);
      return { hooked, events, after: t.inputs().slice(8) };
    });
    assert.deepEqual(r.hooked, [1, 28, 30, 284].flatMap(keyLines)); // Escape, Return, a, Keypad Enter
    const plain = { ctrl: false, alt: false, shift: false };
    assert.deepEqual(r.events, [9, 36, 38, 104].flatMap((key) => [
      { type: true, ...plain, key }, { type: false, ...plain, key }]));
    // Left Control down, released by the hook as it lets go; then only the
    // front-end key.
    assert.deepEqual(r.after, [...keyLines(0x1d), ...keyLines(48)]);
  });

  it('raw mouse: relative motion becomes raw records once the guest asks, none after it stops', async () => {
    const r = await scenario(x.display, ['--agent-connected'], async (t) => {
      const raw = () => t.inputs().filter((l) => l.startsWith('input 115 '))
        .map((l) => JSON.parse(Buffer.from(l.slice(10), 'hex').toString()));
      t.x(['xdotool', 'mousemove_relative', '--', '4', '4']);
      await t.host.command('agent-custom {"type":29,"data":{"enable":1}}');
      await t.lib.waitForLog('reading raw events', 10000);
      t.x(['xdotool', 'mousemove_relative', '--', '3', '-2']);
      t.x(['xdotool', 'click', '3']);
      await t.host.waitFor(() => raw().length >= 3, 10000);
      const on = raw();

      await t.host.command('agent-custom {"type":29,"data":{"enable":0}}');
      // The reader notices the flag within its polling round and lets go.
      await t.lib.waitForLog('raw events stopped', 10000);
      t.x(['xdotool', 'mousemove_relative', '--', '5', '5']);
      t.call('key-input', { type: 1, key: 0x42 });
      await t.host.waitFor(() => t.inputs().some((l) => l.startsWith('input 101 ')), 10000);
      return { on, after: raw().length };
    });
    // "#dx#dy#x#y#flag#data#0#": a motion of (3, -2), right button down, up.
    assert.deepEqual(r.on, [
      { type: 2, data: { raw: '#3#-2#0#0#0#0#0#' } },
      { type: 2, data: { raw: '#0#0#0#0#4#0#0#' } },
      { type: 2, data: { raw: '#0#0#0#0#8#0#0#' } },
    ]);
    assert.equal(r.after, 3, 'no raw record once the guest turned raw input off');
  });

  it('clipboard: xclip taking CLIPBOARD gives one "local-clipboard-update" for the context', async () => {
    const events = await scenario(x.display, [], async (t) => {
      const { spawn } = require('node:child_process');
      const { plainEnv } = require(process.env.TAVRO_XVFB_JS);
      await t.lib.waitForLog('into tavro_linux_clipboard_monitor', 10000);
      const updates = () => t.rec.messages().filter((m) => m.name === 'local-clipboard-update');
      // xclip keeps the selection until it is killed.
      const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard'], { env: plainEnv(), stdio: ['pipe', 'ignore', 'ignore'] });
      owner.stdin.end('copied');
      try {
        await t.rec.waitFor(() => updates().length >= 1, 10000);
        await t.rec.barrier();
        return updates().map((m) => ({ mine: m.context === t.ctx, arg: m.arg }));
      } finally {
        owner.kill();
      }
    });
    assert.deepEqual(events, [{ mine: true, arg: { type: 0 } }]);
  });
});

it('connect asks the process list whether the cloud desktop agent runs here', async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-ps-'));
  try {
    fs.writeFileSync(path.join(dir, 'ps'), '#!/bin/sh\necho "UID PID PPID C STIME TTY TIME CMD"\n' +
      'echo "root 42 1 0 06:00 ? 00:00:00 /usr/sbin/tavro-agentd --daemon"\n', { mode: 0o755 });
    const found = await runInChild(async (lib) => {
      const rec = new lib.EventRecorder();
      await rec.run();
      await lib.waitForLog('TAVRO is in desktop.', 10000);
      return true;
    }, { env: { PATH: `${dir}:${process.env.PATH}` }, timeoutMs: 20000 });
    assert.equal(found, true);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
