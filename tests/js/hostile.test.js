'use strict';
// A hostile host: once the session is up (main, display, inputs and cursor
// channels) the loopback host sends on every channel a seeded stream of
// malformed messages. The client logs and refuses them: the process never
// crashes nor trips the sanitizers, every channel keeps answering pings
// (or is closed as a refusal), the front end still answers a command, and
// "stop" ends the session cleanly.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runInChild } = require('./lib/tavro-recorder');

const env = {
  TAVRO_TEST_HOST_JS: path.join(__dirname, 'lib', 'tavro-test-host.js'),
  // Any sanitizer report ends the child, which fails the test.
  UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
};

// Seed, messages per channel, extra host options (the last run adds the
// playback, record and port channels).
const runs = [
  [1, 300, []],
  [2, 300, []],
  [3, 300, ['--full-header']],
  [4, 300, []],
  [5, 300, ['--channel', '5:0', '--channel', '6:0', '--channel', '10:0']],
];

for (const [seed, count, extra] of runs) {
  test(`hostile stream, seed ${seed}${extra.length ? ` (${extra.join(' ')})` : ''}: no crash, session stays usable`,
    async () => {
      const r = await runInChild(async (lib) => {
        const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
        const host = new TestHost(JSON.parse(process.env.TAVRO_HOSTILE_ARGS));
        const rec = new lib.EventRecorder();
        try {
          const port = await host.port();
          const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
          const ends = (l) => l.filter((x) => /^hostile \d+:\d+ /.test(x));
          const ended = (l, ch) => ends(l).some((x) => x.startsWith(`hostile ${ch} `));
          await host.waitFor((l) => ['1:0', '2:0', '3:0', '4:0'].every((ch) => ended(l, ch)), 40000);
          rec.call({ type: 100, name: 'echo-heart', id: 'after-hostile', context: ctx });
          const echo = await rec.reply('after-hostile', 10000);
          rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
          await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx &&
            x.arg.state === 5), 15000);
          await rec.barrier();
          const states = rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx)
            .map((m) => m.arg.state);
          await lib.waitForLog('failed to parse message'); // the stream was refused, message by message
          return { ends: ends(host.lines), echo: Boolean(echo), states };
        } finally {
          await host.stop();
        }
      }, {
        env: {
          ...env,
          TAVRO_HOSTILE_ARGS: JSON.stringify(['--desktop', '64x48', '--input', '--hostile', `${seed}:${count}`,
            ...extra]),
        },
        timeoutMs: 90000,
      });
      assert.deepEqual(r.ends.filter((l) => l.includes(' stalled ')), [], 'every channel kept answering');
      assert.ok(r.echo, 'the front end answers after the stream');
      assert.equal(r.states.filter((s) => s === 5).length, 1, 'one final state 5');
      assert.equal(r.states[r.states.length - 1], 5);
    });
}
