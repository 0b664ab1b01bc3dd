'use strict';
// A host that plays hostile against what it can make the client hold: one
// channel list naming 1,792 channels, floods of empty channel lists while
// the front end is busy, cached cursors of 1 MiB each, streams created
// again and again at new sizes, and pings to a client whose host reads
// nothing. Each holds to its bound and the session goes on; memory is the
// module's process's RSS less the JS heap.
//
// TAVRO_HOST_BOUNDS="LISTS CURSORS STREAMS PINGS" sets the floods (by hand,
// in a release build: "1000000 400 200 1000000"); the test prints what it
// measured.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');
const { failureBound } = require('./lib/test-time');
const { quietAllocator, underThreadSanitizer } = require('./lib/sanitizer');

const [LISTS, CURSORS, STREAMS, PINGS] = (process.env.TAVRO_HOST_BOUNDS || '100000 60 40 300000')
  .split(' ').map(Number);
const MB = 1024 * 1024;

// Helpers that run inside the child (passed as text).
const helpers = `
  const fs = require('node:fs');
  const native = () => { const m = process.memoryUsage(); return m.rss - m.heapTotal; };
  const threads = () => Number(/Threads:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
  const descriptors = () => fs.readdirSync('/proc/self/fd').length;
  const busy = (ms) => { const end = Date.now() + ms; while (Date.now() < end); };
  const connected = (rec, ctx) => rec.waitFor((m) => m.some((x) => x.name === 'connect-state' &&
    x.context === ctx && x.arg.state === 2), 15000);
  const stop = async (rec, ctx) => {
    const pressed = Date.now();
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
      15000);
    return Date.now() - pressed;
  };
`;
const inChild = (fn) => new Function('lib', 'host', 'rec', `${helpers}; return (${fn.toString()})(lib, host, rec);`);

const assertMemory = (grew, bound, what) => {
  if (!underThreadSanitizer()) assert.ok(grew < bound, `${what}: native RSS +${(grew / MB).toFixed(1)} MB`);
};

test('one list of 1,792 channels opens no more than the bound; the session goes on and stops', async () => {
  const r = await scenario([], inChild(async (lib, host, rec) => {
    const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
    await connected(rec, ctx);
    await rec.barrier();
    const before = { threads: threads(), fds: descriptors() };
    const links = (l) => l.filter((x) => /^link type ([2-9]|10) /.test(x)).length;
    // Types display, inputs, cursor, playback, record, usbredir and port,
    // ids 0 to 255 each: displays 0-15, inputs and cursors 0-15 make 48.
    await host.command('list-channels 2,3,4,5,6,9,10 255');
    await lib.waitForLog('listed channels refused', 10000);
    await host.waitFor((l) => links(l) >= 48, 30000);
    rec.call({ type: 100, name: 'echo-heart', id: 'after-list', context: ctx });
    const echo = Boolean(await rec.reply('after-list', 10000));
    const after = { threads: threads(), fds: descriptors() };
    const stopMs = await stop(rec, ctx);
    const states = rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx)
      .map((m) => m.arg.state);
    return { before, after, links: links(host.lines), echo, stopMs, states };
  }), {}, 90000);
  console.log(`1,792 listed: ${r.links} linked; threads ${r.before.threads} -> ${r.after.threads}, ` +
    `descriptors ${r.before.fds} -> ${r.after.fds}; state 5 ${r.stopMs} ms after "stop"`);
  assert.equal(r.links, 48, 'the session holds 48 channels at most');
  // a worker thread and a socket each, with a little room for the rest
  assert.ok(r.after.threads - r.before.threads <= 48 + 8, `threads ${r.before.threads} -> ${r.after.threads}`);
  assert.ok(r.after.fds - r.before.fds <= 48 + 8, `descriptors ${r.before.fds} -> ${r.after.fds}`);
  assert.ok(r.echo, 'the session goes on');
  assert.ok(r.stopMs < failureBound(2000), `state 5 came ${r.stopMs} ms after "stop"`);
  assert.deepEqual(r.states.filter((s) => s === 2), [2], 'one connect-done');
});

test(`${LISTS} empty channel lists with the front end busy: one connect-done, memory bounded`,
  { timeout: 600000 }, async () => {
    const r = await scenario([], inChild(async (lib, host, rec) => {
      const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
      await connected(rec, ctx);
      await rec.barrier();
      const before = native();
      let peak = before;
      host.child.stdin.write(`empty-lists ${process.env.TAVRO_LISTS}\n`);
      // The front end is busy while the host floods.
      busy(3000);
      peak = Math.max(peak, native());
      await host.waitFor((l) => l.some((x) => x.startsWith('probe empty-lists sent ')), 300000);
      // A list after the flood: once its channel links, every list before
      // it has been handled.
      await host.command('list-channels 4 0');
      await host.waitFor((l) => l.some((x) => x.startsWith('link type 4 id 0 ')), 300000);
      await rec.barrier();
      peak = Math.max(peak, native());
      const after = native();
      const done = rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx &&
        m.arg.state === 2).length;
      await stop(rec, ctx);
      return { before, peak, after, done };
    }), { TAVRO_LISTS: String(LISTS), ...quietAllocator() }, 600000);
    console.log(`${LISTS} empty lists: ${r.done} connect-done; native RSS ${(r.before / MB).toFixed(1)} MB before, ` +
      `peak ${(r.peak / MB).toFixed(1)}, ${(r.after / MB).toFixed(1)} after`);
    assert.equal(r.done, 1, 'one "connect-state" 2');
    assertMemory(r.peak - r.before, 64 * MB, 'empty lists');
  });

test(`${CURSORS} cached 1 MiB cursors: the cache holds to its bound`, { timeout: 600000 }, async () => {
  const r = await scenario(['--input'], inChild(async (lib, host, rec) => {
    const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
    await connected(rec, ctx);
    await host.waitFor((l) => l.some((x) => x.startsWith('link type 4 id 0 ')), 15000);
    // The front end keeps only a count of the shapes.
    let shapes = 0;
    const receive = rec.receive;
    rec.receive = (text) => {
      if (text.includes('"mouse-img"')) shapes++;
      else receive.call(rec, text);
    };
    await rec.barrier();
    const before = native();
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, native()); }, 50);
    host.child.stdin.write(`cache-cursors ${process.env.TAVRO_CURSORS} 512\n`);
    await host.waitFor((l) => l.some((x) => x.startsWith('probe cache-cursors sent ')), 300000);
    const end = Date.now() + lib.failureBound(60000);
    while (shapes < Number(process.env.TAVRO_CURSORS) && Date.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await rec.barrier();
    clearInterval(sampler);
    const after = native();
    await stop(rec, ctx);
    return { before, peak, after, shapes };
  }), { TAVRO_CURSORS: String(CURSORS), ...quietAllocator() }, 600000);
  console.log(`${CURSORS} cached 512x512 cursors: ${r.shapes} shapes shown; native RSS ` +
    `${(r.before / MB).toFixed(1)} MB before, peak ${(r.peak / MB).toFixed(1)}, ${(r.after / MB).toFixed(1)} after`);
  // 16 MiB of cache, beside the shapes on their way to the front end
  assertMemory(r.after - r.before, 16 * MB + 24 * MB, 'cached cursors');
});

// Not under ThreadSanitizer: GStreamer hands decoded pictures over through
// locks it does not see, as for video.test.js.
test(`${STREAMS} streams created at changing sizes: memory bounded`,
  { timeout: 600000, skip: underThreadSanitizer() && 'GStreamer under ThreadSanitizer' }, async () => {
  const r = await scenario(['--stream', '640x480'], inChild(async (lib, host, rec) => {
    const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
    await rec.waitFor((m) => m.some((x) => x.name === 'display-change' && x.context === ctx), 15000);
    const cycle = async (i) => {
      const w = 64 + 16 * (i % 24), h = 48 + 16 * (i % 18);
      await host.commands([`stream-create 1 3 ${w} ${h}`, 'stream-play 1 2 0', 'stream-destroy 1']);
    };
    // The first streams bring in the decoders' code and caches.
    for (let i = 0; i < 5; i++) await cycle(i);
    await rec.barrier();
    const before = native();
    for (let i = 0; i < Number(process.env.TAVRO_STREAMS); i++) await cycle(i);
    // a last stream's frame shows that every command before it was handled
    await host.commands(['stream-create 2 3 64 48', 'stream-play 2 3 30']);
    await rec.waitFor((m) => m.some((x) => x.name === 'image-change' && x.arg.type === 1 && x.context === ctx),
      60000);
    await host.command('stream-destroy 2');
    await rec.barrier();
    const after = native();
    await stop(rec, ctx);
    return { before, after };
  }), { TAVRO_STREAMS: String(STREAMS), ...quietAllocator() }, 600000);
  console.log(`${STREAMS} streams created and closed: native RSS ${(r.before / MB).toFixed(1)} MB before, ` +
    `${(r.after / MB).toFixed(1)} after`);
  assertMemory(r.after - r.before, 32 * MB, 'streams');
});

test(`${PINGS} pings to a client whose host reads nothing: memory bounded, the last is answered`,
  { timeout: 600000 }, async () => {
    const r = await scenario(['--quiet', '3'], inChild(async (lib, host, rec) => {
      const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
      await connected(rec, ctx);
      await rec.barrier();
      const before = native();
      host.child.stdin.write(`ping-flood ${process.env.TAVRO_PINGS}\n`);
      // Until the host has sent every ping or the client has stopped
      // reading it: each pong still waiting replaces the one before, so
      // the client may keep up without reaching its bound.
      const sentAll = () => host.lines.some((x) => x.startsWith('probe ping-flood sent '));
      const floodEnd = Date.now() + lib.failureBound(300000);
      let paused = false;
      while (!sentAll() && !(paused = lib.readLog().includes('wait for the host to take them')) &&
        Date.now() < floodEnd) {
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
      // what the client holds while the host reads nothing
      let peak = native();
      for (let i = 0; i < 20; i++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        peak = Math.max(peak, native());
      }
      await host.command('read-main');
      await host.waitFor((l) => l.some((x) => x.startsWith('probe ping-flood sent ')), 300000);
      const sent = Number(host.lines.find((x) => x.startsWith('probe ping-flood sent ')).split(' ')[3]);
      let last = 0, pongs = 0;
      const end = Date.now() + lib.failureBound(120000);
      while (last !== sent && Date.now() < end) {
        const seen = host.lines.length;
        await host.command('last-pong');
        const line = host.lines.slice(seen).find((x) => x.startsWith('probe last-pong '));
        [last, pongs] = line.split(' ').slice(2).map(Number);
        if (last !== sent) await new Promise((resolve) => setTimeout(resolve, 100));
      }
      rec.call({ type: 100, name: 'echo-heart', id: 'after-pings', context: ctx });
      const echo = Boolean(await rec.reply('after-pings', 10000));
      const stopMs = await stop(rec, ctx);
      return { before, peak, sent, last, pongs, echo, stopMs, paused };
    }), { TAVRO_PINGS: String(PINGS), ...quietAllocator() }, 600000);
    console.log(`${r.sent} pings unread (${r.paused ? 'the client stopped reading' : 'the client kept up'}): ` +
      `native RSS ${(r.before / MB).toFixed(1)} MB before, peak ` +
      `${(r.peak / MB).toFixed(1)}; ${r.pongs} pongs after reading again, the last for ping ${r.last}; ` +
      `state 5 ${r.stopMs} ms after "stop"`);
    assert.equal(r.sent, PINGS);
    assert.equal(r.last, r.sent, 'the host gets the answer to its last ping');
    assert.ok(r.echo, 'the session goes on');
    assertMemory(r.peak - r.before, 64 * MB, 'unread pongs');
  });
