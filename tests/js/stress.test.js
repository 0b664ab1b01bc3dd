'use strict';
// Sessions started and stopped in a loop while the front end keeps pulling
// frames with _TavroGetImage and sending input: every thread a session
// started (session loop, channel workers, platform threads) is gone once
// the loop ends. Run under the ASan and TSan builds this is also the race
// and lifetime check of the connect / stop paths.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runInChild } = require('./lib/tavro-recorder');

const env = { TAVRO_TEST_HOST_JS: path.join(__dirname, 'lib', 'tavro-test-host.js') };
// TAVRO_STRESS_CYCLES overrides the number of cycles (a quick local run).
const cycles = Number(process.env.TAVRO_STRESS_CYCLES) || 50;

test(`${cycles} connect/stop cycles under frame pulls and input leave no thread behind`, { timeout: 1900000 }, async () => {
  const r = await runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const W = 64;
    const H = 48;
    const host = new TestHost(['--desktop', `${W}x${H}`, '--input']);
    const rec = new lib.EventRecorder();
    const out = Buffer.alloc(W * H * 4);
    const info = Buffer.alloc(64);
    const states = (ctx) => rec.messages()
      .filter((m) => m.context === ctx && m.name === 'connect-state').map((m) => m.arg.state);
    try {
      const port = String(await host.port());
      const cycle = async (n) => {
        // Each cycle looks only at its own texts.
        rec.texts = [];
        const ctx = await rec.run({ host: '127.0.0.1', port });
        await rec.waitFor((m) => m.some((x) => x.context === ctx && x.name === 'image-change'), 30000);
        // The first-image state is reported just after the picture's
        // image-change, from the display's thread: the stop comes after it.
        await rec.waitFor(() => states(ctx).includes(3), 30000);
        // The front end keeps pulling and typing until the end has been
        // reported, racing the stop on the session's threads.
        let pumping = true;
        let pulls = 0;
        const pump = () => {
          if (!pumping) return;
          info.fill(0);
          rec.tavro._TavroGetImage(out, info, ctx);
          pulls++;
          const call = (name, arg) => rec.call({ type: 100, name, id: name, context: ctx, arg });
          call('mouse-input', { type: 1, x: pulls % W, y: pulls % H, button: 0 });
          call('key-input', { type: pulls % 2, key: 0x41 });
          setTimeout(pump, 1);
        };
        pump();
        await host.command(`frame ${n % 3}`);
        rec.call({ type: 100, name: 'stop', id: `stop-${n}`, context: ctx });
        await rec.waitFor(() => states(ctx).includes(5), 60000);
        pumping = false;
        return { states: states(ctx), pulled: pulls > 0 };
      };

      // The first connection starts what lives as long as the process (the
      // log writer, the first-run set-up): count from after it.
      await cycle(0);
      const before = await lib.settleThreads(0);
      const bad = [];
      for (let n = 1; n <= Number(process.env.TAVRO_STRESS_CYCLES); n++) {
        const c = await cycle(n);
        if (c.states.join() !== "1,2,3,4,5" || !c.pulled) bad.push({ n, ...c });
      }
      const after = await lib.settleThreads(before);
      return { before, after, bad };
    } finally {
      await host.stop();
    }
  }, { env: { ...env, TAVRO_STRESS_CYCLES: String(cycles) }, timeoutMs: 1800000 });
  assert.deepEqual(r.bad, [], 'every cycle reports connecting, connected, first image, disconnected, ended in order');
  assert.equal(r.after, r.before, `threads before ${r.before}, after ${r.after}`);
});
