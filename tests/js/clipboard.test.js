'use strict';
// Clipboard and file transfer end to end: a child node process loads
// tavro.node and "run"s against the test host playing the guest agent
// (--guest): clipboard text and pictures both ways, the direction strategy,
// files dragged onto the remote desktop (hashes, progress, the 200 MB cap,
// cancel) and files the guest drags out onto the desktop directory ($HOME
// of the child, so that the desktop is $HOME/Desktop).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario } = require('./lib/tavro-test-host');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '100000'];

// Runs fn in a child whose $HOME is a fresh directory with a Desktop.
function withHome(fn) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-clip-'));
  fs.mkdirSync(path.join(home, 'Desktop'));
  const env = { HOME: home, TAVRO_HOME: home, CONNECT_FN: `(${CONNECT.toString()})` };
  return scenario(HOST_ARGS, fn, env, 60000).finally(() => fs.rmSync(home, { recursive: true, force: true }));
}

// Connects, waits for the agent set-up and announces the agent's clipboard
// capabilities (5 by demand, 10 maximum size: its answer, type 14, shows
// that the announcement was taken).
const CONNECT = async (lib, host, rec, extra = {}) => {
  const port = await host.port();
  const ctx = await rec.run({ host: '127.0.0.1', port: String(port), ...extra });
  await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 20000);
  // The data channel is the context's once its port is open.
  await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
  await host.command(`clip-caps ${(1 << 5) | (1 << 10)}`);
  await host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 14 ')), 20000);
  return ctx;
};

test('clipboard text and a PNG picture travel both ways byte-exact', async () => {
  const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
    const crypto = require('node:crypto');
    const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
    const connect = eval(process.env.CONNECT_FN);
    const ctx = await connect(lib, host, rec);
    const count = (prefix) => host.lines.filter((l) => l.startsWith(prefix)).length;
    const call = (name, arg) => rec.call({ type: 100, name, id: name, context: ctx, arg });
    const text = 'héllo wörld, 剪切板';
    const png = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), crypto.randomBytes(5000)]);

    // Local text: grab, the agent asks, the data goes out.
    call('clipboard-change', { type: 1, data: text });
    await host.waitFor(() => count('agent-msg 7 ') === 1, 20000);
    await host.command('clip-request 1');
    await host.waitFor(() => count('clip-data 1 ') === 1, 20000);
    // Local picture (base64 from the front end, PNG bytes to the agent).
    call('clipboard-change', { type: 2, data: png.toString('base64') });
    await host.waitFor(() => count('agent-msg 7 ') === 2, 20000);
    await host.command('clip-request 2');
    await host.waitFor(() => count('clip-data 2 ') === 1, 20000);
    // The agent's text: its grab makes the client ask at once.
    await host.command('clip-grab 1');
    await host.waitFor(() => count('agent-msg 8 ') === 1, 20000);
    await host.command(`clip-data 1 ${Buffer.from('from the guest').toString('hex')}`);
    // The agent's picture is fetched when the front end asks (key-hook).
    await host.command('clip-grab 2');
    // The front end asks only after the client has taken the grab in, which
    // it logs before it is done with it: the key-hook is repeated until the
    // request is out (a pending picture is asked for once).
    for (const end = Date.now() + lib.failureBound(20000); count('agent-msg 8 ') < 2 && Date.now() < end;) {
      call('key-hook', { enabled: 0 });
      await new Promise((r) => setTimeout(r, 200));
    }
    await host.waitFor(() => count('agent-msg 8 ') === 2, 20000);
    await host.command(`clip-data 2 ${png.toString('hex')}`);
    const events = await rec.waitFor((m) => m.filter((x) => x.name === 'clipboard-update').length === 2);
    return {
      data: host.lines.filter((l) => l.startsWith('clip-data ')),
      want: [`clip-data 1 ${Buffer.byteLength(text)} ${sha(Buffer.from(text))}`, `clip-data 2 ${png.length} ${sha(png)}`],
      updates: events.filter((x) => x.name === 'clipboard-update').map((x) => x.arg),
      png: png.toString('base64'),
    };
  }, { CONNECT_FN: `(${CONNECT.toString()})` }, 60000);
  assert.deepEqual(r.data, r.want);
  assert.deepEqual(r.updates, [{ type: 1, data: 'from the guest' }, { type: 2, data: r.png }]);
});

test('the direction strategy blocks local text and guest pictures, passes the rest', async () => {
  const strategy = {
    clipboard_in: { words: { enable: false }, picture: { enable: true } },
    clipboard_out: { words: { enable: true }, picture: { enable: false } },
  };
  const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
    const connect = eval(process.env.CONNECT_FN);
    const ctx = await connect(lib, host, rec, { clipBoardJson: process.env.STRATEGY });
    const count = (prefix) => host.lines.filter((l) => l.startsWith(prefix)).length;
    const call = (name, arg) => rec.call({ type: 100, name, id: name, context: ctx, arg });
    call('clipboard-change', { type: 1, data: 'blocked' });
    call('clipboard-change', { type: 2, data: Buffer.from('png').toString('base64') });
    await host.waitFor(() => count('agent-msg 7 ') === 1, 20000);
    await host.command('clip-grab 2');
    await host.command('clip-grab 1');
    await host.waitFor(() => count('agent-msg 8 ') === 1, 20000);
    call('key-hook', { enabled: 0 });
    // The agent queue keeps order: once this text is out, a request the
    // key-hook made would be out too.
    call('vdagent-text', { data: 'marker' });
    await host.waitFor(() => count('agent-msg 22 marker') === 1, 20000);
    return host.lines.filter((l) => /^agent-msg [78] /.test(l));
  }, { CONNECT_FN: `(${CONNECT.toString()})`, STRATEGY: JSON.stringify(strategy) }, 60000);
  // Payloads print as text: the type word 2 is "\x02\0\0\0", 1 is "\x01...".
  assert.equal(r.length, 2, r.join('\n'));
  assert.ok(r[0].startsWith('agent-msg 7 '), 'the picture grab');
  assert.ok(r[1].startsWith('agent-msg 8 '), 'the request for the guest text');
});

test('dragged files arrive whole with their progress; a second drag is ignored', async () => {
  const r = await withHome(async (lib, host, rec) => {
    const crypto = require('node:crypto');
    const fs = require('node:fs');
    const path = require('node:path');
    const connect = eval(process.env.CONNECT_FN);
    const ctx = await connect(lib, host, rec);
    const dir = fs.mkdtempSync(path.join(process.env.TAVRO_HOME, 'drag-'));
    const files = { 'empty.bin': 0, 'one.bin': 1924, 'two.bin': 1925, 'big.bin': 2 << 20 };
    const want = [];
    for (const [name, size] of Object.entries(files)) {
      const data = crypto.randomBytes(size);
      fs.writeFileSync(path.join(dir, name), data);
      const mtime = Math.floor(fs.statSync(path.join(dir, name)).mtimeMs / 1000) >>> 0;
      const pieces = Math.ceil(size / 1924);
      want.push(`clip-file ${name} ${size} ${crypto.createHash('sha256').update(data).digest('hex')} ${pieces} ${pieces ? mtime : 0}`);
    }
    const items = Object.keys(files).map((n) => path.join(dir, n));
    rec.call({ type: 100, name: 'dragdrop-file', id: 'd1', context: ctx, arg: { items } });
    rec.call({ type: 100, name: 'dragdrop-file', id: 'd2', context: ctx, arg: { items: [items[1]] } });
    await host.waitFor((l) => l.some((x) => x.startsWith('clip-end ')), 45000);
    await lib.waitForLog('tavro clip new drag  transfering!', 20000);
    const states = (await rec.waitFor((m) => m.some((x) => x.name === 'copy-file-state' && x.arg.percent === 100 &&
      x.arg.isDirectory === 1))).filter((x) => x.name === 'copy-file-state').map((x) => x.arg);
    return { want, got: host.lines.filter((l) => /^clip-(file|bad|end|start)/.test(l)), states };
  });
  assert.deepEqual(r.got.filter((l) => l.startsWith('clip-file')), r.want);
  assert.deepEqual(r.got.filter((l) => l.startsWith('clip-bad')), []);
  assert.equal(r.got.filter((l) => l.startsWith('clip-start')).length, 4, 'the second drag sent nothing');
  assert.deepEqual(r.got.slice(-1), ['clip-end 0']);
  const last = r.states[r.states.length - 1];
  assert.deepEqual({ ...last }, { taskID: 0, percent: 100, rate: 0, errorFlag: 0, startTime: 0, fileSize: 4, errorMsg: '',
    type: 1, state: 2, isDirectory: 1, totalCount: 4, finishCount: 4 });
  const progress = r.states.filter((s) => s.isDirectory === 0);
  assert.ok(progress.length >= 3, 'first and last piece of each file report');
  assert.ok(progress.every((s) => s.taskID >= 10001 && s.fileSize === 1924 + 1925 + (2 << 20) && s.errorMsg === ''));
  assert.equal(progress[progress.length - 1].percent, 100);
  assert.equal(progress[progress.length - 1].fileName, 'big.bin');
});

test('200 MB: exactly the cap starts and is cancelled, one byte more and a large drag-out are refused', async () => {
  const r = await withHome(async (lib, host, rec) => {
    const fs = require('node:fs');
    const path = require('node:path');
    const connect = eval(process.env.CONNECT_FN);
    const ctx = await connect(lib, host, rec, { scope: 'international' });
    const sparse = (name, size) => {
      const p = path.join(process.env.TAVRO_HOME, name);
      fs.closeSync(fs.openSync(p, 'w'));
      fs.truncateSync(p, size);
      return p;
    };
    const cap = sparse('cap.bin', 209715200);
    const over = sparse('over.bin', 209715201);
    rec.call({ type: 100, name: 'dragdrop-file', id: 'd1', context: ctx, arg: { items: [cap] } });
    await host.waitFor((l) => l.some((x) => x.startsWith('clip-start 209715200 cap.bin')), 20000);
    // The first progress event carries the task id to cancel.
    const first = await rec.waitFor((m) => m.some((x) => x.name === 'copy-file-state' && x.arg.fileName === 'cap.bin'));
    const task = first.find((x) => x.name === 'copy-file-state' && x.arg.fileName === 'cap.bin').arg.taskID;
    rec.call({ type: 100, name: 'cancel-file-transfer', id: 'c1', context: ctx, arg: { task_id: task, type: 1 } });
    await host.waitFor((l) => l.some((x) => x.startsWith('clip-end ')), 20000);
    rec.call({ type: 100, name: 'dragdrop-file', id: 'd2', context: ctx, arg: { items: [over] } });
    const big = Buffer.alloc(17);
    big.writeBigUInt64LE(209715201n, 1);
    big.writeBigUInt64LE(1n, 9);
    await host.command(`data-hex 37 0 ${big.toString('hex')}`);
    await host.waitFor((l) => l.filter((x) => x.startsWith('clip-cancel ')).length === 3, 20000);
    const errors = (await rec.waitFor((m) => m.filter((x) => x.name === 'copy-file-state' && x.arg.errorFlag === 1).length === 3))
      .filter((x) => x.name === 'copy-file-state' && x.arg.errorFlag === 1).map((x) => x.arg.errorMsg);
    return { task, lines: host.lines.filter((l) => /^clip-(start|cancel|file)/.test(l)), errors };
  });
  assert.ok(r.task >= 10001);
  assert.deepEqual(r.lines.filter((l) => l.startsWith('clip-start')), ['clip-start 209715200 cap.bin'],
    'the over-size drag sent nothing');
  assert.deepEqual(r.lines.filter((l) => l.startsWith('clip-cancel')), ['clip-cancel 2', 'clip-cancel 2', 'clip-cancel 1']);
  assert.equal(r.lines.filter((l) => l.startsWith('clip-file')).length, 0, 'no file completed');
  const tooLarge = 'Files over 200MB, please use the keyboard shortcuts Ctrl+C and Ctrl+V to copy and paste.';
  assert.deepEqual(r.errors.sort(), ['File copy has been canceled', tooLarge, tooLarge].sort());
});

test('guest files land on the desktop: same name prefixed, cancel removes the part, hostile names refused', async () => {
  const r = await withHome(async (lib, host, rec) => {
    const crypto = require('node:crypto');
    const fs = require('node:fs');
    const path = require('node:path');
    const connect = eval(process.env.CONNECT_FN);
    const ctx = await connect(lib, host, rec);
    const desktop = path.join(process.env.TAVRO_HOME, 'Desktop');
    const hex = (s) => Buffer.from(s).toString('hex');
    const call = (name, arg) => rec.call({ type: 100, name, id: name, context: ctx, arg });
    fs.writeFileSync(path.join(desktop, 'same.txt'), 'old');
    // File out: ask, accept, pieces.
    await host.command(`data-hex 7 0 01${hex('same.txt')}00`);
    await rec.waitFor((m) => m.some((x) => x.name === 'vm-drag-state' && x.arg.type === 1));
    call('vm-drag-end', { type: 1 });
    await host.waitFor((l) => l.some((x) => x.startsWith('data-msg 8 1 01')), 20000);
    await host.command(`file-out-send ${hex('same.txt')} 5000`);
    const sent = host.lines.find((l) => l.startsWith('clip-sent 5000 ')).split(' ')[2];
    const events = await rec.waitFor((m) => m.some((x) => x.name === 'copy-file-state' && x.arg.percent === 115));
    await host.command(`data-hex 10 0 00`);
    // A file out cancelled after its first piece.
    await host.command(`data-hex 7 0 01${hex('part.bin')}00`);
    await rec.waitFor((m) => m.filter((x) => x.name === 'vm-drag-state' && x.arg.type === 1).length === 2);
    call('vm-drag-end', { type: 1 });
    await host.waitFor((l) => l.filter((x) => x.startsWith('data-msg 8 1 01')).length === 2, 20000);
    const piece = Buffer.alloc(28 + 10);
    piece.writeUInt32LE(5000, 0);
    piece.writeUInt32LE(3, 4);
    piece.writeUInt32LE(10, 16);
    await host.command(`data-hex 9 0 ${piece.toString('hex')}`);
    await lib.waitForLog(`vm_file_out open ${path.join(desktop, 'part.bin')}`, 20000);
    const partExisted = fs.existsSync(path.join(desktop, 'part.bin'));
    call('cancel-file-transfer', { task_id: 0, type: 1 });
    await host.waitFor((l) => l.some((x) => x.startsWith('data-msg 8 1 02')), 20000);
    const cancel = await rec.waitFor((m) => m.some((x) => x.name === 'copy-file-state' && x.arg.errorFlag === 1));
    // Clipboard files from the guest, hostile names among them.
    await host.command(`clip-send-file ${hex('../escape.txt')} 10`);
    await host.command(`clip-send-file ${hex('/tmp/abs-' + process.pid)} 10`);
    await host.command(`clip-send-file ${hex('sub/dir/ok.bin')} 4000`);
    const okSha = host.lines.filter((l) => l.startsWith('clip-sent 4000 '))[0].split(' ')[2];
    await host.command('data-hex 36 0 00');
    await lib.waitForLog('tavro clip transfer end from vm', 20000);
    await lib.waitForLog('guest file name with a ".." part refused', 20000);
    const on = (p) => fs.existsSync(p);
    const read = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    const prefixed = fs.readdirSync(desktop).find((n) => /^\d+_same\.txt$/.test(n));
    return {
      percents: events.filter((x) => x.name === 'copy-file-state').map((x) => x.arg.percent),
      same: fs.readFileSync(path.join(desktop, 'same.txt'), 'utf8'),
      prefixedOk: prefixed ? read(path.join(desktop, prefixed)) === sent : false,
      partExisted, partGone: !on(path.join(desktop, 'part.bin')),
      cancel: cancel.filter((x) => x.name === 'copy-file-state' && x.arg.errorFlag === 1).map((x) => x.arg),
      okSame: read(path.join(desktop, 'sub', 'dir', 'ok.bin')) === okSha,
      escaped: on(path.join(process.env.TAVRO_HOME, 'escape.txt')) || on('/tmp/abs-' + process.pid),
    };
  });
  assert.deepEqual(r.percents, [38, 76, 76, 115]);
  assert.equal(r.same, 'old', 'the existing file stays untouched');
  assert.ok(r.prefixedOk, 'the new file has the time prefix and its bytes');
  assert.ok(r.partExisted && r.partGone, 'the partial file is removed on cancel');
  assert.equal(r.cancel.length, 1);
  assert.equal(r.cancel[0].errorMsg, '文件传输已取消');
  assert.equal(r.cancel[0].state, 0);
  assert.ok(r.okSame, 'a nested name lands below the desktop');
  assert.equal(r.escaped, false, 'nothing written outside the desktop');
});
