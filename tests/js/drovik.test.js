// drovik: the keyboard hook, checked against a real X server (Xvfb).
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const net = require('node:net');
const { moduleEnv } = require('./lib/sanitizer');
const { plainEnv, startXvfb, stopXvfb, unusedDisplay, serverSocket, listenAsDisplay } = require('./lib/xvfb');

const modulePath = path.resolve(process.env.TAVRO_BUILD_DIR, 'node', 'drovik.node');
const HOOKED = { 23: 'Tab', 133: 'Super_L', 134: 'Super_R' };

// keycode -> its keysym names, NoSymbol dropped (from xmodmap -pke).
function keymap(display) {
    const text = execFileSync('xmodmap', ['-pke'], {
        env: plainEnv({ DISPLAY: display }), encoding: 'utf8', timeout: 10000,
    });
    const map = {};
    for (const line of text.split('\n')) {
        const m = /^keycode\s+(\d+)\s*=(.*)$/.exec(line);
        if (m) map[m[1]] = m[2].trim().split(/\s+/).filter((s) => s && s !== 'NoSymbol');
    }
    return map;
}

// Calls the module's functions in a fresh node process; returns their
// results and what the process printed.
function callHook(names, env) {
    const script = `const d = require(${JSON.stringify(modulePath)});\n` +
        `const r = ${JSON.stringify(names)}.map((f) => d[f]());\n` +
        'console.log("RESULT " + JSON.stringify(r));';
    const r = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 0, `child failed: ${r.stderr}`);
    const lines = r.stdout.trim().split('\n');
    return { results: JSON.parse(lines.pop().replace(/^RESULT /, '')), printed: lines };
}

const withDisplay = (display) => moduleEnv({ DISPLAY: display });

describe('keyboard hook on an X server', () => {
    let x;
    before(async () => { x = await startXvfb(); });
    after(() => stopXvfb(x));

    it('takes Super_L, Super_R and Tab away and gives them back', () => {
        const original = keymap(x.display);
        for (const [code, sym] of Object.entries(HOOKED)) assert.equal(original[code][0], sym);

        // Without an earlier set, unset still writes the table's keysyms.
        const unsetFirst = callHook(['unsetKeyboardHook'], withDisplay(x.display));
        assert.deepEqual(unsetFirst.results, [true]);
        assert.deepEqual(unsetFirst.printed, ['[hook] unsetKeyboardHook']);
        const restoredOnly = keymap(x.display);
        for (const [code, sym] of Object.entries(HOOKED)) assert.deepEqual([...new Set(restoredOnly[code])], [sym], `keycode ${code}`);

        const set = callHook(['setKeyboardHook', 'setKeyboardHook'], withDisplay(x.display));
        assert.deepEqual(set.results, [true, true]);
        assert.deepEqual(set.printed, ['[hook] setKeyboardHook', '[hook] setKeyboardHook']);
        const hooked = keymap(x.display);
        for (const code of Object.keys(HOOKED)) assert.deepEqual(hooked[code], [], `keycode ${code}`);
        // Every other key keeps its symbols.
        for (const code of Object.keys(original)) {
            if (!(code in HOOKED)) assert.deepEqual(hooked[code], original[code], `keycode ${code}`);
        }

        const unset = callHook(['unsetKeyboardHook'], withDisplay(x.display));
        assert.deepEqual(unset.results, [true]);
        const restored = keymap(x.display);
        for (const [code, sym] of Object.entries(HOOKED)) {
            assert.deepEqual([...new Set(restored[code])], [sym], `keycode ${code}`);
        }
    });
});

describe('keyboard hook without a display', () => {
    it('prints "open display failed" and returns false', async () => {
        // A display number nobody serves.
        const gone = { display: `:${unusedDisplay(4711)}` };
        const noDisplay = moduleEnv();
        delete noDisplay.DISPLAY;
        for (const [what, env] of [['DISPLAY unset', noDisplay], ['DISPLAY pointing nowhere', withDisplay(gone.display)]]) {
            const r = callHook(['setKeyboardHook', 'unsetKeyboardHook'], env);
            assert.deepEqual(r.results, [false, false], what);
            assert.deepEqual(r.printed, ['[hook] setKeyboardHook', 'open display failed',
                '[hook] unsetKeyboardHook', 'open display failed'], what);
        }
    });
});

// A relay between the module and the Xvfb that hangs up both ways when the
// first keyboard-mapping change (request 100) of its first connection comes:
// to the module the X server went away inside its calls. Later connections
// pass through. It is a display of its own (relay.display).
async function cuttingRelay(upstreamPath) {
    const relay = { cut: 0, upstreamErrors: [] };
    let first = true;
    relay.server = net.createServer((client) => {
        const upstream = net.createConnection(upstreamPath);
        upstream.on('error', (e) => { relay.upstreamErrors.push(e.code); client.destroy(); });
        client.on('error', () => upstream.destroy());
        upstream.pipe(client);
        if (!first) { client.pipe(upstream); return; }
        first = false;
        let pending = Buffer.alloc(0);
        let setupDone = false;
        let le = true; // the client's byte order, from its setup ('l' or 'B')
        client.on('data', (chunk) => {
            pending = Buffer.concat([pending, chunk]);
            for (;;) {
                if (pending.length < 4) return;
                if (!setupDone) le = pending[0] === 0x6c;
                const u16 = (at) => (le ? pending.readUInt16LE(at) : pending.readUInt16BE(at));
                let size;
                if (!setupDone) {
                    if (pending.length < 12) return;
                    size = 12 + ((u16(6) + 3) & ~3) + ((u16(8) + 3) & ~3);
                } else {
                    if (pending[0] === 100) {
                        relay.cut++;
                        client.destroy();
                        upstream.destroy();
                        return;
                    }
                    size = u16(2) * 4;
                    if (size === 0) { // big request: the length follows
                        if (pending.length < 8) return;
                        size = (le ? pending.readUInt32LE(4) : pending.readUInt32BE(4)) * 4;
                    }
                }
                if (pending.length < size) return;
                upstream.write(pending.subarray(0, size));
                pending = pending.subarray(size);
                setupDone = true;
            }
        });
    });
    relay.display = await listenAsDisplay(relay.server, 4811);
    return relay;
}

describe('keyboard hook when the X server goes away', () => {
    let x;
    // The relay reaches this server by its socket file: on a number of its
    // own, which no other run's server takes.
    before(async () => { x = await startXvfb(undefined, { from: 4611 }); });
    after(() => stopXvfb(x));

    it('ends the call with a logged error; the process goes on and the next call works', async () => {
        const relay = await cuttingRelay(serverSocket(x));
        try {
            // The child keeps its event loop a moment after the calls: a
            // process that Xlib ends would not print "alive".
            const script = `const d = require(${JSON.stringify(modulePath)});\n` +
                'const r = [d.setKeyboardHook(), d.setKeyboardHook()];\n' +
                'console.log("RESULT " + JSON.stringify(r));\n' +
                'setTimeout(() => console.log("alive"), 50);';
            const r = await new Promise((resolve) => {
                const child = spawn(process.execPath, ['-e', script], { env: withDisplay(relay.display) });
                let stdout = '';
                let stderr = '';
                child.stdout.on('data', (d) => { stdout += d; });
                child.stderr.on('data', (d) => { stderr += d; });
                child.on('exit', (status) => resolve({ status, stdout, stderr }));
            });
            assert.equal(r.status, 0, `child failed: ${r.stderr}`);
            assert.equal(relay.cut, 1, `the first connection was cut inside its calls; the child said: ${r.stdout}${r.stderr}; `
                + `the server's socket: ${relay.upstreamErrors.join(' ') || 'reached'}`);
            assert.deepEqual(r.stdout.trim().split('\n'), ['[hook] setKeyboardHook', 'X connection lost',
                '[hook] setKeyboardHook', 'RESULT [false,true]', 'alive']);
            const hooked = keymap(x.display);
            for (const code of Object.keys(HOOKED)) assert.deepEqual(hooked[code], [], `keycode ${code}`);
        } finally {
            relay.server.close();
            callHook(['unsetKeyboardHook'], withDisplay(x.display));
        }
    });
});
