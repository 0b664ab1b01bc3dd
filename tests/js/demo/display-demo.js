'use strict';
// Display demo: the loopback test host plays a moving desktop; this front
// end connects through tavro.node, pulls every announced frame with
// _TavroGetImage for a few seconds and writes the last frame as a PNG.
//
//   node tests/js/demo/display-demo.js [build dir] [output.png]

const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');

const buildDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', '..', 'build', 'release'));
const output = path.resolve(process.argv[3] || path.join(buildDir, 'demo-last-frame.png'));
process.env.TAVRO_BUILD_DIR = buildDir;
const { TestHost } = require('../lib/tavro-test-host');
const { frontEnd } = require('./demo-front-end');

const WIDTH = 640;
const HEIGHT = 360;
const FRAMES = 60;
const FRAME_MS = 50;

function log(text) {
  process.stdout.write(`${text}\n`);
}

async function main() {
  const host = new TestHost(['--desktop', `${WIDTH}x${HEIGHT}`]);
  const port = await host.port();
  log(`test host playing a ${WIDTH}x${HEIGHT} desktop on port ${port}`);

  let canvas = null;
  let canvasWidth = 0;
  let pulled = 0;
  const out = Buffer.alloc(WIDTH * HEIGHT * 4);
  const info = Buffer.alloc(64);

  const pullFrame = () => {
    info.fill(0);
    if (fe.tavro._TavroGetImage(out, info, fe.context) !== 0) return;
    const [x, y, w, h, width, height] = [5, 6, 7, 8, 3, 4].map((i) => info.readInt32LE(i * 4));
    if (!canvas || canvasWidth !== width) {
      canvas = Buffer.alloc(width * height * 4);
      canvasWidth = width;
    }
    for (let row = 0; row < h; row++)
      out.copy(canvas, ((y + row) * width + x) * 4, row * w * 4, (row + 1) * w * 4);
    pulled++;
  };

  const fe = frontEnd(buildDir, (message) => {
    if (message.name === 'display-change') log(`display-change ${JSON.stringify(message.arg)}`);
    if (message.name === 'connect-state') log(`connect-state ${message.arg.state}`);
    if (message.name === 'image-change' && fe.context) pullFrame();
  });

  fe.call('run', { host: '127.0.0.1', port: String(port) });
  await fe.waitFor((m) => m.name === 'connect-state' && m.arg.state === 3);
  const start = Date.now();
  // In steps, so that each host command ends well within its time-out.
  for (let sent = 0; sent < FRAMES; sent += 10) await host.command(`play 10 ${FRAME_MS} ${sent + 1}`);
  await new Promise((r) => setTimeout(r, 300));
  const seconds = (Date.now() - start) / 1000;
  log(`pulled ${pulled} frames in ${seconds.toFixed(1)} s`);

  fe.call('stop');
  await fe.waitFor((m) => m.name === 'connect-state' && m.arg.state === 5);
  await host.stop();

  if (!canvas) throw new Error('demo: no frame was pulled');
  // The decoder's RGB32 pixels are B, G, R, x in memory; PNG wants R, G, B, A.
  const png = new PNG({ width: canvasWidth, height: canvas.length / 4 / canvasWidth });
  for (let i = 0; i < canvas.length; i += 4) {
    png.data[i] = canvas[i + 2];
    png.data[i + 1] = canvas[i + 1];
    png.data[i + 2] = canvas[i];
    png.data[i + 3] = 255;
  }
  fs.writeFileSync(output, PNG.sync.write(png));
  log(`last frame written to ${output}`);
  // The module's thread-safe function keeps node alive for good.
  process.exit(0);
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
