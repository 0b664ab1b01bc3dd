'use strict';
// Video demo: the loopback test host streams H.264 it encodes at run time
// (a moving picture); this front end connects through tavro.node, lets the
// client decode the stream with GStreamer, pulls every announced frame with
// _TavroGetImage for a few seconds and writes the last one as a PNG.
//
//   node tests/js/demo/video-demo.js [build dir] [output.png]

const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');

const buildDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', '..', 'build', 'release'));
const output = path.resolve(process.argv[3] || path.join(buildDir, 'demo-video-frame.png'));
process.env.TAVRO_BUILD_DIR = buildDir;
const { TestHost } = require('../lib/tavro-test-host');
const { frontEnd } = require('./demo-front-end');

const WIDTH = 1280;
const HEIGHT = 720;
const FRAMES = 90;
const FRAME_MS = 33;

function log(text) {
  process.stdout.write(`${text}\n`);
}

// I420 (planes at the given offsets and strides) to RGBA, BT.601 limited range.
function i420ToPng(frame, width, height, strides, offsets) {
  const png = new PNG({ width, height });
  const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const Y = frame[offsets[0] + y * strides[0] + x] - 16;
      const U = frame[offsets[1] + (y >> 1) * strides[1] + (x >> 1)] - 128;
      const V = frame[offsets[2] + (y >> 1) * strides[2] + (x >> 1)] - 128;
      const i = (y * width + x) * 4;
      png.data[i] = clamp(Math.round(1.164 * Y + 1.596 * V));
      png.data[i + 1] = clamp(Math.round(1.164 * Y - 0.392 * U - 0.813 * V));
      png.data[i + 2] = clamp(Math.round(1.164 * Y + 2.017 * U));
      png.data[i + 3] = 255;
    }
  }
  return png;
}

async function main() {
  const host = new TestHost(['--stream', `${WIDTH}x${HEIGHT}`]);
  const port = await host.port();
  log(`test host streaming ${WIDTH}x${HEIGHT} H.264 on port ${port}`);

  const out = Buffer.alloc(WIDTH * HEIGHT * 2);
  const info = Buffer.alloc(64);
  let last = null;
  let pulled = 0;

  const pullFrame = () => {
    info.fill(0);
    info.writeInt32LE(1, 0); // kind 1: a stream frame of display 0
    if (fe.tavro._TavroGetImage(out, info, fe.context) !== 0) return;
    const v = (i) => info.readInt32LE(i * 4);
    if (v(15) !== 2) return; // I420 only
    last = { width: v(3), height: v(4), strides: [v(9), v(10), v(11)], offsets: [v(12), v(13), v(14)],
      bytes: Buffer.from(out.subarray(0, v(2))) };
    pulled++;
  };

  const fe = frontEnd(buildDir, (message) => {
    if (message.name === 'display-change') log(`display-change ${JSON.stringify(message.arg)}`);
    if (message.name === 'stream-open-state') log(`stream-open-state ${JSON.stringify(message.arg)}`);
    if (message.name === 'video-type') log(`video-type ${message.arg.type} (1: the client decodes)`);
    if (message.name === 'image-change' && message.arg.type === 1 && fe.context) pullFrame();
  });

  fe.call('run', { host: '127.0.0.1', port: String(port) });
  await fe.waitFor((m) => m.name === 'display-change');
  await host.command('stream-create 1 3');
  const start = Date.now();
  // In steps, so that each host command ends well within its time-out.
  for (let sent = 0; sent < FRAMES; sent += 15) await host.command(`stream-play 1 15 ${FRAME_MS} ${sent + 1}`);
  await new Promise((r) => setTimeout(r, 500));
  const seconds = (Date.now() - start) / 1000;
  log(`pulled ${pulled} decoded frames of ${FRAMES} sent in ${seconds.toFixed(1)} s`);
  await host.command('stream-destroy 1');

  fe.call('stop');
  await fe.waitFor((m) => m.name === 'connect-state' && m.arg.state === 5);
  await host.stop();

  if (!last) throw new Error('demo: no video frame was pulled');
  const png = i420ToPng(last.bytes, last.width, last.height, last.strides, last.offsets);
  fs.writeFileSync(output, PNG.sync.write(png));
  log(`last video frame (${last.width}x${last.height}) written to ${output}`);
  // The module's thread-safe function keeps node alive for good.
  process.exit(0);
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
