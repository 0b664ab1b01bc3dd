'use strict';
// Shared helper of the node tests of tavro.node.
//
// The module's thread-safe function keeps node alive for good, so every test
// runs the module in a child node process: runInChild(fn) starts a child with
// the same environment (sanitizer preload included), runs fn(lib) there with
// this file as lib, and resolves with what fn returned. The child ends itself;
// a child that does not finish in time is killed and the test fails.
//
// Inside the child, EventRecorder loads the module, stands in for the front
// end's global _TavroCaller and records every text it receives, noting texts
// that arrive while a _TavroCallee call is still running.
//
// The module the tests load is tavro_test.node: the code of the shipped
// tavro.node plus the test seams, which the environment switches on when the
// module loads (TAVRO_TEST_TIME_SCALE scales the client's own timers,
// TAVRO_TEST_USB_DEVICES names a directory of scripted USB devices). The
// shipped tavro.node carries neither; modulePath('tavro') names it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { failureBound, waitFor } = require('./test-time');
const { moduleEnv } = require('./sanitizer');
const RESULT_MARK = '@@tavro-result ';

function buildDir() {
  const dir = process.env.TAVRO_BUILD_DIR;
  if (!dir) throw new Error('TAVRO_BUILD_DIR is not set');
  // Absolute: require() takes a relative path for a package name.
  return path.resolve(dir);
}

function modulePath(name = 'tavro_test') {
  return path.join(buildDir(), 'node', `${name}.node`);
}

// Runs fn(lib) in a child node process and resolves with its result.
// wrap: a program (and its arguments) that runs the node process, e.g. one
// that restricts it first.
function runInChild(fn, { timeoutMs = 60000, env = {}, wrap = [] } = {}) {
  timeoutMs = failureBound(timeoutMs);
  const configHome = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-js-'));
  // The sanitizer preload is for this node process, which loads the
  // sanitized module; the system tools the module starts are not sanitized
  // and some break under it (procps' ps deadlocks, dash under
  // ThreadSanitizer crashes), so the child drops it from its environment.
  const script = `
    delete process.env.LD_PRELOAD;
    const lib = require(${JSON.stringify(__filename)});
    Promise.resolve()
      .then(() => (${fn.toString()})(lib))
      .then((result) => lib.finish(result), (error) => lib.fail(error));
  `;
  return new Promise((resolve, reject) => {
    const argv = [...wrap, process.execPath, '-e', script];
    const child = spawn(argv[0], argv.slice(1), {
      env: moduleEnv({ XDG_CONFIG_HOME: configHome, ...env }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    // The end of the module's log goes with a failure: it often says why.
    const logTail = () => {
      try {
        return `\n--- end of the tavro log ---\n${readLog(configHome).split('\n').slice(-80).join('\n')}`;
      } catch {
        return '';
      }
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child timed out after ${timeoutMs} ms\n${stderr}${logTail()}`));
    }, timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const line = stdout.split('\n').find((l) => l.startsWith(RESULT_MARK));
      const failed = code !== 0 || !line;
      const tail = failed ? logTail() : '';
      fs.rmSync(configHome, { recursive: true, force: true });
      if (failed) {
        reject(new Error(`child ended with ${signal || code}\n${stdout}\n${stderr}${tail}`));
        return;
      }
      resolve(JSON.parse(line.slice(RESULT_MARK.length)));
    });
  });
}

function finish(result) {
  process.stdout.write(`${RESULT_MARK}${JSON.stringify(result === undefined ? null : result)}\n`,
    () => process.exit(0));
}

function fail(error) {
  process.stderr.write(`${error && error.stack ? error.stack : error}\n`, () => process.exit(1));
}

class EventRecorder {
  constructor() {
    this.tavro = require(modulePath());
    this.texts = [];
    this.duringCall = [];
    this.inCall = false;
    this.waiters = [];
    // The module binds the function it finds at the first call: a test
    // that reads the texts itself replaces receive.
    globalThis._TavroCaller = (text) => this.receive(text);
  }

  receive(text) {
    if (this.inCall) this.duringCall.push(text);
    this.texts.push(text);
    this.waiters = this.waiters.filter((w) => !w());
  }

  // Sends a command (object or raw text) and returns what _TavroCallee gave.
  call(command) {
    const text = typeof command === 'string' ? command : JSON.stringify(command);
    this.inCall = true;
    try {
      return this.tavro._TavroCallee(text);
    } finally {
      this.inCall = false;
    }
  }

  messages() {
    return this.texts.map((t) => JSON.parse(t));
  }

  // Resolves once predicate(messages) is true; rejects after timeoutMs.
  waitFor(predicate, timeoutMs = 20000) {
    timeoutMs = failureBound(timeoutMs);
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!predicate(this.messages())) return false;
        clearTimeout(timer);
        resolve(this.messages());
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting; received:\n${this.texts.join('\n')}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  // For a front end that reads the texts itself (a flood it only counts):
  // each text goes to take in place of the record; returns until(predicate,
  // timeoutMs), which resolves once predicate() holds, looked at at once and
  // after each text, and rejects with the last of kept after timeoutMs.
  takeEach(kept, take) {
    let wake = () => {};
    this.receive = (text) => {
      take(text);
      wake();
    };
    return (predicate, timeoutMs) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out; kept: ${JSON.stringify(kept.slice(-20))}`)), failureBound(timeoutMs));
      wake = () => {
        if (!predicate()) return;
        clearTimeout(timer);
        wake = () => {};
        resolve();
      };
      wake();
    });
  }

  // Waits for the reply with this id and returns it.
  async reply(id, timeoutMs) {
    const all = await this.waitFor((m) => m.some((x) => x.type === 201 && x.id === id), timeoutMs);
    return all.find((x) => x.type === 201 && x.id === id);
  }

  // Sends command name with arg to the context and returns its reply's data.
  async command(context, name, arg) {
    this.commands = (this.commands || 0) + 1;
    const id = `${name}-${this.commands}`;
    this.call({ type: 100, name, id, context, arg });
    return (await this.reply(id)).data;
  }

  // Sends an echo-heart and waits for its reply: everything queued before it
  // has arrived by then.
  async barrier() {
    const id = `barrier-${this.texts.length}-${Date.now()}`;
    this.call({ type: 100, name: 'echo-heart', id });
    await this.reply(id);
    const index = this.texts.findIndex((t) => JSON.parse(t).id === id);
    return this.texts.slice(0, index);
  }

  // Creates a context with "run" and returns its pointer text.
  // "run" connects at once; without a host of its own the context is
  // pointed at a listener that accepts and never answers, so that the
  // context stays live (in its link handshake) for as long as a test needs.
  async run(arg = {}) {
    if (arg.host === undefined && arg.port === undefined) {
      arg = { host: '127.0.0.1', port: String(await silentPort()), ...arg };
    }
    const id = `run-${this.texts.length}`;
    this.call({ type: 100, name: 'run', id, arg });
    return (await this.reply(id)).data.context;
  }
}

let silentServer = null;
async function silentPort() {
  if (!silentServer) {
    silentServer = net.createServer((socket) => socket.on('error', () => {}));
    await new Promise((resolve) => silentServer.listen(0, '127.0.0.1', resolve));
  }
  return silentServer.address().port;
}

// The library's log text so far (the log files under the child's private
// configuration directory).
function readLog(home = process.env.XDG_CONFIG_HOME) {
  let text = '';
  for (const product of fs.readdirSync(home)) {
    const dir = path.join(home, product, 'tavro_log');
    if (!fs.existsSync(dir)) continue;
    for (const file of fs.readdirSync(dir).sort()) text += fs.readFileSync(path.join(dir, file), 'utf8');
  }
  return text;
}

// The connection-state file of the weak-network transport in the child's
// configuration directory, and the type stored there for 127.0.0.1:port
// (null when none is).
function srtStateFile() {
  return path.join(process.env.XDG_CONFIG_HOME, 'KavetVelmoraUniversal', 'tavro_srt', 'connectstate.ini');
}

function storedSrtValue(key) {
  const file = srtStateFile();
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  const line = text.split('\n').find((x) => x.startsWith(`${key} = `));
  return line ? line.slice(key.length + 3) : null;
}

// Stores a connection type for 127.0.0.1:port as link detection would.
function storeSrtConnType(port, type) {
  fs.mkdirSync(path.dirname(srtStateFile()), { recursive: true });
  fs.writeFileSync(srtStateFile(), `[info]\n127.0.0.1:${port} = ${type}`);
}

// Runs a session with "weakNetwork" against a host started with --srt-port,
// after storing a connection type for its SRT port unless storedType is
// null; resolves with the context and the SRT port.
async function runWeakNetwork(rec, host, weakNetwork, storedType) {
  const port = await host.port();
  const srtPort = await host.srtPort();
  if (storedType !== null) storeSrtConnType(srtPort, storedType);
  const ctx = await rec.run({
    host: '127.0.0.1', port: String(port),
    clientStrategy: { weakNetwork: String(weakNetwork), weakNetworkPort: String(srtPort) },
  });
  return { ctx, srtPort };
}

// Resolves once the log holds the text; the log is written by a thread of
// its own, so lines appear a little later.
async function waitForLog(text, timeoutMs = 5000) {
  const end = Date.now() + failureBound(timeoutMs);
  for (;;) {
    if (readLog().includes(text)) return true;
    if (Date.now() > end) throw new Error(`log line not found: ${text}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Threads of this process now.
function threadCount() {
  return fs.readdirSync('/proc/self/task').length;
}

// Resolves with the thread count once it is at most limit, or with the
// count after timeoutMs: threads that were asked to end may take a moment.
async function settleThreads(limit, timeoutMs = 5000) {
  const end = Date.now() + failureBound(timeoutMs);
  while (threadCount() > limit && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return threadCount();
}

// Scripted USB devices of tavro_test.node's seam: the directory named by
// TAVRO_TEST_USB_DEVICES holds one file a device (its name the address on
// bus 1, its text "VID PID KIND"); a file moved in is a hot-plug arrival,
// a removed one a departure.
function usbPlug(address, text) {
  const dir = process.env.TAVRO_TEST_USB_DEVICES;
  const staged = path.join(dir, `.staged-${address}`);
  fs.writeFileSync(staged, text);
  fs.renameSync(staged, path.join(dir, String(address)));
}

function usbUnplug(address) {
  fs.unlinkSync(path.join(process.env.TAVRO_TEST_USB_DEVICES, String(address)));
}

module.exports = {
  storedSrtValue, storeSrtConnType, runWeakNetwork,
  threadCount, settleThreads, usbPlug, usbUnplug,
  runInChild, finish, fail, EventRecorder, modulePath, buildDir, readLog, waitForLog, failureBound, waitFor,
};
