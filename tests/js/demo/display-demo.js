'use strict';
// Display demo: the loopback test host plays a moving desktop; this front
// end connects through tavro.node, pulls every announced frame with
// _TavroGetImage for a few seconds and writes the last frame as a PNG.
//
//   node tests/js/demo/display-demo.js [build dir] [output.png]

const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');

// --weak-network runs the session over SRT with 5% of the host's datagrams
// dropped; the other arguments are the build directory and the PNG path.
const weak = process.argv.includes('--weak-network');
const args = process.argv.slice(2).filter((a) => a !== '--weak-network');
const buildDir = path.resolve(args[0] || path.join(__dirname, '..', '..', '..', 'build', 'release'));
const output = path.resolve(args[1] || path.join(buildDir, 'demo-last-frame.png'));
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
  const host = new TestHost(['--desktop', `${WIDTH}x${HEIGHT}`,
    ...(weak ? ['--srt-port', '0', '--srt-loss', '5:1'] : [])]);
  const port = await host.port();
  log(`test host playing a ${WIDTH}x${HEIGHT} desktop on port ${port}`);
  const run = { host: '127.0.0.1', port: String(port) };
  if (weak) {
    await host.waitFor((l) => l.some((x) => x.startsWith('srt-port ')));
    const srtPort = host.lines.find((x) => x.startsWith('srt-port ')).slice(9);
    // A private configuration directory whose state file says this target
    // is reached over the weak-network transport.
    const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tavro-demo-'));
    process.env.XDG_CONFIG_HOME = home;
    const dir = path.join(home, 'KavetVelmoraUniversal', 'tavro_srt');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'connectstate.ini'), `[info]\n127.0.0.1:${srtPort} = 1`);
    run.clientStrategy = { weakNetwork: '2', weakNetworkPort: srtPort };
    log(`over SRT on port ${srtPort}, 5% of the host's datagrams dropped`);
  }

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

  fe.call('run', run);
  await fe.waitFor((m) => m.name === 'connect-state' && m.arg.state === 3);
  const start = Date.now();
  // In steps, so that each host command ends well within its time-out.
  for (let sent = 0; sent < FRAMES; sent += 10) await host.command(`play 10 ${FRAME_MS} ${sent + 1}`);
  await new Promise((r) => setTimeout(r, 300));
  const seconds = (Date.now() - start) / 1000;
  log(`pulled ${pulled} frames in ${seconds.toFixed(1)} s`);

  if (weak) {
    await host.command('srt-stats');
    log(host.lines.filter((x) => x.startsWith('srt-stats ')).pop());
  }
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
