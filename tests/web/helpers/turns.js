'use strict';
// Waiting on the page by events, never by the wall clock: a turn is one zero-delay timer, so the
// page's own zero-delay timers and promises run in it; a wait is bounded by a count of turns, so
// its answer does not depend on how loaded the machine is.

const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

async function turns(count) {
  for (let i = 0; i < count; i += 1) await turn();
}

async function until(ready, what, maxTurns = 20000) {
  for (let i = 0; i < maxTurns; i += 1) {
    if (ready()) return;
    await turn();
  }
  throw new Error(`still waiting for ${what} after ${maxTurns} turns`);
}

module.exports = { turn, turns, until };
