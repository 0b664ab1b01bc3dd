'use strict';
// A connection refused after TCP is up ends the session (connect-state 1,
// then 4 and 5, without a "stop"): real proxy servers from Debian
// (microsocks, dante, tinyproxy) refusing the tunnel, and TLS servers whose
// certificate does not verify. Proxies run on loopback with throwaway
// configurations; the log must name the refusal and never hold a password.
const test = require('node:test');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { attempt, assertRow, makeCerts } = require('./lib/refusal');
const { plainEnv: toolEnv } = require('./lib/sanitizer');

async function listenOnce(port) {
  const server = net.createServer();
  const ok = await new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => resolve(true));
  });
  const taken = ok ? server.address().port : 0;
  if (ok) await new Promise((resolve) => server.close(resolve));
  return taken;
}

// A port for hosts that start one after another on it. A port of the local
// ephemeral range can be taken between two of them by a connection any other
// test makes (then the next host cannot listen): this one lies below it.
async function freePort() {
  let low = 0;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch { /* no such file: any free port */ }
  for (let tries = 0; low > 11000 && tries < 50; tries++) {
    const port = await listenOnce(10000 + Math.floor(Math.random() * (low - 10000)));
    if (port) return port;
  }
  return listenOnce(0);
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
