'use strict';
// The sanitizer runtime of a sanitized build. scripts/test names it in
// TAVRO_SANITIZER_PRELOAD instead of preloading it into every node process:
// the test runner's process and each test file's own process load none of
// our modules, and the runtime costs each of them about half a second of
// processor time at start and a slower allocator after it, as it did every
// system program the tests start. A node process that loads a sanitized
// module must start with the runtime: moduleEnv() is its environment.
// Run by hand with LD_PRELOAD set, the tests pass that on as before.

const { spawnSync } = require('node:child_process');

function preload() {
  return process.env.TAVRO_SANITIZER_PRELOAD || process.env.LD_PRELOAD || '';
}

// process.env with extra added and without the runtime: for the system's
// programs (some break under it: procps' ps deadlocks, dash under
// ThreadSanitizer crashes) and our own, which link it themselves.
function plainEnv(extra) {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
}

// process.env with extra added and the runtime preloaded.
function moduleEnv(extra) {
  const env = { ...process.env, ...extra };
  const runtime = preload();
  if (runtime) env.LD_PRELOAD = runtime;
  return env;
}

// For a test file that loads a sanitized module in its own process: started
// without the runtime, the file runs again in a child that has it, with the
// same arguments and output (the test runner reads the child's), and this
// returns true; the caller then defines no tests. Returns false where the
// runtime is already there or none is named.
function rerunWithRuntime() {
  const runtime = process.env.TAVRO_SANITIZER_PRELOAD;
  if (!runtime || process.env.LD_PRELOAD === runtime) return false;
  const r = spawnSync(process.execPath, [...process.execArgv, ...process.argv.slice(1)], {
    env: moduleEnv(), stdio: 'inherit',
  });
  process.exitCode = r.status === null ? 1 : r.status;
  return true;
}

// AddressSanitizer keeps freed memory in quarantine and counts it in the
// RSS: a memory figure needs a quarantine of none (an environment to add).
function quietAllocator() {
  const asan = process.env.ASAN_OPTIONS;
  return asan === undefined ? {} : { ASAN_OPTIONS: `${asan}:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0` };
}

// True when the modules run under ThreadSanitizer: its allocator and shadow
// make the resident memory a figure of its own, printed but not judged.
function underThreadSanitizer() {
  return /tsan/.test(preload());
}

module.exports = { preload, plainEnv, moduleEnv, rerunWithRuntime, quietAllocator, underThreadSanitizer };
