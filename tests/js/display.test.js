'use strict';
// The display path end to end: the loopback host plays a desktop on display
// channel 0; the front end gets "display-change", an "image-change" for
// each update and "connect-state" 3 once, and pulls the pixels with
// _TavroGetImage.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runInChild } = require('./lib/tavro-recorder');

const env = { TAVRO_TEST_HOST_JS: path.join(__dirname, 'lib', 'tavro-test-host.js') };

test('a desktop reaches the front end: whole picture first, then exactly the changed rectangle', async () => {
  const r = await runInChild(async (lib) => {
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const zlib = require('node:zlib');
    const W = 64;
    const H = 48;
    const host = new TestHost(['--desktop', `${W}x${H}`]);
    const rec = new lib.EventRecorder();
    try {
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
      const changes = (m) => m.filter((x) => x.name === 'image-change' && x.context === ctx);
      const hostCrc = async (n, l, t, rr, b) => {
        await host.command(`crc ${n} ${l} ${t} ${rr} ${b}`);
        const line = host.lines.filter((x) => x.startsWith('crc ')).pop();
        return Number(line.slice(4));
      };
      const pull = (size, display = 0, infoBytes = 64) => {
        const out = Buffer.alloc(size);
        const info = Buffer.alloc(infoBytes);
        if (infoBytes >= 8) info.writeInt32LE(display, 4);
        const result = rec.tavro._TavroGetImage(out, info, ctx);
        const values = [];
        for (let i = 0; i + 4 <= infoBytes; i += 4) values.push(info.readInt32LE(i));
        return { result, info: values, out };
      };

      const first = await rec.waitFor((m) => changes(m).length >= 1, 10000);
      const displayChange = first.find((x) => x.name === 'display-change');
      const whole = pull(W * H * 4);
      const wholeCrc = zlib.crc32(whole.out);
      const expectWholeCrc = await hostCrc(0, 0, 0, W, H);
      const second = pull(W * H * 4).result;

      // Runs the host command (if any) and waits for the next image-change.
      const update = async (command) => {
        const before = changes(rec.messages()).length;
        if (command) await host.command(command);
        await rec.waitFor((m) => changes(m).length > before);
      };
      await update('frame 1');
      const small = pull(64).result;
      const afterSmall = pull(W * H * 4).result;

      // The draw timer may raise an image-change again for a picture already
      // pulled: until the new one is there, a pull finds nothing (2).
      const pullNew = async (command) => {
        await update(command);
        let got = pull(W * H * 4);
        for (let tries = 0; got.result === 2 && tries < 20; tries++) {
          await update();
          got = pull(W * H * 4);
        }
        return got;
      };
      const again = await pullNew('frame 2');
      const againOk = again.result === 0 && zlib.crc32(again.out) === (await hostCrc(2, 0, 0, W, H));

      const rect = await pullNew('rect 10 10 20 20');
      const [x, y, w, h] = rect.info.slice(5, 9);
      const rectCrc = zlib.crc32(rect.out.subarray(0, w * h * 4));
      const expectRectCrc = await hostCrc(2, x, y, x + w, y + h);

      const shortInfo = pull(W * H * 4, 0, 32).result;
      const badDisplay = pull(W * H * 4, 16).result;
      await rec.barrier();
      const all = rec.messages().filter((m) => m.context === ctx);
      return {
        displayChange: displayChange && displayChange.arg,
        firstChange: changes(all)[0].arg,
        changeCount: changes(all).length,
        firstImageStates: all.filter((m) => m.name === 'connect-state' && m.arg.state === 3).length,
        whole: { result: whole.result, info: whole.info, crcEqual: wholeCrc === expectWholeCrc },
        second, small, afterSmall, againOk,
        rect: { result: rect.result, box: [x, y, w, h], size: rect.info[2], crcEqual: rectCrc === expectRectCrc },
        shortInfo, badDisplay,
      };
    } finally {
      await host.stop();
    }
  }, { env, timeoutMs: 30000 });

  assert.deepEqual(r.displayChange, { width: 64, height: 48, display_id: 0 });
  assert.deepEqual(r.firstChange, { display_id: 0, width: 64, height: 48, invalidate_x: 0, invalidate_y: 0,
    invalidate_w: 0, invalidate_h: 0, type: 0, isYUV: 0 });
  assert.ok(r.changeCount >= 4, 'an image-change for each update (the draw timer may repeat one)');
  assert.equal(r.firstImageStates, 1, 'connect-state 3 once');
  assert.equal(r.whole.result, 0);
  assert.deepEqual(r.whole.info.slice(2, 9), [64 * 48 * 4, 64, 48, 0, 0, 64, 48]);
  assert.equal(r.whole.info[15], 0, 'decoder format RGB32');
  assert.ok(r.whole.crcEqual, 'pixels equal the encoded picture');
  assert.equal(r.second, 2, 'a second pull finds nothing');
  assert.equal(r.small, 2, 'a buffer too small fails');
  assert.equal(r.afterSmall, 2, 'and the rectangles were consumed');
  assert.ok(r.againOk, 'the next picture arrives whole');
  assert.equal(r.rect.result, 0);
  assert.deepEqual(r.rect.box, [10, 10, 12, 10], 'width 10 rounded up to 12');
  assert.equal(r.rect.size, 12 * 10 * 4);
  assert.ok(r.rect.crcEqual, 'the rectangle holds the picture\'s pixels');
  assert.equal(r.shortInfo, 2, 'an info buffer under 16 elements is refused');
  assert.equal(r.badDisplay, 2, 'display ids outside 0 to 15 are refused');
});

// A current host: it negotiates versions and sends a version-2 stream, a
// zstd-coded head picture and then follow pictures whose changed blocks are
// QOI- and JPEG-coded (the decoder's JPEG pool). Each pull gives the changed
// rectangle only; laid onto the first whole picture they give what the
// host's encoder model says the decoder shows.
test('a version-2 stream: follow pictures pull as their changed rectangles, equal to the encoder\'s model',
  async () => {
    const r = await runInChild(async (lib) => {
      const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
      const zlib = require('node:zlib');
      const W = 128;
      const H = 96;
      const host = new TestHost(['--main-caps', String(1 << 8), '--desktop-version', '2005000',
        '--desktop', `${W}x${H}`]);
      const rec = new lib.EventRecorder();
      try {
        const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
        const changes = (m) => m.filter((x) => x.name === 'image-change' && x.context === ctx);
        const shownCrc = async (l, t, rr, b) => {
          await host.command(`crc-shown ${l} ${t} ${rr} ${b}`);
          return Number(host.lines.filter((x) => x.startsWith('crc ')).pop().slice(4));
        };
        const pull = () => {
          const out = Buffer.alloc(W * H * 4);
          const info = Buffer.alloc(64);
          const result = rec.tavro._TavroGetImage(out, info, ctx);
          const box = [5, 6, 7, 8].map((i) => info.readInt32LE(4 * i));
          return { result, box, out };
        };
        // Waits for the picture of a command: a pull that finds something.
        const pullAfter = async (command) => {
          const before = changes(rec.messages()).length;
          if (command) await host.command(command);
          for (let tries = 0; tries < 20; tries++) {
            await rec.waitFor((m) => changes(m).length > before + tries);
            const got = pull();
            if (got.result !== 2) return got;
          }
          return pull();
        };
        const canvas = Buffer.alloc(W * H * 4);
        const lay = ({ box: [x, y, w, h], out }) => {
          for (let row = 0; row < h; row++) out.copy(canvas, ((y + row) * W + x) * 4, row * w * 4, (row + 1) * w * 4);
        };
        const head = await pullAfter(null);
        lay(head);
        const headEqual = zlib.crc32(canvas) === await shownCrc(0, 0, W, H);
        const follows = [];
        for (const n of [1, 2, 3]) {
          const got = await pullAfter(`follow ${n}`);
          lay(got);
          const [x, y, w, h] = got.box;
          follows.push({ result: got.result, box: got.box,
            equal: zlib.crc32(got.out.subarray(0, w * h * 4)) === await shownCrc(x, y, x + w, y + h) });
        }
        const wholeEqual = zlib.crc32(canvas) === await shownCrc(0, 0, W, H);
        const log = lib.readLog();
        return { head: { result: head.result, box: head.box, equal: headEqual }, follows, wholeEqual,
          version: /bbenc_version\[(\d+)\]/.exec(log)?.[1] };
      } finally {
        await host.stop();
      }
    }, { env: { ...env, TAVRO_BBDEC_ZSTD_DICT: path.join(process.env.TAVRO_BUILD_DIR, 'tests', 'encoder',
      'bbdec-test-zstd.dict') }, timeoutMs: 30000 });
    assert.equal(r.version, '2005000', 'the decoder runs the version-2 stream');
    assert.deepEqual(r.head, { result: 0, box: [0, 0, 128, 96], equal: true });
    for (const f of r.follows) {
      assert.equal(f.result, 0);
      assert.ok(f.box[2] * f.box[3] < 128 * 96, `a follow picture pulls its changed part, got ${f.box}`);
      assert.ok(f.equal, `rectangle ${f.box} as the encoder's model shows it`);
    }
    assert.ok(r.wholeEqual, 'the pulls together give the whole picture the decoder shows');
  });
