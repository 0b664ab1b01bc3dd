'use strict';
// The printer relay against a hostile guest, end to end: a front end (node
// loading tavro.node) in a private network namespace runs against the test
// host playing the guest (--guest). Printers listen on another address of
// that network (a machine of the LAN). A printer that never reads gets
// print data on 12 connections: the relay holds no more than its total and
// fails the connection that would pass it. A printer answers a guest that
// has stopped reading: the relay stops reading the printer and, once the
// guest reads again, every byte arrives in order. "stop" ends the session
// at once after each. The memory figure is the front end's RSS less its JS
// heap; under ThreadSanitizer it is printed, not asserted.
// TAVRO_TEST_PRINT_FILL_MB (each connection's data, 16 by default; 60 by
// hand) and TAVRO_TEST_PRINTER_ANSWER_MB (the answer, 48 by default; 384 by
// hand) set the sizes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withNetnsPair, OTHER_IP } = require('./lib/tavro-netns');
const { failureBound } = require('./lib/test-time');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '100000'];
const FILL_MB = Number(process.env.TAVRO_TEST_PRINT_FILL_MB) || 16;
const ANSWER_MB = Number(process.env.TAVRO_TEST_PRINTER_ANSWER_MB) || 48;
const underTsan = /tsan/.test(process.env.TAVRO_SANITIZER_PRELOAD || process.env.LD_PRELOAD || '');
const mb = (bytes) => (bytes / 1048576).toFixed(1);
// The memory figure is ours, not the sanitizer's: a small quarantine of
// freed blocks (ASan keeps 256 MB by default) and a shadow flushed often.
const extend = (name, more) => ({ [name]: [process.env[name], more].filter(Boolean).join(':') });
const FE_ENV = { ...extend('ASAN_OPTIONS', 'quarantine_size_mb=8'), ...extend('TSAN_OPTIONS', 'flush_memory_ms=100') };

// In the front end: the session up to its data channel, and helpers.
async function session(state, lib, a) {
  const { TestHost } = require(a.hostLib);
  state.host = new TestHost(a.hostArgs);
  state.ctx = await state.rec.run({ host: '127.0.0.1', port: String(await state.host.port()) });
  await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
}
const SESSION = { hostLib: require.resolve('./lib/tavro-test-host'), hostArgs: HOST_ARGS };

// In the front end: "stop", and how long state 5 took (ms).
async function stopSession(state) {
  const start = Date.now();
  state.rec.call({ type: 100, name: 'stop', id: 'stop', context: state.ctx });
  await state.rec.waitFor((m) => m.some((x) => x.context === state.ctx && x.name === 'connect-state'
    && x.arg.state === 5), 20000);
  return Date.now() - start;
}

// Runs body(state, lib, arg) in a front end whose session is up, then
// "stop"; answers body's result with stopMs, how long state 5 took.
async function inSession(t, body, arg) {
  let r;
  await withNetnsPair(t, async (pair, open) => {
    const fe = open(pair.teacher, FE_ENV);
    await fe.eval(session, SESSION);
    r = await fe.eval(body, arg);
    r.stopMs = await fe.eval(stopSession);
    await fe.eval(async (state) => state.done());
  });
  return r;
}

test('12 relay connections to a printer that never reads stay within the relay\'s total; stop at once',
  { timeout: failureBound(300000) }, async (t) => {
    const r = await inSession(t, async (state, lib, a) => {
      const net = require('node:net');
      const native = () => { const m = process.memoryUsage(); return m.rss - m.heapTotal; };
      const held = [];
      const printer = net.createServer((s) => { s.pause(); s.on('error', () => {}); held.push(s); });
      await new Promise((resolve) => printer.listen(0, a.lanIp, resolve));
      const before = native();
      let most = before;
      for (let id = 1; id <= 12; id++) {
        await state.host.command(`printer-fill ${id} ${a.lanIp} ${printer.address().port} ${a.fillMb}`);
        most = Math.max(most, native());
      }
      await state.host.waitFor((l) => l.filter((x) => x.startsWith('printer-filled ')).length === 12, 120000);
      // Every piece has reached the relay once the last one's line is in the log.
      await lib.waitFor('every piece at the relay', () => lib.readLog().split('redir_printer_from_vm connection id: ')
        .length - 1 >= 12 * a.fillMb * 16, 120000);
      most = Math.max(most, native());
      const log = lib.readLog();
      const out = {
        before, most,
        failed: log.split('\n').filter((l) => l.includes('the most the relay may hold: connection closed')).length,
        connections: held.length,
      };
      state.done = () => { for (const s of held) s.destroy(); printer.close(); };
      return out;
    }, { lanIp: OTHER_IP, fillMb: FILL_MB });
    t.diagnostic(`12 x ${FILL_MB} MiB to a printer that never reads: RSS less JS heap +${mb(r.most - r.before)} MiB, `
      + `${r.failed} connections failed past the total, stop to state 5 in ${r.stopMs} ms`);
    // The printers' kernel buffers take a few MiB a connection before the
    // relay holds any: past that the relay's total (64 MiB) is reached.
    if (12 * FILL_MB >= 192) assert.ok(r.failed >= 1, 'the connection past the total failed');
    assert.equal(r.connections, 12, 'every connection reached the LAN printer');
    if (!underTsan) assert.ok(r.most - r.before <= 128 * 1048576, `RSS less JS heap +${mb(r.most - r.before)} MiB`);
    assert.ok(r.stopMs <= failureBound(2000), `stop took ${r.stopMs} ms`);
  });

test('a LAN printer answering a guest that does not read: the relay waits, every byte arrives in order; stop at once',
  { timeout: failureBound(300000) }, async (t) => {
    const r = await inSession(t, async (state, lib, a) => {
      const net = require('node:net');
      const native = () => { const m = process.memoryUsage(); return m.rss - m.heapTotal; };
      const size = a.answerMb * 1048576;
      // The answer, made a piece at a time, and its FNV-1a 32 hash.
      const piece = (off) => {
        const b = Buffer.alloc(65536);
        for (let k = 0; k < b.length; k++) b[k] = ((off + k) * 7 + ((off + k) >>> 13)) & 0xff;
        return b;
      };
      let hash = 2166136261;
      for (let off = 0; off < size; off += 65536) {
        const b = piece(off);
        for (let k = 0; k < b.length; k++) hash = Math.imul(hash ^ b[k], 16777619) >>> 0;
      }
      let written = 0;
      const printer = net.createServer((s) => {
        s.on('error', () => {});
        const more = () => {
          while (written < size) {
            const ok = s.write(piece(written));
            written += 65536;
            if (!ok) { s.once('drain', more); return; }
          }
        };
        s.once('data', more);
      });
      await new Promise((resolve) => printer.listen(0, a.lanIp, resolve));
      const host = state.host;
      await host.command('printer-sink 70');
      await host.command('data-hold');
      const before = native();
      const job = Buffer.from('@PJL INFO STATUS');
      const head = Buffer.alloc(12);
      head.writeUInt32LE(a.lanIp.length, 0);
      head.writeUInt32LE(printer.address().port, 4);
      head.writeUInt32LE(70, 8);
      await host.command(`data-hex 1 0 ${Buffer.concat([head, Buffer.from(a.lanIp), job]).toString('hex')}`);
      await lib.waitForLog('reading the printer paused', 60000);
      let most = native();
      for (let i = 0; i < 10; i++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        most = Math.max(most, native());
      }
      const writtenWhenPaused = written;
      await host.command('data-release');
      const report = async () => {
        await host.command('printer-sink-report 70');
        const line = host.lines.filter((l) => l.startsWith('printer-sink 70 ')).pop();
        return line ? line.split(' ') : null;
      };
      let got = null;
      await lib.waitFor('the whole answer', async () => {
        got = await report();
        return got && Number(got[2]) >= size;
      }, 240000);
      const out = {
        before, most, writtenWhenPaused, size,
        bytes: Number(got[2]), hash: got[3], want: hash.toString(16).padStart(8, '0'),
      };
      state.done = () => printer.close();
      return out;
    }, { lanIp: OTHER_IP, answerMb: ANSWER_MB });
    t.diagnostic(`${ANSWER_MB} MiB answer, guest not reading: RSS less JS heap +${mb(r.most - r.before)} MiB, `
      + `printer had written ${mb(r.writtenWhenPaused)} MiB when the relay paused; stop to state 5 in ${r.stopMs} ms`);
    assert.equal(r.bytes, r.size, 'every byte reached the guest');
    assert.equal(r.hash, r.want, 'in order');
    assert.ok(r.writtenWhenPaused < r.size, 'the relay did not read the whole answer while the guest did not read');
    if (!underTsan) assert.ok(r.most - r.before <= 64 * 1048576, `RSS less JS heap +${mb(r.most - r.before)} MiB`);
    assert.ok(r.stopMs <= failureBound(2000), `stop took ${r.stopMs} ms`);
  });
