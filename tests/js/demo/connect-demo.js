'use strict';
// Demo front end: starts the loopback test host, loads tavro.node, connects
// with "run", prints every event it receives, and stops the connection.
//
//   node tests/js/demo/connect-demo.js [build dir]   (default build/release)

const path = require('node:path');

const buildDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', '..', 'build', 'release'));
process.env.TAVRO_BUILD_DIR = buildDir;
const { TestHost } = require('../lib/tavro-test-host');
const { frontEnd } = require('./demo-front-end');

function log(text) {
  process.stdout.write(`${text}\n`);
}

async function main() {
  const host = new TestHost(['--agent-connected', '--agent-tokens', '10']);
  const port = await host.port();
  log(`test host listening on port ${port}`);

  const fe = frontEnd(buildDir, (message, text) => log(`event: ${text}`));
  fe.call('run', { host: '127.0.0.1', port: String(port) });
  await fe.waitFor((m) => m.name === 'connect-state' && m.arg.state === 2);
  await host.command('agent-custom {"type":27,"data":{"hello":"from the guest"}}');
  await fe.waitFor((m) => m.name === 'vdagent-data');
  fe.call('stop');
  await fe.waitFor((m) => m.name === 'connect-state' && m.arg.state === 5);
  log(`host saw: ${host.lines.filter((l) => !l.startsWith('done')).join(' | ')}`);
  await host.stop();
  // The module's thread-safe function keeps node alive for good.
  process.exit(0);
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
