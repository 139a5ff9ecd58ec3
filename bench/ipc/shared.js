"use strict";
// What run.js and compare.js share: the files the byte replies read, the page's timing loops, and
// how figures are summed up and printed.
const fs = require("node:fs");
const path = require("node:path");

const KiB = 1024;
const MiB = 1024 * KiB;

// One file of `n` bytes per size in the program's data folder (which the fs plugin may read), a
// byte set in every page so that no page of it is a hole.
function writeFiles(app, sizes) {
  fs.mkdirSync(app.env.dataDir, { recursive: true });
  const files = {};
  for (const n of new Set(sizes)) {
    const file = path.join(app.env.dataDir, "bench-" + n);
    const bytes = Buffer.alloc(n);
    for (let k = 0; k < n; k += 4096) bytes[k] = k & 255;
    fs.writeFileSync(file, bytes);
    files[n] = file;
  }
  return files;
}

// Page side, defines `i` (the bridge), `samples` and `pacedSamples`.
const PAGE_TIMING = `
  const i = window.__RUNTIME_INTERNALS__;
  async function samples(fn, batch, count) {
    await fn();
    const out = [];
    for (let s = 0; s < count; s += 1) {
      const t0 = performance.now();
      for (let k = 0; k < batch; k += 1) await fn();
      out.push((performance.now() - t0) / batch);
    }
    return out;
  }
  // Each call timed alone after a pause; a sample is the mean of a batch of them. The pause puts
  // each call at a random phase of the page's millisecond clock, so the mean of whole-millisecond
  // differences is the true mean.
  async function pacedSamples(fn, pauseMs, batch, count) {
    await fn();
    const out = [];
    for (let s = 0; s < count; s += 1) {
      let total = 0;
      for (let k = 0; k < batch; k += 1) {
        await new Promise((r) => setTimeout(r, pauseMs));
        const t0 = performance.now();
        await fn();
        total += performance.now() - t0;
      }
      out.push(total / batch);
    }
    return out;
  }`;

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const min = (v) => Math.min(...v);
const ms = (x) => (x < 10 ? x.toFixed(3) : x.toFixed(1)) + " ms";

// The machine's load over the last minute, as uptime shows it.
const loadAverage = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0];

module.exports = { KiB, MiB, writeFiles, PAGE_TIMING, median, min, ms, loadAverage };
