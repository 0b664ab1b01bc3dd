'use strict';
// The JS surface of tavro.node, driven as the front end drives it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runInChild } = require('./lib/tavro-recorder');

test('_TavroCallee returns "undefined" and replies arrive only after it returned', async () => {
  const r = await runInChild(async (lib) => {
    const rec = new lib.EventRecorder();
    const inputs = ['{"type":100,"name":"echo-heart","id":"e1"}', 'not json', '', '[]', '5',
      'x'.repeat(1 << 20), '{"type":100,"name":"echo-heart","id":"\u00e9\u4e2d"}'];
    const returns = inputs.map((text) => rec.call(text));
    returns.push(rec.tavro._TavroCallee(), rec.tavro._TavroCallee(42),
      rec.tavro._TavroCallee({ type: 100 }), rec.tavro._TavroCallee(null));
    const before = rec.texts.length;
    const e1 = await rec.reply('e1');
    const unicode = await rec.reply('\u00e9\u4e2d');
    rec.call({ type: 100, name: 'echo-heart' });
    await rec.waitFor((m) => m.length === 3);
    return { returns, before, e1: rec.texts[0], unicode, noId: rec.texts[2],
      duringCall: rec.duringCall.length };
  });
  for (const value of r.returns) assert.equal(value, 'undefined');
  assert.equal(r.before, 0, 'nothing may arrive inside the call');
  assert.equal(r.duringCall, 0);
  assert.equal(r.e1, '{"type":201,"id":"e1","data":{"value":0}}');
  assert.deepEqual(r.unicode, { type: 201, id: '\u00e9\u4e2d', data: { value: 0 } });
  assert.equal(r.noId, '{"type":201,"data":{"value":0}}');
});

test('"run" hands out contexts that later commands use; other commands are answered or dropped by the context rule', async () => {
  const r = await runInChild(async (lib) => {
    const rec = new lib.EventRecorder();
    const first = await rec.run();
    const second = await rec.run({ productName: 'TavroTest' });
    const cmd = (name, context, id, arg) => rec.call({ type: 100, name, id, context, arg });
    cmd('no-such-command', first, 'u1');
    cmd('no-such-command', second, 'u2');
    cmd('no-such-command', '0xdeadbeef', 'dead');
    cmd('no-such-command', 'not a pointer', 'garbage');
    cmd('no-such-command', '0xffffffffffffffffffffffffffff', 'huge');
    cmd('mouse-input', undefined, 'nocontext', { type: 1, x: 1, y: 1, button: 1 });
    cmd('test-async', first, 'async');
    rec.call({ type: 102, name: 'echo-heart', id: 'type102' });
    rec.call({ name: 'echo-heart', id: 'notype' });
    rec.call({ type: '100', name: 'echo-heart', id: 'texttype' });
    cmd('key-hook', undefined, 'hook', { enabled: 0 });
    // Bad arguments with a live context: refused, logged, still answered.
    cmd('key-input', first, 'bad1', { type: 1 });
    cmd('mouse-input', first, 'bad2', { type: 1e300, x: -1e300, y: '5', button: [] });
    cmd('redir-device', first, 'bad3', 'not an object');
    cmd('cancel-file-transfer', first, 'bad4', { task_id: 1e308, type: 1 });
    const seen = await rec.barrier();
    await lib.waitForLog('[tavro] key-input: "key" missing or of the wrong type, command ignored');
    await lib.waitForLog('[tavro] context == NULL, tavro_js_api_call, name = mouse-input');
    await lib.waitForLog('[tavro] tavro_context_valid check failed, context = 0xdeadbeef');
    // "run" also starts connecting: its events interleave with the replies.
    const replies = seen.filter((t) => JSON.parse(t).type === 201);
    return { first, second, ids: replies.map((t) => JSON.parse(t).id), seen: replies };
  });
  assert.match(r.first, /^0x[0-9a-f]+$/);
  assert.match(r.second, /^0x[0-9a-f]+$/);
  assert.notEqual(r.first, r.second);
  assert.deepEqual(r.ids, ['run-0', 'run-1', 'u1', 'u2', 'hook', 'bad1', 'bad2', 'bad3', 'bad4']);
  for (const text of r.seen.slice(2)) assert.match(text, /^\{"type":201,"id":"\w+","data":\{\}\}$/);
});

test('events keep the envelope key order and their build order, from any thread', async () => {
  const r = await runInChild(async (lib) => {
    const rec = new lib.EventRecorder();
    const context = await rec.run();
    // The emitter's threads run while the context is live: once "stop" has
    // been answered the session may end and the context leave the registry
    // at any moment.
    const emitter = require(lib.modulePath('tavro_test_emitter'));
    const threads = 4;
    const perThread = 200;
    emitter.emit(lib.modulePath(), context, threads, perThread);
    emitter.emit(lib.modulePath(), '0x1', 1, 5); // no context: nothing is sent
    await rec.waitFor((m) => m.filter((x) => x.name === 'image-change').length >= threads * perThread);
    rec.call({ type: 100, name: 'stop', id: 's1', context });
    await rec.reply('s1');
    await rec.barrier();
    const images = rec.texts.filter((t) => t.includes('"image-change"'));
    const perDisplay = {};
    for (const text of images) {
      const { arg } = JSON.parse(text);
      (perDisplay[arg.display_id] ||= []).push(arg.width);
    }
    // Skip the events of the connection that "run" started.
    const stop = rec.texts.findIndex((t) => t.includes('"system-state"'));
    return { context, texts: rec.texts.slice(stop - 1, stop + 3), images: images.length, sample: images[0],
      perDisplay };
  });
  assert.equal(r.texts[1],
    `{"type":101,"channelName":"tavro","name":"system-state","arg":{"state":2},"context":"${r.context}"}`);
  // "stop" reports the disconnected state before its reply.
  assert.deepEqual(r.texts.slice(2), [
    `{"type":101,"channelName":"tavro","name":"connect-state","arg":{"state":4},"context":"${r.context}"}`,
    '{"type":201,"id":"s1","data":{}}']);
  assert.equal(r.images, 800);
  assert.match(r.sample, new RegExp('^\\{"type":101,"channelName":"tavro","name":"image-change",' +
    '"arg":\\{"display_id":\\d,"width":\\d+,"height":1,"invalidate_x":0,"invalidate_y":0,' +
    `"invalidate_w":1,"invalidate_h":1,"type":0,"isYUV":0\\},"context":"${r.context}"\\}$`));
  for (const widths of Object.values(r.perDisplay)) {
    assert.deepEqual(widths, [...Array(200).keys()]);
  }
});

test('_TavroGetImage and _TavroSendData refuse what they cannot serve', async () => {
  const r = await runInChild(async (lib) => {
    const rec = new lib.EventRecorder();
    const context = await rec.run();
    const { _TavroGetImage: getImage, _TavroSendData: sendData } = rec.tavro;
    const out = Buffer.alloc(4096);
    const info = (kind) => {
      const b = Buffer.alloc(64);
      for (let i = 0; i < 16; i++) b.writeInt32LE(1000 + i, i * 4);
      b.writeInt32LE(kind, 0);
      return b;
    };
    const untouched = {};
    for (const kind of [2, 3, 5, -1, 0x7fffffff]) {
      const b = info(kind);
      const copy = Buffer.from(b);
      untouched[kind] = [getImage(out, b, context), b.equals(copy)];
    }
    return {
      untouched,
      displayNoImage: getImage(out, info(0), context),
      streamDead: getImage(out, info(1), '0x1234'),
      classroomDead: getImage(out, info(4), 'garbage'),
      classroomNoFrame: getImage(out, info(4), context),
      shortInfo: getImage(out, Buffer.alloc(8), context),
      notBuffers: getImage('a', 5, context),
      noArgs: getImage(),
      sendDead: sendData(Buffer.alloc(4096), 16, '0xdeadbeef'),
      sendLive: sendData(Buffer.alloc(4096), 64, context),
      // Longer than the buffer: only the buffer may be read (ASan checks).
      sendCut: sendData(Buffer.alloc(4096), 1 << 24, context),
      sendNegative: sendData(Buffer.alloc(4096), -5, context),
      sendNotBuffer: sendData('text', 4, context),
      longContext: sendData(Buffer.alloc(16), 4, 'x'.repeat(500)),
    };
  });
  for (const [kind, [code, same]] of Object.entries(r.untouched)) {
    assert.equal(code, 0, `kind ${kind}`);
    assert.ok(same, `kind ${kind} left the info array unchanged`);
  }
  assert.equal(r.displayNoImage, 2);
  assert.equal(r.streamDead, 2);
  assert.equal(r.classroomDead, 2);
  assert.equal(r.classroomNoFrame, 2);
  assert.equal(r.shortInfo, 2);
  assert.equal(r.notBuffers, 2);
  assert.equal(r.noArgs, 2);
  assert.equal(r.sendDead, 0);
  assert.equal(r.sendLive, 0);
  assert.equal(r.sendCut, 0);
  assert.equal(r.sendNegative, 0);
  assert.equal(r.sendNotBuffer, -1);
  assert.equal(r.longContext, 0);
});

test('the bound module keeps its process alive; a child that never ends is killed and reported', async () => {
  const hang = (lib) => {
    new lib.EventRecorder().call({ type: 100, name: 'echo-heart', id: 'e' });
    return new Promise(() => {});
  };
  await assert.rejects(runInChild(hang, { timeoutMs: 2000 }), /timed out/);
});

test('"crash" ends the process at once, but only for a live context', async () => {
  const crash = async (lib) => {
    const rec = new lib.EventRecorder();
    const context = await rec.run();
    rec.call({ type: 100, name: 'crash', id: 'c0', context: '0x10' });
    rec.call({ type: 100, name: 'crash', id: 'c1' });
    await rec.barrier();
    process.stdout.write('still alive\n');
    rec.call({ type: 100, name: 'crash', id: 'c2', context });
    process.stdout.write('not reached\n');
  };
  await assert.rejects(runInChild(crash), (error) => {
    assert.match(error.message, /child ended with 134/);
    assert.match(error.message, /still alive/);
    assert.doesNotMatch(error.message, /not reached/);
    return true;
  });
});

test('unloading the module (its environment ends) joins the threads it started', async () => {
  const r = await runInChild(async (lib) => {
    const { Worker } = require('node:worker_threads');
    // A worker is an environment of its own: the module loaded there is
    // unloaded when the worker ends.
    const runWorker = () => new Promise((resolve, reject) => {
      const worker = new Worker(`
        const { parentPort, workerData } = require('node:worker_threads');
        const tavro = require(workerData);
        globalThis._TavroCaller = (text) => { parentPort.postMessage(text); process.exit(0); };
        tavro._TavroCallee('{"type":100,"name":"echo-heart","id":"w"}');
      `, { eval: true, workerData: lib.modulePath() });
      let reply = null;
      worker.on('message', (text) => { reply = text; });
      worker.on('error', reject);
      worker.on('exit', () => resolve(reply));
    });
    const before = lib.threadCount();
    const replies = [];
    for (let i = 0; i < 3; i++) replies.push(await runWorker());
    return { before, after: await lib.settleThreads(before), replies };
  });
  assert.deepEqual(r.replies, Array(3).fill('{"type":201,"id":"w","data":{"value":0}}'));
  assert.equal(r.after, r.before, `threads before ${r.before}, after ${r.after}`);
});
