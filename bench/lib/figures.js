"use strict";
// What the page benches share about their figures: the page's clock, which WebKit coarsens (to
// whole milliseconds here), is read only over batches long enough for it, and every figure that a
// run cannot measure is printed as such, never as 0 or as a pass.

// Page side: the smallest step of performance.now() seen over a few hundred readings.
const PAGE_CLOCK_RESOLUTION = `
  let step = Infinity;
  for (let i = 0; i < 200; i += 1) {
    const a = performance.now();
    let b = a;
    const until = a + 50;
    while (b === a && b < until) b = performance.now();
    if (b > a) step = Math.min(step, b - a);
  }
  return step;`;

const median = (list) => {
  const values = list.filter(Number.isFinite);
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const quantile = (list, q) => {
  const sorted = list.filter(Number.isFinite).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
};

// A time in ms that was read with a clock of `resolution` ms over `per` items: a figure only where
// the reading is well above the clock's step (ten steps), else the reading's bound.
function timeText(ms, { resolution = 0, per = 1, digits = 2 } = {}) {
  if (!Number.isFinite(ms)) return "not measured";
  const step = resolution / per;
  if (step > 0 && ms < 10 * step) {
    return ms < step ? `below the clock's resolution (< ${step.toFixed(3)} ms)` : `${ms.toFixed(digits)} ms (±${step.toFixed(3)}, clock-bound)`;
  }
  return `${ms.toFixed(digits)} ms`;
}

// The median of per-round differences, a figure only when the middle half of the rounds stays on
// one side of 0: otherwise the difference is within the run's own spread.
function differenceText(differences, options = {}) {
  const mid = median(differences);
  const low = quantile(differences, 0.25);
  const high = quantile(differences, 0.75);
  if (!Number.isFinite(mid)) return "not measured";
  if (low <= 0 && high >= 0) {
    return `not measurable (${mid.toFixed(3)} ms, within the run's spread ${low.toFixed(3)}..${high.toFixed(3)} ms)`;
  }
  return timeText(mid, options);
}

// A goal judged on a figure read with the given uncertainty: met, missed, or not decidable.
function judge(value, goal, uncertainty = 0) {
  if (!Number.isFinite(value) || !Number.isFinite(goal)) return "not judged (a figure is missing)";
  if (value + uncertainty <= goal) return "met";
  if (value - uncertainty > goal) return "MISSED";
  return `not decidable at the clock's resolution (±${uncertainty.toFixed(2)} ms)`;
}

// Reasons collected over a run; `finish` prints them and exits 1 when there are any.
function failureList(name) {
  const reasons = [];
  return {
    add(reason) { reasons.push(reason); },
    finish() {
      if (!reasons.length) return;
      for (const reason of reasons) console.error(`${name}: FAILED: ${reason}`);
      process.exit(1);
    },
    get count() { return reasons.length; },
  };
}

module.exports = { PAGE_CLOCK_RESOLUTION, median, quantile, timeText, differenceText, judge, failureList };
