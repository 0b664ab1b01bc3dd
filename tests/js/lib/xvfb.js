'use strict';
// A private Xvfb for node tests: started on a display number it picks
// itself (-displayfd), stopped at the end. X programs run from the tests get
// plainEnv(): the environment without the sanitizer runtime the tests preload.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { plainEnv } = require('./sanitizer');

// Resolves with { proc, display } once the server listens. -noreset keeps
// the keymap when the last client leaves, as a desktop with a window manager
// does. With `from` the server takes the first display number from there on
// that it can claim (see serverSocket) instead of the lowest free one.
async function startXvfb(screen = '320x240x24', { from } = {}) {
  if (from === undefined) return startOn([], screen);
  for (let n = unusedDisplay(from), tries = 0; ; n = unusedDisplay(n + 1), tries++) {
    // The claim is the lock file, made only if absent: every namespace sees
    // it (Xvfb -displayfd makes none).
    const lock = `/tmp/.X${n}-lock`;
    let fd;
    try {
      fd = fs.openSync(lock, 'wx', 0o444);
    } catch (e) {
      if (e.code !== 'EEXIST' || tries >= 20) throw e;
      continue;
    }
    try {
      const x = await startOn([`:${n}`], screen);
      fs.writeSync(fd, `${String(x.proc.pid).padStart(10)}\n`);
      x.lock = lock;
      return x;
    } catch (e) {
      fs.rmSync(lock, { force: true });
      throw e;
    } finally {
      fs.closeSync(fd);
    }
  }
}

// -displayfd: the server writes its display number when it is ready.
function startOn(display, screen) {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', [...display, '-displayfd', '3', '-noreset', '-nolisten', 'tcp',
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

async function stopXvfb(x) {
  if (!x) return;
  await stopServer(x);
  if (x.lock) fs.rmSync(x.lock, { force: true });
}

function stopServer(x) {
  return new Promise((resolve) => {
    if (x.proc.exitCode !== null || x.proc.signalCode !== null) return resolve();
    x.proc.removeAllListeners('exit');
    x.proc.once('exit', resolve);
    x.proc.kill('SIGTERM');
    setTimeout(() => { x.proc.kill('SIGKILL'); resolve(); }, 5000).unref();
  });
}

// The abstract X socket names that listen in this network namespace. On
// Linux Xlib tries a display's abstract socket first, then its file under
// /tmp/.X11-unix.
function abstractDisplays() {
  let text = '';
  try { text = fs.readFileSync('/proc/net/unix', 'utf8'); } catch { return new Set(); }
  const held = new Set();
  for (const m of text.matchAll(/ @\/tmp\/\.X11-unix\/X(\d+)/g)) held.add(Number(m[1]));
  return held;
}

// The first display number from `from` on that no server holds (no socket,
// abstract or file, no lock file): a display nobody serves. Xvfb -displayfd
// hands out the lowest free numbers, so one far above them stays free while
// other tests start servers.
function unusedDisplay(from) {
  const held = abstractDisplays();
  let n = from;
  while (held.has(n) || fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  return n;
}

// The socket file of a server startXvfb started with `from`, for a process
// that connects to it by path. /tmp is shared with runs in other network
// namespaces; each namespace's servers see only their own abstract sockets,
// so one there that picks the lowest free number (-displayfd) takes a low
// number served here too and replaces or removes its file as it starts and
// stops. A high number, claimed by its lock file, stays this server's.
const serverSocket = (x) => `/tmp/.X11-unix/X${x.display.slice(1)}`;

// Makes `server` (a net.Server) an X display of its own: it listens on the
// socket file of the first display number from `from` on that nobody holds;
// a number taken between the look and the listen is passed over. Resolves
// with the display (':n'). Closing the server removes the file.
function listenAsDisplay(server, from) {
  return new Promise((resolve, reject) => {
    const tryOn = (n, tries) => {
      const onError = (e) => {
        server.off('listening', onListening);
        if (e.code !== 'EADDRINUSE' || tries >= 20) return reject(e);
        tryOn(unusedDisplay(n + 1), tries + 1);
      };
      const onListening = () => { server.off('error', onError); resolve(`:${n}`); };
      server.once('error', onError);
      server.once('listening', onListening);
      server.listen(`/tmp/.X11-unix/X${n}`);
    };
    tryOn(unusedDisplay(from), 0);
  });
}

module.exports = { plainEnv, startXvfb, stopXvfb, unusedDisplay, serverSocket, listenAsDisplay };
