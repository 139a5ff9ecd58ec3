"use strict";
// Processor time of the program's threads, for the benches that report it per file or per step.
// Each thread's time on a processor is read in nanoseconds from /proc/<pid>/task/<tid>/schedstat;
// the user + system time of /proc/.../stat counts in clock ticks (10 ms here), far coarser than a
// figure per file of a thousand files. Where schedstat is missing the ticks are used, and the
// figures made of them carry the tick as their resolution.
//
// Threads come and go during an operation (header workers end once idle, the engine's helpers),
// so a sampler reads every thread of the processes every `intervalMs` while the operation runs: a
// thread that ends between two readings loses at most its last interval here, and how many ended
// is reported beside the figures.
const fs = require("node:fs");
const { execFileSync } = require("node:child_process");

const TICK_MS = 1000 / (Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100);

function read(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch (_) {
    return null;
  }
}

const HAS_SCHEDSTAT = read(`/proc/${process.pid}/task/${process.pid}/schedstat`) !== null;
// The step of the clock behind every figure, in ms.
const RESOLUTION_MS = HAS_SCHEDSTAT ? 1e-6 : TICK_MS;

// One thread's processor time in ms, or null when it has ended.
function threadMs(pid, tid) {
  if (HAS_SCHEDSTAT) {
    const text = read(`/proc/${pid}/task/${tid}/schedstat`);
    return text === null ? null : Number(text.split(" ")[0]) / 1e6;
  }
  const stat = read(`/proc/${pid}/task/${tid}/stat`);
  if (stat === null) return null;
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

function threadName(pid, tid) {
  if (String(tid) === String(pid)) return "main thread";
  const comm = read(`/proc/${pid}/task/${tid}/comm`);
  return comm === null ? null : comm.trim();
}

function tasksOf(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`);
  } catch (_) {
    return [];
  }
}

// Starts sampling the threads of `pids` ({label: pid}); the returned function ends it and gives,
// per label, {main, total, threads: {name: ms}, ended}: each thread's time from its first reading
// (or from its start, for a thread born during the operation) to its last.
function sampleThreads(pids, { intervalMs = 20 } = {}) {
  const seen = new Map();
  let started = false;
  const sample = () => {
    for (const [label, pid] of Object.entries(pids)) {
      for (const tid of tasksOf(pid)) {
        const key = `${pid}/${tid}`;
        const ms = threadMs(pid, tid);
        if (ms === null) continue;
        const known = seen.get(key);
        if (known) {
          known.last = ms;
          known.alive = true;
        } else {
          const name = threadName(pid, tid);
          seen.set(key, { label, pid, tid, name: name === null ? "?" : name, first: started ? 0 : ms, last: ms, alive: true });
        }
      }
    }
  };
  sample();
  started = true;
  const timer = setInterval(sample, intervalMs);
  return () => {
    clearInterval(timer);
    for (const t of seen.values()) t.alive = false;
    sample();
    const out = {};
    for (const label of Object.keys(pids)) out[label] = { main: 0, total: 0, threads: {}, ended: 0 };
    for (const t of seen.values()) {
      const entry = out[t.label];
      const ms = Math.max(0, t.last - t.first);
      entry.total += ms;
      entry.threads[t.name] = (entry.threads[t.name] || 0) + ms;
      if (String(t.tid) === String(t.pid)) entry.main = ms;
      if (!t.alive) entry.ended += 1;
    }
    return out;
  };
}

// A processor time of `ms` spread over `per` items, in microseconds per item: a figure where it is
// well above the clock's step spread the same way, else the bound the clock allows.
function perItemUs(ms, per) {
  if (!Number.isFinite(ms) || !(per > 0)) return "not measured";
  const step = (1000 * RESOLUTION_MS) / per;
  const us = (1000 * ms) / per;
  // Not one nanosecond on a processor: the threads did not run.
  if (ms === 0 && HAS_SCHEDSTAT) return "did not run";
  if (us < step) return `< ${step.toPrecision(2)} us (below the clock's step)`;
  if (us < 10 * step) return `${us.toFixed(1)} us (±${step.toPrecision(2)}, clock-bound)`;
  return `${us.toFixed(1)} us`;
}

module.exports = { sampleThreads, threadMs, perItemUs, RESOLUTION_MS, HAS_SCHEDSTAT };
