'use strict';
// Video streams end to end: the loopback host encodes a moving picture with
// a real encoder at run time and streams it on display channel 0; the front
// end gets "stream-open-state" and "image-change" type 1 and pulls frames
// (kind 1) with _TavroGetImage: decoded pictures with the GStreamer
// decoder, fragmented-MP4 bytes when it decodes itself. Not in the
// ThreadSanitizer run: the host's encoder is too slow there for its command
// time-out, and GStreamer's hand-over of decoded pictures goes through locks
// the sanitizer does not see.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario } = require('./lib/tavro-test-host');

// Helpers that run inside the child (passed as text).
const helpers = `
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const INFO = 64;
  // One pull of a stream frame of display 0 into a buffer of size bytes.
  const pull = (rec, ctx, size) => {
    const out = Buffer.alloc(size);
    const info = Buffer.alloc(INFO);
    info.writeInt32LE(1, 0);
    info.writeInt32LE(0, 4);
    const result = rec.tavro._TavroGetImage(out, info, ctx);
    const v = [];
    for (let i = 0; i < INFO; i += 4) v.push(info.readInt32LE(i));
    return { result, size: v[2], width: v[3], height: v[4], strides: v.slice(9, 12), offsets: v.slice(12, 15),
      format: v[15], out };
  };
  // Pulls until a frame comes (each image-change may announce one).
  const pullFrame = async (rec, ctx, size, timeoutMs = 15000) => {
    const end = Date.now() + lib.failureBound(timeoutMs);
    for (;;) {
      const f = pull(rec, ctx, size);
      if (f.result === 0) return f;
      if (Date.now() > end) throw new Error('no stream frame arrived');
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  // What a pulled frame says about itself, for failure messages.
  const describe = (f) => \`\${f.width}x\${f.height} format \${f.format}, \${f.size} bytes, strides \${f.strides}, \`
    + \`offsets \${f.offsets}\`;
  // The frame number the host wrote into the picture's top-left blocks.
  const frameNumber = (luma, stride) => {
    let n = 0;
    for (let bit = 0; bit < 16; bit++) {
      let sum = 0;
      for (let y = 4; y < 12; y++) for (let x = bit * 16 + 4; x < bit * 16 + 12; x++) sum += luma[y * stride + x];
      if (sum / 64 > (16 + 235) / 2) n |= 1 << bit;
    }
    return n;
  };
  // PSNR (dB) of the decoded I420 frame against the host's source picture.
  // A frame whose planes do not fit what it announces, or a source picture
  // of another size, has no figure: that fails here with what was pulled.
  const psnr = async (host, f) => {
    const w = f.width, h = f.height;
    const planes = [[0, w, h, w], [w * h, w / 2, h / 2, w / 2], [w * h * 5 / 4, w / 2, h / 2, w / 2]];
    const fits = f.format === 2 && w >= 16 * 16 && h >= 16 && w % 2 === 0 && h % 2 === 0 && f.size <= f.out.length
      && planes.every(([, pw, ph], p) => f.strides[p] >= pw && f.offsets[p] >= 0
        && f.offsets[p] + (ph - 1) * f.strides[p] + pw <= f.size);
    if (!fits) throw new Error(\`no PSNR: the pulled frame is not a whole I420 picture: \${describe(f)}\`);
    const n = frameNumber(f.out.subarray(f.offsets[0]), f.strides[0]);
    const file = path.join(os.tmpdir(), 'tavro-video-src-' + process.pid + '-' + n + '.yuv');
    await host.command('stream-source ' + n + ' ' + w + ' ' + h + ' ' + file);
    const src = fs.readFileSync(file);
    fs.rmSync(file);
    if (src.length !== w * h * 3 / 2) {
      throw new Error(\`no PSNR for frame \${n}: the source picture has \${src.length} bytes; frame \${describe(f)}\`);
    }
    let sq = 0, count = 0;
    planes.forEach(([srcOff, pw, ph, srcStride], p) => {
      for (let y = 0; y < ph; y++) for (let x = 0; x < pw; x++) {
        const d = f.out[f.offsets[p] + y * f.strides[p] + x] - src[srcOff + y * srcStride + x];
        sq += d * d;
        count++;
      }
    });
    const mse = sq / count;
    return { n, db: mse === 0 ? 99 : 10 * Math.log10(255 * 255 / mse) };
  };
`;

const inChild = (fn) => new Function('lib', 'host', 'rec', `${helpers}; return (${fn.toString()})(lib, host, rec);`);

test('H.264 at 1280x720 decodes to frames that match the source; size and codec changes re-create the decoder',
  async (t) => {
    const r = await scenario(['--stream', '1280x720'], inChild(async (lib, host, rec) => {
      const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
      const mine = (m) => m.filter((x) => x.context === ctx);
      const frameChanges = (m) => mine(m).filter((x) => x.name === 'image-change' && x.arg.type === 1);
      await rec.waitFor((m) => mine(m).some((x) => x.name === 'display-change'));
      const result = {};

      await host.command('stream-create 1 3');
      await host.command('stream-play 1 8 30');
      await rec.waitFor((m) => frameChanges(m).length >= 1);
      const big = await pullFrame(rec, ctx, 1280 * 720 * 2);
      result.big = { width: big.width, height: big.height, format: big.format, size: big.size,
        psnr: await psnr(host, big) };
      result.tooSmall = (await (async () => {
        await host.command('stream-play 1 2 30 9');
        await rec.waitFor((m) => frameChanges(m).length >= 2);
        const end = Date.now() + lib.failureBound(4000);
        for (;;) {
          const f = pull(rec, ctx, 1000);
          if (f.result !== 2 || Date.now() > end) return f.result;
          await new Promise((res) => setTimeout(res, 20));
        }
      })());

      // Announced with the first frame that arrives after a picture came out.
      const open = await rec.waitFor((m) => mine(m).some((x) => x.name === 'stream-open-state'));
      result.openState = mine(open).find((x) => x.name === 'stream-open-state').arg;

      // Another codec and size: MJPEG at 640x360 after a destroy.
      await host.command('stream-destroy 1');
      await host.command('stream-create 2 1 640 360');
      await host.command('stream-play 2 4 30 20');
      const jpeg = await pullFrame(rec, ctx, 1280 * 720 * 2);
      result.jpeg = { width: jpeg.width, height: jpeg.height, format: jpeg.format, psnr: await psnr(host, jpeg) };

      // Codec types the table does not know: 7 is refused as it arrives, 6
      // finds no decoder and is reported to the host as missing.
      const reports = () => host.sizes(102, '2:0').length;
      const beforeCodecs = reports();
      await host.command('stream-create 7 7 64 64');
      await host.command('stream-create 8 6 64 64');
      await host.waitFor(() => reports() >= beforeCodecs + 1);
      await rec.barrier();
      result.codecReports = reports() - beforeCodecs;

      // A new H.264 stream of another size, without a destroy first.
      await host.command('stream-create 3 3 320 240');
      await host.command('stream-play 3 4 30 30');
      const small = await pullFrame(rec, ctx, 1280 * 720 * 2);
      result.small = { width: small.width, height: small.height, psnr: await psnr(host, small) };

      // Bad input: frames of a stream that was never created, garbage,
      // truncated and empty units; the stream goes on afterwards.
      const reportsBefore = reports();
      await host.command('stream-play 77 2 0');
      await host.command('stream-play 7 1 0');
      await host.waitFor(() => reports() >= reportsBefore + 3);
      await host.command('stream-destroy 78');
      await host.command('stream-bad 3 garbage');
      await host.command('stream-bad 3 truncated');
      await host.command('stream-bad 3 empty');
      await host.command('stream-play 3 30 10 40');
      const after = await pullFrame(rec, ctx, 1280 * 720 * 2);
      result.afterBad = { width: after.width, height: after.height, format: after.format };
      result.unknownReports = reports() - reportsBefore;

      // Destroyed while frames are still being decoded, then a new stream.
      await host.command('stream-play 3 10 0 70');
      await host.command('stream-destroy 3');
      for (let i = 0; i < 20; i++) pull(rec, ctx, 1280 * 720 * 2);
      await host.command('stream-create 4 3 320 240');
      await host.command('stream-play 4 4 30 100');
      const again = await pullFrame(rec, ctx, 1280 * 720 * 2);
      result.again = { width: again.width, height: again.height };
      await host.command('stream-clip 4');
      await host.command('stream-destroy-all');
      await rec.barrier();
      const states = (m) => mine(m).filter((x) => x.name === 'connect-state').map((x) => x.arg.state);
      result.states = states(rec.messages());
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => states(m).includes(5), 20000);
      return result;
    }), {}, 90000);
    t.diagnostic(`PSNR: H.264 1280x720 ${r.big.psnr.db.toFixed(1)} dB, MJPEG ${r.jpeg.psnr.db.toFixed(1)} dB, `
      + `H.264 320x240 ${r.small.psnr.db.toFixed(1)} dB`);

    assert.deepEqual([r.big.width, r.big.height, r.big.format], [1280, 720, 2], 'I420 of the announced size');
    assert.ok(r.big.size >= 1280 * 720 * 3 / 2);
    assert.ok(r.big.psnr.db > 30, `PSNR ${r.big.psnr.db} dB of frame ${r.big.psnr.n}`);
    assert.ok(r.big.psnr.n >= 1 && r.big.psnr.n <= 8, `a frame that was sent: ${r.big.psnr.n}`);
    assert.deepEqual(r.openState, { display_id: 0, state: 1 });
    assert.equal(r.tooSmall, 1, 'a buffer too small for the frame copies nothing');
    assert.deepEqual([r.jpeg.width, r.jpeg.height], [640, 360], 'MJPEG decoder at the new size');
    assert.ok(r.jpeg.psnr.db > 30, `MJPEG PSNR ${r.jpeg.psnr.db} dB`);
    assert.deepEqual([r.small.width, r.small.height], [320, 240]);
    assert.ok(r.small.psnr.db > 30, `PSNR ${r.small.psnr.db} dB`);
    assert.equal(r.codecReports, 1, 'an unknown codec type is refused, one without a decoder reported');
    assert.equal(r.unknownReports, 3, 'frames of streams never created (or refused) are reported missing');
    assert.deepEqual([r.afterBad.width, r.afterBad.height, r.afterBad.format], [320, 240, 2],
      'the stream decodes again after bad units');
    assert.deepEqual([r.again.width, r.again.height], [320, 240], 'a stream after a destroy during decode');
    assert.ok(!r.states.includes(4) && !r.states.includes(5), `still connected: ${r.states}`);
  });

test('output format 5: the fragmented-MP4 bytes make a file a stock demuxer reads', async () => {
  const file = path.join(os.tmpdir(), `tavro-video-${process.pid}.mp4`);
  const r = await scenario(['--stream', '1280x720'], inChild(async (lib, host, rec) => {
    // A front end with a GPU and WebGL decodes video itself.
    const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()), gpu: 1 });
    const mine = (m) => m.filter((x) => x.context === ctx);
    await rec.waitFor((m) => mine(m).some((x) => x.name === 'display-change'));
    await host.command('stream-create 1 3');
    const open = await rec.waitFor((m) => mine(m).some((x) => x.name === 'stream-open-state'));
    await host.command('stream-play 1 20 0');
    const chunks = [];
    const formats = new Set();
    const end = Date.now() + lib.failureBound(20000);
    while (chunks.length < 20 && Date.now() < end) {
      const f = pull(rec, ctx, 4 << 20);
      if (f.result === 0) {
        chunks.push(Buffer.from(f.out.subarray(0, f.size)));
        formats.add(f.format);
      } else {
        await new Promise((res) => setTimeout(res, 20));
      }
    }
    fs.writeFileSync(process.env.TAVRO_VIDEO_FILE, Buffer.concat(chunks));
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => mine(m).some((x) => x.name === 'connect-state' && x.arg.state === 5), 20000);
    return { chunks: chunks.length, formats: [...formats], firstBox: chunks[0].subarray(4, 8).toString('latin1'),
      videoType: mine(open).find((x) => x.name === 'video-type').arg.type,
      open: mine(open).find((x) => x.name === 'stream-open-state').arg };
  }), { TAVRO_VIDEO_FILE: file }, 60000);
  try {
    assert.equal(r.videoType, 0, 'the front end decodes');
    assert.deepEqual(r.open, { display_id: 0, state: 1 }, 'announced at stream creation');
    assert.equal(r.chunks, 20);
    assert.deepEqual(r.formats, [5]);
    assert.equal(r.firstBox, 'ftyp', 'the first chunk starts with the file header');
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
      '-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'json', file]).toString());
    const s = probe.streams[0];
    assert.deepEqual([s.codec_name, s.width, s.height, Number(s.nb_read_frames)], ['h264', 1280, 720, 20]);
  } finally {
    fs.rmSync(file, { force: true });
  }
});
