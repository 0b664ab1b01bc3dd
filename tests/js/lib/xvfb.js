'use strict';
// A private Xvfb for node tests: started on a display number it picks
// itself (-displayfd), stopped at the end. X programs run from the tests get
// plainEnv(): the environment without the sanitizer runtime the tests preload.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { plainEnv } = require('./sanitizer');

// Resolves with { proc, display } once the server listens. -noreset keeps
// the keymap when the last client leaves, as a desktop with a window manager
// does.
function startXvfb(screen = '320x240x24') {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp',
      '-screen', '0', screen], {
      env: plainEnv(), stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`Xvfb did not start: ${err}`)); }, 15000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ proc, display: `:${out.trim()}` });
      }
    });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited ${code}: ${err}`)); });
  });
}

function stopXvfb(x) {
  if (!x) return Promise.resolve();
  return new Promise((resolve) => {
    if (x.proc.exitCode !== null || x.proc.signalCode !== null) return resolve();
    x.proc.removeAllListeners('exit');
    x.proc.once('exit', resolve);
    x.proc.kill('SIGTERM');
    setTimeout(() => { x.proc.kill('SIGKILL'); resolve(); }, 5000).unref();
  });
}

// The first display number from `from` on that no server holds (no socket,
// no lock file): a display nobody serves. Xvfb -displayfd hands out the
// lowest free numbers, so one far above them stays free while other tests
// start servers.
function unusedDisplay(from) {
  let n = from;
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  return n;
}

module.exports = { plainEnv, startXvfb, stopXvfb, unusedDisplay };
