'use strict';
// kestrad end to end: the real daemon, a websocket client and real processes.
// One daemon may run per user (its lock file in the user's runtime
// directory, here one of this file's own), so the tests of this file run one
// after another.
const { test, after } = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { failureBound, sleep, waitFor } = require('./lib/test-time');

const buildDir = process.env.TAVRO_BUILD_DIR || path.join(__dirname, '..', '..', 'build', 'asan');
const kestradDir = path.join(buildDir, 'programs', 'kestrad');
const kestrad = path.join(kestradDir, 'kestrad');
const magic = fs.readFileSync(path.join(kestradDir, 'register-magic.txt'), 'utf8').trim();

// Every daemon of this file keeps its lock in one runtime directory of its
// own, whatever the machine's other daemons do.
const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrad-run-'));
process.env.XDG_RUNTIME_DIR = runtimeDir;

// Plain system programs get no sanitizer runtime preloaded.
const plainEnv = require('./lib/sanitizer').plainEnv();

const started = new Set();
after(() => {
    for (const child of started) {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    fs.rmSync(runtimeDir, { recursive: true, force: true });
});

function exited(child) {
    if (child.exitCode !== null || child.signalCode !== null) {
        return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
    }
    return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

function run(args, env) {
    return spawnSync(kestrad, args, { env, encoding: 'utf8', timeout: 20000 });
}

function readKeyFile(file) {
    try {
        const text = fs.readFileSync(file, 'utf8');
        const pid = /^pid=(\d+)$/m.exec(text);
        const port = /^port=(\d+)$/m.exec(text);
        return text.startsWith('[info]') && pid && port ? { pid: +pid[1], port: +port[1] } : null;
    } catch {
        return null;
    }
}

function configHome() {
    return fs.mkdtempSync(path.join(os.tmpdir(), 'kestrad-cfg-'));
}

// Starts `kestrad -x` with a private configuration directory and waits for
// its key file.
async function startDaemon({ quiet = false, anyPort = false } = {}) {
    const home = configHome();
    const env = { ...process.env, XDG_CONFIG_HOME: home };
    // A busy daemon logs a lot: that log goes to a file.
    const logFile = path.join(home, 'kestrad.log');
    const logFd = quiet ? fs.openSync(logFile, 'w') : null;
    const child = spawn(kestrad, ['-x'], { env, stdio: ['ignore', 'ignore', quiet ? logFd : 'pipe'] });
    if (quiet) fs.closeSync(logFd);
    started.add(child);
    let log = '';
    if (!quiet) child.stderr.on('data', (d) => { log += d; });
    const tail = () => (quiet ? fs.readFileSync(logFile, 'utf8').slice(-4000) : log);
    const keyFile = path.join(home, 'kestrad.conf');
    const key = await waitFor('the key file', () => {
        if (child.exitCode !== null) throw new Error(`kestrad exited with ${child.exitCode}: ${tail()}`);
        return readKeyFile(keyFile);
    }, 20000);
    assert.strictEqual(key.pid, child.pid);
    if (!anyPort) assert.ok(key.port >= 7676 && key.port <= 7775, `port ${key.port}`);
    return { child, env, home, keyFile, port: key.port, log: tail };
}

async function stopDaemon(daemon, signal = 'SIGINT') {
    daemon.child.kill(signal);
    const result = await exited(daemon.child);
    fs.rmSync(daemon.home, { recursive: true, force: true });
    return result;
}

// A websocket client that keeps every reply it gets.
async function connect(port) {
    return waitFor('the websocket server', () => new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`, 'websocket');
        ws.replies = [];
        ws.on('message', (data) => ws.replies.push(data.toString()));
        ws.once('open', () => resolve(ws));
        ws.once('error', () => resolve(null));
    }), 20000);
}

function sleeper(options = {}) {
    const child = spawn('sleep', ['1000'], { env: plainEnv, stdio: 'ignore', ...options });
    started.add(child);
    return child;
}

const register = (ws, pid, timeout, m = magic) => ws.send(JSON.stringify({ type: 1, magic: m, pid, timeout }));
const heartbeat = (ws, pid) => ws.send(JSON.stringify({ type: 2, pid }));
const reply = (pid) => `{"type":3,"pid":${pid}}`;

test('command line: version text and invalid arguments', () => {
    const version = run(['-v'], process.env);
    assert.strictEqual(version.status, 0);
    assert.strictEqual(version.stdout, '2.2.0 Aug  1 2023 02:57:08\n');

    const bad = run(['--no-such-option'], process.env);
    assert.strictEqual(bad.status, 255);
    assert.match(bad.stderr, /^Invalid arguments, /);
});

test('registered processes are killed when their heartbeats stop, and only then', async () => {
    const daemon = await startDaemon();
    const ws = await connect(daemon.port);

    const silent = sleeper();
    const beating = sleeper();
    const badMagic = sleeper();
    const stranger = process.getuid() === 0 ? sleeper({ uid: 65534, gid: 65534 }) : null;

    const registeredAt = Date.now();
    register(ws, silent.pid, 1000);
    register(ws, beating.pid, 3000);
    ws.send(JSON.stringify({ type: 1, magic: 5, pid: badMagic.pid, timeout: 1000 }));
    if (stranger) register(ws, stranger.pid, 1000);
    // Messages of one connection are handled in order: the replies show
    // which of the pids were registered.
    heartbeat(ws, 424242);
    heartbeat(ws, badMagic.pid);
    if (stranger) heartbeat(ws, stranger.pid);
    heartbeat(ws, beating.pid);
    await waitFor('the first reply', () => ws.replies.length >= 1, 10000);
    assert.deepStrictEqual(ws.replies, [reply(beating.pid)]);

    const timer = setInterval(() => heartbeat(ws, beating.pid), 200);
    try {
        const result = await Promise.race([exited(silent), sleep(15000).then(() => null)]);
        assert.deepStrictEqual(result, { code: null, signal: 'SIGKILL' });
        assert.ok(Date.now() - registeredAt >= 1000, 'killed before its time-out');
        await sleep(1500);
        assert.strictEqual(beating.exitCode, null);
        assert.strictEqual(beating.signalCode, null);
        assert.strictEqual(badMagic.signalCode, null, 'registered with a magic that is not a text');
        if (stranger) assert.strictEqual(stranger.signalCode, null, 'process of another user was killed');
    } finally {
        clearInterval(timer);
    }
    assert.ok(ws.replies.length >= 5);
    assert.ok(ws.replies.every((r) => r === reply(beating.pid)), ws.replies.join(' '));

    // Heartbeats stop: it goes too, and its entry with it.
    const result = await Promise.race([exited(beating), sleep(15000).then(() => null)]);
    assert.deepStrictEqual(result, { code: null, signal: 'SIGKILL' });
    const count = ws.replies.length;
    heartbeat(ws, beating.pid);
    await sleep(700);
    assert.strictEqual(ws.replies.length, count);

    ws.close();
    assert.deepStrictEqual(await stopDaemon(daemon), { code: 0, signal: null });
    assert.match(daemon.log(), /kestrad kill process \(pid=\d+, timeout=1000\) due to timeout/);
    assert.match(daemon.log(), /kestrad magic error when init: 5\n/);
});

test('malformed, oversized and binary messages are ignored; pids below 1 are never signalled', async () => {
    const daemon = await startDaemon();
    const ws = await connect(daemon.port);
    ws.send('not json');
    ws.send('{"type":2,"pid":"0"}');
    ws.send(JSON.stringify({ type: 1, magic, pid: 0, timeout: 100, pad: 'x'.repeat(10000) }));
    ws.send(Buffer.from([0x7b, 0x00, 0xff]), { binary: true });
    register(ws, -3, 10);
    heartbeat(ws, -3);
    await waitFor('a reply', () => ws.replies.length >= 1, 10000);
    assert.deepStrictEqual(ws.replies, [reply(-3)]);
    await waitFor('the entry to expire', () => /kill process \(pid=-3, timeout=10\)/.test(daemon.log()), 10000);
    heartbeat(ws, 0); // the oversized registration came in pieces and was dropped
    heartbeat(ws, -3);
    register(ws, -4, 60000);
    heartbeat(ws, -4);
    await waitFor('a reply', () => ws.replies.length >= 2, 10000);
    assert.deepStrictEqual(ws.replies, [reply(-3), reply(-4)]);
    ws.close();
    assert.deepStrictEqual(await stopDaemon(daemon), { code: 0, signal: null });
});

test('one daemon per user, in the foreground and detached', async () => {
    const daemon = await startDaemon();
    const second = run(['-x'], { ...process.env, XDG_CONFIG_HOME: configHome() });
    assert.strictEqual(second.status, 254);
    assert.strictEqual(second.stderr, `kestrad lock refused: another kestrad holds the lock file ${
        path.join(runtimeDir, 'kestrad.lock')}\nexist kestrad process, exit\n`);

    // A detached one returns at once with 0, and its child gives up quietly.
    const detached = run([], daemon.env);
    assert.strictEqual(detached.status, 0);
    await sleep(1000);
    assert.deepStrictEqual(readKeyFile(daemon.keyFile), { pid: daemon.child.pid, port: daemon.port });
    assert.deepStrictEqual(await stopDaemon(daemon), { code: 0, signal: null });

    // With no daemon running, the detached child takes over and serves.
    const home = configHome();
    const env = { ...process.env, XDG_CONFIG_HOME: home };
    assert.strictEqual(run([], env).status, 0);
    const keyFile = path.join(home, 'kestrad.conf');
    const key = await waitFor('the key file', () => readKeyFile(keyFile), 20000);
    try {
        const ws = await connect(key.port);
        register(ws, 0, 60000);
        heartbeat(ws, 0);
        await waitFor('a reply', () => ws.replies.length >= 1, 10000);
        assert.deepStrictEqual(ws.replies, [reply(0)]);
        ws.close();
    } finally {
        process.kill(key.pid, 'SIGINT'); // the daemon this test started
    }
    await waitFor('the key file to go', () => !fs.existsSync(keyFile), 20000);
    fs.rmSync(home, { recursive: true, force: true });
});

// A folder of its own for a test, made as asked: 'own' (0700), 'open'
// (writable by all), 'foreign' (another user's; root only).
function folder(kind) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrad-dir-'));
    if (kind === 'open') fs.chmodSync(dir, 0o777);
    if (kind === 'foreign') {
        fs.chmodSync(dir, 0o755);
        fs.chownSync(dir, 65534, 65534);
    }
    return dir;
}

test('each refusal of the lock says why before "exist kestrad process, exit"', async (t) => {
    const rows = [
        {
            name: 'no folder of its own',
            make: () => ({ run: folder('open'), config: folder('open') }),
            reason: /^kestrad lock refused: no folder of the user's own for the lock file: .* can be written by others \(mode 0777\); .* can be written by others \(mode 0777\)\n/,
        },
        {
            name: 'a lock file that is a link',
            make: () => {
                const run = folder('own');
                fs.symlinkSync(path.join(run, 'elsewhere'), path.join(run, 'kestrad.lock'));
                return { run, config: folder('own') };
            },
            reason: /^kestrad lock refused: the lock file .*kestrad\.lock cannot be opened: it is a symbolic link\n/,
        },
    ];
    if (process.getuid() === 0) {
        rows.push({
            name: 'a lock file of another user',
            make: () => {
                const run = folder('own');
                fs.writeFileSync(path.join(run, 'kestrad.lock'), '');
                fs.chownSync(path.join(run, 'kestrad.lock'), 65534, 65534);
                return { run, config: folder('own') };
            },
            reason: /^kestrad lock refused: the lock file .*kestrad\.lock belongs to uid 65534, not to uid 0\n/,
        });
    } else {
        t.diagnostic('another user\'s lock file needs root');
    }
    for (const row of rows) {
        const dirs = row.make();
        try {
            const r = run(['-x'], { ...process.env, XDG_RUNTIME_DIR: dirs.run, XDG_CONFIG_HOME: dirs.config });
            assert.strictEqual(r.status, 254, row.name);
            assert.match(r.stderr, row.reason, row.name);
            assert.match(r.stderr, /\nexist kestrad process, exit\n$/, row.name);
            assert.strictEqual(r.stderr.split('\n').length, 3, `${row.name}: ${r.stderr}`);
            assert.strictEqual(fs.existsSync(path.join(dirs.config, 'kestrad.conf')), false, row.name);
            assert.strictEqual(fs.existsSync(path.join(dirs.run, 'elsewhere')), false, row.name);
        } finally {
            fs.rmSync(dirs.run, { recursive: true, force: true });
            fs.rmSync(dirs.config, { recursive: true, force: true });
        }
    }
});

test('a configuration folder that is not the user\'s own gets no key file, and the daemon goes on', async (t) => {
    const rows = [{ kind: 'open', reason: /can be written by others \(mode 0777\)/ }];
    if (process.getuid() === 0) rows.push({ kind: 'foreign', reason: /belongs to uid 65534, not to uid 0/ });
    else t.diagnostic('another user\'s folder needs root');
    for (const row of rows) {
        const config = folder(row.kind);
        try {
            // What the folder's owner left there stays as it is.
            const planted = path.join(config, 'kestrad.conf');
            fs.writeFileSync(planted, '[info]\npid=1\nport=9\n');
            if (row.kind === 'foreign') fs.chownSync(planted, 65534, 65534);
            const child = spawn(kestrad, ['-x'], {
                env: { ...process.env, XDG_CONFIG_HOME: config }, stdio: ['ignore', 'ignore', 'pipe'],
            });
            started.add(child);
            let log = '';
            child.stderr.on('data', (d) => { log += d; });
            await waitFor('the daemon to serve', () => {
                if (child.exitCode !== null) throw new Error(`kestrad exited with ${child.exitCode}: ${log}`);
                return /kestrad init success/.test(log);
            }, 20000);
            assert.match(log, new RegExp(`^error saving key file: ${config.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} `, 'm'),
                row.kind);
            assert.match(log, row.reason, row.kind);
            assert.deepStrictEqual(fs.readdirSync(config), ['kestrad.conf'], row.kind);
            assert.strictEqual(fs.readFileSync(planted, 'utf8'), '[info]\npid=1\nport=9\n', row.kind);
            child.kill('SIGINT');
            assert.deepStrictEqual(await exited(child), { code: 0, signal: null }, row.kind);
            assert.strictEqual(fs.readFileSync(planted, 'utf8'), '[info]\npid=1\nport=9\n', row.kind);
        } finally {
            fs.rmSync(config, { recursive: true, force: true });
        }
    }
});

test('with every port from 7676 to 7775 busy the key file says port 0', async () => {
    const net = require('node:net');
    const servers = await Promise.all(Array.from({ length: 100 }, (_, i) => new Promise((resolve) => {
        const server = net.createServer();
        server.once('error', () => resolve(null)); // busy already: just as good
        server.listen({ port: 7676 + i, host: '0.0.0.0', exclusive: true }, () => resolve(server));
    })));
    try {
        const daemon = await startDaemon({ anyPort: true });
        assert.strictEqual(daemon.port, 0);
        assert.deepStrictEqual(await stopDaemon(daemon), { code: 0, signal: null });
    } finally {
        for (const server of servers) if (server) server.close();
    }
});

test('SIGINT and SIGTERM end the daemon and remove its key file', async () => {
    for (const signal of ['SIGINT', 'SIGTERM']) {
        const daemon = await startDaemon();
        const ws = await connect(daemon.port);
        daemon.child.kill(signal);
        assert.deepStrictEqual(await exited(daemon.child), { code: 0, signal: null }, signal);
        assert.strictEqual(fs.existsSync(daemon.keyFile), false, signal);
        ws.terminate();
        fs.rmSync(daemon.home, { recursive: true, force: true });
    }
});

// TAVRO_KESTRAD_SOAK_S: how long the 200 processes beat before half of them
// stop (30 s; CI runs 10, still twice the daemon's time-out).
const soakSeconds = Number(process.env.TAVRO_KESTRAD_SOAK_S) || 30;
const soakBeats = soakSeconds * 10;

test(`200 processes with heartbeats every 100 ms for ${soakSeconds} s: no missed heartbeat, no wrong kill`,
    { timeout: failureBound(240000) }, async () => {
        const count = 200;
        const timeout = 5000;
        const daemon = await startDaemon({ quiet: true });
        const clients = [];
        const beat = (c) => { heartbeat(c.ws, c.proc.pid); c.sent++; c.lastBeat = Date.now(); };
        try {
            // Each process registers and starts beating as soon as it is connected.
            await Promise.all(Array.from({ length: count }, async () => {
                const client = { proc: sleeper(), ws: null, sent: 0, diedAt: null };
                clients.push(client);
                client.proc.once('exit', () => { client.diedAt = Date.now(); });
                client.ws = await connect(daemon.port);
                register(client.ws, client.proc.pid, timeout);
                beat(client);
                client.timer = setInterval(() => beat(client), 100);
            }));
            await sleep(soakSeconds * 1000);
            // The beats come from this test's own timers, which a loaded
            // machine delays: wait until each has sent its share rather
            // than counting on the time to be enough.
            await waitFor(`${soakBeats} heartbeats from each process`,
                () => clients.every((c) => c.sent >= soakBeats), 60000);
            assert.strictEqual(daemon.child.exitCode, null, `kestrad ended: ${daemon.log()}`);

            // Half of them stop their heartbeats; only those get killed.
            const stopped = clients.filter((_, i) => i % 2 === 1);
            const alive = clients.filter((_, i) => i % 2 === 0);
            for (const c of stopped) clearInterval(c.timer);
            assert.deepStrictEqual(clients.filter((c) => c.diedAt !== null).length, 0, 'killed while beating');

            await waitFor('the silent half to be killed',
                () => stopped.every((c) => c.diedAt !== null), timeout + 20000);
            for (const c of stopped) {
                assert.strictEqual(c.proc.signalCode, 'SIGKILL');
                // The daemon saw the last beat after it was sent; the kill
                // comes strictly after that plus the time-out.
                assert.ok(c.diedAt - c.lastBeat >= timeout - 50, `killed ${c.diedAt - c.lastBeat} ms after its last beat`);
            }
            for (const c of alive) clearInterval(c.timer);
            assert.strictEqual(alive.filter((c) => c.diedAt !== null).length, 0, 'beating process killed');

            // Every heartbeat was answered, with the exact reply.
            await waitFor('every reply', () => clients.every((c) => c.ws.replies.length === c.sent), 20000);
            for (const c of clients) {
                assert.ok(c.sent >= soakBeats, `only ${c.sent} heartbeats sent`);
                assert.ok(c.ws.replies.every((r) => r === reply(c.proc.pid)));
            }
        } finally {
            for (const c of clients) {
                clearInterval(c.timer);
                if (c.ws) c.ws.terminate();
                if (c.proc.exitCode === null && c.proc.signalCode === null) c.proc.kill('SIGKILL');
            }
            await stopDaemon(daemon);
        }
    });

test('another local user is not served, and its lock file stops nothing', async (t) => {
    if (process.getuid() !== 0) {
        t.skip('two users and a private mount namespace need root');
        return;
    }
    // Its own /tmp (a tmpfs) and loopback: nothing it does reaches the
    // machine's other daemons and files. That /tmp hides whatever lies
    // below the machine's, a checkout too, and the test's users may not
    // reach into the checkout: the daemon, the script and the WebSocket
    // module run from copies in a folder of their own that every user can
    // enter.
    const stage = fs.mkdtempSync('/var/tmp/kestrad-two-users-');
    let out;
    try {
        fs.chmodSync(stage, 0o755);
        const staged = (from, name) => {
            const to = path.join(stage, name);
            fs.cpSync(from, to, { recursive: true });
            return to;
        };
        const daemonCopy = staged(kestrad, 'kestrad');
        fs.chmodSync(daemonCopy, 0o755);
        const script = staged(path.join(__dirname, '..', 'programs', 'kestrad', 'two-users.js'), 'two-users.js');
        const ws = staged(path.dirname(require.resolve('ws/package.json')), 'ws');
        out = spawnSync('unshare', ['--mount', '--net', '--propagation', 'private', '--', 'sh', '-c',
            'mount -t tmpfs tmpfs /tmp && ip link set lo up && exec "$0" "$@"',
            process.execPath, script, daemonCopy, ws, magic],
            { env: plainEnv, encoding: 'utf8', timeout: failureBound(60000) });
    } finally {
        fs.rmSync(stage, { recursive: true, force: true });
    }
    assert.strictEqual(out.status, 0, out.stderr);
    const r = JSON.parse(out.stdout.trim().split('\n').pop());
    assert.ok(!r.error, r.error);
    // The other user's stale lock at the old fixed place is no obstacle.
    assert.strictEqual(r.staleLock, 1501);
    assert.strictEqual(r.started, true);
    assert.strictEqual(r.lockInRuntimeDir, true);
    // Its connection is closed before the handshake: no register, no
    // reply, the target lives.
    assert.strictEqual(r.other.opened, false, JSON.stringify(r.other));
    assert.strictEqual(r.other.replies.length, 0, JSON.stringify(r.other));
    assert.strictEqual(r.other.closed, true, JSON.stringify(r.other));
    assert.strictEqual(r.registeredOther, false);
    assert.strictEqual(r.targetEnded, null, 'the other user had the process killed');
    assert.strictEqual(r.refusalLogged, true);
    // The daemon's own user is served as before.
    assert.deepStrictEqual(r.mine.replies, [r.mine.replies[0]]);
    assert.match(r.mine.replies[0], /^\{"type":3,"pid":\d+\}$/);
    assert.strictEqual(r.ownEnded, 'SIGKILL');
    assert.strictEqual(r.status, 0);
});
