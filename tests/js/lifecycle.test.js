'use strict';
// Sessions with a connected guest agent started and stopped in one process,
// "stop" pressed at the points where the session's loop is busiest with what
// it owns: before connect-done, right after the agent's set-up message (the
// proxies attach then), after one agent message, one clipboard grab and one
// data message, and during a flood of the three. Every stop ends with state
// 5, and no handle or timer of an ended loop is touched (under ASan and TSan
// that would abort the process); threads and native memory stay flat.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');
const { underThreadSanitizer } = require('./lib/sanitizer');

// TAVRO_LIFECYCLE_CYCLES overrides the number of cycles (a longer run by hand).
const cycles = Number(process.env.TAVRO_LIFECYCLE_CYCLES) || 30;
// The memory figure is ours, not the sanitizer's: ASan's quarantine of freed
// blocks (256 MB by default) and TSan's shadow of freed memory would grow the
// RSS for dozens of cycles. A small quarantine still catches a use right
// after a free, and a shadow flushed every 100 ms still sees the races of
// accesses closer together than that (under TSan the figure is printed, not
// judged: its allocator keeps its own). Nor is it glibc's: with an arena for
// each thread that ever allocated (up to eight a core), the sessions'
// threads leave each new arena's top pages resident, +16 to +21 MB over 30
// to 60 cycles of the release tree and +31 MB over 200; with two arenas it
// stays within about 6 MB either way at 30 to 200 cycles.
const extend = (name, more) => ({ [name]: [process.env[name], more].filter(Boolean).join(':') });
const childEnv = {
  TAVRO_LIFECYCLE_CYCLES: String(cycles),
  MALLOC_ARENA_MAX: '2',
  ...extend('ASAN_OPTIONS', 'quarantine_size_mb=8'),
  ...extend('TSAN_OPTIONS', 'flush_memory_ms=100'),
};

test(`${cycles} connect/stop cycles with a connected agent end cleanly and leave nothing behind`, { timeout: 600000 }, async () => {
  const r = await scenario(['--guest', '--agent-connected', '--agent-tokens', '100000'], async (lib, host, rec) => {
    const port = String(await host.port());
    const hex = (text) => Buffer.from(text).toString('hex');
    const setUps = () => host.lines.filter((l) => l.startsWith('agent-msg 28 {"type":93')).length;
    const states = (ctx) => rec.messages()
      .filter((m) => m.context === ctx && m.name === 'connect-state').map((m) => m.arg.state);
    // A big-data body in one piece: kind, total size, count, index, size.
    const bigData = (text) => {
      const head = Buffer.alloc(20);
      [7, text.length, 1, 1, text.length].forEach((v, i) => head.writeUInt32LE(v, i * 4));
      return Buffer.concat([head, Buffer.from(text)]).toString('hex');
    };
    const custom = (n) => `{"type":23,"data":{"dpi_current":${n}}}`;
    const points = ['before-connect-done', 'after-set-up', 'after-one-of-each', 'during-flood'];
    const nativeRss = () => {
      const m = process.memoryUsage();
      return m.rss - m.heapTotal;
    };

    const cycle = async (n) => {
      rec.texts = [];
      const point = points[n % points.length];
      const seen = setUps();
      const ctx = await rec.run({ host: '127.0.0.1', port });
      let flood = null;
      if (point !== 'before-connect-done') await host.waitFor(() => setUps() > seen, 20000);
      if (point === 'after-one-of-each') {
        await host.command(`agent-custom ${custom(n)}`);
        await host.command('clip-grab 1');
        await host.command(`bigdata 4096 ${custom(1000 + n)}`);
      } else if (point === 'during-flood') {
        // Modest: every event reaches the recorder, whose waiters look at
        // all texts for each one.
        const grabs = Array.from({ length: 50 }, (_, i) => `clip-grab ${1 + (i % 2)}`);
        flood = host.commands([`agent-repeat 500 27 ${hex(custom(n))}`, ...grabs,
          `data-repeat 100 41 ${bigData(custom(2000 + n))}`]);
        await rec.waitFor((m) => m.some((x) => x.context === ctx && x.name === 'vdagent-data'), 20000);
      }
      rec.call({ type: 100, name: 'stop', id: `stop-${n}`, context: ctx });
      const stopped = Date.now();
      await rec.waitFor(() => states(ctx).includes(5), 30000);
      const stopMs = Date.now() - stopped;
      // The flood's commands end before the next session links, so that
      // none of them reaches it.
      if (flood) await flood;
      return { n, point, states: states(ctx), stopMs };
    };

    const bad = [];
    const stopMs = {};
    const check = (c) => {
      if (c.states[c.states.length - 1] !== 5) bad.push(c);
      stopMs[c.point] = Math.max(stopMs[c.point] || 0, c.stopMs);
    };
    // What lives as long as the process (the log writer, the resolver pool,
    // first-use set-ups) starts in the first cycles: measure from the 5th.
    for (let n = 0; n < 5; n++) check(await cycle(n));
    const threadsBefore = await lib.settleThreads(0, 1000);
    const rssBefore = nativeRss();
    const started = Date.now();
    for (let n = 5; n < Number(process.env.TAVRO_LIFECYCLE_CYCLES); n++) check(await cycle(n));
    // Measured as the first figures were: after a second with nothing to do.
    const threadsAfter = await lib.settleThreads(0, 1000);
    // Every context made is finalized once its session has ended. One left
    // behind holds about 70 KB in the release tree, too little for the
    // memory figure to tell from the allocator's own ups and downs.
    const logged = (re) => lib.readLog().split('\n').filter((l) => re.test(l)).length;
    const made = logged(/tavro_new context = /);
    let finalized = 0;
    await lib.waitFor('every context finalized', () => (finalized = logged(/tavro_context_finalize/)) >= made, 5000)
      .catch(() => {});
    return {
      stopMs,
      bad,
      made,
      finalized,
      threadsBefore,
      threadsAfter,
      rssBefore,
      rssAfter: nativeRss(),
      // Attaches that came after a stop had begun (refused, or undone when
      // they raced it).
      late: lib.readLog().split('\n').filter((l) => /not attached: the context|ends: detached again/.test(l)).length,
      msPerCycle: Math.round((Date.now() - started) / (Number(process.env.TAVRO_LIFECYCLE_CYCLES) - 5)),
    };
  }, childEnv, 540000);
  const mb = (b) => (b / 1048576).toFixed(1);
  console.log(`lifecycle: threads ${r.threadsBefore} -> ${r.threadsAfter}, native RSS ${mb(r.rssBefore)} -> `
    + `${mb(r.rssAfter)} MB after cycle 5 -> ${cycles}, ${r.msPerCycle} ms a cycle; slowest stop to state 5 (ms) `
    + `${JSON.stringify(r.stopMs)}; late attaches refused or undone ${r.late}; contexts made ${r.made}, finalized ${r.finalized}`);
  assert.deepEqual(r.bad, [], 'every stop ends with state 5');
  assert.equal(r.finalized, r.made, `${r.made - r.finalized} of ${r.made} contexts left behind`);
  assert.ok(r.threadsAfter <= r.threadsBefore + 2, `threads ${r.threadsBefore} -> ${r.threadsAfter}`);
  if (!underThreadSanitizer()) {
    assert.ok(r.rssAfter - r.rssBefore <= 16 * 1048576, `native RSS ${mb(r.rssBefore)} -> ${mb(r.rssAfter)} MB`);
  }
});
