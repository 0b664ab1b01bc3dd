'use strict';
// Classroom tests across machines: two network namespaces joined by a veth
// pair (teacher side 10.9.0.1/24, student side 10.9.0.2/24, multicast routed
// over the pair, as multicast loopback is off), and front ends: node
// processes started inside a namespace that load tavro.node through the
// event recorder. The test drives a front end by sending it functions to
// run (fn(state, lib, arg) in the child, state.rec its EventRecorder) and
// waits on the events it forwards. Making namespaces needs root and
// iproute2.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { preload, plainEnv: toolEnv } = require('./sanitizer');
const { failureBound } = require('./test-time');
const { readLog } = require('./tavro-recorder');

const TEACHER_IP = '10.9.0.1';
const STUDENT_IP = '10.9.0.2';
// A third machine on the teacher's side (for messages that are not the
// teacher's).
const OTHER_IP = '10.9.0.3';
// Further machines on the teacher's side, made by addHosts: hostIp(0) ..
const hostIp = (i) => `10.9.0.${100 + i}`;


function ip(args) {
  execFileSync('ip', args, { env: toolEnv(), stdio: ['ignore', 'ignore', 'pipe'] });
}

let counter = 0;

class NetnsPair {
  // The pair, or a text saying why there is none.
  static create() {
    if (process.getuid() !== 0) return 'network namespaces need root';
    const tag = `${process.pid}-${counter++}`;
    const pair = new NetnsPair(`tvj-t-${tag}`, `tvj-s-${tag}`);
    try {
      ip(['netns', 'add', pair.teacher]);
      pair.made.push(pair.teacher);
      ip(['netns', 'add', pair.student]);
      pair.made.push(pair.student);
      ip(['-n', pair.teacher, 'link', 'add', 'vt', 'type', 'veth', 'peer', 'name', 'vs', 'netns', pair.student]);
      ip(['-n', pair.teacher, 'addr', 'add', `${OTHER_IP}/24`, 'dev', 'vt']);
      for (const [ns, dev, addr] of [[pair.teacher, 'vt', TEACHER_IP], [pair.student, 'vs', STUDENT_IP]]) {
        ip(['-n', ns, 'addr', 'add', `${addr}/24`, 'dev', dev]);
        ip(['-n', ns, 'link', 'set', dev, 'up']);
        ip(['-n', ns, 'link', 'set', 'lo', 'up']);
        ip(['-n', ns, 'route', 'add', '224.0.0.0/4', 'dev', dev]);
        // Limited broadcast (Wake-on-LAN) leaves through the pair too.
        ip(['-n', ns, 'route', 'add', '255.255.255.255/32', 'dev', dev]);
      }
    } catch (error) {
      pair.remove();
      return `setting up the namespaces failed: ${error.stderr || error.message}`;
    }
    return pair;
  }

  constructor(teacher, student) {
    this.teacher = teacher;
    this.student = student;
    this.made = [];
  }

  // Gives the teacher's side n more machines (at most 150): hostIp(0) ..
  // hostIp(n - 1).
  addHosts(n) {
    if (n > 150) throw new Error('at most 150 further hosts');
    const batch = Array.from({ length: n }, (_, i) => `addr add ${hostIp(i)}/24 dev vt\n`).join('');
    execFileSync('ip', ['-n', this.teacher, '-batch', '-'], { env: toolEnv(), input: batch, stdio: ['pipe', 'ignore', 'pipe'] });
  }

  remove() {
    for (const ns of this.made) {
      try { ip(['netns', 'del', ns]); } catch { /* already gone */ }
    }
    this.made = [];
  }
}

const RESULT = '@@fe ';

// The child: runs what the parent sends, forwards every event.
const childScript = (recorder) => `
  const preload = process.env.TAVRO_FE_PRELOAD;
  delete process.env.LD_PRELOAD;
  const lib = require(${JSON.stringify(recorder)});
  const out = (o) => process.stdout.write(${JSON.stringify(RESULT)} + JSON.stringify(o) + '\\n');
  const state = { rec: new lib.EventRecorder(), contexts: [] };
  const run = state.rec.run.bind(state.rec);
  state.rec.run = async (arg) => {
    const ctx = await run(arg);
    state.contexts.push(ctx);
    return ctx;
  };
  const caller = globalThis._TavroCaller;
  globalThis._TavroCaller = (text) => { caller(text); out({ event: JSON.parse(text) }); };
  const rl = require('node:readline').createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const { id, fn, arg } = JSON.parse(line);
    Promise.resolve()
      .then(() => (0, eval)('(' + fn + ')')(state, lib, arg))
      .then((result) => out({ id, result: result === undefined ? null : result }),
        (error) => out({ id, error: String(error && error.stack ? error.stack : error) }));
  });
  rl.on('close', () => process.exit(0));
`;

class FrontEnd {
  // A front end in namespace ns; env is added to its environment.
  constructor(ns, env = {}) {
    this.configHome = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-fe-'));
    const recorder = path.join(__dirname, 'tavro-recorder.js');
    const childEnv = { ...toolEnv(), XDG_CONFIG_HOME: this.configHome, ...env };
    const args = ['netns', 'exec', ns, 'env'];
    if (preload()) args.push(`LD_PRELOAD=${preload()}`);
    args.push(process.execPath, '-e', childScript(recorder));
    this.child = spawn('ip', args, { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    this.events = [];
    this.pending = new Map();
    this.waiters = [];
    this.stderr = '';
    this.nextId = 0;
    let buffer = '';
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let eol;
      while ((eol = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, eol);
        buffer = buffer.slice(eol + 1);
        if (line.startsWith(RESULT)) this.onMessage(JSON.parse(line.slice(RESULT.length)));
      }
    });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      for (const { reject } of this.pending.values()) reject(new Error(`front end ended (${signal || code})\n${this.stderr}`));
      this.pending.clear();
      resolve(signal || code);
    }));
  }

  onMessage(message) {
    if (message.event) {
      this.events.push(message.event);
      this.waiters = this.waiters.filter((w) => !w());
      return;
    }
    const p = this.pending.get(message.id);
    if (!p) return;
    this.pending.delete(message.id);
    if (message.error) p.reject(new Error(message.error));
    else p.resolve(message.result);
  }

  // Runs fn(state, lib, arg) in the front end and resolves with its result.
  eval(fn, arg = null) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, fn: fn.toString(), arg })}\n`);
    });
  }

  // Sends a "broadcast_ctrl_msg" (or another command name) for context ctx.
  command(ctx, name, msgName, params) {
    return this.eval((state, lib, a) => {
      state.rec.call({ type: 100, name: a.name, context: a.ctx, arg: { msg_name: a.msgName, params: a.params } });
    }, { ctx, name, msgName, params });
  }

  // The first forwarded event for which predicate holds (waiting for it,
  // a failure bound). A time-out names the events and the end of the front
  // end's log, which often says why.
  waitEvent(predicate, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.events.find(predicate);
        if (!found) return false;
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        let log = '';
        try {
          log = `\n--- end of the tavro log ---\n${readLog(this.configHome).split('\n').slice(-60).join('\n')}`;
        } catch {
          // no log yet
        }
        reject(new Error(`front end: timed out; events:\n${this.events.map((e) => JSON.stringify(e)).join('\n')}${log}`));
      }, failureBound(timeoutMs));
      if (!check()) this.waiters.push(check);
    });
  }

  // The "broadcast_ctrl_msg" events with this msg_name (or all).
  ctrl(msgName, eventName = 'broadcast_ctrl_msg') {
    return this.events.filter((e) => e.name === eventName && (!msgName || e.arg.msg_name === msgName));
  }

  waitCtrl(msgName, timeoutMs, eventName = 'broadcast_ctrl_msg') {
    return this.waitEvent((e) => e.name === eventName && e.arg.msg_name === msgName, timeoutMs);
  }

  log() {
    return this.eval((state, lib) => lib.readLog());
  }

  async waitLog(text, timeoutMs = 10000) {
    return this.eval((state, lib, a) => lib.waitForLog(a.text, a.timeoutMs), { text, timeoutMs });
  }

  kill() {
    this.killed = true;
    this.child.kill('SIGKILL');
    return this.exited;
  }

  // Stops every context (so that each one is torn down and its threads
  // joined), then ends the front end.
  async stop() {
    if (!this.killed) {
      await this.eval(async (state) => {
        for (const ctx of state.contexts) {
          state.rec.call({ type: 100, name: 'stop', id: `stop-${ctx}`, context: ctx });
          await state.rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx
            && x.arg.state === 5), 10000);
        }
        if (state.host) await state.host.stop();
      }).catch((error) => { this.stderr += `stop: ${error.message}\n`; });
    }
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    const result = await this.exited;
    clearTimeout(timer);
    fs.rmSync(this.configHome, { recursive: true, force: true });
    return result;
  }
}

// Runs fn(pair, open) with a fresh pair (the test is skipped without one);
// open(ns, env) starts a front end there. Everything is stopped and removed
// afterwards.
async function withNetnsPair(t, fn) {
  const pair = NetnsPair.create();
  if (typeof pair === 'string') {
    t.skip(pair);
    return;
  }
  const fronts = [];
  const open = (ns, env) => {
    const fe = new FrontEnd(ns, env);
    fronts.push(fe);
    return fe;
  };
  let ended;
  try {
    await fn(pair, open);
  } finally {
    ended = await Promise.all(fronts.map((fe) => fe.stop()));
    pair.remove();
  }
  // A front end that was not killed ends cleanly (a sanitizer report makes
  // its exit code non-zero).
  fronts.forEach((fe, i) => {
    if (!fe.killed && ended[i] !== 0) throw new Error(`front end ended with ${ended[i]}\n${fe.stderr}`);
  });
}

// A context made with "run" in the front end (see tavro-recorder.js).
const runContext = (fe) => fe.eval((state) => state.rec.run());

module.exports = {
  NetnsPair, FrontEnd, TEACHER_IP, STUDENT_IP, OTHER_IP, hostIp, toolEnv, withNetnsPair, runContext,
};
