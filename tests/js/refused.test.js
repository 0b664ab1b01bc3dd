'use strict';
// A connection refused after TCP is up ends the session: the front end sees
// connect-state 1, then 4 and 5, without a "stop". Here the host hangs up at
// each point of the link, in the clear and over TLS (proxies and
// certificates that do not verify: refused-proxies.test.js).
const test = require('node:test');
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
