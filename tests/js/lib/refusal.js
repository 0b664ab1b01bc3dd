'use strict';
// Refused connections: one attempt of a front end against the test host in
// a child process, the check of its outcome, and throwaway certificates.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario } = require('./tavro-test-host');
const { plainEnv: toolEnv } = require('./sanitizer');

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
    // The "stop" comes once the host saw the link: the session may have
    // completed its connect (2) by then.
    assert.deepEqual(r.states.filter((s) => s !== 2), [1, 4, 5], `${name}: connect states`);
  } else {
    assert.equal(r.ended, true, `${name}: the session ends without "stop"`);
    assert.deepEqual(r.states, [1, 4, 5], `${name}: connect states`);
  }
}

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

module.exports = { attempt, assertRow, makeCerts };
