'use strict';
// The guest agent restarting inside a session: the client forgets what the
// old agent had opened, so the new one gets file redirection afresh, and an
// agent repeating its file-redirect open (type 46) changes nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

test('agent restart: one "enabled" text and one Home share a life, one tree, repeated 46 dropped', async () => {
  const r = await scenario(['--guest', '--agent-connected', '--agent-tokens', '1000'], async (lib, host, rec) => {
    const port = await host.port();
    // Home shared read-write: the first rule and the home rule.
    const ctx = await rec.run({ host: '127.0.0.1', port: String(port), fileRedirect: 1,
      fileRedirectJson: '{"readWrite":"1,0,0,0,1"}' });
    const ofCtx = (m, name) => m.filter((x) => x.context === ctx && x.name === name);
    const setUps = () => host.lines.filter((l) => l.startsWith('agent-msg 28 {"type":93')).length;
    let marks = 0;
    // Two file-redirect opens, then a message of another type whose event
    // comes after theirs; then a front-end message to the agent, which
    // reaches it after every text the opens sent.
    const life = async () => {
      await host.command('agent-custom {"type":46,"data":{}}');
      await host.command('agent-custom {"type":46,"data":{}}');
      marks++;
      await host.command(`agent-custom {"type":23,"data":{"dpi_current":${100 + marks}}}`);
      await rec.waitFor((m) => ofCtx(m, 'vdagent-data').some((x) => x.arg.data.includes(`"dpi_current":${100 + marks}`)));
      rec.call({ type: 100, name: 'vdagent-send', id: `mark${marks}`, context: ctx,
        arg: { data: `{"type":27,"data":{"mark":${marks}}}` } });
      await host.waitFor((l) => l.some((x) => x.includes(`"mark":${marks}`)), 10000);
    };
    await host.waitFor(() => setUps() === 1, 15000);
    await life();
    await host.command('agent-disconnect');
    await rec.waitFor((m) => ofCtx(m, 'vdagent-state').some((x) => x.arg.state === 2));
    await host.command('agent-connect 1000');
    await host.waitFor(() => setUps() === 2, 15000);
    await life();
    rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
    await rec.waitFor((m) => ofCtx(m, 'connect-state').some((x) => x.arg.state === 5), 10000);
    // Per agent life (split at the second set-up): the texts the agent got.
    const texts = host.lines.filter((l) => l.startsWith('agent-msg 28 '));
    const second = texts.findIndex((l, i) => l.startsWith('agent-msg 28 {"type":93')
      && texts.slice(0, i).some((x) => x.startsWith('agent-msg 28 {"type":93')));
    const count = (lines, re) => lines.filter((l) => re.test(l)).length;
    const perLife = (re) => [count(texts.slice(0, second), re), count(texts.slice(second), re)];
    const log = lib.readLog();
    return {
      enabled: perLife(/"status":6,"name":"empty"/),
      home: perLife(/"status":4,"name":"Home"/),
      states: ofCtx(rec.messages(), 'vdagent-state').map((x) => x.arg.state),
      events46: ofCtx(rec.messages(), 'vdagent-data').filter((x) => /"type":46\b/.test(x.arg.data)).length,
      listed: log.split('\n').filter((l) => l.includes('[samba] share Home listed')).length,
      dropped: log.split('\n').filter((l) => l.includes('agent message 46 dropped')).length,
    };
  }, {}, 60000);
  assert.deepEqual(r.states, [1, 2, 1, 2], 'the second agent ends with the session');
  assert.deepEqual(r.enabled, [1, 1], 'each agent life gets the "enabled" text once');
  assert.deepEqual(r.home, [1, 1], 'each agent life hears of the Home share once');
  assert.equal(r.listed, 1, 'the tree list keeps one Home tree');
  assert.equal(r.events46, 2, 'the first 46 of each life reaches the front end, the repeats do not');
  assert.equal(r.dropped, 2);
});
