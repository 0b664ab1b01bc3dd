'use strict';
// What the completed connection does: a display paused while the connection
// was being made is paused again once its channel is up, and with file
// redirection on the SMB2 device-change job (USB disks that are not mounted
// go to USB redirection) runs once, 5 s (here 0.5 s) after the connection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

test('a display paused before its channel came up is paused when the connection completes', async () => {
  // The display channel's link is held for a second: the front end pauses
  // while the connection is being made.
  const r = await scenario(['--desktop', '32x32', '--link-delay', '2:1000'], async (lib, host, rec) => {
    const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()) });
    await host.waitFor((l) => l.some((x) => x.startsWith('link type 2 ')), 10000);
    rec.call({ type: 100, name: 'tavro-pause', id: 'pause', context: ctx });
    await rec.reply('pause');
    await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 2));
    await host.waitFor((l) => l.some((x) => x.startsWith('channel 2:0 message 109 ')), 10000);
    return { display: host.lines.filter((x) => /^channel 2:0 message 1(09|10) /.test(x)) };
  });
  // 109 pause, 110 resume: the pause asked for while the display channel
  // was linking is sent once it is up, and nothing resumes it.
  assert.deepEqual(r.display.map((x) => x.split(' ')[3]), ['109']);
});

test('the SMB2 device-change job runs after the connection only with file redirection on', async () => {
  const cases = [
    ['file redirection on', { fileRedirect: 1, fileRedirectJson: '{"readWrite":"1,1,1,0,0"}' }, true],
    ['no "fileRedirect"', { fileRedirectJson: '{"readWrite":"1,1,1,0,0"}' }, false],
    ['no redirection rule', { fileRedirect: 1, fileRedirectJson: '{"readWrite":"0,0,0,0,0"}' }, false],
  ];
  // The host answers heartbeats, as a real one does: the time scale also
  // shortens the session's all-channels-silent time-out.
  const r = await scenario(['--heartbeat-answer', '0'], async (lib, host, rec) => {
    const count = (text) => lib.readLog().split(text).length - 1;
    const out = [];
    for (const [name, run, expected] of JSON.parse(process.env.TAVRO_CASES)) {
      const checks = count('[usb-redir]start check custom device');
      const jobs = count('[samba] device change job in 500 ms');
      const ran = count('[file redir] tavro_samba_to_usb_redir change');
      const ctx = await rec.run({ host: '127.0.0.1', port: String(await host.port()), ...run });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 2));
      // The step after the job's, in the same handler: its line follows the job's.
      const end = Date.now() + lib.failureBound(5000);
      while (count('[usb-redir]start check custom device') === checks && Date.now() < end) {
        await new Promise((done) => setTimeout(done, 20));
      }
      if (expected) {
        while (count('[file redir] tavro_samba_to_usb_redir change') === ran && Date.now() < end) {
          await new Promise((done) => setTimeout(done, 20));
        }
      }
      out.push({ name, scheduled: count('[samba] device change job in 500 ms') - jobs,
        ran: count('[file redir] tavro_samba_to_usb_redir change') - ran, expected });
      rec.call({ type: 100, name: 'stop', id: `stop-${name}`, context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        10000);
    }
    return out;
  }, { TAVRO_TEST_TIME_SCALE: '0.1', TAVRO_CASES: JSON.stringify(cases) });
  for (const c of r) {
    assert.equal(c.scheduled, c.expected ? 1 : 0, `${c.name}: scheduled`);
    assert.equal(c.ran, c.expected ? 1 : 0, `${c.name}: ran`);
  }
});
