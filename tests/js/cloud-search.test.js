'use strict';
// Cloud printing's printer search in a real session: a front end (node
// loading tavro.node) in one network namespace runs against the test host
// playing the guest (--guest); its "run" carries the device policy whose
// "printer" section turns the subnet search on and names two printers. A
// real snmpd on the other namespace (a machine of the LAN, on two addresses)
// answers as a printer. The guest asks for the strategy (cloud-printer
// subtype 99) and for printers (101); the answers come back as data-channel
// type 38. And "stop" during a search at silent printers: the front end's
// thread is not held, the session ends at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { withNetnsPair, STUDENT_IP } = require('./lib/tavro-netns');
const { failureBound } = require('./lib/test-time');
const { plainEnv } = require('./lib/sanitizer');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '100000'];
const SNMPD = '/usr/sbin/snmpd';
// A second address of the LAN machine, and the gateway the front end's
// adapter needs to be listed (an address nobody has).
const LAN_SECOND = '10.9.0.50';
const GATEWAY = '10.9.0.254';
const DEVICE_ID = 'MFG:ACME;MDL:Laser 1;';

// A cloud-printer message of the guest (kind 2) as hex: six little-endian
// words {0, kind, subtype, 0, 0, length} and the payload.
function cpMessage(subtype, payload = '') {
  const body = Buffer.from(payload);
  const header = Buffer.alloc(24);
  [0, 2, subtype, 0, 0, body.length].forEach((v, i) => header.writeUInt32LE(v, 4 * i));
  return Buffer.concat([header, body]).toString('hex');
}

// Starts the test host in the front end that evaluates this and runs a
// context with the policy against it, up to its data channel.
async function guestSession(state, lib, a) {
  const { TestHost } = require(a.hostLib);
  state.host = new TestHost(a.hostArgs);
  const port = await state.host.port();
  state.ctx = await state.rec.run({ host: '127.0.0.1', port: String(port),
    clientStrategy: { usbRedirectNew: JSON.stringify({ printer: a.printer }) } });
  await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
}

// The JSON payloads of the cloud-printer messages of a subtype the guest
// got so far (type 38, not paged here).
function sentToGuest(state, lib, a) {
  const prefix = 'data-msg 38 ';
  return state.host.lines.filter((l) => l.startsWith(prefix)).map((l) => Buffer.from(l.split(' ')[3], 'hex'))
    .filter((b) => b.length >= 24 && b.readUInt32LE(8) === a.subtype).map((b) => b.subarray(24).toString());
}

async function guestSends(fe, hex) {
  await fe.eval((state, lib, a) => state.host.command(`data-hex 38 0 ${a.hex}`), { hex });
}

async function waitSent(fe, subtype, count, timeoutMs = 20000) {
  const end = Date.now() + failureBound(timeoutMs);
  for (;;) {
    const sent = await fe.eval(sentToGuest, { subtype });
    if (sent.length >= count) return sent;
    if (Date.now() > end) throw new Error(`no message ${subtype} for the guest\n${await fe.log()}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// snmpd in namespace ns answering the printer's device id and status on
// the given addresses; stopped by the returned function.
function startSnmpd(ns, addresses) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-snmpd-'));
  fs.mkdirSync(path.join(dir, 'persist'));
  fs.writeFileSync(path.join(dir, 'agent.conf'), 'rocommunity public 10.9.0.0/24\n'
    + `override .1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1 octet_str "${DEVICE_ID}"\n`
    + 'override .1.3.6.1.2.1.25.3.5.1.2.1 octet_str 0x4000\n');
  const child = spawn('ip', ['netns', 'exec', ns, SNMPD, '-f', '-Lf', path.join(dir, 'snmpd.log'), '-C', '-c',
    path.join(dir, 'agent.conf'), '-M', '/dev/null', '-m', '', addresses.map((a) => `udp:${a}:161`).join(',')],
  { env: { ...plainEnv(), SNMP_PERSISTENT_DIR: path.join(dir, 'persist') }, stdio: 'ignore' });
  const stop = async () => {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { stop, log: path.join(dir, 'snmpd.log') };
}

// Waits until snmpd says it has started (its sockets are bound by then).
async function snmpdUp(logFile) {
  const end = Date.now() + failureBound(10000);
  for (;;) {
    let text = '';
    try { text = fs.readFileSync(logFile, 'utf8'); } catch { /* not yet */ }
    if (/NET-SNMP version/.test(text)) return;
    if (Date.now() > end) throw new Error(`snmpd did not start: ${text}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The front end's adapter is listed with a gateway route; the LAN machine
// gets its second address.
function prepare(pair) {
  const ip = (ns, args) => execFileSync('ip', ['-n', ns, ...args], { env: plainEnv(), stdio: 'ignore' });
  ip(pair.teacher, ['route', 'add', '198.51.100.0/24', 'via', GATEWAY, 'dev', 'vt']);
  ip(pair.student, ['addr', 'add', `${LAN_SECOND}/24`, 'dev', 'vs']);
}

const SESSION = { hostLib: require.resolve('./lib/tavro-test-host'), hostArgs: HOST_ARGS };
const canSnmp = fs.existsSync(SNMPD);

test('a run whose policy asks for the search finds the LAN printer and the configured ones',
  { timeout: failureBound(120000), skip: !canSnmp && 'snmpd is not installed' }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      prepare(pair);
      const snmpd = startSnmpd(pair.student, [STUDENT_IP, LAN_SECOND]);
      try {
        await snmpdUp(snmpd.log);
        const fe = open(pair.teacher);
        const printer = { usb_printer_redir: 'cloud_printer',
          cloud_printer_mode: ['default_printer_search', 'printer_ipport'],
          printer_ipport: [{ ip: STUDENT_IP, port: '515', printerTag: 'floor 1' },
            { ip: LAN_SECOND, port: '9101', friendlyName: 'Hall', printerTag: 'floor 2' }] };
        await fe.eval(guestSession, { ...SESSION, printer });

        await guestSends(fe, cpMessage(99));
        const strategy = JSON.parse((await waitSent(fe, 100, 1))[0]);
        assert.equal(strategy.default_printer_search, 1);
        assert.deepEqual(strategy.printer_ipport.map((p) => [p.ip, p.port, p.printerTag]),
          [[STUDENT_IP, '515', 'floor 1'], [LAN_SECOND, '9101', 'floor 2']]);

        await guestSends(fe, cpMessage(101));
        const list = JSON.parse((await waitSent(fe, 102, 1, 30000))[0]).cloudprinters;
        const log = await fe.log();
        // The subnet scan found the LAN machine on both addresses (its own
        // addresses and the gateway answer nothing); the configured
        // printers follow with their ports and tags.
        assert.match(log, new RegExp(`tarIp ${GATEWAY} is gateway, pass`));
        assert.deepEqual(list.map((p) => [p.ip, p.port, p.printerTag]), [
          [STUDENT_IP, '9100', ''], [LAN_SECOND, '9100', ''], [STUDENT_IP, '515', 'floor 1'],
          [LAN_SECOND, '9101', 'floor 2']], JSON.stringify(list));
        for (const p of list) {
          assert.equal(p.printerModel, 'ACME Laser 1');
          assert.equal(p.printerStatus, '0100000000000000');
        }
        assert.equal(log.split('[get_printer_status] Start').length - 1, 1, 'the statuses are asked together');
      } finally {
        await snmpd.stop();
      }
    });
  });

test('"stop" during a search at silent printers does not wait for it',
  { timeout: failureBound(120000) }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      prepare(pair);
      const fe = open(pair.teacher);
      // Eight configured printers on the LAN that nobody answers for.
      const printer = { usb_printer_redir: 'cloud_printer',
        cloud_printer_mode: ['default_printer_search', 'printer_ipport'],
        printer_ipport: Array.from({ length: 8 }, (_, i) => ({ ip: `10.9.0.${200 + i}`, port: '9100' })) };
      await fe.eval(guestSession, { ...SESSION, printer });
      await guestSends(fe, cpMessage(101));
      await fe.waitLog('[get_netprinter_ip_model] Request sended', 20000);
      const r = await fe.eval(async (state) => {
        const start = Date.now();
        state.rec.call({ type: 100, name: 'stop', id: 'stop', context: state.ctx });
        const back = Date.now() - start;
        await state.rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.arg.state === 5), 10000);
        return { back, ended: Date.now() - start };
      });
      await fe.waitLog('[tavro_cloud_printer_search_thread] 0x', 10000);
      const log = await fe.log();
      const ended = /\[tavro_cloud_printer_search_thread\] 0x[0-9a-f]+ end/.test(log);
      process.stdout.write(`# stop returned after ${r.back} ms, state 5 after ${r.ended} ms\n`);
      assert.ok(r.back < 100, `the front end's thread was held ${r.back} ms`);
      assert.ok(r.ended < failureBound(2000), `state 5 came after ${r.ended} ms`);
      assert.doesNotMatch(log, /\[tavro_cloud_printer_search_thread\] Upload:/);
      // The search has ended (the front end's stop joins nothing else of it).
      const end = Date.now() + failureBound(5000);
      let done = ended;
      while (!done && Date.now() < end) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        done = /\[tavro_cloud_printer_search_thread\] 0x[0-9a-f]+ end/.test(await fe.log());
      }
      assert.ok(done, 'the search ended');
    });
  });
