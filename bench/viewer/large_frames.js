"use strict";
// The page's longest stretch of work while it steps through 8192 x 8192 frames (the largest the
// viewer shows), in the real web view: a message the page sends itself over and over, each as soon
// as the one before has come, and the longest wait between two of them during each step is the
// longest time the page's thread was held then (input and drawing wait that long). Beside it, in
// the same run, the reference: one update of the whole canvas from its buffer (putImageData of
// 8192 x 8192 pixels), which the viewer makes once per frame and which cannot be split without
// showing half of one frame over the other. The goal is a hold of at most 50 ms; the bench fails,
// saying so, where the longest hold of the median step is above it.
// Run: ninja -C <build> bench_viewer_large_frames   (or QUILLORA_BINARY=<program> node bench/viewer/large_frames.js);
// BENCH_LARGE_STEPS sets the steps (default 8).
const fs = require("node:fs");
const path = require("node:path");
const { programProcesses } = require("../../tests/e2e/lib/harness");
const { started, scanFolder, sparseSlice } = require("../../tests/e2e/lib/memory");
const { STEP_SERIES } = require("../../tests/web/helpers/image_e2e.js");
const { PAGE_CLOCK_RESOLUTION, median, timeText, judge, failureList } = require("../lib/figures.js");

const SIDE = 8192;
const STEPS = Number(process.env.BENCH_LARGE_STEPS || 8);
const GOAL_MS = 50;
const failures = failureList("bench_viewer_large_frames");

// Page side: steps from slice 1 to `steps`, each once the one before is drawn, and answers for each
// step its time and the longest wait between two of the page's messages to itself.
const STEP_HOLDS = `
  const [steps, done] = arguments;
  (async () => {
    const out = [];
    for (let i = 1; i <= steps; i += 1) {
      const channel = new MessageChannel();
      let last = performance.now();
      let longest = 0;
      let running = true;
      channel.port1.onmessage = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (running) channel.port2.postMessage(0);
      };
      channel.port2.postMessage(0);
      const t0 = performance.now();
      await KorvaleApp.viewer.loadSlice(i);
      const ms = performance.now() - t0;
      // The engine draws the canvas after the step's last task: that drawing is part of the step.
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      running = false;
      channel.port1.close();
      out.push({ ms, longest });
    }
    done(out);
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

// Page side: the reference, a whole-canvas update from the drawing's buffer, five times.
const CANVAS_UPDATE = `
  const { ctx } = KorvaleApp.dom;
  const image = KorvaleApp.rendering.getReusableRenderImageData(arguments[0], arguments[0]);
  const times = [];
  for (let i = 0; i < 5; i += 1) {
    const t0 = performance.now();
    ctx.putImageData(image, 0, 0);
    times.push(performance.now() - t0);
  }
  return times;`;

function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch (_) {
    return NaN;
  }
}

async function main() {
  const app = await started();
  try {
    const { session, env } = app;
    const dir = path.join(env.dataDir, "large");
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i <= STEPS; i += 1) sparseSlice(dir, i, SIDE, SIDE);
    const { studyUid, seriesKey } = await scanFolder(session, dir);
    const resolution = await session.execute(PAGE_CLOCK_RESOLUTION);
    const opened = await session.executeAsync(STEP_SERIES, [studyUid, seriesKey, 0]);
    if (opened.error) throw new Error(opened.error);
    const { web } = programProcesses(env);
    const cpuBefore = cpuTicks(web);
    const steps = await session.executeAsync(STEP_HOLDS, [STEPS]);
    if (steps.error) throw new Error(steps.error);
    const cpu = (cpuTicks(web) - cpuBefore) / STEPS;
    const reference = median(await session.execute(CANVAS_UPDATE, [SIDE]));
    const holds = steps.map((s) => s.longest);
    const hold = median(holds);
    const fmt = (ms) => timeText(ms, { resolution, digits: 1 });
    console.log(`${STEPS} steps through ${SIDE} x ${SIDE} 16-bit frames (page clock step ${resolution.toFixed(3)} ms)`);
    console.log(`  step, median: ${fmt(median(steps.map((s) => s.ms)))}; web process CPU per step: ${Number.isFinite(cpu) ? `${cpu.toFixed(0)} ms` : "not measured"}`);
    console.log(`  longest hold of the page's thread per step: median ${fmt(hold)}, largest ${fmt(Math.max(...holds))}`);
    console.log(`  reference, one whole-canvas update in the same run: ${fmt(reference)}`
      + (Number.isFinite(hold) && reference > 0 ? ` (median hold ${(hold / reference).toFixed(2)} x it)` : ""));
    const verdict = judge(hold, GOAL_MS, resolution);
    console.log(`  goal, a hold of at most ${GOAL_MS} ms: ${verdict}`);
    if (verdict !== "met") failures.add(`the median step holds the page's thread for ${fmt(hold)} in one stretch, goal ${GOAL_MS} ms (${verdict})`);
  } finally {
    await app.stop();
  }
  failures.finish();
}

main().catch((error) => {
  console.error(`bench_viewer_large_frames: FAILED: ${error && error.stack ? error.stack : error}`);
  process.exit(1);
});
