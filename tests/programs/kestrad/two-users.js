'use strict';
// Two local users and one kestrad, run by kestrad.test.js as root inside a
// private mount namespace (its own /tmp) and network namespace (its own
// loopback). The daemon runs as uid 1500. A client of uid 1501 tries to
// register a process of uid 1500, and has left an empty lock file at the
// daemon's old fixed place, /tmp/.kestrad.lock. A client of uid 1500 does
// the same with another process of its own. Prints one JSON line with what
// happened.
//   node two-users.js KESTRAD WS_MODULE MAGIC
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const [kestrad, wsModule, magic] = process.argv.slice(2);
const DAEMON = 1500;
const OTHER = 1501;
const env = { PATH: process.env.PATH };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, f, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`no ${what}`);
    await sleep(20);
  }
}

// A home of its own for a uid: 0700, with runtime and configuration
// directories inside.
function home(uid) {
  const dir = `/tmp/home-${uid}`;
  for (const d of [dir, `${dir}/run`, `${dir}/config`]) {
    fs.mkdirSync(d, { mode: 0o700 });
    fs.chownSync(d, uid, uid);
  }
  return { HOME: dir, XDG_RUNTIME_DIR: `${dir}/run`, XDG_CONFIG_HOME: `${dir}/config` };
}

// A client run as uid: connects, registers pid with a 200 ms time-out and
// sends one heartbeat; says whether it was served and what came back.
function client(uid, port, pid) {
  const code = `
    const WebSocket = require(${JSON.stringify(wsModule)});
    const ws = new WebSocket('ws://127.0.0.1:${port}/', 'websocket');
    const out = { opened: false, replies: [], closed: false };
    ws.on('open', () => {
      out.opened = true;
      ws.send(JSON.stringify({ type: 1, magic: ${JSON.stringify(magic)}, pid: ${pid}, timeout: 200 }));
      ws.send(JSON.stringify({ type: 2, pid: ${pid} }));
    });
    ws.on('message', (d) => out.replies.push(d.toString()));
    ws.on('error', () => {});
    ws.on('close', () => { out.closed = true; });
    setTimeout(() => { process.stdout.write(JSON.stringify(out)); process.exit(0); }, 1500);
  `;
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', code], { uid, gid: uid, env, stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.on('exit', () => resolve(JSON.parse(text || '{}')));
  });
}

function sleeper(uid) {
  const child = spawn('sleep', ['1000'], { uid, gid: uid, env, stdio: 'ignore' });
  child.ended = null;
  child.on('exit', (code, signal) => { child.ended = signal || code; });
  return child;
}

(async () => {
  const daemonHome = home(DAEMON);
  home(OTHER);
  // The other user's lock file at the old fixed place.
  const stale = spawn('sh', ['-c', 'touch /tmp/.kestrad.lock'], { uid: OTHER, gid: OTHER, env, stdio: 'inherit' });
  await new Promise((r) => stale.on('exit', r));

  let log = '';
  const daemon = spawn(kestrad, ['-x'], { uid: DAEMON, gid: DAEMON, env: { ...env, ...daemonHome }, stdio: ['ignore', 'ignore', 'pipe'] });
  daemon.stderr.on('data', (d) => { log += d; });
  let status = null;
  daemon.on('exit', (code) => { status = code; });
  const keyFile = path.join(daemonHome.XDG_CONFIG_HOME, 'kestrad.conf');
  const result = { staleLock: fs.statSync('/tmp/.kestrad.lock').uid };
  try {
    const port = await waitFor('key file', () => {
      if (status !== null) throw new Error(`kestrad exited with ${status}: ${log}`);
      try { return +/^port=(\d+)$/m.exec(fs.readFileSync(keyFile, 'utf8'))[1]; } catch { return 0; }
    }, 20000);
    result.started = true;
    result.lockInRuntimeDir = fs.existsSync(path.join(daemonHome.XDG_RUNTIME_DIR, 'kestrad.lock'));

    const target = sleeper(DAEMON);
    const own = sleeper(DAEMON);
    const [other, mine] = await Promise.all([client(OTHER, port, target.pid), client(DAEMON, port, own.pid)]);
    result.other = other;
    result.mine = mine;
    await waitFor('the own process to be killed', () => own.ended !== null, 5000).catch(() => {});
    await sleep(500);
    result.ownEnded = own.ended;
    result.targetEnded = target.ended;
    target.kill('SIGKILL');
    own.kill('SIGKILL');
    result.refusalLogged = /kestrad refused a connection of uid 1501: it serves uid 1500 only/.test(log);
    result.registeredOther = new RegExp(`insert data to table: pid=${target.pid},`).test(log);
  } finally {
    daemon.kill('SIGINT');
    await new Promise((r) => (status !== null ? r() : daemon.on('exit', r)));
  }
  result.status = status;
  if (result.refusalLogged !== true) result.log = log.slice(-4000);
  process.stdout.write(`${JSON.stringify(result)}\n`);
  process.exit(0);
})().catch((e) => {
  process.stdout.write(`${JSON.stringify({ error: String(e.stack || e) })}\n`);
  process.exit(0);
});
