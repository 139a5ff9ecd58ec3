"use strict";
// The wheel burst: real wheel notches sent by the X server much faster than slices decode, on a
// series of the slowest syntax (JPEG 2000, 512x512, backend cache cold), with the web view as it
// ships. Figures: the frames drawn during the burst, the longest time the image stood still from
// the first notch to the last slice on screen, and the final slice against the notches sent; the
// reference is one cold decode of a slice of the same series in the same run (the median of a few,
// loaded one after another before the burst). The bound is 100 ms beyond that one decode.
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, viewerReady, makeHome } = require("../../tests/e2e/lib/harness");
const { findWindow, focus } = require("../../tests/e2e/lib/xdo");
const { encodeJpeg2000 } = require("../../tests/web/helpers/jpeg2000-fixtures.js");
const { seriesFile, writeFile, LOAD_FOLDER, WAIT_IDLE } = require("../../tests/web/helpers/image_e2e.js");

const ROWS = 512;
const COLS = 512;
const SLICES = 160;
const NOTCHES = 60;
const NOTCH_MS = 16;
const REFERENCE_SLICES = 5;
const STUDY = "1.2.826.0.1.3680043.10.1511.92";
const SERIES = `${STUDY}.1`;

// Slice k carries its own level in a corner block, so the canvas tells which slice it shows.
function writeSeries(dir) {
  for (let k = 0; k < SLICES; k += 1) {
    const samples = new Uint16Array(ROWS * COLS);
    for (let i = 0; i < samples.length; i += 1) samples[i] = (i * 2654435761 + k * 97) % 4000;
    for (let y = 0; y < 16; y += 1) for (let x = 0; x < 16; x += 1) samples[y * COLS + x] = 25 * k + 5;
    const stream = encodeJpeg2000(samples, { width: COLS, height: ROWS, bits: 12 });
    writeFile(dir, `${String(k).padStart(4, "0")}.dcm`, seriesFile({
      study: STUDY, series: SERIES, sop: `${SERIES}.${k + 1}`, instance: k + 1, rows: ROWS, cols: COLS, bitsStored: 12,
      description: "wheel burst", transferSyntax: "1.2.840.10008.1.2.4.90", frames: [[stream]], modality: "OT",
      extra: [{ tag: "x00281050", vr: "DS", value: "2048" }, { tag: "x00281051", vr: "DS", value: "4096" }],
    }));
  }
}

// Page side: the time of each wheel event and each change of the drawn corner block, read once per
// animation frame, with the slice the counter showed then.
const WATCH = `
  const w = window;
  w.__burst = { wheels: [], shown: [] };
  if (!w.__burstWheel) {
    w.__burstWheel = () => { if (w.__burst.on) w.__burst.wheels.push(performance.now()); };
    document.addEventListener('wheel', w.__burstWheel, { capture: true, passive: true });
  }
  w.__burst.on = true;
  const ctx = document.getElementById('imageCanvas').getContext('2d');
  let last = ctx.getImageData(4, 4, 1, 1).data[0];
  const tick = () => {
    if (!w.__burst.on) return;
    const grey = ctx.getImageData(4, 4, 1, 1).data[0];
    if (grey !== last) { last = grey; w.__burst.shown.push({ t: performance.now(), index: KorvaleApp.state.currentSliceIndex }); }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;`;

// Page side: cold loads of a few slices one after another, each timed from the step to its frame.
const REFERENCE = `
  const [from, count, done] = arguments;
  (async () => {
    const times = [];
    for (let i = from; i < from + count; i += 1) {
      const t0 = performance.now();
      await KorvaleApp.viewer.loadSlice(i);
      times.push(performance.now() - t0);
    }
    done(times);
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function wheelBurst() {
  const env = makeHome();
  const dir = path.join(env.dataDir, "bench-wheel");
  fs.mkdirSync(dir, { recursive: true });
  console.log(`\n=== wheel burst: ${NOTCHES} notches ${NOTCH_MS} ms apart over ${SLICES} JPEG 2000 slices of ${ROWS}x${COLS}`);
  writeSeries(dir);
  const app = await launch({ env, compositing: true });
  const { session } = app;
  const xdotool = (args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: env.display } }).toString().trim();
  try {
    await viewerReady(session);
    await session.timeouts({ script: 600000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    if (!loaded.ok) throw new Error(loaded.error);
    await session.execute(`const d = document.getElementById('usageStatsConsentDialog'); if (d && d.open) document.getElementById('usageStatsConsentDecline').click();
      KorvaleApp.viewer.openViewer(arguments[0], arguments[1]);`, [STUDY, SERIES]);
    await session.executeAsync(WAIT_IDLE);
    // One cold decode of this series, step by step with nothing read ahead.
    await session.execute("window.__KORVALE_DEBUG__.preloadMode = 'off';");
    const reference = await session.executeAsync(REFERENCE, [SLICES - REFERENCE_SLICES, REFERENCE_SLICES]);
    if (reference.error) throw new Error(reference.error);
    const decodeMs = median(reference);
    await session.execute("window.__KORVALE_DEBUG__.preloadMode = 'auto'; KorvaleApp.viewer.loadSlice(0);");
    await session.executeAsync(WAIT_IDLE);

    const win = await findWindow(env.display, "^quillora$");
    focus(env.display, win);
    const box = await session.execute("const r = document.querySelector('.canvas-container').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    await session.execute("window.__p = null; document.addEventListener('mousemove', (e) => { window.__p = [e.clientX, e.clientY]; }, { once: true });");
    xdotool(["mousemove", "--window", win, "200", "200"]);
    let seen = null;
    for (let i = 0; i < 100 && !seen; i += 1) {
      await new Promise((r) => setTimeout(r, 20));
      seen = await session.execute("return window.__p;");
    }
    if (!seen) throw new Error("the page did not see the pointer");
    xdotool(["mousemove", "--window", win, String(Math.round(200 - seen[0] + box[0])), String(Math.round(200 - seen[1] + box[1]))]);

    await session.execute(WATCH);
    const sent = Date.now();
    xdotool(["click", "--repeat", String(NOTCHES), "--delay", String(NOTCH_MS), "5"]);
    const sendMs = Date.now() - sent;
    const started = Date.now();
    let state = null;
    while (Date.now() - started < 60000) {
      state = await session.execute(`const b = window.__burst; const last = b.shown[b.shown.length - 1];
        return { index: KorvaleApp.state.currentSliceIndex, lastShown: last ? last.index : null, count: b.shown.length };`);
      if (state.index === NOTCHES && state.lastShown === NOTCHES) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    await session.executeAsync(WAIT_IDLE);
    const { wheels, shown } = await session.execute("window.__burst.on = false; return window.__burst;");
    const times = [wheels[0], ...shown.map((s) => s.t)];
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    const longest = gaps.length ? Math.max(...gaps) : NaN;
    const bound = 100 + decodeMs;
    console.log(`notches sent in ${sendMs} ms (${wheels.length} wheel events reached the page); frames drawn from the first notch `
      + `to the last slice: ${shown.length}; final slice ${state.index} for ${NOTCHES} notches`);
    console.log(`longest still image ${Number.isFinite(longest) ? longest.toFixed(0) : "n/a"} ms; reference: one cold JPEG 2000 decode `
      + `${decodeMs.toFixed(0)} ms (median of ${REFERENCE_SLICES}); bound 100 ms + one decode = ${bound.toFixed(0)} ms`);
    const failures = [];
    if (state.index !== NOTCHES) failures.push(`the burst ended at slice ${state.index}, not ${NOTCHES}`);
    if (!Number.isFinite(longest)) failures.push("no frame was drawn during the burst");
    else if (longest > bound) failures.push(`the image stood still for ${longest.toFixed(0)} ms, beyond ${bound.toFixed(0)} ms`);
    return failures;
  } finally {
    await app.stop();
  }
}

module.exports = { wheelBurst };
