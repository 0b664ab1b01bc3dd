'use strict';
// The classroom's media between two machines (network namespaces, as in
// classroom.test.js): the teacher's front end pushes H.264 access units made
// at run time with x264 and its microphone (a GStreamer test tone in place
// of a sound card) goes out as Opus; the student's front end gets
// "image-change" type 4, pulls decoded frames of the announced size with
// _TavroGetImage kind 4 and its player writes the sound to a file. Frames
// pushed before the start wait in the teacher's pre-queue, which is cleared
// when it holds more than 400. Not in the ThreadSanitizer run (as
// video.test.js: GStreamer hands decoded pictures over through locks the
// sanitizer cannot see). Needs root (skipped otherwise).
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { withNetnsPair, runContext, toolEnv, TEACHER_IP, STUDENT_IP, OTHER_IP } = require('./lib/tavro-netns');
const { failureBound } = require('./lib/test-time');

const VM_IP = '192.168.5.20';
const WIDTH = 320;
const HEIGHT = 240;

// Access units of a moving picture, one file each (a key frame every 10).
function encodeAccessUnits(dir, count) {
  execFileSync('gst-launch-1.0', ['-q', 'videotestsrc', `num-buffers=${count}`, 'pattern=ball', '!',
    `video/x-raw,width=${WIDTH},height=${HEIGHT},framerate=30/1`, '!', 'x264enc', 'tune=zerolatency', 'key-int-max=10',
    '!', 'video/x-h264,stream-format=byte-stream,alignment=au', '!', 'multifilesink',
    `location=${path.join(dir, 'au-%05d.h264')}`], { env: toolEnv(), stdio: 'pipe' });
  return fs.readdirSync(dir).sort().map((f) => fs.readFileSync(path.join(dir, f)).toString('base64'));
}

test('teacher video and microphone reach the student: decoded frames of the announced size and sound',
  { timeout: 120000 }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-classroom-media-'));
    const units = encodeAccessUnits(dir, 30);
    const soundFile = path.join(dir, 'student.pcm');
    try {
      await withNetnsPair(t, async (pair, open) => {
        const teacher = open(pair.teacher, {
          TAVRO_TEST_TIME_SCALE: '0.1',
          TAVRO_GST_AUDIOSRC: 'audiotestsrc is-live=true samplesperbuffer=480 wave=sine freq=440 volume=0.5',
        });
        const student = open(pair.student, {
          TAVRO_GST_AUDIOSINK: 'appsrc name=appsrc format=time '
            + 'caps=audio/x-raw,format=S16LE,channels=2,rate=48000,layout=interleaved '
            + `! filesink name=audiosink append=true location=${soundFile}`,
        });
        const [tctx, sctx] = await Promise.all([runContext(teacher), runContext(student)]);
        await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_role',
          { role: 'teacher', scene: 0, local_ip: TEACHER_IP });
        await student.command(sctx, 'broadcast_ctrl_msg', 'broadcast_role',
          { role: 'student', scene: 0, channel_id: 10, local_ip: STUDENT_IP, vm_ip: VM_IP });
        await student.waitCtrl('connect_status');

        const push = (list) => teacher.eval((state, lib, a) => {
          for (const unit of a.list) {
            const b = Buffer.from(unit, 'base64');
            if (state.rec.tavro._TavroSendData(b, b.length, a.ctx) !== 0) throw new Error('push refused');
          }
        }, { ctx: tctx, list });

        // 402 frames before the start: the last push finds 401 waiting and
        // clears them; one frame is left for the start.
        await push(Array.from({ length: 402 }, (_, i) => units[i % units.length]));
        await teacher.waitLog('[broadcast] pre queue len 401 is too large, clear queue');

        await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_start', {
          width: WIDTH, height: HEIGHT, stream_type: 0, render_type: 1, student_list: VM_IP, scene: 0,
        });
        const start = await student.waitCtrl('broadcast_start');
        assert.deepEqual(start.arg.params, { width: WIDTH, height: HEIGHT, stream_type: 0, render_type: 1 });
        await push(units);
        await teacher.waitLog('[broadcast] push 1 buffers into net');

        // The student pulls decoded frames after each type-4 image change.
        // A pull takes the newest decoded picture and drops the older ones,
        // and a loaded machine may decode many between two pulls: the
        // teacher pushes the units again until five pulls got a frame.
        await student.waitEvent((e) => e.name === 'image-change' && e.arg.type === 4);
        const pull = (want) => student.eval(async (state, lib, a) => {
          const out = Buffer.alloc(a.w * a.h * 4);
          const info = Buffer.alloc(64);
          const got = [];
          const end = Date.now() + a.bound;
          while (got.length < a.want && Date.now() < end) {
            info.fill(0);
            info.writeInt32LE(4, 0);
            if (state.rec.tavro._TavroGetImage(out, info, a.ctx) === 0) {
              got.push({ width: info.readInt32LE(12), height: info.readInt32LE(16) });
            } else {
              await new Promise((r) => setTimeout(r, 20));
            }
          }
          return got;
        }, { ctx: sctx, w: WIDTH, h: HEIGHT, want, bound: 2000 });
        const frames = [];
        const end = Date.now() + failureBound(20000);
        for (;;) {
          frames.push(...await pull(5 - frames.length));
          if (frames.length >= 5 || Date.now() > end) break;
          await push(units);
        }
        assert.equal(frames.length, 5, 'decoded frames were pulled');
        for (const f of frames) assert.deepEqual(f, { width: WIDTH, height: HEIGHT });

        // Sound: the teacher's microphone as Opus, played by the student.
        await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_audio_start', { student_list: VM_IP });
        const loud = await student.eval(async (state, lib, a) => {
          const fsm = require('node:fs');
          const end = Date.now() + a.bound;
          for (;;) {
            const pcm = fsm.existsSync(a.file) ? fsm.readFileSync(a.file) : Buffer.alloc(0);
            let peak = 0;
            for (let i = 0; i + 1 < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)));
            if (pcm.length >= 48000 && peak > 4000) return { bytes: pcm.length, peak };
            if (Date.now() > end) return { bytes: pcm.length, peak };
            await new Promise((r) => setTimeout(r, 50));
          }
        }, { file: soundFile });
        assert.ok(loud.bytes >= 48000 && loud.peak > 4000, `sound arrived: ${JSON.stringify(loud)}`);
        await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_audio_stop', {});

        // A third host on the LAN sends the teacher's video group single
        // pieces of groups that declare 80 MB (past the group cap) or 8 MiB
        // (at it), while the student plays and again once it stopped (its
        // pre-queue). None past the cap is taken; those at it fill the
        // reassembly up to its byte bound and come out incomplete, and the
        // player and the pre-queue let go of them at their byte bounds.
        const rss = () => student.eval(async () => {
          const m = /VmRSS:\s+(\d+)/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'));
          return Number(m[1]) * 1024;
        });
        let gid = 1000000;
        const spoof = (declared) => teacher.eval(async (state, lib, a) => {
          const dgram = require('node:dgram');
          const s = dgram.createSocket('udp4');
          await new Promise((r) => s.bind(0, a.other, r));
          s.setMulticastInterface(a.other);
          const pieces = Math.ceil(a.declared / 1425);
          for (let i = 0; i < 400; i++) {
            const d = Buffer.alloc(16 + 1425, 0x41);
            d.writeUInt32LE(a.gid + i, 0);
            d.writeUInt32LE(a.declared, 4);
            d.writeUInt16LE(11001, 8);
            d.writeUInt16LE(pieces, 10);
            d.writeUInt16LE(0, 12);
            d.writeUInt16LE(1425, 14);
            await new Promise((r) => s.send(d, 48458, a.group, r));
            if (i % 8 === 7) await new Promise((r) => setTimeout(r, 25));
          }
          s.close();
        }, { other: OTHER_IP, group: `225.${TEACHER_IP.split('.').slice(1).join('.')}`, declared, gid: (gid += 1000) });
        const before = await rss();
        await spoof(80000000);
        await student.waitLog('of 80000000 bytes dropped (at most 8388608 a group)');
        await spoof(8 * 1024 * 1024);
        await student.waitLog('bytes held)');
        await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_stop', {});
        await student.waitCtrl('broadcast_stop');
        await spoof(8 * 1024 * 1024);
        await student.waitLog('[broadcast] pre queue len ');
        const after = await rss();
        t.diagnostic(`student RSS ${(before / 1e6).toFixed(0)} MB before 1200 spoofed pieces, ${(after / 1e6).toFixed(0)} MB after`);
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

test('start-new relays the teacher\'s own display stream: agent switched to stream mode and back, start message, frames',
  { timeout: failureBound(90000) }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      const teacher = open(pair.teacher, { TAVRO_TEST_CLASSROOM_TIME_SCALE: '0.1' });
      const student = open(pair.student);
      // The teacher's session: a test host in its namespace that plays the
      // guest agent and a video stream on display channel 0 (GPU type 1: the
      // agent is told of display setting changes).
      const tctx = await teacher.eval(async (state, lib, a) => {
        const { TestHost } = require(a.hostLib);
        state.host = new TestHost(['--stream', `${a.w}x${a.h}`, '--guest', '--agent-connected',
          '--agent-tokens', '100000', '--heartbeat-answer', '0']);
        const port = await state.host.port();
        const ctx = await state.rec.run({ host: '127.0.0.1', port: String(port), gpu: 1 });
        await state.host.waitFor((l) => l.some((x) => x.startsWith('agent-msg 28 {"type":93')), 20000);
        return ctx;
      }, { hostLib: require.resolve('./lib/tavro-test-host'), w: WIDTH, h: HEIGHT });
      const sctx = await runContext(student);
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_role',
        { role: 'teacher', scene: 0, channel_id: 10, local_ip: TEACHER_IP });
      await student.command(sctx, 'broadcast_ctrl_msg', 'broadcast_role',
        { role: 'student', scene: 0, channel_id: 10, local_ip: STUDENT_IP, vm_ip: VM_IP });
      await teacher.waitCtrl('mac_report', 20000);

      const agentModes = () => teacher.eval(async (state) => state.host.lines
        .filter((l) => l.startsWith('agent-msg ') && l.includes('"type":31'))
        .map((l) => JSON.parse(l.slice(l.indexOf('{'))).data.display_mode));
      const before = (await agentModes()).length;
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_start_new', { student_list: VM_IP, scene: 0 });
      await teacher.waitLog('[broadcast] lock display mode and force stream mode');
      const told = (n) => teacher.eval(async (state, lib, a) => state.host.waitFor((l) => l.filter((x) =>
        x.startsWith('agent-msg ') && x.includes('"type":31')).length >= a.n, 15000), { n });
      await told(before + 1);
      assert.deepEqual((await agentModes()).slice(before), [1], 'the agent is told of stream mode');

      // The stream comes: the students get its size, then its frames.
      await teacher.eval(async (state, lib, a) => {
        await state.host.command(`stream-create 1 3 ${a.w} ${a.h}`);
        await state.host.command('stream-play 1 60 33');
      }, { w: WIDTH, h: HEIGHT });
      const start = await student.waitCtrl('broadcast_start', 20000);
      assert.deepEqual(start.arg.params, { width: WIDTH, height: HEIGHT, stream_type: 0, render_type: 2 });
      await teacher.waitLog('[broadcast] connect stream data transfer id');
      await student.waitEvent((e) => e.name === 'image-change' && e.arg.type === 4, 20000);
      const frame = await student.eval(async (state, lib, a) => {
        const out = Buffer.alloc(a.w * a.h * 4);
        const info = Buffer.alloc(64);
        const end = Date.now() + 10000;
        while (Date.now() < end) {
          info.fill(0);
          info.writeInt32LE(4, 0);
          if (state.rec.tavro._TavroGetImage(out, info, a.ctx) === 0)
            return { width: info.readInt32LE(12), height: info.readInt32LE(16) };
          await new Promise((r) => setTimeout(r, 20));
        }
        return null;
      }, { ctx: sctx, w: WIDTH, h: HEIGHT });
      assert.deepEqual(frame, { width: WIDTH, height: HEIGHT });

      // The tear-down gives the display its mode back, and the agent hears it.
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_stop_new', {});
      await student.waitCtrl('broadcast_stop', 20000);
      await teacher.waitLog('[broadcast] unlock display mode and set to');
      const saved = Number(/\[broadcast\] current display mode (\d+)/.exec(await teacher.log())[1]);
      await told(before + 2);
      t.diagnostic(`display mode before start-new: ${saved}`);
      assert.deepEqual((await agentModes()).slice(before), [1, saved], 'the agent is told of the mode given back');
      await teacher.eval(async (state) => state.host.stop());
    });
  });
