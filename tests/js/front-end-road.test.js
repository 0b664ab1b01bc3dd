'use strict';
// The road from the session's threads to the front end under a guest that
// floods every kind it can repeat (agent custom messages, clipboard grabs,
// data-channel messages) while the front end presses "stop" at once: the
// end of the session reaches the front end promptly, what waited for the
// front end is bounded (native memory comes back near its figure before the
// flood) and the front end is told how many events were dropped or folded.
//
// TAVRO_FLOOD="AGENTS GRABS DATAS" sets the flood (by hand, in a release
// build: "1000000 200000 100000") and TAVRO_FRONT_END_BUSY_MS how long the
// front end is busy before it presses "stop" (0: at once); the test prints
// what it measured, TAVRO_FLOOD_LOG names a file for the library's log.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');
const { failureBound } = require('./lib/test-time');
const { quietAllocator, underThreadSanitizer } = require('./lib/sanitizer');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '100000'];
const FLOOD = process.env.TAVRO_FLOOD || '100000 20000 10000';
const MB = 1024 * 1024;

test('"stop" under a guest flood ends the session within 2 s, native memory back, drops counted', { timeout: 180000 }, async () => {
  const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
    await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 15000);
    await rec.barrier();

    // A front end that keeps up cheaply: the flood's own events are only
    // counted, the rest kept parsed.
    const kept = [];
    let flooded = 0;
    const until = rec.takeEach(kept, (text) => {
      if (text.includes('\\"flood\\"')) flooded++;
      else kept.push(JSON.parse(text));
    });
    const native = () => {
      const m = process.memoryUsage();
      return m.rss - m.heapTotal;
    };
    const state5 = () => kept.some((m) => m.context === ctx && m.name === 'connect-state' && m.arg.state === 5);

    // A little of every kind first: what the first of each costs once
    // (code, caches, the log) is not the flood's.
    host.child.stdin.write('flood 1000 200 100\n');
    await until(() => flooded >= 1100, 30000);
    flooded = 0;
    const before = native();
    host.child.stdin.write(`flood ${process.env.TAVRO_FLOOD_ARGS}\n`);
    await until(() => flooded > 0, 30000);
    // A front end busy with something else for a while (a real one does
    // much more per event than counting it): the flood piles up for it. On
    // a machine slow enough that a second's flood stays within the road's
    // bound the pause doubles (to 8 s at most) until the front end is told
    // of drops, and then it is busy once more, so that "stop" comes with
    // the road full.
    const busy = (ms) => { const end = Date.now() + ms; while (Date.now() < end); };
    const told = () => kept.some((m) => m.name === 'events-dropped' && m.context === ctx);
    let pause = Number(process.env.TAVRO_FRONT_END_BUSY_MS ?? 1000);
    if (pause > 0) {
      for (;;) {
        busy(pause);
        if (await until(told, 1000).then(() => true, () => false) || pause >= 8000) break;
        pause *= 2;
      }
      busy(pause);
    }
    const pressed = Date.now();
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    const callMs = Date.now() - pressed;
    const state4 = () => kept.some((m) => m.context === ctx && m.name === 'connect-state' && m.arg.state === 4);
    await until(state4, 60000);
    const state4Ms = Date.now() - pressed;
    await until(state5, 60000);
    const stopMs = Date.now() - pressed;
    let peak = native();
    const sampler = setInterval(() => { peak = Math.max(peak, native()); }, 100);
    await new Promise((resolve) => setTimeout(resolve, 3000));
    clearInterval(sampler);
    const after = native();
    if (process.env.TAVRO_FLOOD_LOG) require('node:fs').writeFileSync(process.env.TAVRO_FLOOD_LOG, lib.readLog());
    const notices = kept.filter((m) => m.name === 'events-dropped' && m.context === ctx);
    return {
      stopMs, callMs, state4Ms, before, peak, after, flooded,
      reply: kept.some((m) => m.type === 201 && m.id === 'stop'),
      states: kept.filter((m) => m.context === ctx && m.name === 'connect-state').map((m) => m.arg.state),
      dropped: notices.reduce((n, m) => n + m.arg.dropped, 0),
      folded: notices.reduce((n, m) => n + m.arg.folded, 0),
    };
  }, { TAVRO_FLOOD_ARGS: FLOOD, ...quietAllocator() }, 240000);
  console.log(`flood ${FLOOD}: state 5 ${r.stopMs} ms after "stop" (the call ${r.callMs} ms, state 4 ${r.state4Ms} ms); ` +
    `native RSS ${(r.before / MB).toFixed(1)} MB before, peak ${(r.peak / MB).toFixed(1)}, ` +
    `${(r.after / MB).toFixed(1)} MB 3 s after; ${r.flooded} flood events delivered, ` +
    `${r.dropped} dropped, ${r.folded} folded`);
  assert.ok(r.reply, 'the answer to "stop" is never dropped');
  assert.deepEqual(r.states.slice(-2), [4, 5], 'the session states reach the front end, in order');
  // 2 s; stretched under the sanitizers as every wait of the tests is.
  assert.ok(r.stopMs < failureBound(2000), `state 5 came ${r.stopMs} ms after "stop"`);
  // ThreadSanitizer maps shadow memory for every byte the flood touched
  // and never returns it: its RSS says nothing about what we hold.
  if (!underThreadSanitizer()) assert.ok(r.after - r.before < 16 * MB, `native RSS ${r.before} before, ${r.after} after`);
  assert.ok(r.dropped + r.folded > 0, 'the front end is told how many events were dropped or folded');
});

// A guest clipboard of control bytes whose event would print past the
// bound of one event (256 MiB; each control byte prints as six) is refused
// and counted, one of printable text at the agent's limit is delivered
// whole: the front end answers at once after either, memory stays near
// three times the text, and "stop" ends the session at once.
// TAVRO_CLIP_SIZES="CONTROLS TEXT" in bytes (by hand: "90000000 104857600").
test('a guest clipboard past the printed bound is refused, one at the limit delivered whole', { timeout: 240000 }, async () => {
  // Under ThreadSanitizer tens of megabytes through the agent take minutes:
  // the text only, smaller (the refusal is the same code either way).
  const sizes = (process.env.TAVRO_CLIP_SIZES || (underThreadSanitizer() ? '0 2000000' : '45000000 16000000'))
    .split(' ').map(Number);
  const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
    const fs = require('node:fs');
    const [controls, text] = process.env.TAVRO_CLIP_SIZES_ARGS.split(' ').map(Number);
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
    await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 15000);
    await host.command(`clip-caps ${(1 << 5) | (1 << 10)}`);
    await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 14 ')), 15000);
    await rec.barrier();

    const kept = [];
    let large = null;
    const until = rec.takeEach(kept, (t) => {
      if (t.length > 1024 * 1024) large = t;
      else kept.push(JSON.parse(t));
    });
    let answers = 0;
    const answerMs = async () => {
      const id = `answer-${++answers}`;
      const sent = Date.now();
      rec.call({ type: 100, name: 'echo-heart', id });
      await until(() => kept.some((m) => m.type === 201 && m.id === id), 10000);
      return Date.now() - sent;
    };
    const rss = () => process.memoryUsage().rss;
    // The peak RSS since the last reset (written to clear_refs).
    const peakRss = () => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const notices = () => kept.filter((m) => m.name === 'events-dropped' && m.context === ctx);

    // Printable text at the limit: delivered whole.
    fs.writeFileSync('/proc/self/clear_refs', '5');
    const before = rss();
    host.child.stdin.write(`clip-fill 1 ${text} text\n`);
    await until(() => large !== null, 120000);
    const textAnswerMs = await answerMs();
    const event = JSON.parse(large);
    large = null;
    const peak = peakRss() - before;
    const data = event.arg.data;
    let whole = event.name === 'clipboard-update' && event.arg.type === 1 && data.length === text;
    for (let i = 0; whole && i < data.length; i++) {
      if (data.charCodeAt(i) !== (i % 8 === 7 ? 32 : 97 + (i % 26))) whole = false;
    }

    // Control bytes: refused before they are printed, the front end told.
    let refused = null, controlsAnswerMs = 0;
    if (controls > 0) {
      large = null;
      host.child.stdin.write(`clip-fill 1 ${controls} controls\n`);
      await until(() => notices().length > 0 || large !== null, 120000);
      refused = large === null ? notices()[0].arg.dropped : 0;
      controlsAnswerMs = await answerMs();
    }

    const pressed = Date.now();
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await until(() => kept.some((m) => m.context === ctx && m.name === 'connect-state' && m.arg.state === 5), 20000);
    const stopMs = Date.now() - pressed;
    return { refused, controlsAnswerMs, textAnswerMs, peak, whole, stopMs,
      log: lib.readLog().split('\n').filter((l) => l.includes('clipboard-update of ')) };
  }, { TAVRO_CLIP_SIZES_ARGS: sizes.join(' '), ...quietAllocator() }, 240000);
  console.log(`clipboard of ${sizes[0]} control bytes: refused ${r.refused}, the front end answered in ${r.controlsAnswerMs} ms; ` +
    `${sizes[1]} bytes of text: whole ${r.whole}, peak RSS +${(r.peak / MB).toFixed(1)} MB, answered in ${r.textAnswerMs} ms; ` +
    `state 5 ${r.stopMs} ms after "stop"`);
  if (sizes[0] > 0) {
    assert.equal(r.refused, 1, 'the refused clipboard is counted with the front end');
    assert.equal(r.log.length, 1, `one log line for the refusal: ${r.log}`);
  }
  assert.ok(r.whole, 'the text arrives whole');
  assert.ok(r.controlsAnswerMs < failureBound(1000) && r.textAnswerMs < failureBound(1000), 'the front end answers at once');
  assert.ok(r.stopMs < failureBound(2000), `state 5 came ${r.stopMs} ms after "stop"`);
  // About three times the text at the peak (the agent's message, the
  // printed event, the front end's string), and the front end's own parse.
  if (!underThreadSanitizer()) assert.ok(r.peak < 3.2 * sizes[1] + 32 * MB, `peak RSS +${r.peak}`);
});

// What a guest and a host repeat as fast as they can while the front end
// is busy: file notice answers "no space" (each a "copy-file-state") and
// raw-audio volume messages (each a "playback-volume-changed") fold into
// the latest; native memory stays near its figure, the front end is told
// how many were folded, and the replies and states come in order.
// TAVRO_FOLD_FLOOD="NOTICES VOLUMES" (by hand: "1000000 100000") and
// TAVRO_FRONT_END_BUSY_MS (by hand: 15000).
test('notice answers and volume messages fold while the front end is busy', { timeout: 240000 }, async () => {
  const flood = (process.env.TAVRO_FOLD_FLOOD || '100000 20000').split(' ').map(Number);
  const busyMs = Number(process.env.TAVRO_FRONT_END_BUSY_MS || 3000);
  const r = await scenario([...HOST_ARGS, '--audio'], async (lib, host, rec) => {
    const [notices, volumes] = process.env.TAVRO_FOLD_FLOOD_ARGS.split(' ').map(Number);
    const busyMs = Number(process.env.TAVRO_FOLD_BUSY_MS);
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port), audioUseGst: false, audioDataType: 1 });
    await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 15000);
    await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
    await host.waitFor((l) => l.some((x) => x.startsWith('link type 5 ')), 30000);
    await rec.barrier();

    const kept = [];
    let notice = 0, volume = 0;
    const until = rec.takeEach(kept, (t) => {
      const m = JSON.parse(t);
      if (m.name === 'copy-file-state') notice++;
      else if (m.name === 'playback-volume-changed') volume++;
      kept.push(m);
    });
    const native = () => {
      const m = process.memoryUsage();
      return m.rss - m.heapTotal;
    };
    // Ten of each first: what the first costs once is not the flood's.
    host.child.stdin.write('flood 0 0 0 10\nplayback-volume-flood 10\n');
    await until(() => notice >= 10 && volume >= 10, 30000);
    const warmVolume = kept.filter((m) => m.name === 'playback-volume-changed').pop().arg.volume;
    const before = native();
    // The volumes end as the warm-up's did (9), then a mute: the latest of
    // every kind still arrives, in order.
    host.child.stdin.write(`flood 0 0 0 ${notices}\nplayback-volume-flood ${volumes}\nplayback-volume 9\nplayback-mute 1\n`);
    await until(() => notice + volume > 20, 30000);
    for (const id of ['r1', 'r2', 'r3']) rec.call({ type: 100, name: 'echo-heart', id });
    const end = Date.now() + busyMs;
    while (Date.now() < end);
    const held = native() - before;
    await until(() => kept.some((m) => m.name === 'playback-mute-changed'), 120000);
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await until(() => kept.some((m) => m.context === ctx && m.name === 'connect-state' && m.arg.state === 5), 60000);
    const told = kept.filter((m) => m.name === 'events-dropped' && m.context === ctx);
    const lastNotice = kept.filter((m) => m.name === 'copy-file-state').pop();
    const lastVolume = kept.filter((m) => m.name === 'playback-volume-changed').pop();
    return {
      held, notice, volume,
      dropped: told.reduce((n, m) => n + m.arg.dropped, 0),
      folded: told.reduce((n, m) => n + m.arg.folded, 0),
      replies: kept.filter((m) => m.type === 201).map((m) => m.id),
      states: kept.filter((m) => m.context === ctx && m.name === 'connect-state').map((m) => m.arg.state),
      lastVolume: lastVolume && lastVolume.arg.volume, warmVolume,
      lastNotice: lastNotice && lastNotice.arg.errorFlag,
    };
  }, { TAVRO_FOLD_FLOOD_ARGS: flood.join(' '), TAVRO_FOLD_BUSY_MS: String(busyMs), ...quietAllocator() }, 240000);
  console.log(`${flood[0]} notice answers and ${flood[1]} volumes, the front end busy ${busyMs} ms: ` +
    `native RSS +${(r.held / MB).toFixed(1)} MB; delivered ${r.notice} copy-file-state, ${r.volume} volume; ` +
    `${r.folded} folded, ${r.dropped} dropped`);
  assert.ok(r.folded > 0, 'the front end is told how many were folded');
  // The flood, the warm-up's ten of each and the last volume.
  assert.ok(r.notice + r.volume + r.folded + r.dropped <= flood[0] + flood[1] + 21, 'counted once each');
  assert.equal(r.lastVolume, r.warmVolume, 'the latest volume arrives');
  assert.equal(r.lastNotice, 1, 'the latest notice is the failure');
  const replies = r.replies.filter((id) => /^r\d$/.test(id) || id === 'stop');
  assert.deepEqual(replies, ['r1', 'r2', 'r3', 'stop'], 'replies in order');
  assert.deepEqual(r.states.slice(-2), [4, 5], 'the session states reach the front end, in order');
  if (!underThreadSanitizer()) assert.ok(r.held < 64 * MB, `native RSS +${r.held}`);
});

// A device plugged in while a guest floods past the road's bounds: its
// device-type ask ("http-request", which the front end answers) is never
// lost to the flood. TAVRO_FLOOD as above.
test('a device plug\'s "http-request" reaches the front end under a guest flood', { timeout: 240000 }, async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const devices = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-usb-'));
  try {
    const r = await scenario([...HOST_ARGS, '--usb', '1'], async (lib, host, rec) => {
      const port = await host.port();
      const customSettings = JSON.stringify([{ key: 'skip-usb-typeredir', value: '{"enable":1}' }]);
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port), clientStrategy: { customSettings } });
      await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 15000);
      await rec.waitFor((m) => m.some((x) => x.name === 'get-device-rules-update'));
      await rec.barrier();
      const kept = [];
      let flooded = 0;
      const until = rec.takeEach(kept, (text) => {
        if (text.includes('\\"flood\\"')) flooded++;
        else kept.push(JSON.parse(text));
      });
      host.child.stdin.write(`flood ${process.env.TAVRO_FLOOD_ARGS}\n`);
      await until(() => flooded > 0, 30000);
      // The front end busy: the road fills past its bound, the device is
      // plugged in, and its ask waits in the full road.
      const busy = (ms) => { const end = Date.now() + ms; while (Date.now() < end); };
      busy(Number(process.env.TAVRO_FRONT_END_BUSY_MS ?? 2000));
      lib.usbPlug(5, '1234 5678 vendor');
      busy(Number(process.env.TAVRO_FRONT_END_BUSY_MS ?? 2000));
      const told = () => kept.some((m) => m.name === 'events-dropped' && m.context === ctx);
      await until(told, 30000);
      await until(() => kept.some((m) => m.name === 'http-request'), 60000);
      const ask = kept.find((m) => m.name === 'http-request');
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await until(() => kept.some((m) => m.context === ctx && m.name === 'connect-state' && m.arg.state === 5), 60000);
      return { ask: ask.arg, told: told() };
    }, { TAVRO_FLOOD_ARGS: FLOOD, TAVRO_TEST_USB_DEVICES: devices }, 240000);
    assert.ok(r.told, 'the flood went past the bound');
    assert.equal(r.ask.url, '/api/usbDevice/client/getDeviceType');
    assert.deepEqual(r.ask.data, [{ vid: '0x1234', pid: '0x5678' }]);
  } finally {
    fs.rmSync(devices, { recursive: true, force: true });
  }
});

// A text longer than the engine can make a string of (540 M characters;
// no builder makes one any more, as every event is held under its printed
// bound) never reaches the front end as a made-up value: it is dropped and
// counted, the process lives and the next text arrives. It holds about
// 1.1 GB at its peak: by hand only, TAVRO_HUGE_TEXT=1.
test('a text the engine cannot make a string of is dropped and counted', { skip: process.env.TAVRO_HUGE_TEXT !== '1', timeout: 240000 }, async () => {
  const { runInChild } = require('./lib/tavro-recorder');
  const r = await runInChild(async (lib) => {
    const rec = new lib.EventRecorder();
    const context = await rec.run();
    await rec.barrier();
    const emitter = require(lib.modulePath('tavro_test_emitter'));
    emitter.emitText(lib.modulePath(), context, 540000000);
    rec.call({ type: 100, name: 'echo-heart', id: 'after' });
    await rec.reply('after', 60000);
    const notice = (await rec.waitFor((m) => m.some((x) => x.name === 'events-dropped' && x.context === context), 60000))
      .find((m) => m.name === 'events-dropped' && m.context === context);
    const huge = rec.texts.some((t) => t.length > 1000000);
    rec.call({ type: 100, name: 'stop', id: 'stop', context });
    await rec.reply('stop');
    return { notice: notice && notice.arg, huge, log: lib.readLog().includes('could not be made a string: dropped') };
  }, { timeoutMs: 240000 });
  assert.deepEqual(r.notice, { dropped: 1, folded: 0 });
  assert.equal(r.huge, false);
  assert.ok(r.log, 'logged');
});
