'use strict';
// The device-rule service of a connected context: the start announcement,
// local and public rules stored through the front end's commands, and
// "get-device-rules" answered from the service thread to each command id.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

test('device rules: announced, stored, listed to each id in order, dropped after stop', async () => {
  const r = await scenario([], async (lib, host, rec) => {
    const port = await host.port();
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 2));
    const announced = (await rec.waitFor((m) => m.some((x) => x.name === 'get-device-rules-update')))
      .find((x) => x.name === 'get-device-rules-update').arg;
    const call = (name, arg, id) => rec.call({ type: 100, name, id, context: ctx, arg });
    // Nothing stored yet: answered once, on the retry, with empty lists.
    call('get-device-rules', {}, 'g0');
    const empty = await rec.reply('g0');
    call('device-rule', { vid: '0x0781', pid: '0x5567', ruleName: "o'ne", typeKey: 'ukey',
      config: '{"redir_type":"usb_bus_redir"}', status: 1, createTime: 1700000000123, updateTime: 1700000000456 }, 'l');
    call('device-rules-update', { data: [
      { vid: '0x046D', pid: '0xC077', ruleName: 'mouse', typeKey: 'other', config: '{}', status: 1 },
      { vid: '0X0781', pid: '0X5567', ruleName: 'flagged', typeKey: 'ukey', config: '{}', status: 1, isPublic: 1 },
    ] }, 'u');
    call('get-device-rules', {}, 'g1');
    call('get-device-rules', {}, 'g2');
    await rec.reply('g2');
    const order = rec.messages().filter((x) => x.type === 201 && /^g[12]$/.test(x.id)).map((x) => x.id);
    const listed = (await rec.reply('g1')).data;
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5));
    return { announced, empty: empty.data, listed, order, log: lib.readLog() };
  });
  assert.deepEqual(r.announced, { limit: 1000, timestamp: '0000000000000' });
  assert.deepEqual(r.empty, { usbLocalRuleList: [], usbPublicRuleList: [] });
  assert.deepEqual(r.order, ['g1', 'g2']);
  assert.deepEqual(r.listed.usbLocalRuleList.map((x) => [x.vid, x.pid, x.ruleName, x.createTime, x.updateTime]),
    [['0x0781', '0x5567', "o'ne", '1700000000000', '1700000000000']]);
  // The flagged rule may not replace the local one of the same key.
  assert.deepEqual(r.listed.usbPublicRuleList.map((x) => [x.vid, x.pid, x.ruleName]), [['0x046d', '0xc077', 'mouse']]);
  assert.ok(r.log.includes('PUBLIC_RULES conflict Ignore'));
  assert.ok(r.log.includes('sqlite_device_rule_thread end thread'));
});
