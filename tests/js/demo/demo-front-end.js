'use strict';
// The small front end the demos share: loads tavro.node from a build
// directory, receives its texts through _TavroCaller, remembers the context
// that "run" hands out and lets the demo wait for a message.

const path = require('node:path');

function frontEnd(buildDir, onMessage = () => {}) {
  const tavro = require(path.join(buildDir, 'node', 'tavro.node'));
  const seen = [];
  const waiters = [];
  const state = { tavro, context: null };

  globalThis._TavroCaller = (text) => {
    const message = JSON.parse(text);
    if (message.type === 201 && message.data && message.data.context) state.context = message.data.context;
    onMessage(message, text);
    seen.push(message);
    for (const w of waiters.splice(0)) w(message);
  };

  // Resolves with the first message, already received or still to come,
  // for which predicate holds.
  state.waitFor = (predicate, timeoutMs = 10000) => new Promise((resolve, reject) => {
    const earlier = seen.find(predicate);
    if (earlier) {
      resolve(earlier);
      return;
    }
    const timer = setTimeout(() => reject(new Error('demo: timed out')), timeoutMs);
    const check = (message) => {
      if (predicate(message)) {
        clearTimeout(timer);
        resolve(message);
      } else {
        waiters.push(check);
      }
    };
    waiters.push(check);
  });

  state.call = (name, arg) => tavro._TavroCallee(JSON.stringify({ type: 100, name, id: name,
    context: state.context || undefined, arg }));
  return state;
}

module.exports = { frontEnd };
