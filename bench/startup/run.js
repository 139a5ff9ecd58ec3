"use strict";
// Start-up benchmark: the program from its process start to its window shown and to its library
// table ready, with an empty library, at its first start in a new home (the database made and
// migrated, the old stores looked for) and at the start after it in the same home, against the floor, a bare GTK +
// WebKit window that shows a blank page (bench_startup_floor), started in turns with the program
// on one X server, so that both see the same machine. Every moment comes from the start-up trace
// ("--startup-trace") on the system's monotonic clock, which this process reads too: the
// start is the moment just before the spawn. Beside the wall-clock figures, the processor time of
// the program's whole process tree (web and network processes and helpers too) up to its library
// table ready, which the machine's other work does not inflate the way it does the wall clock.
// Last, one more start of each rests 10 s (the program after its library table ready, the floor
// after its window shown), and what it and its web process then hold is read with every physical
// page counted once (the two map the same engine libraries; a sum of resident sizes counts those
// twice): the program's goal is 250 MiB, the floor is its reference.
// Goals: window shown <= 1.0 s, library table ready <= 1.5 s, each <= 2 x the floor's window shown.
// Run: ninja -C <build> bench_startup   (QUILLORA_BINARY, QUILLORA_STARTUP_FLOOR, BENCH_RUNS)
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { startXvfb, makeHome, programEnv, delay, PROGRAM } = require("../../tests/e2e/lib/harness");
const { median, judge, failureList } = require("../lib/figures.js");
const { countOnce } = require("../../tests/e2e/lib/resident_pages");

const RUNS = Number(process.env.BENCH_RUNS || 9);
const FLOOR = process.env.QUILLORA_STARTUP_FLOOR || path.resolve(__dirname, "../../build/bench/startup/bench_startup_floor");
const LIMIT_MS = 20000;
// How long after its window shown (the floor) or its library table ready (the program) a start
// rests before what it holds is read: the program lets its reply buffers and asset cache go after
// 5 s without use.
const REST_MS = 10000;
const MEMORY_GOAL = 250 * 1024 * 1024;
const TICK_MS = 1000 / 100;  // the kernel's processor-time unit (USER_HZ)
const failures = failureList("bench_startup");

const nowUs = () => Number(process.hrtime.bigint() / 1000n);

function read(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch (_) {
    return "";
  }
}

// utime + stime of `root` and of every process below it, in ms.
function treeCpuMs(root) {
  const parent = new Map();
  const ticks = new Map();
  for (const id of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    const stat = read(`/proc/${id}/stat`);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    parent.set(Number(id), Number(fields[1]));
    ticks.set(Number(id), Number(fields[11]) + Number(fields[12]));
  }
  const inTree = (id) => {
    for (let at = id, hops = 0; at > 1 && hops < 64; at = parent.get(at), hops += 1) if (at === root) return true;
    return false;
  };
  let total = 0;
  for (const [id, t] of ticks) if (inTree(id)) total += t;
  return total * TICK_MS;
}

function homeProcesses(home) {
  return fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d) && Number(d) !== process.pid)
    .filter((id) => read(`/proc/${id}/environ`).split("\0").includes(`HOME=${home}`)).map(Number);
}

// Ends every process of the home: SIGTERM, SIGKILL after 2 s; true once none is left (a start in
// the same home while one lives would find the single-instance lock held).
async function endHome(home) {
  for (let i = 0; i < 600; i += 1) {
    const left = homeProcesses(home);
    if (!left.length) return true;
    for (const id of left) {
      try {
        process.kill(id, i < 40 ? "SIGTERM" : "SIGKILL");
      } catch (_) {
        /* gone meanwhile */
      }
    }
    await delay(50);
  }
  return false;
}

// What the program (or the floor) and its web process hold at rest, every physical page once
// ({bytes} or {error}).
function restingMemory(root) {
  const webs = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number).filter((id) => {
    const stat = read(`/proc/${id}/stat`);
    if (!stat || Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) !== root) return false;
    try {
      return path.basename(fs.readlinkSync(`/proc/${id}/exe`)) === "WebKitWebProcess";
    } catch (_) {
      return false;
    }
  });
  if (webs.length !== 1) return { error: `${webs.length} web processes under the program` };
  const counted = countOnce([root, webs[0]]);
  return counted ? { bytes: counted.bytes } : { error: "this reader may not see physical page numbers (it lacks CAP_SYS_ADMIN)" };
}

// One start: resolves the trace's moments in ms since the spawn, and the tree's processor time
// when the last awaited milestone came; with `restMs`, also what it holds that long after it.
function startOnce(binary, display, until, { env = makeHome(), keep = false, restMs = 0 } = {}) {
  env.display = display;
  return new Promise((resolve) => {
    const marks = {};
    const calls = [];
    let output = "";
    let cpuMs = NaN;
    let memory = null;
    const started = nowUs();
    const child = spawn(binary, ["--startup-trace"], {
      env: programEnv(env, { compositing: true }),
      stdio: ["ignore", "pipe", "pipe"],
    });
    let finished = false;
    const finish = async (error) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      const ended = await endHome(env.home);
      if (!keep) fs.rmSync(env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      resolve({ marks, calls, cpuMs, memory, error: error || (ended ? null : "its processes did not end within 30 s"), output, env });
    };
    const timer = setTimeout(() => finish(`no "${until}" within ${LIMIT_MS} ms`), LIMIT_MS);
    let pending = "";
    child.stderr.on("data", (chunk) => {
      pending += chunk.toString();
      const lines = pending.split("\n");
      pending = lines.pop();
      for (const line of lines) {
        output += line + "\n";
        const m = /^\[startup-trace\] (\S+) (\d+)$/.exec(line);
        if (!m) continue;
        const call = /^(call|reply):(.*)$/.exec(m[1]);
        if (call) {
          calls.push({ kind: call[1], command: call[2], at: (Number(m[2]) - started) / 1000 });
          continue;
        }
        marks[m[1]] = (Number(m[2]) - started) / 1000;
        if (m[1] === "library-ready-unknown") finish("the page's library-ready mark could not be awaited");
        if (m[1] === until) {
          cpuMs = treeCpuMs(child.pid);
          if (!restMs) {
            finish(null);
            continue;
          }
          clearTimeout(timer);
          setTimeout(() => {
            memory = restingMemory(child.pid);
            finish(null);
          }, restMs);
        }
      }
    });
    child.stdout.on("data", (chunk) => (output += chunk.toString()));
    child.on("exit", (code, signal) => finish(`exited (${code === null ? signal : code}) before "${until}"`));
  });
}

const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : "not measured");

// The page's calls from its first call to its library table ready, in one start: how many, how
// many of them were waited for one after another (a call made only after every earlier call had
// its reply), the time with a call outstanding in the backend (from its arrival to its reply sent,
// overlapping calls counted once) and the rest of that stretch, when no call was outstanding: the
// page's own work between calls and the channel's transit. A start whose trace has a call without
// its reply before the mark is not counted.
function callChain(start) {
  const ready = start.marks["library-ready"];
  const list = start.calls.filter((c) => c.at <= ready);
  const first = list.find((c) => c.kind === "call");
  if (!Number.isFinite(ready) || !first) return null;
  let open = 0;
  let openedAt = 0;
  let backend = 0;
  let calls = 0;
  let serial = 0;
  for (const c of list) {
    if (c.kind === "call") {
      calls += 1;
      if (open === 0) {
        serial += 1;
        openedAt = c.at;
      }
      open += 1;
    } else if (open > 0) {
      open -= 1;
      if (open === 0) backend += c.at - openedAt;
    }
  }
  if (open !== 0) return null;
  return { calls, serial, backend, page: ready - first.at - backend, span: ready - first.at };
}

async function main() {
  for (const [name, file] of [["program", PROGRAM], ["floor", FLOOR]]) {
    if (!fs.existsSync(file)) throw new Error(`the ${name} ${file} does not exist (build it first)`);
  }
  const xvfb = await startXvfb();
  const runs = { program: [], later: [], floor: [] };
  try {
    // One start of each first, untimed: the first start after a build also reads the libraries
    // and the program from the disk.
    await startOnce(FLOOR, xvfb.display, "window-shown");
    await startOnce(PROGRAM, xvfb.display, "library-ready");
    for (let i = 0; i < RUNS; i += 1) {
      runs.floor.push(await startOnce(FLOOR, xvfb.display, "window-shown"));
      const first = await startOnce(PROGRAM, xvfb.display, "library-ready", { keep: true });
      runs.program.push(first);
      const later = first.error
        ? { marks: {}, calls: [], cpuMs: NaN, error: "not started: the first start in its home failed", output: "", env: first.env }
        : await startOnce(PROGRAM, xvfb.display, "library-ready", { env: first.env });
      if (first.error) fs.rmSync(first.env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      runs.later.push(later);
    }
    runs.restFloor = await startOnce(FLOOR, xvfb.display, "window-shown", { restMs: REST_MS });
    runs.rest = await startOnce(PROGRAM, xvfb.display, "library-ready", { restMs: REST_MS });
  } finally {
    xvfb.child.kill("SIGKILL");
  }
  const { rest, restFloor } = runs;
  delete runs.rest;
  delete runs.restFloor;
  for (const [name, list] of Object.entries(runs)) {
    list.forEach((r, i) => {
      if (r.error) failures.add(`${name} start ${i + 1}: ${r.error}\n${r.output.split("\n").slice(-15).join("\n")}`);
    });
  }
  const good = (list) => list.filter((r) => !r.error);
  const floor = good(runs.floor);
  console.log(`start-up, empty library, ${RUNS} rounds of: the floor, the program's first start in a new home, its next`);
  console.log("start in that home (medians; ms from the process start)");
  if (!floor.length || !good(runs.program).length || !good(runs.later).length) {
    console.log("  no complete start of the program or of the floor: nothing measured");
    failures.finish();
    return;
  }
  const at = (list, mark) => median(list.map((r) => r.marks[mark]));
  const order = ["main", "context-built", "gtk-ready", "web-context-built", "window-built", "preflight-start", "preflight-done",
    "setup-done", "library-database-loaded", "page-committed", "page-loaded", "window-shown", "library-ready"];
  const floorShown = at(floor, "window-shown");
  const floorCpu = median(floor.map((r) => r.cpuMs));
  console.log("  floor milestones: " + ["main", "gtk-ready", "page-loaded", "window-shown"].map((m) => `${m} ${ms(at(floor, m))}`).join(", "));
  console.log(`  floor (bare GTK + WebKit window, blank page) shown: ${ms(floorShown)}; processor time of its process tree ${ms(floorCpu)}`);
  for (const [kind, label] of [["program", "first start"], ["later", "next start"]]) {
    const list = good(runs[kind]);
    console.log(`  ${label}:`);
    console.log("    milestones: " + order.filter((m) => list.some((r) => m in r.marks)).map((m) => `${m} ${ms(at(list, m))}`).join(", "));
    // Per round, the program's start over the floor's start just before it.
    const pairs = runs[kind].map((p, i) => [p, runs.floor[i]]).filter(([p, f]) => !p.error && !f.error);
    const ratio = (mark) => median(pairs.map(([p, f]) => p.marks[mark] / f.marks["window-shown"]));
    for (const [mark, goal] of [["window-shown", 1000], ["library-ready", 1500]]) {
      const value = at(list, mark);
      const r = ratio(mark);
      console.log(`    ${(mark === "window-shown" ? "window shown" : "library table ready").padEnd(20)} ${ms(value)} (goal <= ${goal} ms: ${judge(value, goal)});`
        + ` ${r.toFixed(2)}x the floor (goal <= 2: ${judge(r, 2)})`);
      if (judge(value, goal) !== "met") failures.add(`${label}: ${mark} took ${ms(value)}, over the goal of ${goal} ms`);
      if (judge(r, 2) !== "met") failures.add(`${label}: ${mark} took ${r.toFixed(2)}x the floor, over the goal of 2x`);
    }
    const chains = list.map(callChain).filter(Boolean);
    if (chains.length) {
      const of = (key) => median(chains.map((c) => c[key]));
      console.log(`    page calls from its first to its library table ready: ${of("calls")} calls, ${of("serial")} of them waited for one after`
        + ` another; over ${ms(of("span"))}: a call outstanding in the backend ${ms(of("backend"))}, none (the page's own work) ${ms(of("page"))}`
        + ` (${chains.length} of ${list.length} starts had a whole chain)`);
    } else {
      console.log("    page calls before the library table ready: not measured (no start traced a whole chain)");
    }
    const cpu = median(list.map((r) => r.cpuMs));
    console.log(`    processor time of the program's process tree to its library table ready: ${ms(cpu)} (${(cpu / floorCpu).toFixed(2)}x the floor's to its window shown)`);
  }
  const mib = (r) => (r.error ? `not measured (${r.error})` : r.memory && r.memory.error ? `not measured (${r.memory.error})`
    : `${(r.memory.bytes / 1048576).toFixed(0)} MiB`);
  console.log(`  at rest ${REST_MS / 1000} s after, each physical page once: the program and its web process ${mib(rest)}`
    + ` (goal <= ${MEMORY_GOAL / 1048576} MiB: ${judge(rest.memory && rest.memory.bytes, MEMORY_GOAL)}); the floor and its web process ${mib(restFloor)}`);
  if (judge(rest.memory && rest.memory.bytes, MEMORY_GOAL) !== "met") failures.add(`the program at rest: ${mib(rest)}, goal ${MEMORY_GOAL / 1048576} MiB`);
  failures.finish();
}

main().catch((error) => {
  console.error(`bench_startup: FAILED: ${error && error.stack || error}`);
  process.exit(1);
});
