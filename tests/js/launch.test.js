'use strict';
// launch under Xvfb: the splash window is found with xwininfo and checked on
// a screenshot of the root window.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { failureBound, sleep, waitFor } = require('./lib/test-time');
const { plainEnv, startXvfb, stopXvfb, unusedDisplay } = require('./lib/xvfb');

const buildDir = process.env.TAVRO_BUILD_DIR || path.join(__dirname, '..', '..', 'build', 'asan');
const launch = path.join(buildDir, 'programs', 'launch', 'launch');
const images = path.join(__dirname, '..', '..', 'programs', 'launch', 'images');
const SCREEN = { w: 1024, h: 768 };

let xvfb = null;
let env = null; // for the programs that talk to the X server
let logDir = null;
let splashLog = null; // the detached splashes' standard error

before(async () => {
    // startXvfb's server does not reset when its last client leaves. One that
    // does closes, with the rest, a client it has only just accepted: a
    // splash that connects as one of our xwininfo runs ends dies without a
    // window.
    xvfb = await startXvfb(`${SCREEN.w}x${SCREEN.h}x24`);
    env = plainEnv({ DISPLAY: xvfb.display, NO_AT_BRIDGE: '1' });
    logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'launch-log-'));
    splashLog = path.join(logDir, 'splash.log');
});

after(async () => {
    killSplashes();
    await stopXvfb(xvfb);
    if (logDir) fs.rmSync(logDir, { recursive: true, force: true });
});

// The splash processes of this build (they detach from us at once).
function splashPids() {
    const exe = fs.realpathSync(launch);
    return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
        try { return fs.readlinkSync(`/proc/${p}/exe`) === exe; } catch { return false; }
    }).map(Number);
}

function killSplashes() {
    for (const pid of splashPids()) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ }
    }
}

function runLaunch(args, extraEnv = {}) {
    const started = Date.now();
    const result = spawnSync(launch, args, {
        env: { ...process.env, DISPLAY: env.DISPLAY, NO_AT_BRIDGE: '1', TAVRO_LAUNCH_LOG: splashLog, ...extraEnv },
        encoding: 'utf8', timeout: 20000 });
    return { ...result, ms: Date.now() - started };
}

// The visible 520 x 315 window, or null.
function findSplash() {
    const tree = spawnSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' }).stdout || '';
    for (const m of tree.matchAll(/^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)$/gm)) {
        const [w, h] = [+m[2], +m[3]];
        if (w !== 520 || h !== 315) continue;
        const info = spawnSync('xwininfo', ['-id', m[1]], { env, encoding: 'utf8' }).stdout || '';
        if (/Map State: IsViewable/.test(info)) return { id: m[1], w, h, x: +m[6], y: +m[7] };
    }
    return null;
}

const readLog = (file) => {
    try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
};

// Waits for the splash window; a splash that never shows has left its
// reason in its log.
async function waitForSplash() {
    try {
        return await waitFor('the splash window', findSplash, 20000);
    } catch (error) {
        error.message += `; the splash's log: ${readLog(splashLog).trim() || '(empty)'}`;
        throw error;
    }
}

function screenshot() {
    const shot = spawnSync('import', ['-window', 'root', 'png:-'], { env, maxBuffer: 64 << 20, timeout: 20000 });
    assert.strictEqual(shot.status, 0, String(shot.stderr));
    return PNG.sync.read(shot.stdout);
}

const pixel = (png, x, y) => {
    const i = (y * png.width + x) * 4;
    return [png.data[i], png.data[i + 1], png.data[i + 2]];
};
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

// Dark (text) pixels of the window region [x0, x1) x [y0, y1).
function darkPixels(png, win, x0, y0, x1, y1) {
    const found = [];
    for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
            const [r, g, b] = pixel(png, win.x + x, win.y + y);
            if (r + g + b < 330) found.push([x, y]);
        }
    }
    return found;
}

const ORANGE = [0xf0, 0x8a, 0x24];

function checkSplash(png, win, iconColour) {
    // The background picture, 1:1, wherever nothing is drawn over it.
    const bg = PNG.sync.read(fs.readFileSync(path.join(images, 'bg.png')));
    for (const [x, y] of [[10, 10], [300, 60], [500, 100], [250, 240], [10, 280], [480, 200], [200, 100], [515, 310]]) {
        assert.ok(near(pixel(png, win.x + x, win.y + y), pixel(bg, x, y), 4),
            `background at ${x},${y}: ${pixel(png, win.x + x, win.y + y)} vs ${pixel(bg, x, y)}`);
    }
    // The icon at 44,60, 50 x 50.
    assert.ok(near(pixel(png, win.x + 44 + 8, win.y + 60 + 25), iconColour, 24), 'icon colour');
    assert.ok(near(pixel(png, win.x + 44 + 25, win.y + 60 + 25), iconColour, 24), 'icon centre');
    assert.ok(!near(pixel(png, win.x + 44 + 60, win.y + 60 + 25), iconColour, 60), 'icon wider than 50');
    // The texts: welcome line, title, and the bottom line with the version
    // text ending 15 pixels before the right edge.
    assert.ok(darkPixels(png, win, 40, 120, 320, 178).length > 200, 'welcome line');
    assert.ok(darkPixels(png, win, 40, 180, 320, 215).length > 30, 'title');
    assert.ok(darkPixels(png, win, 20, 288, 200, 315).length > 10, 'initialising text');
    const version = darkPixels(png, win, 260, 288, 520, 315);
    assert.ok(version.length > 10, 'version text');
    const right = Math.max(...version.map(([x]) => x));
    assert.ok(right >= 480 && right < 505, `version text ends at ${right}`);
}

// A window is mapped before it is painted: look again until it shows what
// it should, or fail with what is wrong.
async function checkShownSplash(win, iconColour) {
    const end = Date.now() + failureBound(10000);
    for (;;) {
        // The window may still be on its way to its place: look it up again.
        win = findSplash() || win;
        const png = screenshot();
        try {
            checkSplash(png, win, iconColour);
            return png;
        } catch (error) {
            if (Date.now() > end) throw error;
        }
        await sleep(200);
    }
}

test('splash: detaches at once, shows a centred 520 x 315 window with picture, icon and texts for 10 s',
    { timeout: failureBound(60000) }, async () => {
        const result = runLaunch([]);
        assert.strictEqual(result.status, 0);
        assert.ok(result.ms < 5000, `caller waited ${result.ms} ms`);
        const first = await waitForSplash();
        const shownAt = Date.now();
        // Without a window manager the window can be mapped a moment before
        // it is moved to its place: give it a little time to get there.
        const centred = () => {
            const w = findSplash();
            return w && w.x === (SCREEN.w - 520) >> 1 ? w : null;
        };
        const win = await waitFor('the splash window in its place', centred, 5000).catch(() => findSplash() || first);
        assert.strictEqual(win.x, (SCREEN.w - 520) >> 1);
        assert.ok(Math.abs(win.y - (SCREEN.h - 315) / 2) <= 1, `y ${win.y}`);
        const png = await checkShownSplash(win, ORANGE);
        assert.ok(!near(pixel(png, win.x - 2, win.y + 100), pixel(png, win.x + 2, win.y + 100), 4), 'window edge');

        await waitFor('the splash to go', () => !findSplash(), 20000);
        const shownFor = Date.now() - shownAt;
        assert.ok(shownFor > 7000 && shownFor < 15000, `shown for ${shownFor} ms`);
        await waitFor('the splash process to end', () => splashPids().length === 0, 10000);
    });

test('splash: icon file, missing icon file, names with markup characters', { timeout: failureBound(60000) }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'launch-'));
    const green = new PNG({ width: 64, height: 64 });
    for (let i = 0; i < green.data.length; i += 4) green.data.set([0x20, 0xc0, 0x40, 0xff], i);
    const iconFile = path.join(dir, 'icon.png');
    fs.writeFileSync(iconFile, PNG.sync.write(green));
    try {
        const cases = [
            { args: ['-i', iconFile, '-r', 'Tavro <&> "desk"', '-v', 'v9.9'], icon: [0x20, 0xc0, 0x40] },
            { args: ['--icon-path', path.join(dir, 'missing.png'), '--region', 'Region Two', '--version', 'v2'], icon: ORANGE },
        ];
        for (const c of cases) {
            assert.strictEqual(runLaunch(c.args).status, 0);
            const win = await waitForSplash();
            await checkShownSplash(win, c.icon);
            killSplashes();
            await waitFor('the splash to go', () => !findSplash(), 10000);
        }
    } finally {
        killSplashes();
        fs.rmSync(dir, { recursive: true, force: true });
    }
});

test('splash: bad arguments exit 0 and show nothing', { timeout: failureBound(60000) }, async () => {
    for (const args of [['-r'], ['--bogus'], ['-v']]) {
        const result = runLaunch(args);
        assert.strictEqual(result.status, 0, args.join(' '));
        assert.strictEqual(result.stdout, '');
    }
    await waitFor('the children to end', () => splashPids().length === 0, 10000);
    await sleep(500);
    assert.strictEqual(findSplash(), null);
});

test('splash: a splash that cannot open its display says why in its log', { timeout: failureBound(30000) }, async () => {
    const n = unusedDisplay(900);
    const log = path.join(logDir, 'no-display.log');
    const result = runLaunch([], { DISPLAY: `:${n}`, TAVRO_LAUNCH_LOG: log });
    assert.strictEqual(result.status, 0);
    assert.strictEqual(result.stdout, '');
    await waitFor('the reason in the log', () => readLog(log).includes(`cannot open display: :${n}`), 10000);
    await waitFor('the child to end', () => splashPids().length === 0, 10000);
});
