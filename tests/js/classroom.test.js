'use strict';
// The classroom between two machines: a teacher's and a student's front end
// (node processes loading tavro.node) in two network namespaces joined by a
// veth pair. The control plane of the teacher-student broadcast (the
// announcement, the connection, the access report, start, Wake-on-LAN,
// image reinstall, the teacher's death) and the local master-slave
// exchange; messages that do not come from the peer a side trusts are
// dropped. Needs root (skipped otherwise).
const test = require('node:test');
const assert = require('node:assert/strict');
const { withNetnsPair, runContext, TEACHER_IP, STUDENT_IP, OTHER_IP, hostIp } = require('./lib/tavro-netns');
const { failureBound } = require('./lib/test-time');
const { spawn } = require('node:child_process');
const { plainEnv } = require('./lib/sanitizer');

const VM_IP = '192.168.5.20';
const MAC = 'aa:bb:cc:dd:ee:ff';

// A 312-byte control head of a type (the rest zero), as a Buffer.
const controlHead = (type) => {
  const b = Buffer.alloc(312);
  b.writeUInt32LE(type, 0);
  return b;
};

// Waits until the front end's log holds text n times.
const waitLogCount = async (fe, text, n) => {
  const end = Date.now() + failureBound(10000);
  for (;;) {
    const count = (await fe.log()).split(text).length - 1;
    if (count >= n) return count;
    if (Date.now() > end) throw new Error(`"${text}" logged ${count} times, not ${n}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

const studentRole = (fe, ctx) => fe.command(ctx, 'broadcast_ctrl_msg', 'broadcast_role', {
  role: 'student', scene: 0, channel_id: 10, local_ip: STUDENT_IP, vm_ip: VM_IP, vm_computer_name: 'pc-20', mac: MAC,
});

test('teacher and student: announcement, report, start, Wake-on-LAN, reinstall, forged messages, teacher death',
  { timeout: failureBound(90000) }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      // The teacher's classroom timers run ten times faster (announcements
      // every 0.3 s).
      const teacher = open(pair.teacher, { TAVRO_TEST_CLASSROOM_TIME_SCALE: '0.1' });
      const student = open(pair.student);
      const [tctx, sctx] = await Promise.all([runContext(teacher), runContext(student)]);
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_role',
        { role: 'teacher', scene: 0, channel_id: 10, local_ip: TEACHER_IP });
      await studentRole(student, sctx);

      // The student hears the announcement, connects and reports.
      const status = await student.waitCtrl('connect_status');
      assert.deepEqual(status.arg.params, { status: 1 });
      await student.waitLog('[broadcast] teacher_connection_id '); // the first pong
      const report = await teacher.waitCtrl('mac_report');
      assert.equal(report.arg.params.mac, `${VM_IP}:${MAC}`);
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'query_student_infos', { scene: 0 });
      const infos = await teacher.waitCtrl('student_infos');
      assert.deepEqual(infos.arg.params, { vm_ips: [VM_IP], vm_computer_names: ['pc-20'], mac: MAC });

      // Forged: a start on the announcement group from a third address, and
      // input from a connection that never reported.
      await teacher.eval(async (state, lib, a) => {
        const dgram = require('node:dgram');
        const s = dgram.createSocket('udp4');
        await new Promise((r) => s.bind(0, a.other, r));
        s.setMulticastInterface(a.other);
        const head = Buffer.from(a.head, 'hex');
        await new Promise((r) => s.send(head, 48758, '224.100.100.100', r));
        s.close();
      }, { other: OTHER_IP, head: controlHead(0).toString('hex') });
      await student.waitLog('[broadcast] ignored ctrl msg 0 on the announcement group');
      await student.eval(async (state, lib, a) => {
        const net = require('node:net');
        const mouse = Buffer.from(a.head, 'hex');
        const frame = Buffer.alloc(8);
        frame.write('REDQ', 0, 'latin1');
        frame.writeUInt32LE(mouse.length, 4);
        const sock = net.connect(48473, a.teacher);
        await new Promise((r) => sock.on('connect', r));
        sock.write(Buffer.concat([frame, mouse]));
      }, { teacher: TEACHER_IP, head: controlHead(11).toString('hex') });
      await teacher.waitLog('dropped: it sent no access report');
      assert.equal(student.ctrl('broadcast_start').length, 0);
      assert.equal(teacher.ctrl('student_mouse_info').length, 0);

      // Start: the student gets the sizes.
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_start', {
        width: 320, height: 240, stream_type: 0, render_type: 1, student_list: `${VM_IP},10.1.1.1`, scene: 0,
      });
      const start = await student.waitCtrl('broadcast_start');
      assert.deepEqual(start.arg.params, { width: 320, height: 240, stream_type: 0, render_type: 1 });

      // Forged reports from a third host. One naming the student's address
      // counts for nothing. One naming its own address and the listed VM
      // address (the third host may know it) is refused: the address is the
      // live student's. One naming the VM address "1" (a substring of the
      // list) is taken, but "1" is no item of the list. No forged mouse gets
      // through, no forger hears the list (the start message, type 0), and
      // the real student's mouse still counts.
      const forge = async (fields) => teacher.eval(async (state, lib, a) => {
        const net = require('node:net');
        const frame = (m) => {
          const f = Buffer.alloc(8);
          f.write('REDQ', 0, 'latin1');
          f.writeUInt32LE(m.length, 4);
          return Buffer.concat([f, m]);
        };
        const report = Buffer.from(a.report, 'hex');
        for (const [offset, text] of a.fields) report.write(text, offset, 'latin1');
        const sock = net.connect({ port: 48473, host: a.teacher, localAddress: a.other });
        sock.received = Buffer.alloc(0);
        sock.on('data', (d) => { sock.received = Buffer.concat([sock.received, d]); });
        await new Promise((r) => sock.on('connect', r));
        const key = Buffer.from(a.mouse, 'hex');
        key.writeUInt32LE(12, 0);
        key.writeUInt32LE(28, 8);
        sock.write(Buffer.concat([frame(report), frame(Buffer.from(a.mouse, 'hex')), frame(key)]));
        (state.forged = state.forged || []).push(sock);
      }, {
        teacher: TEACHER_IP, other: OTHER_IP, fields,
        report: controlHead(16).toString('hex'), mouse: controlHead(11).toString('hex'),
      });
      await forge([[4, VM_IP], [264, STUDENT_IP]]);
      await teacher.waitLog(`it names ${STUDENT_IP}, the connection comes from ${OTHER_IP}`);
      await forge([[4, VM_IP], [36, 'forger'], [264, OTHER_IP]]);
      await teacher.waitLog(`refused: ${VM_IP} belongs to connect id`);
      await forge([[4, '1'], [100, '1'], [264, OTHER_IP]]);
      await teacher.waitLog("student 1 is not in the broadcast's list");
      assert.equal(teacher.ctrl('student_mouse_info').length, 0);
      await student.command(sctx, 'broadcast_ctrl_msg', 'mouse_info', { mouse_event: { type: 2, x: 11, y: 22 } });
      const mouse = await teacher.waitCtrl('student_mouse_info');
      assert.deepEqual(mouse.arg.params, { mouse_pos: { x: 11, y: 22 } });
      assert.equal(teacher.ctrl('student_mouse_info').length, 1);
      assert.ok(!(await teacher.log()).includes('recv student key info 28'));
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'query_student_infos', { scene: 0 });
      const kept = await teacher.waitEvent((e) => e !== infos && e.arg && e.arg.msg_name === 'student_infos');
      assert.ok(kept.arg.params.vm_computer_names.includes('pc-20'), JSON.stringify(kept.arg.params));
      assert.ok(!kept.arg.params.vm_computer_names.includes('forger'), JSON.stringify(kept.arg.params));
      const heard = await teacher.eval(async (state) => state.forged.map((sock) => {
        const types = [];
        const d = sock.received;
        for (let at = 0; at + 12 <= d.length; at += 8 + d.readUInt32LE(at + 4)) types.push(d.readUInt32LE(at + 8));
        sock.destroy();
        return types;
      }));
      assert.ok(!heard[0].includes(0) && !heard[1].includes(0), `the list went to a forger: ${JSON.stringify(heard)}`);

      // Wake-on-LAN: three magic packets per MAC on the broadcast port.
      await student.eval(async (state) => {
        const dgram = require('node:dgram');
        state.wol = [];
        state.wolSocket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
        state.wolSocket.on('message', (m) => state.wol.push(m.toString('hex')));
        await new Promise((r) => state.wolSocket.bind(10010, r));
      });
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'student_turn_on', { mac: '0a0b0c0d0e0f,zz' });
      const wol = await student.eval(async (state) => {
        const end = Date.now() + 10000;
        while (state.wol.length < 3 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
        state.wolSocket.close();
        return state.wol;
      });
      assert.equal(wol.length, 3);
      for (const p of wol) assert.equal(p, 'ff'.repeat(6) + '0a0b0c0d0e0f'.repeat(16));
      await teacher.waitLog('"zz" is not 12 hexadecimal digits, skipped');

      // Reinstall: the student learns the image, enters the new desktop and
      // reports it (type 1 and the message id) through its second role;
      // the teacher finishes with 0.
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'select_image',
        { imageId: 7, timeOut: 60, student_list: VM_IP, msgId: 'm-1', scene: 0 });
      const sw = await student.waitCtrl('switch_image');
      assert.deepEqual(sw.arg.params, { imageId: 7, msgId: 'm-1' });
      await student.command(sctx, 'broadcast_ctrl_msg', 'enter_desktop_type', { type: 1, msgId: 'm-1' });
      await student.command(sctx, 'broadcast_ctrl_msg', 'broadcast_role',
        { role: 'student', scene: 1, classroom_id: 'room-1', vm_ip: '172.16.0.9', local_ip: STUDENT_IP });
      const done = await teacher.waitCtrl('switch_image_finish');
      assert.deepEqual(done.arg.params, { result: 0 });

      // A student without the image ends the next one with 4; a third one
      // runs out of time (3).
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'select_image',
        { imageId: 8, timeOut: 60, student_list: VM_IP, msgId: 'm-2', scene: 0 });
      await student.waitEvent((e) => e.arg && e.arg.msg_name === 'switch_image' && e.arg.params.msgId === 'm-2');
      // A connection learns of the running reinstall only once it has
      // reported (as itself).
      const types = await teacher.eval(async (state, lib, a) => {
        const net = require('node:net');
        const sock = net.connect({ port: 48473, host: a.teacher, localAddress: a.other });
        let data = Buffer.alloc(0);
        sock.on('data', (d) => { data = Buffer.concat([data, d]); });
        const typesSoFar = () => {
          const out = [];
          for (let at = 0; at + 8 + 4 <= data.length; at += 8 + data.readUInt32LE(at + 4)) out.push(data.readUInt32LE(at + 8));
          return out;
        };
        await new Promise((r) => sock.on('connect', r));
        await new Promise((r) => setTimeout(r, 500));
        const before = typesSoFar();
        const report = Buffer.from(a.report, 'hex');
        report.write(a.other, 264, 'latin1');
        const f = Buffer.alloc(8);
        f.write('REDQ', 0, 'latin1');
        f.writeUInt32LE(report.length, 4);
        sock.write(Buffer.concat([f, report]));
        const end = Date.now() + 5000;
        while (!typesSoFar().includes(14) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
        const after = typesSoFar();
        // It has heard the reinstall's id: it claims the listed student's
        // new desktop, which is not its to claim.
        const claim = Buffer.from(a.report, 'hex');
        claim.write(a.vm, 4, 'latin1');
        claim.writeUInt32LE(1, 220);
        claim.write('m-2', 224, 'latin1');
        claim.write(a.other, 264, 'latin1');
        sock.write(Buffer.concat([f, claim]));
        state.claimer = sock;
        return { before, after };
      }, { teacher: TEACHER_IP, other: OTHER_IP, vm: VM_IP, report: controlHead(16).toString('hex') });
      assert.ok(types.before.includes(19), `the first pong: ${types.before}`);
      assert.ok(!types.before.includes(14), `no reinstall before a report: ${types.before}`);
      assert.ok(types.after.includes(14), `the reinstall after it: ${types.after}`);
      await waitLogCount(teacher, `refused: ${VM_IP} belongs to connect id`, 2);
      await teacher.eval(async (state) => state.claimer.destroy());
      await student.command(sctx, 'broadcast_ctrl_msg', 'image_not_available', {});
      const second = await teacher.waitEvent((e) => e !== done && e.arg && e.arg.msg_name === 'switch_image_finish');
      assert.deepEqual(second.arg.params, { result: 4 });
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'select_image',
        { imageId: 9, timeOut: 2, student_list: VM_IP, msgId: 'm-3', scene: 0 });
      await teacher.waitEvent((e) => e.arg && e.arg.msg_name === 'switch_image_finish' && e.arg.params.result === 3);

      // The teacher dies: the student stops its broadcast within the
      // heartbeat's time (6 s without a pong, checked every 3 s).
      await teacher.kill();
      await student.waitCtrl('broadcast_stop', 9000);
    });
  });

// Connects from a machine on the teacher's side (in the teacher's front
// end), sends the frames of the messages given (hex) and keeps what comes
// back in state.socks[name].
const connectFrom = (fe, name, from, messages = []) => fe.eval(async (state, lib, a) => {
  const net = require('node:net');
  const sock = net.connect({ port: 48473, host: a.teacher, localAddress: a.from });
  sock.received = Buffer.alloc(0);
  sock.on('data', (d) => { sock.received = Buffer.concat([sock.received, d]); });
  sock.on('error', () => {});
  await new Promise((r) => sock.on('connect', r));
  for (const hex of a.messages) {
    const m = Buffer.from(hex, 'hex');
    const f = Buffer.alloc(8);
    f.write('REDQ', 0, 'latin1');
    f.writeUInt32LE(m.length, 4);
    sock.write(Buffer.concat([f, m]));
  }
  (state.socks = state.socks || {})[a.name] = sock;
}, { teacher: TEACHER_IP, from, name, messages });

// The message types a connection made by connectFrom has heard.
const heardBy = (fe, name) => fe.eval(async (state, lib, a) => {
  const d = state.socks[a.name].received;
  const types = [];
  for (let at = 0; at + 12 <= d.length; at += 8 + d.readUInt32LE(at + 4)) types.push(d.readUInt32LE(at + 8));
  return types;
}, { name });

const accessReport = (vm, local) => {
  const r = controlHead(16);
  r.write(vm, 4, 'latin1');
  r.write(local, 264, 'latin1');
  return r.toString('hex');
};

const mouseAt = (x, y) => {
  const m = controlHead(11);
  m.writeUInt32LE(2, 8);
  m.writeUInt32LE(x, 16);
  m.writeUInt32LE(y, 20);
  return m.toString('hex');
};

const keyCode = (code) => {
  const k = controlHead(12);
  k.writeUInt32LE(code, 8);
  return k.toString('hex');
};

test('teacher: a departed student\'s VM address stays its own for the broadcast; custom messages up to 16 MiB',
  { timeout: failureBound(90000) }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      const teacher = open(pair.teacher, { TAVRO_TEST_CLASSROOM_TIME_SCALE: '0.1' });
      const first = open(pair.student);
      const [tctx, fctx] = await Promise.all([runContext(teacher), runContext(first)]);
      // Before it has a teacher, a student's custom message has nowhere to go.
      await first.command(fctx, 'broadcast_ctrl_msg', 'student_custom_msg', { early: 1 });
      const early = await first.waitCtrl('student_custom_msg_failed');
      assert.equal(early.arg.params.reason, 'not connected');
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_role',
        { role: 'teacher', scene: 0, channel_id: 10, local_ip: TEACHER_IP });
      await studentRole(first, fctx);
      await teacher.waitCtrl('mac_report');
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_start', {
        width: 320, height: 240, stream_type: 0, render_type: 1, student_list: VM_IP, scene: 0,
      });
      await first.waitCtrl('broadcast_start');
      await first.command(fctx, 'broadcast_ctrl_msg', 'mouse_info', { mouse_event: { type: 2, x: 11, y: 22 } });
      await teacher.waitCtrl('student_mouse_info');

      // The student leaves; a third machine names its VM address as its
      // own. It is refused, its input counts for nothing, it hears nothing
      // a student hears (only the pong every connection gets), and it is
      // closed for never having a report taken.
      await first.kill();
      await teacher.waitLog('student shutdown connection');
      await connectFrom(teacher, 'third', OTHER_IP,
        [accessReport(VM_IP, OTHER_IP), mouseAt(77, 88), keyCode(28)]);
      await teacher.waitLog(`refused: ${VM_IP} belongs to the student at ${STUDENT_IP}`);
      await teacher.waitLog(`from ${OTHER_IP} sent no access report that was taken`);
      const log = await teacher.log();
      assert.ok(!log.includes('recv student key info 28'), 'the third machine\'s key reached the session');
      assert.equal(teacher.ctrl('student_mouse_info').length, 1);
      assert.deepEqual([...new Set(await heardBy(teacher, 'third'))], [19]);

      // The student comes back from its own address on a new connection:
      // it has its place again, hears the broadcast, and its input counts.
      const back = open(pair.student);
      const bctx = await runContext(back);
      await studentRole(back, bctx);
      const start = await back.waitCtrl('broadcast_start');
      assert.deepEqual(start.arg.params, { width: 320, height: 240, stream_type: 0, render_type: 1 });
      await back.command(bctx, 'broadcast_ctrl_msg', 'mouse_info', { mouse_event: { type: 2, x: 33, y: 44 } });
      const mouse = await teacher.waitEvent((e) => e.name === 'broadcast_ctrl_msg' &&
        e.arg.msg_name === 'student_mouse_info' && e.arg.params.mouse_pos.x === 33);
      assert.deepEqual(mouse.arg.params, { mouse_pos: { x: 33, y: 44 } });

      // A custom message of 1 MB reaches the teacher; one of 17 MB is
      // refused at the student, whose front end is told; the connection
      // stays and carries the next one.
      await back.command(bctx, 'broadcast_ctrl_msg', 'student_custom_msg', { pad: 'm'.repeat(1000 * 1000) });
      const big = await teacher.waitCtrl('student_custom_msg', 30000);
      assert.equal(big.arg.params.pad.length, 1000 * 1000);
      await back.command(bctx, 'broadcast_ctrl_msg', 'student_custom_msg', { pad: 'x'.repeat(17 * 1000 * 1000) });
      const refused = await back.waitCtrl('student_custom_msg_failed');
      assert.equal(refused.arg.params.reason, 'too long');
      assert.ok(refused.arg.params.size > refused.arg.params.limit, JSON.stringify(refused.arg.params));
      await back.command(bctx, 'broadcast_ctrl_msg', 'student_custom_msg', { after: 1 });
      await teacher.waitEvent((e) => e.name === 'broadcast_ctrl_msg' && e.arg.msg_name === 'student_custom_msg' &&
        e.arg.params && e.arg.params.after === 1);
      assert.equal(teacher.ctrl('student_custom_msg').length, 2);
      assert.equal((await teacher.log()).split('student shutdown connection').length - 1, 1, 'only the first student left');
      assert.deepEqual(back.ctrl('connect_status').map((e) => e.arg.params.status), [1]);

      // The student leaves again and comes back from another address: it is
      // refused for this broadcast and taken at the next one.
      await back.kill();
      await waitLogCount(teacher, 'student shutdown connection', 2);
      await connectFrom(teacher, 'early', OTHER_IP, [accessReport(VM_IP, OTHER_IP)]);
      await waitLogCount(teacher, `refused: ${VM_IP} belongs to the student at ${STUDENT_IP}`, 2);
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_start', {
        width: 640, height: 480, stream_type: 0, render_type: 1, student_list: VM_IP, scene: 0,
      });
      await connectFrom(teacher, 'moved', OTHER_IP, [accessReport(VM_IP, OTHER_IP), mouseAt(55, 66)]);
      await teacher.waitEvent((e) => e.name === 'broadcast_ctrl_msg' && e.arg.msg_name === 'student_mouse_info' &&
        e.arg.params.mouse_pos.x === 55);
      assert.ok((await heardBy(teacher, 'moved')).includes(0), 'the moved student hears the broadcast');
    });
  });

test('teacher: 600 idle connections from one machine cost little and lock nobody out', { timeout: failureBound(60000) },
  async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      const teacher = open(pair.teacher);
      const student = open(pair.student);
      const [tctx, sctx] = await Promise.all([runContext(teacher), runContext(student)]);
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_role',
        { role: 'teacher', scene: 0, channel_id: 10, local_ip: TEACHER_IP });
      await teacher.waitLog('[broadcast] create send ip timer');
      // The connections come from a plain node process beside the teacher's
      // front end, so that the teacher's memory counts only the teacher.
      const rss = () => teacher.eval(async () => Number(require('node:fs').readFileSync('/proc/self/status', 'utf8')
        .match(/VmRSS:\s+(\d+)/)[1]) * 1024);
      const before = await rss();
      const script = `
        const net = require('node:net');
        const socks = [];
        const open = () => socks.filter((s) => !s.ended).length;
        const end = Date.now() + ${failureBound(10000)};
        // In steps of 100, which the teacher's accept queue holds.
        const step = () => {
          for (let i = 0; i < 100; i++) {
            const sock = net.connect({ port: 48473, host: '${TEACHER_IP}', localAddress: '${OTHER_IP}' });
            sock.ended = false;
            sock.on('end', () => { sock.ended = true; });
            sock.on('error', () => {});
            socks.push(sock);
          }
          check();
        };
        const check = () => {
          if (open() > 4 && Date.now() < end) return setTimeout(check, 20);
          if (socks.length < 600) return step();
          process.stdout.write(open() + '\\n');
        };
        step();
        process.stdin.on('end', () => process.exit(0));
        process.stdin.resume();`;
      const idleHost = spawn('ip', ['netns', 'exec', pair.teacher, process.execPath, '-e', script],
        { env: plainEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
      t.after(() => idleHost.kill());
      const line = await new Promise((r) => idleHost.stdout.once('data', (d) => r(String(d))));
      const idle = { open: Number(line.trim()), grew: (await rss()) - before };
      t.diagnostic(`600 idle connections from one machine: ${idle.open} open, teacher RSS +${(idle.grew / 1048576).toFixed(1)} MB`);
      assert.equal(idle.open, 4);
      assert.ok(idle.grew <= 16 * 1048576, `the teacher grew by ${idle.grew} bytes`);

      // Another machine still connects, reports and is served.
      await studentRole(student, sctx);
      await student.waitCtrl('connect_status');
      const report = await teacher.waitCtrl('mac_report');
      assert.equal(report.arg.params.mac, `${VM_IP}:${MAC}`);
      idleHost.stdin.end();
    });
  });

test('teacher: a flood of reports from one connection keeps one record; the list stops at its cap',
  { timeout: failureBound(60000) }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      // 300 students on 75 machines (a machine holds at most four
      // connections to the teacher).
      pair.addHosts(75);
      const teacher = open(pair.teacher);
      const tctx = await runContext(teacher);
      await teacher.command(tctx, 'broadcast_ctrl_msg', 'broadcast_role',
        { role: 'teacher', scene: 0, channel_id: 10, local_ip: TEACHER_IP });
      await teacher.waitLog('[broadcast] create send ip timer');
      const flood = await teacher.eval(async (state, lib, a) => {
        const net = require('node:net');
        const frame = (m) => {
          const f = Buffer.alloc(8);
          f.write('REDQ', 0, 'latin1');
          f.writeUInt32LE(m.length, 4);
          return Buffer.concat([f, m]);
        };
        const report = (vm, from = a.other) => {
          const r = Buffer.alloc(312);
          r.writeUInt32LE(16, 0);
          r.write(vm, 4, 'latin1');
          r.write('aa:bb:cc:00:00:01', 200, 'latin1');
          r.write(from, 264, 'latin1');
          return frame(r);
        };
        // Resolves with the connection and the ids of the pongs it got.
        const connect = (from = a.other) => new Promise((resolve) => {
          const sock = net.connect({ port: 48473, host: a.teacher, localAddress: from });
          let data = Buffer.alloc(0);
          sock.pongs = [];
          sock.on('data', (d) => {
            data = Buffer.concat([data, d]);
            while (data.length >= 8 && data.length >= 8 + data.readUInt32LE(4)) {
              const n = data.readUInt32LE(4);
              if (data.readUInt32LE(8) === 19) sock.pongs.push(data.readUInt32LE(12));
              data = data.subarray(8 + n);
            }
          });
          sock.on('error', () => {});
          sock.on('connect', () => resolve(sock));
        });
        const until = async (f) => {
          const end = Date.now() + lib.failureBound(20000);
          while (!f() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
          return f();
        };
        // One connection, 2000 reports naming 2000 students, then a ping:
        // its pong comes once the teacher went through them all.
        const one = await connect();
        await until(() => one.pongs.length === 1);
        const parts = [];
        for (let i = 0; i < 2000; i++) parts.push(report(`10.50.${i >> 8}.${i & 255}`));
        const ping = Buffer.alloc(312);
        ping.writeUInt32LE(18, 0);
        ping.writeUInt32LE(one.pongs[0], 4);
        const began = process.hrtime.bigint();
        one.write(Buffer.concat([...parts, frame(ping)]));
        await until(() => one.pongs.length === 2);
        const ms = Number(process.hrtime.bigint() - began) / 1e6;
        // 300 connections, each naming a student of its own.
        const many = [];
        for (let i = 0; i < 300; i++) {
          const from = a.hosts[i % a.hosts.length];
          const sock = await connect(from);
          sock.write(report(`10.60.${i >> 8}.${i & 255}`, from));
          many.push(sock);
        }
        // The teacher has gone through every one of them once it refused
        // the last 45 (256 places: the flooding connection's and 255 more).
        const refused = () => lib.readLog().split('refused: the list holds 256 connected students').length - 1;
        await until(() => refused() >= 45);
        // Two students go; one comes back from its machine on a new
        // connection and gets its record again, a new one takes the place
        // of the other. The teacher has let both connections go before they
        // report.
        const gone = () => lib.readLog().split('student shutdown connection').length - 1;
        const before = gone();
        many[0].destroy();
        many[1].destroy();
        await until(() => gone() >= before + 2);
        // The returning student is through before the new one reports: the
        // new one would otherwise take the oldest place, the returning one's.
        const back = await connect(a.hosts[0]);
        await until(() => back.pongs.length === 1);
        const backPing = Buffer.alloc(312);
        backPing.writeUInt32LE(18, 0);
        backPing.writeUInt32LE(back.pongs[0], 4);
        back.write(Buffer.concat([report('10.60.0.0', a.hosts[0]), frame(backPing)]));
        await until(() => back.pongs.length === 2);
        const fresh = await connect(a.hosts[1]);
        fresh.write(report('10.70.0.1', a.hosts[1]));
        return { ms, pongs: one.pongs.length, connections: many.length };
      }, { teacher: TEACHER_IP, other: OTHER_IP, hosts: Array.from({ length: 75 }, (_, i) => hostIp(i)) });
      t.diagnostic(`2000 reports on one connection handled in ${flood.ms.toFixed(0)} ms`);
      assert.equal(flood.pongs, 2);
      await waitLogCount(teacher, 'refused: the list holds 256 connected students', 45);
      // The last two reports may still be on their way: ask until they are in.
      const query = async () => {
        const from = teacher.events.length;
        await teacher.command(tctx, 'broadcast_ctrl_msg', 'query_student_infos', { scene: 0 });
        const e = await teacher.waitEvent((ev, i) => i >= from && ev.name === 'broadcast_ctrl_msg' &&
          ev.arg.msg_name === 'student_infos');
        return e.arg.params.vm_ips;
      };
      let infos = await query();
      for (const end = Date.now() + failureBound(10000); Date.now() < end &&
        !(infos.includes('10.60.0.0') && infos.includes('10.70.0.1'));) {
        await new Promise((r) => setTimeout(r, 100));
        infos = await query();
      }
      assert.equal(infos.length, 256);
      assert.equal(infos.filter((ip) => ip.startsWith('10.50.')).length, 1, 'one record for the flooding connection');
      assert.ok(infos.includes('10.60.0.0'), 'a student back on a new connection keeps its place');
      assert.ok(infos.includes('10.70.0.1') && !infos.includes('10.60.0.1'), 'a new one takes a gone one\'s place');
      const log = await teacher.log();
      assert.equal(log.split('not the student it reported before').length - 1, 1, 'one line for 1999 refusals');
      assert.ok(!log.includes('refused: 10.60.0.0 belongs to'));
    });
  });

test('local master and slave: announcement, connection and custom messages both ways', { timeout: failureBound(60000) }, async (t) => {
  await withNetnsPair(t, async (pair, open) => {
    // The master announces every 0.3 s. Only the classroom's timers are
    // shortened: the local broadcast lives as long as the session, whose
    // heartbeat time-out keeps its real length.
    const master = open(pair.teacher, { TAVRO_TEST_CLASSROOM_TIME_SCALE: '0.1' });
    const slave = open(pair.student);
    // Each front end connects to a test host of its own (the local
    // broadcast starts with the connection) that answers the session's
    // heartbeats, as a real host does: a silent one would end the session
    // once its channels had been quiet for the heartbeat time-out.
    const connect = (fe, localIp) => fe.eval(async (state, lib, a) => {
      const { TestHost } = require(a.hostLib);
      state.host = new TestHost(['--heartbeat-answer', '0']);
      const port = await state.host.port();
      const ctx = await state.rec.run({ host: '127.0.0.1', port: String(port), openLocalBroadcast: { localIp: a.localIp } });
      await lib.waitForLog('[broadcast] create recv net work', 15000);
      return ctx;
    }, { localIp, hostLib: require.resolve('./lib/tavro-test-host') });
    const [mctx, sctx] = await Promise.all([connect(master, TEACHER_IP), connect(slave, STUDENT_IP)]);
    await master.command(mctx, 'local_broadcast_msg', 'start_send_ip', { local_ip: TEACHER_IP });
    const state = await slave.waitCtrl('slave_connect_state', 15000, 'local_broadcast_msg');
    assert.deepEqual(state.arg.params, { state: 1, connet_ip: TEACHER_IP });

    await slave.command(sctx, 'local_broadcast_msg', 'slave_custom_msg', { send_to_ip: TEACHER_IP, hello: [1, 2] });
    const fromSlave = await master.waitCtrl('slave_custom_msg', 15000, 'local_broadcast_msg');
    assert.deepEqual(fromSlave.arg.params, { send_to_ip: TEACHER_IP, hello: [1, 2] });
    await master.command(mctx, 'local_broadcast_msg', 'master_custom_msg', { lesson: 'begins' });
    const fromMaster = await slave.waitCtrl('master_custom_msg', 15000, 'local_broadcast_msg');
    assert.deepEqual(fromMaster.arg.params, { lesson: 'begins' });

    // Messages of 1 MB and 16 MB reach the master; one of 17 MB is refused
    // at the slave, whose front end is told; the connection stays.
    const slaveSays = (pad) => slave.command(sctx, 'local_broadcast_msg', 'slave_custom_msg', { send_to_ip: TEACHER_IP, pad });
    for (const size of [1000 * 1000, 16 * 1000 * 1000]) {
      await slaveSays('p'.repeat(size));
      const got = await master.waitEvent((e) => e.name === 'local_broadcast_msg' && e.arg.msg_name === 'slave_custom_msg' &&
        e.arg.params && e.arg.params.pad && e.arg.params.pad.length === size, 30000);
      assert.ok(got);
    }
    await slaveSays('q'.repeat(17 * 1000 * 1000));
    const refused = await slave.waitCtrl('slave_custom_msg_failed', 15000, 'local_broadcast_msg');
    assert.equal(refused.arg.params.reason, 'too long');
    await slaveSays('after');
    await master.waitEvent((e) => e.name === 'local_broadcast_msg' && e.arg.msg_name === 'slave_custom_msg' &&
      e.arg.params && e.arg.params.pad === 'after');
    assert.equal(master.ctrl('slave_custom_msg', 'local_broadcast_msg').length, 4);
    assert.deepEqual(slave.ctrl('slave_connect_state', 'local_broadcast_msg').map((e) => e.arg.params.state), [1]);

    // A custom message on the announcement group is not the master's.
    await master.eval(async (state, lib, a) => {
      const dgram = require('node:dgram');
      const s = dgram.createSocket('udp4');
      await new Promise((r) => s.bind(0, a.other, r));
      s.setMulticastInterface(a.other);
      const text = Buffer.from('{"forged":1}\0');
      const head = Buffer.alloc(48);
      head.writeBigUInt64LE(BigInt(text.length - 1), 40);
      await new Promise((r) => s.send(Buffer.concat([head, text]), 48656, '224.5.5.5', r));
      s.close();
    }, { other: OTHER_IP });
    await slave.waitLog('[broadcast] ignored local msg 0 on the announcement group');
    assert.equal(slave.ctrl('master_custom_msg', 'local_broadcast_msg').length, 1);
  });
});
