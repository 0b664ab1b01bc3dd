'use strict';
// Waits of a second or more are failure bounds: only a failing test reaches
// them. Sanitizers and a loaded machine make the passing case several times
// slower, so they are stretched by TAVRO_TEST_WAIT_SCALE (1 to 20, set by
// scripts/test), as the C++ tests do.
function failureBound(ms) {
  const scale = Math.min(20, Math.max(1, Number(process.env.TAVRO_TEST_WAIT_SCALE) || 1));
  return ms >= 1000 ? ms * scale : ms;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls predicate (it may return a promise) until it gives a truthy value,
// which is returned; fails after failureBound(timeoutMs).
async function waitFor(what, predicate, timeoutMs) {
  const end = Date.now() + failureBound(timeoutMs);
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

module.exports = { failureBound, sleep, waitFor };
