"use strict";
// Two builds of the program side by side on the page channel, in one run: the same calls as run.js
// (byte replies of 512 KiB, 8 MiB and 64 MiB back to back and one at a time with a pause before
// each, a small JSON call, 1,000 fs stat calls in a row),
// measured in rounds that alternate the builds (A B, then B A, ...), each round in fresh programs,
// so that a machine whose load changes during the run weighs on both alike. Beside the page's wall
// time per call, the processor time per call of the program and of its web process (every thread
// of each, those that ended meanwhile too, in the kernel's ticks), which a busy machine does not
// inflate; a processor figure of fewer than ten ticks in a round is printed as not measured.
// A figure is the median over the rounds; the ratio is the median of the per-round ratios B / A.
// Run: QUILLORA_BINARY=<build B> QUILLORA_BINARY_BEFORE=<build A> node bench/ipc/compare.js
//      (QUILLORA_BENCH_ROUNDS rounds, 6 by default)
const fs = require("node:fs");
const { launch, programProcesses, PROGRAM } = require("../../tests/e2e/lib/harness");
const { KiB, MiB, writeFiles, PAGE_TIMING, median, ms, loadAverage } = require("./shared");

// name, calls per sample, samples, the page-side call, its size, and the pause before each call
// (paced replies, as a viewer stepping through a series asks for them, the page idle in between).
const ITEMS = [
  ["byte reply 512 KiB", 10, 15, "read", 512 * KiB, 0],
  ["byte reply 8 MiB", 2, 11, "read", 8 * MiB, 0],
  ["byte reply 64 MiB", 1, 5, "read", 64 * MiB, 0],
  ["byte reply 512 KiB, one at a time 30 ms apart", 10, 10, "read", 512 * KiB, 30],
  ["byte reply 8 MiB, one at a time 30 ms apart", 10, 3, "read", 8 * MiB, 30],
  ["small JSON call", 100, 5, "json", 0, 0],
  ["fs stat call (1,000 in a row)", 1000, 3, "stat", 512 * KiB, 0],
];

// Processor time of a process so far, every thread of it counted, those that have ended too (the
// kernel's own sum), in milliseconds; the kernel counts it in ticks of 10 ms.
const TICK_MS = 10;
const MIN_TICKS = 10;
function processCpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(") ") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

const PAGE_ITEM = `
  const [kind, file, size, batch, count, pauseMs, done] = arguments;
  ${PAGE_TIMING}
  const call = {
    read: async () => {
      const b = await i.invoke('plugin:fs|read_file', { path: file });
      if (b.byteLength !== size) throw new Error('short reply ' + b.byteLength);
    },
    json: () => i.invoke('get_debug_settings'),
    stat: () => i.invoke('plugin:fs|stat', { path: file }),
  }[kind];
  (pauseMs ? pacedSamples(call, pauseMs, batch, count) : samples(call, batch, count))
    .then((samples) => done({ transport: i.transport, samples }), (e) => done({ error: String(e && e.stack || e) }));`;

// One program of `binary`: per item, the median wall time per call and the processor time per call.
async function measure(binary) {
  const app = await launch({ binary });
  try {
    const { session } = app;
    await session.timeouts({ script: 900000 });
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__RUNTIME_INTERNALS__;"));
    const files = writeFiles(app, ITEMS.map((item) => item[4]).filter(Boolean));
    const { main, web } = programProcesses(app.env);
    if (!main || !web) throw new Error("the program's processes were not found");
    const out = {};
    for (const [name, batch, count, kind, size, pauseMs] of ITEMS) {
      const before = [processCpuMs(main), processCpuMs(web)];
      const r = await session.executeAsync(PAGE_ITEM, [kind, files[size] || files[512 * KiB], size, batch, count, pauseMs]);
      if (r.error) throw new Error(`${name}: ${r.error}`);
      if (r.transport !== "channel") throw new Error(`${binary} did not use the page channel`);
      const calls = batch * count + 1;
      const spent = [processCpuMs(main) - before[0], processCpuMs(web) - before[1]];
      // Fewer ticks than this over the item's calls is no figure per call.
      const measurable = (t) => (t >= MIN_TICKS * TICK_MS ? t / calls : NaN);
      out[name] = { wall: median(r.samples), program: measurable(spent[0]), web: measurable(spent[1]) };
    }
    return out;
  } finally {
    await app.stop();
  }
}

(async () => {
  const a = process.env.QUILLORA_BINARY_BEFORE;
  const b = PROGRAM;
  if (!a || !fs.existsSync(a)) throw new Error("QUILLORA_BINARY_BEFORE must name the build to compare against");
  const rounds = Math.max(2, Number(process.env.QUILLORA_BENCH_ROUNDS) || 6);
  const loadAtStart = loadAverage();
  const runs = { a: [], b: [] };
  for (let r = 0; r < rounds; r += 1) {
    const order = r % 2 === 0 ? ["a", "b"] : ["b", "a"];
    for (const which of order) runs[which].push(await measure(which === "a" ? a : b));
    process.stderr.write(`round ${r + 1} of ${rounds} done (load ${loadAverage()})\n`);
  }
  console.log(`IPC before / after, ${rounds} alternating rounds; load ${loadAtStart} -> ${loadAverage()}`);
  console.log(`A = ${a}\nB = ${b}`);
  for (const [name] of ITEMS) {
    const line = [];
    for (const [key, label] of [["wall", "page wall"], ["program", "program processor"], ["web", "web process processor"]]) {
      const va = runs.a.map((x) => x[name][key]);
      const vb = runs.b.map((x) => x[name][key]);
      if (![...va, ...vb].every(Number.isFinite)) {
        line.push(`${label} not measured (under ${MIN_TICKS} ticks of ${TICK_MS} ms in a round)`);
        continue;
      }
      const ratio = median(vb.map((v, k) => v / va[k]));
      line.push(`${label} A ${ms(median(va))}, B ${ms(median(vb))}, B/A ${ratio.toFixed(2)}`);
    }
    console.log(`${name}, per call: ${line.join("; ")}`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
