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

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '100000'];
const FLOOD = process.env.TAVRO_FLOOD || '100000 20000 10000';
const MB = 1024 * 1024;

// AddressSanitizer keeps freed memory in quarantine (256 MB by default) and
// counts it in the RSS: the memory figure needs a quarantine of none.
function quietAllocator() {
  const asan = process.env.ASAN_OPTIONS;
  return asan === undefined ? {} : { ASAN_OPTIONS: `${asan}:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0` };
}

function underThreadSanitizer() {
  return /tsan/.test(process.env.TAVRO_SANITIZER_PRELOAD || process.env.LD_PRELOAD || '');
}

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
    let wake = () => {};
    rec.receive = (text) => {
      if (text.includes('\\"flood\\"')) flooded++;
      else kept.push(JSON.parse(text));
      wake();
    };
    const until = (predicate, timeoutMs) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out; kept: ${JSON.stringify(kept.slice(-20))}`)), lib.failureBound(timeoutMs));
      wake = () => {
        if (!predicate()) return;
        clearTimeout(timer);
        wake = () => {};
        resolve();
      };
      wake();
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
