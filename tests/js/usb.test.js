'use strict';
// USB redirection through the front end: scripted devices (the module's
// test seam, TAVRO_TEST_USB_DEVICES) hot-plugged while the test host offers
// two usbredir channels and plays the desktop's end of each.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario } = require('./lib/tavro-test-host');

test('usb: hot-plug, manual disconnect and connect, unplug, no free channel, device list', async () => {
  const devices = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-usb-'));
  try {
    const r = await scenario(['--usb', '2'], async (lib, host, rec) => {
      const { usbPlug: plug, usbUnplug: unplug, waitFor } = lib;
      const fs = require('node:fs');
      const path = require('node:path');
      const seen = (re) => host.lines.filter((l) => re.test(l)).length;
      let n = 0;
      const call = async (name, arg) => {
        const id = `${name}-${n++}`;
        rec.call({ type: 100, name, id, context: ctx, arg });
        return (await rec.reply(id)).data;
      };
      const listed = async () => (await call('get-devices', {})).device_list;

      // A device-information file older than a day is delivered at
      // connect-done; a collection after a device arrives rewrites it.
      const ini = path.join(process.env.XDG_CONFIG_HOME, 'KavetVelmoraUniversal', 'tavro_data', 'uploadinfo.ini');
      fs.mkdirSync(path.dirname(ini), { recursive: true });
      fs.writeFileSync(ini, '[uploadinfo]\n0x0001_0x0002={"vid":"0x0001","pid":"0x0002","deviceType":8,' +
        '"redirType":"usb_bus_redir"}\nbroken={\nTimestamp=1000\n');
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
      const uploaded = (await rec.waitFor((m) => m.some((x) => x.name === 'device_message_connect')))
        .find((x) => x.name === 'device_message_connect').arg;

      plug(5, '1234 5678 vendor');
      await host.waitFor(() => seen(/^usb 9:\d device-connect 1234 5678$/) === 1, 10000);
      const connectedOn = host.lines.find((l) => / device-connect 1234 5678$/.test(l)).split(' ')[1];
      const firstLines = host.lines.filter((l) => l.startsWith(`usb ${connectedOn} `));
      await rec.waitFor((m) => m.some((x) => x.name === 'device-changed'));
      // The desktop has the device a moment before its connection ends:
      // wait for the list to show it redirected.
      const afterPlug = await waitFor('the device listed as redirected', async () => {
        const list = await listed();
        return list.some((d) => d.addr === 5 && d.is_redir) && list;
      }, 10000);

      const ids = { vid: '0x1234', pid: '0x5678', bus: 1, addr: 5 };
      const disconnect = await call('disconnect-device', ids);
      await host.waitFor(() => seen(/^usb 9:\d device-disconnect$/) === 1);
      const afterDisconnect = await listed();
      const reconnect = await call('redir-device', ids);
      await host.waitFor(() => seen(/ device-connect 1234 5678$/) === 2, 10000);

      // A second device takes the other channel; a third finds none.
      plug(6, '2222 3333 vendor');
      await host.waitFor(() => seen(/ device-connect 2222 3333$/) === 1, 10000);
      plug(7, '4444 5555 vendor');
      // Listed before its redirect decision is made: wait for the status
      // that decision gives it.
      let third = await waitFor('the third device\'s status', async () =>
        (await listed()).find((d) => d.pid === '0x5555' && d.status !== 0), 10000);
      await call('redir-device', { vid: '0x4444', pid: '0x5555', bus: 1, addr: 7 });
      third = (await listed()).find((d) => d.pid === '0x5555');

      // Unplugging takes the device from the desktop and the list.
      unplug(5);
      await host.waitFor(() => seen(/^usb 9:\d device-disconnect$/) === 2, 10000);
      let afterUnplug;
      for (;;) {
        afterUnplug = await listed();
        if (!afterUnplug.some((d) => d.addr === 5)) break;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
      return { firstLines, afterPlug, disconnect, afterDisconnect, reconnect, third, afterUnplug, uploaded,
        ini: fs.readFileSync(ini, 'utf8'), log: lib.readLog() };
    }, { TAVRO_TEST_USB_DEVICES: devices }, 60000);

    // The desktop saw hello, the interface and endpoint information, then
    // the device.
    assert.deepEqual(r.firstLines.map((l) => l.split(' ')[2]),
      ['hello', 'interface-info', 'ep-info', 'device-connect']);
    const plugged = r.afterPlug.find((d) => d.addr === 5);
    assert.deepEqual({ vid: plugged.vid, pid: plugged.pid, bus: plugged.bus, is_redir: plugged.is_redir,
      is_allowed_to_redir: plugged.is_allowed_to_redir, redirType: plugged.redirType },
    { vid: '0x1234', pid: '0x5678', bus: 1, is_redir: true, is_allowed_to_redir: true, redirType: 'usb_bus_redir' });
    assert.deepEqual(r.disconnect, {});
    assert.equal(r.afterDisconnect.find((d) => d.addr === 5).is_redir, false);
    assert.deepEqual(r.reconnect, {});
    // No channel left: the third device stays local with status 3.
    assert.equal(r.third.is_redir, false);
    assert.equal(r.third.status, 3);
    assert.ok(r.log.includes('[usb-redir][usbredir] Manual connect device 4444:5555(1-7) failed'));
    assert.deepEqual(r.afterUnplug.map((d) => d.addr).sort(), [6, 7]);
    assert.deepEqual(r.uploaded, { device_msg: [{ vid: '0x0001', pid: '0x0002', deviceType: 8,
      redirType: 'usb_bus_redir' }] });
    assert.ok(r.log.includes('[usb-redir]Failed to parse device JSON: {'));
    assert.match(r.ini, /^0x1234_0x5678=\{"vid":"0x1234","pid":"0x5678","deviceType":0,"redirType":"usb_bus_redir"\}$/m);
    const stamp = Number(/^Timestamp=(\d+)$/m.exec(r.ini)[1]);
    assert.ok(stamp > 1000);
  } finally {
    fs.rmSync(devices, { recursive: true, force: true });
  }
});

test('usb: strategy drives auto-connect, virtual-app list, external screens, device-list check', async () => {
  const devices = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-usb-'));
  try {
    const r = await scenario(['--usb', '3'], async (lib, host, rec) => {
      const { usbPlug: plug } = lib;
      const connected = (ids) => host.lines.some((l) => l.endsWith(` device-connect ${ids}`));
      let n = 0;
      const call = async (name, arg) => {
        const id = `${name}-${n++}`;
        rec.call({ type: 100, name, id, context: ctx, arg });
        return (await rec.reply(id)).data;
      };
      const port = await host.port();
      const strategy = { storage: { usb_storage_redir: 'no_redir' }, camera: { usb_camera_redir: 'usb_bus_redir' } };
      const check = { devList: [{ vid: '1234', pid: '5678' }, { vid: 'abcd', pid: '0001' }], checkDelay: 1 };
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port), sessionMode: 1,
        clientStrategy: { usbRedirectNew: JSON.stringify(strategy),
          customSettings: JSON.stringify([{ key: 'check-dev-list-notice', value: JSON.stringify(check) }]) } });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
      // Hot-plug runs in arrival order: the disk's decision is made before
      // the last device connects.
      plug(4, '0627 0001 vendor');
      plug(5, '0781 5567 storage');
      plug(6, '1234 5678 vendor');
      await host.waitFor(() => connected('1234 5678'), 10000);
      const list = await call('get-devices', {});
      // Not every listed device is redirected after the delay: one notice
      // for the three arrivals.
      const notice = (m) => m.filter((x) => x.name === 'vdagent-data' && /1030001/.test(x.arg.data));
      const notices = notice(await rec.waitFor((m) => notice(m).length > 0, 10000));

      // Auto-connect off: a screen stays local until its rule names it as
      // an external screen; a rule for a device not plugged in does nothing.
      await call('usb-redir', { enabled: 0 });
      plug(7, '5555 0001 vendor');
      let screen;
      while (!(screen = (await call('get-devices', {})).device_list.find((d) => d.vid === '0x5555'))) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const rule = (vid, pid) => ({ vid, pid, ruleName: 'screen', typeKey: 'exteriorScreen',
        config: '{"redir_type":"usb_bus_redir"}', status: 1 });
      await call('device-rules-update', { data: [rule('0x9999', '0x0001'), rule('0x5555', '0x0001')] });
      await host.waitFor(() => connected('5555 0001'), 10000);

      const connects = host.lines.filter((l) => / device-connect /.test(l)).map((l) => l.split(' ').slice(3).join(':'));
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
      return { list, screen, connects, notices: notices.map((x) => JSON.parse(x.arg.data).data), log: lib.readLog() };
    }, { TAVRO_TEST_USB_DEVICES: devices }, 60000);

    assert.ok(r.log.includes('0x08,-1,-1,-1,0|-1,-1,-1,-1,1'), 'the disk class is blocked in the filter');
    assert.deepEqual(r.connects.sort(), ['0627:0001', '1234:5678', '5555:0001']);
    assert.deepEqual(r.list.device_list.map((d) => d.vid).sort(), ['0x0781', '0x1234']);
    const disk = r.list.device_list.find((d) => d.vid === '0x0781');
    assert.equal(disk.is_redir, false);
    assert.equal(disk.device_type, 8);
    assert.equal(r.screen.is_redir, false);
    assert.equal(r.notices.length, 1);
    assert.deepEqual(r.notices[0], { type: 0, id: 1030001, show: 1, showclose: 1, title: 'USB重定向',
      msg: '检测到您的五合一设备未正常接入，若无法正常使用，请您退出桌面重新连接.', duration: 5000 });
  } finally {
    fs.rmSync(devices, { recursive: true, force: true });
  }
});

test('usb: the server\'s virtual port, the disk notice, the guest taking a disk back, expected devices', async () => {
  const devices = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-usb-'));
  try {
    const r = await scenario(['--usb', '1', '--guest', '--agent-connected', '--agent-tokens', '1000'],
      async (lib, host, rec) => {
        const { usbPlug: plug } = lib;
        const seen = (re) => host.lines.filter((l) => re.test(l));
        const port = await host.port();
        const strategy = { storage: { usb_storage_redir: 'usb_bus_redir' } };
        const expected = { devices: [{ vid: '0781', pid: '5567', pname: 'Disk' },
          { vid: '0bda', pid: '0129', pname: 'Reader' }] };
        const ctx = await rec.run({ host: '127.0.0.1', port: String(port),
          clientStrategy: { usbRedirectNew: JSON.stringify(strategy), diskAllowList: '1',
            customDevice: JSON.stringify(expected) } });
        await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
        // A first device brings usbredir channel 0 up; the server places
        // it on virtual bus 2, port 5 (a channel it does not have changes
        // nothing).
        plug(4, '1234 5678 vendor');
        await host.waitFor(() => seen(/^usb 9:0 device-connect 1234 5678$/).length === 1, 10000);
        await host.command('usb-redir-info 7 3 3');
        await host.command('usb-redir-info 0 2 5');
        await lib.waitFor('the virtual bus and port', async () =>
          lib.readLog().includes('tavro_usb_device_set_redir_info channelId 0,virt_bus 2,virt_port 5'), 10000);
        lib.usbUnplug(4);
        await host.waitFor(() => seen(/^usb 9:0 device-disconnect$/).length === 1, 10000);
        plug(5, '0781 5567 storage');
        await host.waitFor(() => seen(/^usb 9:0 device-connect 0781 5567$/).length === 1, 10000);
        const notice = (await host.waitFor(() => seen(/^agent-msg 79 /).length === 1, 10000))
          .find((l) => l.startsWith('agent-msg 79 '));
        const identity = seen(/^agent-msg 17 /);
        // The guest lets the disk go: it is taken back and stays local.
        await host.command('agent-send 80 {"vid":1921,"pid":21863,"bus":1,"addr":5,"type":102}');
        await host.waitFor(() => seen(/^usb 9:0 device-disconnect$/).length === 2, 10000);
        const disk = (await rec.command(ctx, 'get-devices', {})).device_list.find((d) => d.vid === '0x0781');
        const popups = rec.messages().filter((x) => x.name === 'vdagent-data' && /USB连接异常/.test(x.arg.data));
        rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
        await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
        return { notice, identity, disk, popups: popups.map((x) => JSON.parse(x.arg.data).data),
          log: lib.readLog() };
      }, { TAVRO_TEST_USB_DEVICES: devices }, 60000);

    assert.ok(r.log.includes('tavro_usb_device_set_redir_info channelId 7,virt_bus 3,virt_port 3'));
    const info = JSON.parse(r.notice.slice('agent-msg 79 '.length));
    assert.deepEqual({ type: info.type, vid: info.vid, pid: info.pid, bus: info.bus, addr: info.addr,
      vbus: info.vbus, vport: info.vport }, { type: 1, vid: 0x0781, pid: 0x5567, bus: 1, addr: 5, vbus: 2, vport: 9 });
    assert.deepEqual(r.identity, ['agent-msg 17 07815567']);
    assert.equal(r.disk.is_redir, false);
    // Checked once at connect-done, before anything was plugged in.
    assert.deepEqual(r.popups.map((p) => [p.id, p.msg]),
      [[0x43006, '系统检测到您未连接Disk设备(0781-5567)，请重新检查此设备连接情况。'],
        [0x43006 + 1, '系统检测到您未连接Reader设备(0bda-0129)，请重新检查此设备连接情况。']]);
  } finally {
    fs.rmSync(devices, { recursive: true, force: true });
  }
});

test('usb: a redirected camera\'s frames reach the desktop re-encoded and decode there', async () => {
  const devices = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-usb-'));
  try {
    const r = await scenario(['--usb', '1'], async (lib, host, rec) => {
      const port = await host.port();
      // Cameras go over USB, their stream re-encoded (the custom key
      // "usb-iso-compress", applied after the strategy).
      const strategy = { camera: { usb_camera_redir: 'usb_bus_redir' } };
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port),
        clientStrategy: { usbRedirectNew: JSON.stringify(strategy),
          customSettings: JSON.stringify([{ key: 'usb-iso-compress', value: '1' }]) } });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
      // The desktop streams the camera as soon as it is connected and
      // decodes the first four frames it gets.
      lib.usbPlug(5, '1234 5678 uvc');
      const lines = await host.waitFor(() => host.lines.some((l) => / camera-frames /.test(l)), 20000);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
      return { frames: lines.find((l) => / camera-frames /.test(l)), log: lib.readLog() };
    }, { TAVRO_TEST_USB_DEVICES: devices }, 60000);

    const [, , , count, size, luma] = r.frames.split(' ');
    assert.ok(Number(count) >= 3, r.frames + '\n' + r.log.split('\n').filter((l) => /uvc|iso|encoder|usb-iso|DEVICE/i.test(l)).slice(0, 60).join('\n'));
    assert.equal(size, '160x120');
    // The stripes average 71.5: the pictures are the camera's.
    assert.ok(Math.abs(Number(luma) - 71.5) <= 6, r.frames);
  } finally {
    fs.rmSync(devices, { recursive: true, force: true });
  }
});
