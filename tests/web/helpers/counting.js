'use strict';
// Counts the calls the page's own scripts (files under web/js/) make to the given functions while
// `task` runs: `targets` is a list of [label, object, name]; answers {value, counts}. The caller's
// place is read from a stack trace, with the engine's own split and test taken before any target
// can be one of them.
async function counting(targets, task) {
  const counts = {};
  const undo = [];
  const split = String.prototype.split;
  const test = RegExp.prototype.test;
  const fromPage = () => test.call(/[\\/]web[\\/]js[\\/]/, split.call(new Error().stack, '\n')[3] || '');
  for (const [label, object, name] of targets) {
    const original = object[name];
    counts[label] = 0;
    object[name] = function (...args) {
      if (fromPage()) counts[label] += 1;
      return original.apply(this, args);
    };
    undo.push(() => { object[name] = original; });
  }
  try {
    return { value: await task(), counts };
  } finally {
    for (const u of undo) u();
  }
}

module.exports = { counting };
