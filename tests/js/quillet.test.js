// quillet: named shared-memory segments shared between node processes.
'use strict';
const { moduleEnv, rerunWithRuntime } = require('./lib/sanitizer');
// The module is loaded in this process: it needs the sanitizer runtime.
if (rerunWithRuntime()) return;
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const modulePath = path.resolve(process.env.TAVRO_BUILD_DIR, 'node', 'quillet.node');
const quillet = require(modulePath);

let serial = 0;
const made = new Set();
// A segment name of this test run; every one is removed at the end.
function segmentName() {
    const name = `/tavro-quillet-${process.pid}-${++serial}`;
    made.add(name);
    return name;
}
const shmPath = (name) => path.join('/dev/shm', name.replace(/^\//, ''));

after(() => {
    quillet.ClearShareMemory();
    for (const name of made) fs.rmSync(shmPath(name), { force: true });
});

function bytes(n, seed) {
    const a = new Uint8Array(n);
    for (let i = 0; i < n; i++) a[i] = (i * 7 + seed) & 0xff;
    return a;
}

// Header and size of a segment as /dev/shm shows it.
function segmentFile(name) {
    const data = fs.readFileSync(shmPath(name));
    return {
        fileSize: data.length,
        mode: fs.statSync(shmPath(name)).mode & 0o777,
        busy: data.readInt32LE(0),
        size: data.readUInt32LE(4),
        length: data.readUInt32LE(8),
        message: data.subarray(12, 12 + data.readUInt32LE(8)),
    };
}

// Runs `body` in a second node process with the module loaded as `q`;
// returns what it printed as JSON.
function inOtherProcess(body) {
    const script = `const q = require(${JSON.stringify(modulePath)});\n${body}`;
    const r = spawnSync(process.execPath, ['-e', script], {
        env: moduleEnv(), encoding: 'utf8', timeout: 20000,
    });
    assert.equal(r.status, 0, `child failed: ${r.stderr}`);
    return JSON.parse(r.stdout.trim().split('\n').pop());
}

const readInOther = (name, size) => inOtherProcess(
    `const b = q.GetShareMemory(${JSON.stringify(name)}, ${size});` +
    'console.log(JSON.stringify(Buffer.from(b).toString("hex")));');

describe('segment shared between processes', () => {
    it('a message written here is read by a second process through the shared segment layout', () => {
        const name = segmentName();
        const message = bytes(100, 1);
        assert.equal(quillet.SetShareMemory(name, 1024, 100, message.buffer), true);

        const seg = segmentFile(name);
        assert.deepEqual(
            [seg.fileSize, seg.mode, seg.busy, seg.size, seg.length],
            [1024, 0o600, 0, 1024, 100]);
        assert.deepEqual(new Uint8Array(seg.message), message);
        assert.equal(readInOther(name, 1024), Buffer.from(message).toString('hex'));

        // A second write keeps the segment and its size field.
        const second = bytes(50, 9);
        assert.equal(quillet.SetShareMemory(name, 4096, 50, second.buffer), true);
        const again = segmentFile(name);
        assert.deepEqual([again.fileSize, again.size, again.length], [1024, 1024, 50]);
        assert.equal(readInOther(name, 1024), Buffer.from(second).toString('hex'));
    });

    it('a view shows what another process writes later', () => {
        const name = segmentName();
        const first = bytes(100, 3);
        assert.equal(quillet.SetShareMemory(name, 1024, 100, first.buffer), true);
        const view = quillet.GetShareMemory(name, 1024);
        assert.deepEqual(new Uint8Array(view), first);

        const later = Array.from(bytes(50, 200));
        assert.equal(inOtherProcess(
            `console.log(JSON.stringify(q.SetShareMemory(${JSON.stringify(name)}, 1024, 50,` +
            ` new Uint8Array(${JSON.stringify(later)}).buffer)));`), true);

        assert.deepEqual(Array.from(new Uint8Array(view).subarray(0, 50)), later);
        const fresh = quillet.GetShareMemory(name, 1024);
        assert.equal(fresh.byteLength, 50);
        assert.deepEqual(Array.from(new Uint8Array(fresh)), later);
    });

    it('a writer with a smaller size never shrinks a segment another process made', () => {
        const name = segmentName();
        assert.equal(inOtherProcess(
            `console.log(JSON.stringify(q.SetShareMemory(${JSON.stringify(name)}, 4096, 4000,` +
            ' new ArrayBuffer(4000))));'), true);
        assert.equal(quillet.SetShareMemory(name, 1024, 10, bytes(10, 5).buffer), true);
        const seg = segmentFile(name);
        assert.deepEqual([seg.fileSize, seg.size, seg.length], [4096, 4096, 10]);
    });
});

describe('size limits', () => {
    const cases = [
        // [what, size, length, buffer bytes, accepted]
        ['length 1012 fills a 1024-byte segment', 1024, 1012, 1012, true],
        ['length 1013 overflows a 1024-byte segment', 1024, 1013, 1013, false],
        ['a 12-byte segment holds an empty message', 12, 0, 0, true],
        ['an 11-byte segment holds nothing', 11, 0, 0, false],
        ['size 0', 0, 0, 0, false],
        ['negative size', -1024, 0, 0, false],
        ['length past the buffer', 1024, 101, 100, false],
        ['negative length', 1024, -1, 100, false],
        ['length NaN', 1024, NaN, 100, false],
        ['length Infinity', 1024, Infinity, 100, false],
    ];
    for (const [what, size, length, have, accepted] of cases) {
        it(what, () => {
            const name = segmentName();
            assert.equal(quillet.SetShareMemory(name, size, length, new ArrayBuffer(have)), accepted);
            // A refused first write leaves no segment behind.
            assert.equal(fs.existsSync(shmPath(name)), accepted);
            if (accepted) assert.equal(segmentFile(name).length, length);
        });
    }

    it('later writes are bounded by the recorded size, not the size argument', () => {
        const name = segmentName();
        assert.equal(quillet.SetShareMemory(name, 1024, 0, new ArrayBuffer(0)), true);
        assert.equal(quillet.SetShareMemory(name, 8192, 1013, new ArrayBuffer(1013)), false);
        assert.equal(segmentFile(name).length, 0);
        assert.equal(quillet.SetShareMemory(name, 1, 1012, new ArrayBuffer(1012)), true);
        assert.equal(segmentFile(name).length, 1012);
    });
});

describe('arguments', () => {
    it('SetShareMemory refuses missing or mistyped arguments', () => {
        const name = segmentName();
        const buf = new ArrayBuffer(10);
        for (const args of [
            [name, 1024, 10],
            [5, 1024, 10, buf],
            [name, '1024', 10, buf],
            [name, 1024, '10', buf],
            [name, 1024, 10, new Uint8Array(10)],
            [name, 1024, 10, null],
        ]) assert.equal(quillet.SetShareMemory(...args), false, `args ${args.length}`);
        assert.equal(fs.existsSync(shmPath(name)), false);
    });

    it('GetShareMemory without a string name gives an empty buffer', () => {
        for (const args of [[], [5, 1024], [null, 1024]]) {
            const b = quillet.GetShareMemory(...args);
            assert.ok(b instanceof ArrayBuffer);
            assert.equal(b.byteLength, 0);
        }
    });

    it('GetShareMemory of a missing segment is empty and creates nothing', () => {
        const name = segmentName();
        assert.equal(quillet.GetShareMemory(name, 1024).byteLength, 0);
        assert.equal(fs.existsSync(shmPath(name)), false);
    });

    it('GetShareMemory of an existing segment without a size throws the conversion error', () => {
        const name = segmentName();
        assert.equal(quillet.SetShareMemory(name, 64, 4, new ArrayBuffer(4)), true);
        assert.throws(() => quillet.GetShareMemory(name), /number/i);
        assert.throws(() => quillet.GetShareMemory(name, 'x'), /number/i);
        // Nothing was recorded: a call with a size still maps it.
        assert.equal(quillet.GetShareMemory(name, 64).byteLength, 4);
    });

    it('names that shm_open would take outside /dev/shm are refused', () => {
        for (const bad of ['', '/', '//x', 'a/b', '/../x', '.', '..', '/..', 'a\0b',
            '/' + 'x'.repeat(255)]) {
            assert.equal(quillet.SetShareMemory(bad, 64, 1, new ArrayBuffer(1)), false, JSON.stringify(bad));
            assert.equal(quillet.GetShareMemory(bad, 64).byteLength, 0, JSON.stringify(bad));
        }
        // The longest name and a name without a slash are fine.
        for (const name of [`/${process.pid}-`.padEnd(255, 'y'), `tavro-quillet-${process.pid}-plain`]) {
            made.add(name);
            assert.equal(quillet.SetShareMemory(name, 64, 1, new ArrayBuffer(1)), true, name);
            assert.equal(quillet.GetShareMemory(name, 64).byteLength, 1, name);
        }
    });
});

describe('segments of other makers', () => {
    // Segment contents laid straight into /dev/shm: [what, file bytes, size asked, message length]
    const header = (busy, size, length, total) => {
        const b = Buffer.alloc(total);
        if (total >= 12) { b.writeInt32LE(busy, 0); b.writeUInt32LE(size, 4); b.writeUInt32LE(length, 8); }
        return b;
    };
    const cases = [
        ['empty segment', Buffer.alloc(0), 1024, 0],
        ['segment shorter than the header', Buffer.alloc(8), 1024, 0],
        ['reader asks past the end of a small segment', header(0, 64, 52, 64), 1 << 20, 52],
        ['length past the real end', header(0, 1024, 5000, 64), 1 << 20, 0],
        ['length past the mapped size', header(0, 1024, 100, 1024), 64, 0],
        ['busy writer', header(1, 64, 10, 64), 64, 0],
    ];
    for (const [what, content, size, expected] of cases) {
        it(`${what} is read safely`, () => {
            const name = segmentName();
            fs.writeFileSync(shmPath(name), content, { mode: 0o600 });
            assert.equal(quillet.GetShareMemory(name, size).byteLength, expected);
        });
    }

    it('a writer finding the busy flag raised drops its message and reports true', () => {
        const name = segmentName();
        assert.equal(quillet.SetShareMemory(name, 64, 4, bytes(4, 1).buffer), true);
        const fd = fs.openSync(shmPath(name), 'r+');
        try {
            fs.writeSync(fd, Buffer.from([1, 0, 0, 0]), 0, 4, 0);
            assert.equal(quillet.SetShareMemory(name, 64, 8, bytes(8, 2).buffer), true);
            assert.equal(segmentFile(name).length, 4);
            fs.writeSync(fd, Buffer.from([0, 0, 0, 0]), 0, 4, 0);
        } finally {
            fs.closeSync(fd);
        }
        assert.equal(quillet.SetShareMemory(name, 64, 8, bytes(8, 2).buffer), true);
        assert.equal(segmentFile(name).length, 8);
    });
});

describe('ClearShareMemory', () => {
    it('returns true with nothing mapped', () => {
        assert.equal(inOtherProcess('console.log(JSON.stringify(q.ClearShareMemory()));'), true);
    });

    it('unmaps and unlinks every segment written or read', () => {
        const written = segmentName();
        const read = segmentName();
        const r = inOtherProcess(`
            const ok = q.SetShareMemory(${JSON.stringify(written)}, 64, 3, new ArrayBuffer(3));
            require('node:fs').writeFileSync(${JSON.stringify(shmPath(read))}, Buffer.alloc(64));
            const got = q.GetShareMemory(${JSON.stringify(read)}, 64).byteLength;
            const fs = require('node:fs');
            const before = [fs.existsSync(${JSON.stringify(shmPath(written))}), fs.existsSync(${JSON.stringify(shmPath(read))})];
            const cleared = q.ClearShareMemory();
            const afterwards = [fs.existsSync(${JSON.stringify(shmPath(written))}), fs.existsSync(${JSON.stringify(shmPath(read))})];
            const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
            const mapped = maps.includes(${JSON.stringify(written.slice(1))}) || maps.includes(${JSON.stringify(read.slice(1))});
            // The names are free again: a new write starts a new segment.
            const reused = q.SetShareMemory(${JSON.stringify(written)}, 128, 1, new ArrayBuffer(1));
            q.ClearShareMemory();
            console.log(JSON.stringify({ ok, got, before, cleared, afterwards, mapped, reused }));`);
        assert.deepEqual(r, {
            ok: true, got: 0, before: [true, true], cleared: true,
            afterwards: [false, false], mapped: false, reused: true,
        });
    });
});
