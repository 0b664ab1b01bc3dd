'use strict';
// Files the guest sends to the local desktop, end to end: a child node
// process loads tavro.node and "run"s against the test host playing the
// guest agent (--guest). A polite guest announces its clipboard files (31),
// sends them (33/34) and ends the transfer (36); a hostile one sends file-out
// pieces nobody accepted, starts at piece 1 over an existing file, sends
// more than it announced, repeats a finished file and names the home
// folder's own start-up files. Where xdg-user-dirs finds no Desktop it makes
// the desktop folder $HOME itself: the hostile cases run so. Two guests of
// one front end copying files out at once each fill only their own files.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario } = require('./lib/tavro-test-host');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '100000'];

// Connects and waits until the data channel is the context's.
const CONNECT = async (lib, host, rec) => {
  const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
  await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
  return ctx;
};

// Runs fn in a child whose $HOME is a fresh folder; with desktopIsHome the
// user's folder settings make $HOME the desktop, else $HOME/Desktop is.
function withHome(desktopIsHome, fn, extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-gfiles-'));
  const config = path.join(home, '.config');
  fs.mkdirSync(config);
  if (desktopIsHome) fs.writeFileSync(path.join(config, 'user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/"\n');
  else fs.mkdirSync(path.join(home, 'Desktop'));
  const env = { HOME: home, TAVRO_HOME: home, XDG_CONFIG_HOME: config, CONNECT_FN: `(${CONNECT.toString()})`, ...extraEnv };
  return scenario(HOST_ARGS, fn, env, 90000).finally(() => fs.rmSync(home, { recursive: true, force: true }));
}

test('a hostile guest writes nothing it was not allowed, over nothing that was there, no more than it said', async () => {
  const r = await withHome(true, async (lib, host, rec) => {
    const fs = require('node:fs');
    const path = require('node:path');
    const ctx = await eval(process.env.CONNECT_FN)(lib, host, rec);
    const home = process.env.TAVRO_HOME;
    const hex = (s) => Buffer.from(s).toString('hex');
    const call = (name, arg) => rec.call({ type: 100, name, id: `${name}-${Date.now()}`, context: ctx, arg });
    const asks = (m) => m.filter((x) => x.name === 'vm-drag-state' && x.arg.type === 1).length;
    const answers = (code) => host.lines.filter((l) => l === `data-msg 8 1 0${code}`).length;
    // The guest asks; the user answers with `code` (1 accept, 2 refuse).
    const ask = async (name, code) => {
      const n = asks(rec.messages());
      const a = answers(code);
      await host.command(`file-out-request 1 ${hex(name)}`);
      await rec.waitFor((m) => asks(m) > n);
      call('vm-drag-end', { type: code });
      await host.waitFor(() => answers(code) > a, 20000);
    };
    // Pieces are handled in order on the data channel's thread: a file
    // out of an accepted name that is logged as opened shows that the
    // pieces before it were taken.
    const barrier = async (tag) => {
      await ask(`barrier-${tag}.txt`, 1);
      await host.command('file-out-piece 1 1 0 1');
      await host.command('file-out-finish');
      await lib.waitForLog(`vm_file_out open ${path.join(home, `barrier-${tag}.txt`)}`, 20000);
    };
    fs.writeFileSync(path.join(home, '.bashrc'), 'old rc');
    fs.writeFileSync(path.join(home, 'same.txt'), 'old');
    const out = {};

    // Refused: the pieces that follow are dropped.
    await ask('refused.txt', 2);
    await host.command('file-out-piece 10 1 0 10');
    // Asked but not answered yet: the guest does not wait.
    await host.command(`file-out-request 1 ${hex('early.txt')}`);
    await host.command('file-out-piece 10 1 0 10');
    await rec.waitFor((m) => asks(m) >= 2);
    call('vm-drag-end', { type: 2 });
    // Accepted, starting at piece 1 of 2 over an existing file.
    await ask('same.txt', 1);
    await host.command('file-out-piece 3848 2 1 1924');
    await host.command('file-out-finish');
    // Accepted, and more than announced: 100 bytes said, 3 full pieces sent.
    await ask('lie.bin', 1);
    for (const i of [0, 1, 2]) await host.command(`file-out-piece 100 3 ${i} 1924`);
    // The same file again after its last piece: the consent is used up.
    await host.command('file-out-piece 100 1 0 50');
    await host.command('file-out-finish');
    // A hidden name accepted by the user is still refused.
    await ask('.bashrc', 1);
    await host.command('file-out-piece 6 1 0 6');
    await host.command('file-out-finish');
    // A file left unfinished (finished without its last piece) takes none
    // of the next file's pieces.
    await ask('unfinished.bin', 1);
    await host.command('file-out-piece 5772 3 0 1924');
    await host.command('file-out-finish');
    await ask('next.bin', 1);
    await host.command('file-out-piece 100 1 0 100');
    await host.command('file-out-finish');
    await barrier('file-out');

    // Clipboard files: hidden names that would reach the home folder's
    // start-up files, one over an existing file, one longer than it said.
    await host.command(`guest-notice 20 3`);
    await host.command(`guest-start 10 ${hex('.config/autostart/x.desktop')}`);
    await host.command('guest-piece 1 0 10 0');
    await host.command(`guest-start 6 ${hex('.bashrc')}`);
    await host.command('guest-piece 1 0 6 0');
    await host.command(`guest-start 4 ${hex('same.txt')}`);
    await host.command('guest-piece 1 0 4 0');
    await host.command(`guest-start 10 ${hex('lie2.bin')}`);
    await host.command('guest-piece 2 0 1924 0');
    await host.command('guest-piece 2 1 1924 0');
    // A piece repeated after the file is whole is dropped.
    await host.command('guest-piece 2 1 1924 0');
    await host.command('guest-end 0');
    await lib.waitForLog('tavro clip transfer end from vm', 20000);
    await barrier('clipboard');

    const size = (name) => (fs.existsSync(path.join(home, name)) ? fs.statSync(path.join(home, name)).size : -1);
    const names = fs.readdirSync(home);
    out.refused = size('refused.txt');
    out.early = size('early.txt');
    out.unfinished = [size('unfinished.bin'), size('next.bin')];
    out.same = fs.readFileSync(path.join(home, 'same.txt'), 'utf8');
    out.prefixed = names.filter((n) => /^\d+_(\d+_)?same\.txt$/.test(n)).map(size).sort((a, b) => a - b);
    out.lie = names.filter((n) => /lie\.bin$/.test(n)).map((n) => [n, size(n)]);
    out.lie2 = names.filter((n) => /lie2\.bin$/.test(n)).map((n) => [n, size(n)]);
    out.bashrc = fs.readFileSync(path.join(home, '.bashrc'), 'utf8');
    out.autostart = fs.existsSync(path.join(home, '.config', 'autostart'));
    out.hidden = names.filter((n) => /_\.bashrc$/.test(n));
    out.logs = ['did not accept, dropped', 'with a hidden part refused: .config/autostart/x.desktop',
      'with a hidden part refused: .bashrc', 'lie.bin: bytes beyond its 100 announced bytes dropped',
      'lie2.bin: bytes beyond its 10 announced bytes dropped'].filter((t) => !lib.readLog().includes(t));
    return out;
  });
  assert.equal(r.refused, -1, 'a refused file out writes nothing');
  assert.equal(r.early, -1, 'pieces before the answer are dropped');
  assert.equal(r.same, 'old', 'the existing file stays untouched whatever piece comes first');
  // Clipboard (4 bytes) and file out (1,924 bytes from piece 1).
  assert.deepEqual(r.prefixed, [4, 1924], 'the new files carry the time prefix');
  assert.deepEqual(r.lie, [['lie.bin', 100]], 'no more than announced, and no second file from a repeat');
  assert.deepEqual(r.lie2, [['lie2.bin', 10]]);
  assert.deepEqual(r.unfinished, [1924, 100]);
  assert.equal(r.bashrc, 'old rc');
  assert.equal(r.autostart, false, 'no start-up folder made');
  assert.deepEqual(r.hidden, []);
  assert.deepEqual(r.logs, [], 'each refusal is logged');
});

test('a polite guest copies two files out: progress, then 100 % with "文件传输成功"; a full guest says so', async () => {
  const r = await withHome(false, async (lib, host, rec) => {
    const fs = require('node:fs');
    const path = require('node:path');
    await eval(process.env.CONNECT_FN)(lib, host, rec);
    const desktop = path.join(process.env.TAVRO_HOME, 'Desktop');
    const hex = (s) => Buffer.from(s).toString('hex');
    // 2,000 bytes (two pieces) and 1,000 bytes (one).
    await host.command('guest-notice 3000 2');
    await host.command(`guest-start 2000 ${hex('one.bin')}`);
    await host.command('guest-piece 2 0 1924 0');
    await host.command('guest-piece 2 1 76 1700000000');
    await host.command(`guest-start 1000 ${hex('dir/two.bin')}`);
    await host.command('guest-piece 1 0 1000 1700000000');
    await host.command('guest-end 0');
    const done = (m) => m.some((x) => x.name === 'copy-file-state' && x.arg.percent === 100);
    const states = (await rec.waitFor(done)).filter((x) => x.name === 'copy-file-state').map((x) => x.arg);
    await lib.waitForLog('tavro clip transfer end from vm', 20000);
    // The guest's answer to a drag onto it: no room there.
    await host.command('guest-answer 1');
    const full = (await rec.waitFor((m) => m.some((x) => x.name === 'copy-file-state' && x.arg.errorFlag === 1)))
      .find((x) => x.name === 'copy-file-state' && x.arg.errorFlag === 1).arg.errorMsg;
    const pattern = (from, n) => Buffer.from(Array.from({ length: n }, (_, k) => ((from + k) * 131 + 7) & 0xff));
    return {
      full,
      states,
      one: fs.readFileSync(path.join(desktop, 'one.bin')).equals(Buffer.concat([pattern(0, 1924), pattern(1924, 76)])),
      two: fs.readFileSync(path.join(desktop, 'dir', 'two.bin')).equals(pattern(0, 1000)),
    };
  });
  assert.ok(r.one && r.two, 'both files byte-exact');
  assert.ok(['存储空间已满，请及时清理不必要的文件', 'The storage space is full, please clear unnecessary files in time']
    .includes(r.full), r.full);
  const last = r.states[r.states.length - 1];
  assert.equal(last.percent, 100);
  assert.equal(last.errorMsg, '文件传输成功');
  assert.equal(last.fileName, 'dir/two.bin');
  assert.equal(last.fileSize, 3000, 'the announced total');
  assert.ok(last.taskID >= 10001, 'the notice took a task id');
  // The first file's last piece reports its share of the total.
  const first = r.states.find((s) => s.fileName === 'one.bin' && s.errorMsg === '文件传输成功');
  assert.equal(first && first.percent, 66);
});

test('two guests in one process copy files out at once: every file holds its own guest\'s bytes', async () => {
  const N = 6;
  const SIZE = 150000;
  const r = await withHome(false, async (lib, host, rec) => {
    const fs = require('node:fs');
    const path = require('node:path');
    const { TestHost } = require(process.env.TAVRO_TEST_HOST_JS);
    const second = new TestHost(JSON.parse(process.env.HOST_ARGS_JSON));
    try {
      const hosts = [host, second];
      const contexts = [];
      for (const h of hosts) contexts.push(await rec.run({ host: '127.0.0.1', port: String(await h.port()) }));
      const opened = 'data channel port: org.tavro-space.data.0 opened';
      const end = Date.now() + lib.failureBound(20000);
      while (lib.readLog().split(opened).length - 1 < 2) {
        if (Date.now() > end) throw new Error('the two data channels did not open');
        await new Promise((done) => setTimeout(done, 20));
      }
      const hex = (s) => Buffer.from(s).toString('hex');
      const n = Number(process.env.FILES);
      const size = Number(process.env.SIZE);
      // Each guest sends its files as fast as it can, both at once; the
      // second guest's bytes are the pattern from offset 128, which differs
      // from the first guest's at every byte.
      await Promise.all(hosts.map(async (h, g) => {
        await h.command(`guest-prepare ${n * size} ${n}`);
        for (let i = 0; i < n; i++) await h.command(`guest-file ${size} ${g * 128} ${hex(`g${g}-${i}.bin`)}`);
      }));
      const received = (m, ctx) => m.filter((x) => x.name === 'copy-file-state' && x.context === ctx &&
        x.arg.errorMsg === '文件传输成功').length;
      await rec.waitFor((m) => contexts.every((ctx) => received(m, ctx) >= n), 60000);
      const desktop = path.join(process.env.TAVRO_HOME, 'Desktop');
      const pattern = (from, k) => Buffer.from(Array.from({ length: k }, (_, j) => ((from + j) * 131 + 7) & 0xff));
      const wrong = [];
      for (let g = 0; g < 2; g++) {
        const want = pattern(g * 128, size);
        for (let i = 0; i < n; i++) {
          const name = `g${g}-${i}.bin`;
          const file = path.join(desktop, name);
          if (!fs.existsSync(file) || !fs.readFileSync(file).equals(want)) wrong.push(name);
        }
      }
      return { wrong, names: fs.readdirSync(desktop).sort() };
    } finally {
      await second.stop();
    }
  }, {
    TAVRO_TEST_HOST_JS: require.resolve('./lib/tavro-test-host'), HOST_ARGS_JSON: JSON.stringify(HOST_ARGS),
    FILES: String(N), SIZE: String(SIZE),
  });
  assert.deepEqual(r.wrong, [], `files holding bytes not their own guest's: ${r.wrong}`);
  assert.equal(r.names.length, 2 * N, r.names.join(' '));
});
