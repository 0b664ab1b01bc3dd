'use strict';
// What a guest can make the client hold, end to end: a child node process
// loads tavro.node and "run"s against the test host playing the guest
// (--guest), which floods the data channel with new connection ids, as a
// hostile guest would: 10,000 data-proxy connections (type 49) and 10,000
// printer-relay connections (type 1). The child runs in a private network
// namespace (the guest reaches nothing on the user's own machine); servers
// on another address of that network stand for the LAN: they count the
// connections that reach them and hold them open.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withNetnsPair, OTHER_IP } = require('./lib/tavro-netns');
const { failureBound } = require('./lib/test-time');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '1000'];

test('10,000 new data-proxy and printer-relay ids stay under their caps; service goes on',
  { timeout: failureBound(240000) }, async (t) => {
  await withNetnsPair(t, async (pair, open) => {
    const fe = open(pair.teacher);
    const r = await fe.eval(async (state, lib, a) => {
      const { TestHost } = require(a.hostLib);
      state.host = new TestHost(a.hostArgs);
      const host = state.host;
      const rec = state.rec;
      const net = require('node:net');
      const listen = (onConnection) => new Promise((resolve) => {
        const server = net.createServer(onConnection);
        server.listen(0, a.lanIp, () => resolve(server));
      });
      const held = [];
      const hold = (socket) => { socket.on('error', () => {}); held.push(socket); };
      const u32 = (...words) => {
        const b = Buffer.alloc(4 * words.length);
        words.forEach((w, i) => b.writeUInt32LE(w >>> 0, 4 * i));
        return b;
      };
      const LAN = a.lanIp.split('.').reduce((ip, part) => ip * 256 + Number(part), 0);
      const IDS = 10000;
      const port = await host.port();
      await rec.run({ host: '127.0.0.1', port: String(port) });
      await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
      const out = {};

      // Data proxies: every id opens a TCP connection to a server that keeps
      // it; beyond the cap each id gets a stop (type 50, operation 2) at once.
      const lan = await listen(hold);
      const proxy = (id) => Buffer.concat([u32(id, 1, 1, LAN, lan.address().port, 0, 0, 1), Buffer.from('x')]);
      await host.commands(Array.from({ length: IDS }, (_, i) => `data-hex 49 0 ${proxy(i + 1).toString('hex')}`));
      const stops = (l) => l.filter((x) => /^data-msg 50 32 [0-9a-f]{8}02000000/.test(x)).length;
      await host.waitFor((l) => stops(l) >= IDS - 1024, 60000);
      await lib.waitFor('1024 proxy connections', () => held.length >= 1024, 20000);
      out.proxyStops = stops(host.lines);
      out.proxyHeld = held.length;
      out.proxyLogged = lib.readLog().split('\n').filter((l) => l.includes('the most a session may hold')).length;
      // The connections that are in use still carry data both ways.
      let seen = '';
      const got = new Promise((resolve) => held[0].on('data', (d) => {
        seen += d;
        if (seen.includes('hello')) resolve('hello');
      }));
      const answer = (id) => Buffer.concat([u32(id, 1, 1, LAN, lan.address().port, 0, 0, 5), Buffer.from('hello')]);
      // Which id the first socket belongs to is not known: every held id says hello.
      await host.commands(Array.from({ length: 1024 }, (_, i) => `data-hex 49 0 ${answer(i + 1).toString('hex')}`));
      out.proxyData = await got;
      for (const s of held.splice(0)) s.destroy();

      // Printer relay: ids whose printer cannot be reached free their record
      // when the connect fails; ids whose printer holds the connection stop
      // at the cap. A reachable printer is served afterwards.
      const gone = await listen(() => {});
      const closedPort = gone.address().port;
      await new Promise((resolve) => gone.close(resolve));
      const printData = (id, printerPort, text) => Buffer.concat([u32(a.lanIp.length, printerPort, id), Buffer.from(a.lanIp),
        Buffer.from(text)]);
      await host.commands(Array.from({ length: IDS }, (_, i) =>
        `data-hex 1 0 ${printData(100000 + i, closedPort, 'job').toString('hex')}`));
      // Every connect that was let through has failed by now.
      const count = (log, text) => log.split(text).length - 1;
      await lib.waitFor('the failed connects', () => {
        const log = lib.readLog();
        const tried = count(log, `connecting to ${a.lanIp}:${closedPort}`);
        return tried > 0 && count(log, 'redir-printer-unconnected') === tried;
      }, 60000);
      const printers = await listen(hold);
      await host.commands(Array.from({ length: IDS }, (_, i) =>
        `data-hex 1 0 ${printData(200000 + i, printers.address().port, 'job').toString('hex')}`));
      await lib.waitFor('256 printer connections', () => held.length >= 256, 60000);
      await new Promise((resolve) => setTimeout(resolve, lib.failureBound(300)));
      out.printersHeld = held.length;
      out.printerLogged = lib.readLog().split('\n')
        .filter((l) => l.includes('printer connections held, the most the relay may')).length;
      for (const s of held.splice(0)) s.destroy();
      // Once those connections are over, a new print job gets through.
      const received = [];
      const printer = await listen((s) => s.on('data', (d) => received.push(d)));
      await lib.waitFor('the late job', async () => {
        await host.command(`data-hex 1 0 ${printData(300000, printer.address().port, 'late').toString('hex')}`);
        return Buffer.concat(received).toString().includes('late');
      }, 30000);
      out.printed = Buffer.concat(received).toString().slice(0, 4);
      for (const server of [lan, printers, printer]) server.close();
      return out;
    }, { hostLib: require.resolve('./lib/tavro-test-host'), hostArgs: HOST_ARGS, lanIp: OTHER_IP });

    assert.equal(r.proxyHeld, 1024, 'data-proxy connections up to the cap reach the LAN');
    assert.equal(r.proxyStops, 10000 - 1024, 'each id beyond the cap is told with a stop');
    assert.equal(r.proxyLogged, 1, 'the refusals are logged once');
    assert.equal(r.proxyData, 'hello', 'connections in use still carry data');
    assert.equal(r.printersHeld, 256, 'printer connections up to the cap');
    assert.equal(r.printerLogged, 1, 'the refusals are logged once');
    assert.equal(r.printed, 'late', 'a later print job is served');
  });
});
