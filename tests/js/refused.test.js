'use strict';
// A connection refused after TCP is up ends the session: the front end sees
// connect-state 1, then 4 and 5, without a "stop". Covered: the host hanging
// up at each point of the link, real proxy servers from Debian (microsocks,
// dante, tinyproxy) refusing the tunnel, and TLS servers whose certificate
// does not verify. Proxies run on loopback with throwaway configurations;
// the log must name the refusal and never hold a password.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { scenario } = require('./lib/tavro-test-host');
const { plainEnv: toolEnv } = require('./lib/sanitizer');

// One attempt in a child: starts the host with hostArgs, "run"s row.run with
// the text "HOST_PORT" replaced by the host's port, and waits for the
// session to end on its own. A row with linked: true expects the link to
// reach the host instead and ends the session with "stop".
function attempt(hostArgs, row) {
  return scenario(hostArgs, async (lib, host, rec) => {
    const r = JSON.parse(process.env.TAVRO_ROW);
    const port = String(await host.port());
    const arg = JSON.parse(JSON.stringify(r.run).replaceAll('"HOST_PORT"', JSON.stringify(port)));
    const ctx = await rec.run(arg);
    const states = () => rec.messages().filter((m) => m.name === 'connect-state' && m.context === ctx)
      .map((m) => m.arg.state);
    let ended = false;
    let linked = false;
    if (r.linked) {
      linked = await host.waitFor((l) => l.some((x) => x.startsWith('link type 1 ')), 8000).then(() => true,
        () => false);
    } else {
      ended = await rec.waitFor(() => states().includes(5), 8000).then(() => true, () => false);
    }
    if (!ended) {
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor(() => states().includes(5), 15000).catch(() => {});
    }
    const missing = [];
    for (const text of r.logs) await lib.waitForLog(text, 3000).catch(() => missing.push(text));
    const log = lib.readLog();
    return { states: states(), ended, linked, missing, secrets: r.secrets.filter((s) => log.includes(s)) };
  }, { TAVRO_ROW: JSON.stringify({ logs: [], secrets: [], ...row }) }, 60000);
}

function assertRow(name, r, row) {
  assert.deepEqual(r.missing, [], `${name}: log lines`);
  assert.deepEqual(r.secrets, [], `${name}: no password in the log`);
  if (row.linked) {
    assert.equal(r.linked, true, `${name}: the link reaches the host`);
  } else {
    assert.equal(r.ended, true, `${name}: the session ends without "stop"`);
  }
  assert.deepEqual(r.states, [1, 4, 5], `${name}: connect states`);
}

// ---- the host hangs up during the link ------------------------------------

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

// ---- certificates and proxies ---------------------------------------------

// A CA, a host certificate for 127.0.0.1 signed by it, one naming another
// host, and an unrelated CA; removed when the test ends.
function makeCerts(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-certs-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const f = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore', env: toolEnv() });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  for (const ca of ['ca', 'other-ca']) {
    openssl('req', '-x509', ...ec, '-keyout', f(`${ca}.key`), '-out', f(`${ca}.pem`), '-days', '2',
      '-subj', `/CN=tavro test ${ca}`);
  }
  for (const [name, san] of [['host', 'IP:127.0.0.1'], ['elsewhere', 'DNS:elsewhere.invalid']]) {
    fs.writeFileSync(f(`${name}.ext`), `subjectAltName=${san}\n`);
    openssl('req', ...ec, '-keyout', f(`${name}.key`), '-out', f(`${name}.csr`), '-subj', `/CN=${name}`);
    openssl('x509', '-req', '-in', f(`${name}.csr`), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
      '-CAcreateserial', '-out', f(`${name}.pem`), '-days', '2', '-extfile', f(`${name}.ext`));
  }
  const b64 = (name) => fs.readFileSync(f(name)).toString('base64');
  return { host: f('host.pem'), hostKey: f('host.key'), elsewhere: f('elsewhere.pem'),
    elsewhereKey: f('elsewhere.key'), caText: b64('ca.pem'), otherCaText: b64('other-ca.pem') };
}


async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function waitListening(port, child, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${child.spawnargs[0]} ended with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`${child.spawnargs[0]} is not listening on ${port}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Starts a proxy program on a free loopback port; stopped when the test ends.
async function startProxy(t, program, args, port) {
  const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'], env: toolEnv() });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  t.after(() => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.on('exit', resolve);
    child.kill('SIGTERM');
  }));
  try {
    await waitListening(port, child);
  } catch (e) {
    throw new Error(`${e.message}\n${stderr}`);
  }
  return port;
}

const haveProxies = ['microsocks', 'danted', 'tinyproxy'].every((p) => {
  try {
    execFileSync('sh', ['-c', `command -v ${p} || test -x /usr/sbin/${p}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
});

test('refusals through real proxies and unverifiable TLS servers end the session with 4 then 5',
  { skip: !haveProxies && 'microsocks, dante-server or tinyproxy is not installed (scripts/setup)' },
  async (t) => {
    const certs = makeCerts(t);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-proxies-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const closed = await freePort(); // nothing listens there
    const blocked = await freePort(); // dante refuses it by rule, tinyproxy by its port list
    const user = 'tavro';
    const password = 'pr0xy-Pa55-7731';
    const wrong = 'wr0ng-Pa55-9313';

    // microsocks: username and password required.
    const ms = await freePort();
    await startProxy(t, 'microsocks', ['-i', '127.0.0.1', '-p', String(ms), '-u', user, '-P', password], ms);
    // dante: no authentication, one port refused by its rules.
    const dante = await freePort();
    const danteConf = path.join(dir, 'danted.conf');
    fs.writeFileSync(danteConf, [
      'logoutput: stderr',
      `internal: 127.0.0.1 port = ${dante}`,
      'external: 127.0.0.1',
      'clientmethod: none',
      'socksmethod: none',
      'client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }',
      `socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = ${blocked} }`,
      'socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }',
      '',
    ].join('\n'));
    await startProxy(t, fs.existsSync('/usr/sbin/danted') ? '/usr/sbin/danted' : 'danted',
      ['-f', danteConf, '-p', path.join(dir, 'danted.pid'), '-N', '1'], dante);
    // tinyproxy: basic authentication; CONNECT allowed only to the host's
    // port (added below, once that port is chosen).
    const tiny = await freePort();
    const tinyConf = path.join(dir, 'tinyproxy.conf');
    fs.writeFileSync(tinyConf, [
      `Port ${tiny}`, 'Listen 127.0.0.1', 'Timeout 30', 'MaxClients 20', 'LogLevel Info',
      `BasicAuth ${user} ${password}`, '',
    ].join('\n'));
    const rows = [];
    const socks = (port, extra) => ({ host: '127.0.0.1', tlsPort: String(port), ptype: 1, dstip: '127.0.0.1',
      dstport: 'HOST_PORT', caCert: certs.caText, ...extra });
    const http = (port, extra) => ({ ...socks(port, extra), ptype: 2 });
    rows.push(['SOCKS5 (microsocks) with the right password links', { linked: true,
      run: socks(ms, { proxyuser: user, proxykey: password }), secrets: [password] }]);
    rows.push(['SOCKS5 wrong password', {
      run: socks(ms, { proxyuser: user, proxykey: wrong }),
      logs: ['[Socks5] Socks server authentication failed!'], secrets: [password, wrong] }]);
    rows.push(['SOCKS5 (dante) links', { linked: true, run: socks(dante) }]);
    rows.push(['SOCKS5 target refused by the proxy\'s rules', {
      run: socks(dante, { dstport: String(blocked) }), logs: ['[Socks5] Unknown Error! (reply code 2)'] }]);
    rows.push(['SOCKS5 target unreachable behind the proxy', {
      run: socks(dante, { dstport: String(closed) }), logs: ['[Socks5] Connection Refused! (reply code 5)'] }]);
    rows.push(['HTTP CONNECT (tinyproxy) with the right password links', { linked: true,
      run: http(tiny, { proxyuser: user, proxykey: password }), secrets: [password,
        Buffer.from(`${user}:${password}`).toString('base64')] }]);
    rows.push(['HTTP CONNECT wrong password', {
      run: http(tiny, { proxyuser: user, proxykey: wrong }),
      logs: ['[HTTP] http proxy Connected Failed, error_code is 401'],
      secrets: [password, wrong, Buffer.from(`${user}:${wrong}`).toString('base64')] }]);
    rows.push(['HTTP CONNECT target refused', {
      run: http(tiny, { proxyuser: user, proxykey: password, dstport: String(blocked) }),
      logs: ['[HTTP] http proxy Connected Failed, error_code is 403'], secrets: [password] }]);
    rows.push(['direct TLS, server certificate from an unknown CA', {
      run: { host: '127.0.0.1', tlsPort: 'HOST_PORT', caCert: certs.otherCaText },
      logs: ['certificate verify failed', 'handshake error!'] }]);
    rows.push(['direct TLS, server certificate naming another host', { cert: 'elsewhere',
      run: { host: '127.0.0.1', tlsPort: 'HOST_PORT', caCert: certs.caText },
      logs: ['certificate verify failed', 'handshake error!'] }]);

    // tinyproxy must know the host's port before it starts: every row's
    // host listens on this one port.
    const hostPort = await freePort();
    fs.appendFileSync(tinyConf, `ConnectPort ${hostPort}\n`);
    await startProxy(t, 'tinyproxy', ['-d', '-c', tinyConf], tiny);

    for (const [name, row] of rows) {
      const cert = row.cert === 'elsewhere' ? [certs.elsewhere, certs.elsewhereKey] : [certs.host, certs.hostKey];
      const hostArgs = ['--port', String(hostPort), '--tls-cert', cert[0], '--tls-key', cert[1]];
      await t.test(name, async () => assertRow(name, await attempt(hostArgs, row), row));
    }
  });
