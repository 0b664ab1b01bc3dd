'use strict';
// Where a guest's SOCKS5 traffic may go, end to end: a front end (node
// loading tavro.node) in one network namespace runs against the test host
// playing the guest (--guest), which sends the guest agent's SOCKS5 records
// (agent types 5 and 6 on the data channel). Services of the front end's own
// machine (listeners on 127.0.0.1, on [::1], on kestrad's first port, a UDP
// socket on 127.0.0.1) must see nothing; a server on the other namespace's
// address (another machine of the LAN) is still reached. The same holds
// for the data channel's proxy connections (agent type 49).
const test = require('node:test');
const assert = require('node:assert/strict');
const { withNetnsPair, STUDENT_IP } = require('./lib/tavro-netns');
const { failureBound } = require('./lib/test-time');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '100000'];
const KESTRAD_FIRST_PORT = 7676;

// Listeners that count what reaches them, in the namespace of the front end
// that evaluates this (TCP: connections, UDP: datagrams).
async function countingServers(state, lib, a) {
  const net = require('node:net');
  const dgram = require('node:dgram');
  state.seen = {};
  const ports = {};
  const tcp = (name, host, port) => new Promise((resolve, reject) => {
    state.seen[name] = 0;
    const server = net.createServer((socket) => { state.seen[name]++; socket.on('error', () => {}); });
    server.once('error', reject);
    server.listen(port, host, () => { ports[name] = server.address().port; resolve(); });
    (state.servers = state.servers || []).push(server);
  });
  const udp = (name, host) => new Promise((resolve) => {
    state.seen[name] = 0;
    const socket = dgram.createSocket(host.includes(':') ? 'udp6' : 'udp4');
    socket.on('message', () => { state.seen[name]++; });
    socket.bind(0, host, () => { ports[name] = socket.address().port; resolve(); });
    (state.servers = state.servers || []).push(socket);
  });
  for (const [name, host, port] of a.tcp) await tcp(name, host, port);
  for (const [name, host] of a.udp) await udp(name, host);
  return ports;
}

// Starts the test host playing the guest in the front end that evaluates
// this and runs a context against it, up to its data channel.
async function guestSession(state, lib, a) {
  const { TestHost } = require(a.hostLib);
  state.host = new TestHost(a.hostArgs);
  const port = await state.host.port();
  await state.rec.run({ host: '127.0.0.1', port: String(port) });
  await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
}
const SESSION = { hostLib: require.resolve('./lib/tavro-test-host'), hostArgs: HOST_ARGS };

// The front end's machine with the counting servers of localServers, the
// LAN host with a TCP and a UDP one, and the guest's session up.
async function standUp(pair, open, localServers) {
  const fe = open(pair.teacher);
  const lan = open(pair.student);
  const local = await fe.eval(countingServers, localServers);
  const far = await lan.eval(countingServers, { tcp: [['tcp', STUDENT_IP, 0]], udp: [['udp', STUDENT_IP]] });
  await fe.eval(guestSession, SESSION);
  return { fe, lan, local, far };
}

// What front's counting servers have seen, once key has seen n (or the
// failure bound is up).
async function waitSeen(front, key, n) {
  const end = Date.now() + failureBound(15000);
  for (;;) {
    const seen = await front.eval(async (state) => state.seen);
    if (seen[key] >= n || Date.now() > end) return seen;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('a guest\'s SOCKS5 traffic reaches the LAN but nothing on the user\'s own machine',
  { timeout: failureBound(120000) }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      const { fe, lan, local, far } = await standUp(pair, open, {
        tcp: [['v4', '127.0.0.1', 0], ['v6', '::1', 0], ['kestrad', '127.0.0.1', KESTRAD_FIRST_PORT]],
        udp: [['udp4', '127.0.0.1']],
      });
      const r = await fe.eval(async (state, lib, a) => {
        const host = state.host;
        await lib.waitForLog('[socks5]started', 20000);

        const u32 = (...words) => {
          const b = Buffer.alloc(4 * words.length);
          words.forEach((w, i) => b.writeUInt32LE(w >>> 0, 4 * i));
          return b;
        };
        const port16 = (p) => Buffer.from([p >> 8, p & 0xff]);
        const ipv4 = (text, p) => Buffer.concat([Buffer.from([1, ...text.split('.').map(Number)]), port16(p)]);
        const ipv6 = (bytes, p) => Buffer.concat([Buffer.from([4, ...bytes]), port16(p)]);
        const name = (text, p) => Buffer.concat([Buffer.from([3, text.length]), Buffer.from(text), port16(p)]);
        const record = (id, seq, type, payload) => Buffer.concat([u32(id, seq, type), payload]);
        const send = (id, seq, type, payload) => host.command(`data-hex 5 0 ${record(id, seq, type, payload).toString('hex')}`);
        // The client's type-5 records for id, as [seq, payload].
        const replies = (id) => host.lines.filter((l) => l.startsWith('data-msg 5 ')).map((l) => {
          const b = Buffer.from(l.split(' ')[3], 'hex');
          return b.readUInt32LE(0) === id ? [b.readUInt32LE(4), b.subarray(12)] : null;
        }).filter(Boolean);
        const notice = (id) => host.lines.some((l) => l.startsWith('data-msg 6 ')
          && Buffer.from(l.split(' ')[3], 'hex').readUInt32LE(0) === id);

        const loopback6 = [...Array(15).fill(0), 1];
        const mapped = [...Array(10).fill(0), 0xff, 0xff, 127, 0, 0, 1];
        const rows = [
          ['127.0.0.1', ipv4('127.0.0.1', a.local.v4)],
          ['[::1]', ipv6(loopback6, a.local.v6)],
          ['[::ffff:127.0.0.1]', ipv6(mapped, a.local.v4)],
          ['localhost (a name resolving to 127.0.0.1)', name('localhost', a.local.v4)],
          ['kestrad\'s port', ipv4('127.0.0.1', a.local.kestrad)],
          ['a LAN host', ipv4(a.farIp, a.far.tcp)],
        ];
        const out = { reps: {} };
        let id = 100;
        for (const [label, address] of rows) {
          await send(id, 0, 1, Buffer.from([5, 1, 0]));
          await send(id, 1, 1, Buffer.concat([Buffer.from([5, 1, 0]), address]));
          await host.waitFor(() => replies(id).some(([seq]) => seq === 1), 15000);
          out.reps[label] = replies(id).find(([seq]) => seq === 1)[1][1];
          if (out.reps[label] !== 0) await host.waitFor(() => notice(id), 15000);
          id++;
        }

        // UDP: one association sends to the local socket, then to the LAN's.
        const udp = 200;
        await send(udp, 0, 1, Buffer.from([5, 1, 0]));
        await send(udp, 1, 1, Buffer.from([5, 3, 0, 1, 0, 0, 0, 0, 0, 0]));
        await host.waitFor(() => replies(udp).some(([seq]) => seq === 1), 15000);
        out.udpRep = replies(udp).find(([seq]) => seq === 1)[1][1];
        const datagram = (address) => Buffer.concat([Buffer.from([0, 0, 0]), address, Buffer.from('hello')]);
        await send(udp, 2, 2, datagram(ipv4('127.0.0.1', a.local.udp4)));
        await send(udp, 3, 2, datagram(name('localhost', a.local.udp4)));
        await send(udp, 4, 2, datagram(ipv4(a.farIp, a.far.udp)));
        await lib.waitForLog('dropped: the address is on this machine', 15000);
        out.udpNotice = notice(udp);
        const log = lib.readLog().split('\n');
        out.refusedLines = log.filter((l) => l.includes('refused: the address is on this machine')).length;
        out.droppedLines = log.filter((l) => l.includes('dropped: the address is on this machine')).length;
        return out;
      }, { local, far, farIp: STUDENT_IP });

      for (const [label, rep] of Object.entries(r.reps)) {
        assert.equal(rep, label === 'a LAN host' ? 0 : 2, `${label}: REP`);
      }
      assert.equal(r.refusedLines, Object.keys(r.reps).length - 1, 'one warning per refused session');
      assert.equal(r.udpRep, 0);
      // The LAN's datagram was sent after the local ones: once it arrived,
      // a local one would have too.
      const farSeen = await waitSeen(lan, 'udp', 1);
      assert.deepEqual(farSeen, { tcp: 1, udp: 1 }, 'the LAN host got the CONNECT and the datagram');
      const localSeen = await fe.eval(async (state) => state.seen);
      assert.deepEqual(localSeen, { v4: 0, v6: 0, kestrad: 0, udp4: 0 }, 'nothing on the own machine was reached');
      assert.equal(r.droppedLines, 1, 'the dropped datagrams are logged once for the session');
      assert.equal(r.udpNotice, false, 'the association goes on');
      await fe.eval(async (state) => { for (const s of state.servers) s.close(); });
      await lan.eval(async (state) => { for (const s of state.servers) s.close(); });
    });
  });

test('a guest\'s data-proxy connections reach the LAN but nothing on the user\'s own machine',
  { timeout: failureBound(120000) }, async (t) => {
    await withNetnsPair(t, async (pair, open) => {
      const { fe, lan, local, far } = await standUp(pair, open, {
        tcp: [['v4', '127.0.0.1', 0], ['any', '0.0.0.0', 0], ['kestrad', '127.0.0.1', KESTRAD_FIRST_PORT]],
        udp: [['udp4', '0.0.0.0']],
      });
      const r = await fe.eval(async (state, lib, a) => {
        const host = state.host;
        const ip = (text) => text.split('.').reduce((v, part) => v * 256 + Number(part), 0);
        // A data-proxy record (type 49): open (operation 1) and send data.
        const record = (id, protocol, address, p, sourcePort, text) => {
          const b = Buffer.alloc(32);
          [id, 1, protocol, ip(address), p, 0, sourcePort, text.length].forEach((w, i) => b.writeUInt32LE(w >>> 0, 4 * i));
          return Buffer.concat([b, Buffer.from(text)]);
        };
        const send = (...args) => host.command(`data-hex 49 0 ${record(...args).toString('hex')}`);
        const TCP = 1;
        const UDP = 2;
        await send(1, TCP, '127.0.0.1', a.local.v4, 0, 'knock');
        await send(2, TCP, '127.1.2.3', a.local.any, 0, 'knock');
        await send(3, TCP, '0.0.0.0', a.local.any, 0, 'knock');
        await send(4, TCP, '127.0.0.1', a.local.kestrad, 0, 'knock');
        await send(5, TCP, a.farIp, a.far.tcp, 0, 'knock');
        await send(6, UDP, '127.0.0.1', a.local.udp4, 40001, 'hello');
        await send(6, UDP, '127.0.0.1', a.local.udp4, 40001, 'again');
        await send(7, UDP, a.farIp, a.far.udp, 40002, 'hello');
        await lib.waitForLog('dropped: the address is on this machine', 15000);
        const log = lib.readLog().split('\n');
        return {
          refusedLines: log.filter((l) => l.includes('[tcp-proxy]') && l.includes('refused: the address is on this machine')).length,
          droppedLines: log.filter((l) => l.includes('[udp-proxy]') && l.includes('dropped: the address is on this machine')).length,
        };
      }, { local, far, farIp: STUDENT_IP });

      // The LAN's connection and datagram were sent after the local ones:
      // once they arrived, a local one would have too.
      await waitSeen(lan, 'tcp', 1);
      const farSeen = await waitSeen(lan, 'udp', 1);
      assert.deepEqual(farSeen, { tcp: 1, udp: 1 }, 'the LAN host got the connection and the datagram');
      const localSeen = await fe.eval(async (state) => state.seen);
      assert.deepEqual(localSeen, { v4: 0, any: 0, kestrad: 0, udp4: 0 }, 'nothing on the own machine was reached');
      assert.equal(r.refusedLines, 4, 'one warning per refused connection');
      assert.equal(r.droppedLines, 1, 'the dropped datagrams are logged once for the record');
      await fe.eval(async (state) => { for (const s of state.servers) s.close(); });
      await lan.eval(async (state) => { for (const s of state.servers) s.close(); });
    });
  });
