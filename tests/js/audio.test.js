'use strict';
// Raw audio through the front end: with "audioUseGst" off and "audioDataType"
// 1 the front end plays and records itself. The loopback host plays a
// 1 kHz sine as Opus; the front end follows "playback-get-data" and pulls
// the PCM with _TavroGetAudio. The front end pushes a sine with
// _TavroSendAudio; the host decodes the Opus packets it gets back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

// Helpers that run inside the child (passed as text).
const helpers = `
  const RATE = 48000;
  // Power of one frequency in the left channel of interleaved S16 PCM.
  const goertzel = (pcm, f) => {
    const c = 2 * Math.cos(2 * Math.PI * f / RATE);
    let s1 = 0, s2 = 0;
    for (let i = 0; i < pcm.length; i += 2) { const s = pcm[i] + c * s1 - s2; s2 = s1; s1 = s; }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  const dominant = (pcm) => {
    let best = 0, power = -1;
    for (let f = 50; f <= 8000; f += 10) { const p = goertzel(pcm, f); if (p > power) { power = p; best = f; } }
    return best;
  };
  const rms = (pcm) => {
    let sum = 0;
    for (let i = 0; i < pcm.length; i += 2) sum += pcm[i] * pcm[i];
    return Math.sqrt(sum / (pcm.length / 2));
  };
  // A stereo S16LE sine from phase 0.
  const sineBytes = (frames, f, amp) => {
    const b = Buffer.alloc(frames * 4);
    for (let i = 0; i < frames; i++) {
      const v = Math.round(amp * Math.sin(2 * Math.PI * f * i / RATE));
      b.writeInt16LE(v, 4 * i);
      b.writeInt16LE(v, 4 * i + 2);
    }
    return b;
  };
  const named = (m, ctx, name) => m.filter((x) => x.context === ctx && x.name === name);
  // The host sets a volume, mutes and stops (side: "playback" or
  // "record"); the events that came, once the stop's has.
  const volumeMuteStop = async (host, rec, ctx, side, volume) => {
    await host.command(side + '-volume ' + volume);
    await host.command(side + '-mute 1');
    await host.command(side + '-stop');
    const m = await rec.waitFor((x) => named(x, ctx, side + '-stop').length > 0);
    return { volume: named(m, ctx, side + '-volume-changed').map((x) => x.arg.volume),
      mute: named(m, ctx, side + '-mute-changed').map((x) => x.arg.mute),
      stopArg: named(m, ctx, side + '-stop')[0].arg };
  };
  // Waits until the client has asked for the channel of this type.
  const linked = (host, type) => host.waitFor((l) => l.some((x) => x.startsWith('link type ' + type + ' ')), 30000);
  // "run" that chooses the front end's raw audio.
  const raw = (port, more = {}) => ({ host: '127.0.0.1', port: String(port), audioUseGst: false, audioDataType: 1,
    ...more });
  `;

// A failure bound only: a loaded machine with the sanitizers takes long.
const SCENARIO_BOUND_MS = 90000;
const inChild = (fn) => new Function('lib', 'host', 'rec', `${helpers}; return (${fn.toString()})(lib, host, rec);`);

test('the host\'s 1 kHz sine reaches the front end\'s pull at 1 kHz and its level; playback events',
  async () => {
    const r = await scenario(['--audio'], inChild(async (lib, host, rec) => {
      const ctx = await rec.run(raw(await host.port()));
      const result = {};
      await linked(host, 5);
      await host.command('playback-start');
      const started = await rec.waitFor((m) => named(m, ctx, 'playback-start').length > 0);
      result.start = named(started, ctx, 'playback-start')[0].arg;

      const block = Buffer.alloc(1920);
      result.smallBuffer = rec.tavro._TavroGetAudio(Buffer.alloc(1919), ctx);
      result.unknownContext = rec.tavro._TavroGetAudio(block, 'nonsense');
      // Pulls as a front end does: on each "playback-get-data" until a
      // pull gives nothing, until the frames wanted have come.
      const chunks = [];
      let frames = 0;
      result.maxBlock = 0;
      const pullUntil = async (wanted) => {
        while (frames < wanted) {
          const seen = named(rec.messages(), ctx, 'playback-get-data').length;
          for (let n; (n = rec.tavro._TavroGetAudio(block, ctx)) > 0;) {
            chunks.push(Buffer.from(block.subarray(0, n)));
            frames += n / 4;
            result.maxBlock = Math.max(result.maxBlock, n);
          }
          if (frames < wanted) await rec.waitFor((m) => named(m, ctx, 'playback-get-data').length > seen);
        }
      };
      // 6 batches of 100 ms: the front end keeps up, no speed-up.
      for (let i = 1; i <= 6; i++) {
        await host.command('play-sine 1000 8000 10');
        await pullUntil(i * 4800 - 480);
      }
      const all = Buffer.concat(chunks);
      const pcm = new Int16Array(all.buffer, all.byteOffset, all.length / 2).slice(480 * 2 * 5);
      result.frames = frames;
      result.frequency = dominant(pcm);
      result.rms = rms(pcm);

      Object.assign(result, await volumeMuteStop(host, rec, ctx, 'playback', 24415));
      result.afterStop = rec.tavro._TavroGetAudio(block, ctx);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      return result;
    }), {}, SCENARIO_BOUND_MS);
    assert.deepEqual(r.start, { format: 1, channels: 2, rate: 48000 });
    assert.equal(r.smallBuffer, -1, 'a buffer below one block is refused');
    assert.equal(r.unknownContext, 0);
    assert.ok(r.maxBlock <= 1920 && r.maxBlock > 0, `blocks of at most 1920 bytes, got ${r.maxBlock}`);
    assert.ok(r.frames >= 6 * 4800 - 480, `frames pulled: ${r.frames}`);
    assert.ok(Math.abs(r.frequency - 1000) <= 20, `dominant frequency ${r.frequency}`);
    assert.ok(Math.abs(r.rms - 8000 / Math.SQRT2) <= 800, `level ${r.rms}`);
    assert.deepEqual(r.volume, [0.5]);
    assert.deepEqual(r.mute, [0, 1], 'the start applies the kept mute, then the host mutes');
    assert.equal(r.stopArg, undefined);
    assert.equal(r.afterStop, 0);
  });

test('a sine pushed by the front end reaches the host as Opus it decodes back; record events', async () => {
  const r = await scenario(['--audio'], inChild(async (lib, host, rec) => {
    // Only the screen-sharing master may record.
    const ctx = await rec.run(raw(await host.port(), { audioUseGst: 0, screenSharingRole: 'screenMaster' }));
    const result = {};
    await linked(host, 6);
    await host.command('record-start');
    const started = await rec.waitFor((m) => named(m, ctx, 'record-start').length > 0);
    result.start = named(started, ctx, 'record-start')[0].arg;
    result.unknownContext = rec.tavro._TavroSendAudio(Buffer.alloc(64), 64, 'nonsense');

    // 60 frames of 10 ms in pieces that do not follow the frame size.
    const pcm = sineBytes(480 * 60, 440, 8000);
    result.pushed = [];
    for (let at = 0; at < pcm.length; at += 1000) {
      const piece = pcm.subarray(at, Math.min(at + 1000, pcm.length));
      result.pushed.push(rec.tavro._TavroSendAudio(piece, piece.length, ctx));
    }
    // A length beyond the buffer is cut to the buffer.
    result.longLength = rec.tavro._TavroSendAudio(Buffer.alloc(0), 4096, ctx);
    await host.waitFor(() => host.sizes(101, '6:0').length >= 60, 30000);
    await host.command('record-check 440 8000');
    const line = host.lines.filter((l) => l.startsWith('record-result ')).pop();
    const words = line.split(' ');
    for (let i = 1; i + 1 < words.length; i += 2) result[words[i]] = Number(words[i + 1]);

    Object.assign(result, await volumeMuteStop(host, rec, ctx, 'record', 32768));
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    return result;
  }), {}, SCENARIO_BOUND_MS);
  assert.deepEqual(r.start, { format: 1, channels: 2, rate: 48000 });
  assert.equal(r.unknownContext, -1);
  assert.ok(r.pushed.every((x) => x === 0), `push results ${r.pushed}`);
  assert.equal(r.longLength, 0);
  assert.equal(r.packets, 60, 'whole frames only');
  assert.equal(r['first-time'], 0, 'frames numbered from 0');
  assert.equal(r.marks, 1, 'mode and start mark before the first frame');
  assert.ok(Math.abs(r.freq - 440) <= 20, `dominant frequency ${r.freq}`);
  assert.ok(Math.abs(r.rms - 8000 / Math.SQRT2) <= 1000, `level ${r.rms}`);
  assert.ok(r.corr > 0.9, `correlation ${r.corr}`);
  assert.deepEqual(r.volume, [32768 / 65535]);
  assert.deepEqual(r.mute, [1]);
  assert.equal(r.stopArg, undefined);
});
