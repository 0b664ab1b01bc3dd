'use strict';
// The loopback test host program (build/<flavour>/tests/host/tavro-test-host)
// driven from node: start it with its options, read the lines it prints
// (links and received messages), send it commands, stop it.

const { spawn } = require('node:child_process');
const path = require('node:path');
const { failureBound } = require('./tavro-recorder');

function hostPath() {
  const dir = process.env.TAVRO_BUILD_DIR;
  if (!dir) throw new Error('TAVRO_BUILD_DIR is not set');
  return path.resolve(dir, 'tests', 'host', 'tavro-test-host');
}

class TestHost {
  constructor(args = []) {
    this.child = spawn(hostPath(), ['--port', '0', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    let buffer = '';
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let eol;
      while ((eol = buffer.indexOf('\n')) >= 0) {
        this.lines.push(buffer.slice(0, eol));
        buffer = buffer.slice(eol + 1);
      }
      this.waiters = this.waiters.filter((w) => !w());
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  // Resolves with the lines once predicate(lines) holds.
  waitFor(predicate, timeoutMs = 5000) {
    timeoutMs = failureBound(timeoutMs);
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!predicate(this.lines)) return false;
        clearTimeout(timer);
        resolve(this.lines);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`host: timed out waiting; lines:\n${this.lines.join('\n')}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  async port() {
    const lines = await this.waitFor((l) => l.some((x) => x.startsWith('port ')));
    return Number(lines.find((x) => x.startsWith('port ')).slice(5));
  }

  // The SRT port of a host started with --srt-port.
  async srtPort() {
    const lines = await this.waitFor((l) => l.some((x) => x.startsWith('srt-port ')));
    return Number(lines.find((x) => x.startsWith('srt-port ')).slice(9));
  }

  // Messages received on a channel ("1:0"), as numbers in arrival order.
  messages(channel = '1:0') {
    const prefix = `channel ${channel} message `;
    return this.lines.filter((l) => l.startsWith(prefix)).map((l) => Number(l.slice(prefix.length).split(' ')[0]));
  }

  // Sizes of the messages of one type received on a channel.
  sizes(type, channel = '1:0') {
    const prefix = `channel ${channel} message ${type} size `;
    return this.lines.filter((l) => l.startsWith(prefix)).map((l) => Number(l.slice(prefix.length)));
  }

  async command(text) {
    const count = this.lines.filter((l) => l.startsWith('done ')).length;
    this.child.stdin.write(`${text}\n`);
    await this.waitFor((l) => l.filter((x) => x.startsWith('done ')).length > count);
  }

  // Sends many commands at once and waits until the host has done them all.
  async commands(texts) {
    let done = 0;
    let seen = this.lines.length;
    this.child.stdin.write(`${texts.join('\n')}\n`);
    await this.waitFor((l) => {
      for (; seen < l.length; seen++) if (l[seen].startsWith('done ')) done++;
      return done >= texts.length;
    }, 60000);
  }

  async stop() {
    this.child.stdin.end();
    await this.exited;
  }
}

// Runs fn(lib, host, rec) in a child node process (see tavro-recorder.js)
// with a fresh host started with hostArgs and a recorder; the host is
// stopped when fn ends. Resolves with what fn returned.
function scenario(hostArgs, fn, childEnv = {}, timeoutMs = 30000) {
  const { runInChild } = require('./tavro-recorder');
  const body = `async (lib) => {
    const { TestHost } = require(${JSON.stringify(__filename)});
    const host = new TestHost(${JSON.stringify(hostArgs)});
    const rec = new lib.EventRecorder();
    try {
      return await (${fn.toString()})(lib, host, rec);
    } finally {
      await host.stop();
    }
  }`;
  // eslint-disable-next-line no-new-func
  return runInChild(new Function(`return ${body}`)(), { env: childEnv, timeoutMs });
}

module.exports = { TestHost, hostPath, scenario };
