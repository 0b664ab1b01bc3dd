'use strict';
// The stream frame-rate control in a session. The loopback host offers the
// display setting (the client then tells it "video-fps", its maximum stream
// rate, in message 108) and the stream-rate capability, and streams H.264 at
// 20 frames a second to a front end that decodes video itself. While the front end pulls nothing,
// every frame waits in the client's video player: with more than 25 waiting
// the client asks for 1 frame a second (message 106), and after a down
// window with three samples of trouble it lowers its device rate to what it
// decoded. Once the front end pulls again the queue drains to 3 or fewer and
// the client asks for that device rate; after an up window without trouble
// the device rate, and the request, go back to the maximum. The session's
// time scale shortens the windows (1 s, 5 s and 10 s) fivefold.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

test('message 106 on the way down and back up: 1 while frames pile up, the device rate, then "video-fps"',
  async () => {
    const r = await scenario(['--stream', '320x240', '--display-cap', '19', '--dump', '106', '--dump', '108',
      '--heartbeat-answer', '0'],
      async (lib, host, rec) => {
        const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()), gpu: 1 });
        const mine = (m) => m.filter((x) => x.context === ctx);
        await rec.waitFor((m) => mine(m).some((x) => x.name === 'display-change'));
        const bodies = (type) => host.lines.filter((l) => l.startsWith(`channel 2:0 body ${type} `))
          .map((l) => Buffer.from(l.split(' ')[4], 'hex'));
        const rates = () => bodies(106).map((b) => b.readInt32LE(0));
        // display mode, image rate, image type, video rate, video quality
        await host.waitFor(() => bodies(108).length > 0);
        const max = bodies(108)[0][3];
        const capAdjusts = () => [...lib.readLog().matchAll(/video device cap adjust to:(\d+) fps/g)]
          .map((m) => Number(m[1]));
        const out = Buffer.alloc(1 << 20);
        const info = Buffer.alloc(64);
        const pullAll = () => {
          for (let i = 0; i < 200; i++) {
            info.writeInt32LE(1, 0);
            info.writeInt32LE(0, 4);
            if (rec.tavro._TavroGetImage(out, info, ctx) !== 0) return;
          }
        };

        await host.command('stream-create 1 3 160 120');
        let first = 1;
        const play = async () => {
          await host.command(`stream-play 1 10 50 ${first}`);
          first += 10;
        };
        // Nothing pulled: until the request of 1 and a lowered device rate.
        while (first < 400 && !(rates().includes(1) && capAdjusts().length > 0)) await play();
        const down = { rates: rates(), caps: capAdjusts() };

        // Pulled as they come, until the request is the maximum again.
        const pulling = setInterval(pullAll, 10);
        try {
          while (first < 1000 && rates()[rates().length - 1] !== max) await play();
        } finally {
          clearInterval(pulling);
        }
        rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
        await rec.waitFor((m) => mine(m).some((x) => x.name === 'connect-state' && x.arg.state === 5), 20000);
        const log = lib.readLog();
        // The control's decisions in order: device rates and requests.
        const steps = [...log.matchAll(/video device cap adjust to:(\d+) fps |fps ajust to :(\d+)/g)]
          .map((m) => (m[1] !== undefined ? { device: Number(m[1]) } : { ask: Number(m[2]) }));
        return { max, down, rates: rates(), steps };
      }, { TAVRO_TEST_TIME_SCALE: '0.2' }, 90000);
    const trace = JSON.stringify(r);
    const asked = r.steps.filter((s) => s.ask !== undefined).map((s) => s.ask);
    assert.deepEqual(r.rates, asked, `every rate decided is sent in message 106: ${trace}`);
    assert.equal(r.down.rates[r.down.rates.length - 1], 1, `more than 25 frames waiting ask for 1: ${trace}`);
    const lowered = r.down.caps[0];
    assert.ok(r.max > 20, `"video-fps" is above the stream's rate: ${trace}`);
    assert.ok(lowered > 1 && lowered < r.max, `the down window lowers the device rate to what was decoded: ${trace}`);

    // After the pile-up, the first request that is not 1 is the device rate
    // then in force (the queue has drained), below the maximum; the last is
    // the maximum, after the up window raised the device rate.
    const lastOne = r.steps.map((s) => s.ask).lastIndexOf(1);
    const drained = r.steps.slice(lastOne + 1).findIndex((s) => s.ask !== undefined) + lastOne + 1;
    const deviceThen = r.steps.slice(0, drained).filter((s) => s.device !== undefined).pop().device;
    assert.equal(r.steps[drained].ask, deviceThen, `a drained queue asks for the device rate: ${trace}`);
    assert.ok(deviceThen < r.max, `still the lowered device rate: ${trace}`);
    assert.equal(r.rates[r.rates.length - 1], r.max, `the maximum again after the up window: ${trace}`);
    const devices = r.steps.filter((s) => s.device !== undefined).map((s) => s.device);
    assert.equal(devices[devices.length - 1], r.max, `the device rate is the maximum again: ${trace}`);
  });
