'use strict';
// A connection refused after TCP is up ends the session: the front end sees
// connect-state 1, then 4 and 5, without a "stop". Here the host hangs up at
// each point of the link, in the clear and over TLS (proxies and
// certificates that do not verify: refused-proxies.test.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const { attempt, assertRow, makeCerts } = require('./lib/refusal');

for (const [point, tls] of [
  ['accept', false], ['link', false], ['mid-reply', false], ['reply', false], ['result', false],
  ['accept', true], ['mid-reply', true], ['result', true],
]) {
  test(`host hanging up at "${point}"${tls ? ' over TLS' : ''} ends the session with 4 then 5`, async (t) => {
    const certs = tls ? makeCerts(t) : null;
    const hostArgs = ['--close-at', point, ...(tls ? ['--tls-cert', certs.host, '--tls-key', certs.hostKey] : [])];
    const run = tls ? { host: '127.0.0.1', tlsPort: 'HOST_PORT', caCert: certs.caText }
      : { host: '127.0.0.1', port: 'HOST_PORT' };
    const row = { run };
    assertRow(point, await attempt(hostArgs, row), row);
  });
}

// A connect the local system refuses for permission (a Landlock rule that
// allows no TCP connect: EACCES, as a firewall or sandbox policy gives):
// the session reports the permission error, and with a network-printer
// list the local cloud-printer program gets status 12 for the desktop.
test('a connect refused for permission sends status 12 to the cloud-printer program', async (t) => {
  const path = require('node:path');
  const { runInChild } = require('./lib/tavro-recorder');
  const { hostPath } = require('./lib/tavro-test-host');
  const deny = path.join(path.dirname(hostPath()), 'tavro-test-deny-connect');
  const probe = require('node:child_process').spawnSync(deny, ['true']);
  if (probe.status === 77) {
    t.skip('no Landlock network rules on this kernel');
    return;
  }
  const os = require('node:os');
  const fs = require('node:fs');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-pipe-'));
  try {
    const r = await runInChild(async (lib) => {
      const net = require('node:net');
      const pipe = process.env['drelvin-named-pipe'];
      let received = '';
      const server = net.createServer((s) => s.on('data', (d) => { received += d.toString('latin1'); }));
      await new Promise((done) => server.listen(pipe, done));
      const rec = new lib.EventRecorder();
      // Any port: the connect is refused before it leaves the machine.
      const ctx = await rec.run({ host: '127.0.0.1', port: '9', desktopId: 7, 'CP-netprinter-list': [] });
      await rec.waitFor((m) => m.some((x) => x.context === ctx && x.name === 'connect-state' && x.arg.state === 5),
        20000);
      await lib.waitForLog('data:{"status":12,', 10000);
      const deadline = Date.now() + 10000;
      while (!received.includes('"status":12') && Date.now() < deadline) await new Promise((d) => setTimeout(d, 20));
      server.close();
      const log = lib.readLog();
      return { status: log.match(/on_channel_connection_error status (-?\d+)/)?.[1], received,
        notices: log.split('\n').filter((l) => l.includes('Update_TavroStatus')).map((l) => l.split(' data:')[1]) };
    }, { env: { 'drelvin-named-pipe': path.join(dir, 'client') }, wrap: [deny], timeoutMs: 60000 });
    assert.equal(r.status, String(-os.constants.errno.EACCES), 'libuv reports EACCES');
    assert.ok(r.notices.includes('{"status":12,"desktopID":7}'), r.notices.join('\n'));
    assert.match(r.received, /\{"status":12,"desktopID":7\}/, 'the notice reaches the program');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
