"use strict";
// Viewer benchmark in the real web view: series of 512x512 16-bit CT slices (uncompressed, JPEG
// 2000, HTJ2K) in the data directory, scanned in place and shown in the viewer, drawn as the program
// draws its page (on the page's own thread, not composited). For each series, in one run:
//   - the time from the click on the series to its first pixels on the canvas (backend cache cold);
//   - the rate of stepping through every slice, each step taken as soon as the previous slice is
//     drawn (so every step lands right after a draw, with the read-ahead just planned), with the
//     backend's decode cache cold and then warm, with preloading as it ships and off;
//   - for every step, from that same step: the backend's own time for its slice (microseconds, from
//     the backend's decode log), the byte reply's round trip, the decode client's conversion, the
//     merge with the header, a header probe if one was made, the drawing, and the rest (the viewer);
//     the medians of these per-step figures are printed beside their targets;
//   - the CPU time per step of the web process (and its main thread), the program (and its main
//     thread) and the decode helpers, from /proc over the same run (a figure the machine's load
//     does not inflate the way it does the wall-clock ones);
//   - the roads under the viewer over the same slices, warm: the byte reply alone, the decode
//     client, the merge with the header, and that drawn, one after another;
//   - what a write of the step's readouts (counter and slider, slice panel) or a drawn image costs
//     the next reply, against no write and against the same write in the page as it was before.
// After the run, the memory check: the resident share of the program and every process under it
// after stepping twice through the 188-slice CT sample, against twice the decoded series plus
// 64 MiB over their share before (the bench fails past it once it has settled).
// Run: ninja -C <build> bench_viewer   (or QUILLORA_BINARY=<program> node bench/viewer/run.js);
// BENCH_SLICES, BENCH_KINDS (htj2k,jpeg2000,uncompressed) and
// BENCH_NO_MEMORY=1 and BENCH_NO_WHEEL=1 narrow it. Last, the wheel burst (wheel_burst.js).
const fs = require("node:fs");
const path = require("node:path");
const dicomParser = require("dicom-parser");
const { launch, viewerReady, makeHome, programProcesses, programTree } = require("../../tests/e2e/lib/harness");
const { growthSettles } = require("../../tests/e2e/lib/memory");
const { encodeJpeg2000 } = require("../../tests/web/helpers/jpeg2000-fixtures.js");
const { seriesFile, writeFile, qfixture, LOAD_FOLDER, WAIT_IDLE, STARTUP_SETTLED, LOAD_SAMPLE_CT, STEP_SERIES } = require("../../tests/web/helpers/image_e2e.js");
const { wheelBurst } = require("./wheel_burst.js");

const ROWS = 512;
const COLS = 512;
const SLICES = Number(process.env.BENCH_SLICES || 200);
const DISTINCT_FRAMES = 4;
const STUDY = "1.2.826.0.1.3680043.10.1511.90";
const KINDS = {
  uncompressed: { series: `${STUDY}.1`, syntax: "1.2.840.10008.1.2.1" },
  jpeg2000: { series: `${STUDY}.2`, syntax: "1.2.840.10008.1.2.4.90" },
  htj2k: { series: `${STUDY}.3`, syntax: "1.2.840.10008.1.2.4.201" },
};
// A short series of its own that the viewer opens first, so that each measured series is reached
// by a click with none of its slices in the page or the backend's cache yet.
const OPENER = { series: `${STUDY}.9`, syntax: "1.2.840.10008.1.2.1", slices: 3 };

// A CT-like slice: body, bone ring, soft structures and a little noise, 12 bits stored.
function phantom(seed) {
  const samples = new Uint16Array(ROWS * COLS);
  let state = seed * 2654435761 >>> 0;
  for (let y = 0; y < ROWS; y += 1) {
    for (let x = 0; x < COLS; x += 1) {
      state = (state * 1103515245 + 12345) >>> 0;
      const r = Math.hypot(x - COLS / 2, y - ROWS / 2);
      const body = r < 220 ? 1000 + 60 * Math.sin((x + seed * 7) / 17) * Math.cos(y / 23) : 24;
      const bone = r > 195 && r < 210 ? 700 : 0;
      samples[y * COLS + x] = Math.min(4095, Math.round(body + bone + (state >>> 26)));
    }
  }
  return samples;
}

function htj2kCodeStreams(dir) {
  const streams = [];
  for (let k = 0; k < DISTINCT_FRAMES; k += 1) {
    const { file } = qfixture(dir, `htj2k-source-${k}`, { syntax: KINDS.htj2k.syntax, rows: ROWS, cols: COLS, bits: 16,
      stored: 12, pattern: "phantom", seed: k + 1 });
    const bytes = new Uint8Array(fs.readFileSync(file));
    const dataSet = dicomParser.parseDicom(bytes);
    streams.push(Uint8Array.from(dicomParser.readEncapsulatedPixelDataFromFragments(dataSet, dataSet.elements.x7fe00010, 0)));
    fs.rmSync(file);
  }
  return streams;
}

function writeSeries(root) {
  const frames = Array.from({ length: DISTINCT_FRAMES }, (_, k) => phantom(k + 1));
  const j2k = frames.map((samples) => encodeJpeg2000(samples, { width: COLS, height: ROWS, bits: 12 }));
  const htj2k = htj2kCodeStreams(path.join(root, "tmp"));
  fs.rmSync(path.join(root, "tmp"), { recursive: true, force: true });
  const sizes = {};
  for (const [kind, { series, syntax }] of Object.entries(KINDS)) {
    const dir = path.join(root, kind);
    let bytesTotal = 0;
    for (let i = 0; i < SLICES; i += 1) {
      const k = i % DISTINCT_FRAMES;
      const common = {
        study: STUDY, series, sop: `${series}.${i + 1}`, instance: i + 1, rows: ROWS, cols: COLS, bitsStored: 12,
        description: kind, transferSyntax: syntax,
        extra: [{ tag: "x00281050", vr: "DS", value: "40" }, { tag: "x00281051", vr: "DS", value: "400" },
          { tag: "x00281052", vr: "DS", value: "-1024" }, { tag: "x00281053", vr: "DS", value: "1" }],
      };
      const bytes = kind === "uncompressed"
        ? seriesFile({ ...common, samples: frames[k] })
        : seriesFile({ ...common, frames: [[kind === "jpeg2000" ? j2k[k] : htj2k[k]]] });
      bytesTotal += bytes.length;
      writeFile(dir, `${String(i).padStart(4, "0")}.dcm`, bytes);
    }
    sizes[kind] = bytesTotal / SLICES;
  }
  for (let i = 0; i < OPENER.slices; i += 1) {
    writeFile(path.join(root, "opener"), `${i}.dcm`, seriesFile({
      study: STUDY, series: OPENER.series, sop: `${OPENER.series}.${i + 1}`, instance: i + 1, rows: ROWS, cols: COLS,
      bitsStored: 12, description: "opener", transferSyntax: OPENER.syntax, samples: frames[i % DISTINCT_FRAMES] }));
  }
  return sizes;
}

// Page side: wraps the renderer, the decode client, the merge with the header and the byte-reply
// invokes once, noting per call its slice's file and its start and end; the steps are matched to
// these calls by file afterwards, so each step's parts come from that step's own slice.
const INSTRUMENT = `
  const w = window;
  w.__benchDraws = [];
  w.__benchCalls = [];
  const note = (kind, path, t0) => { w.__benchCalls.push({ kind, path, t0, t1: performance.now() }); };
  if (!w.__benchWrapped) {
    w.__benchWrapped = true;
    const render = KorvaleApp.rendering.renderPixels;
    KorvaleApp.rendering.renderPixels = (decoded, override) => {
      const t0 = performance.now();
      const info = render(decoded, override);
      w.__benchDraws.push(performance.now());
      note('render', w.__benchDrawPath || null, t0);
      return info;
    };
    const client = KorvaleApp.desktopDecode.decodeFrameWithPixels;
    const timedClient = async (path, frame, options) => {
      const t0 = performance.now();
      try { return await client(path, frame, options); } finally { note('client', path, t0); }
    };
    KorvaleApp.desktopDecode.decodeFrameWithPixels = timedClient;
    KorvaleApp.rendering.decodeNativelyWith(timedClient);
    const merged = KorvaleApp.rendering.decodeDesktopPathWithHeader;
    KorvaleApp.rendering.decodeDesktopPathWithHeader = async (header, frame, slice, options) => {
      const t0 = performance.now();
      try { return await merged(header, frame, slice, options); } finally { note('merged', slice && slice.source && slice.source.path, t0); }
    };
    const invoke = __RUNTIME__.core.invoke;
    __RUNTIME__.core.invoke = async (command, args, options) => {
      const t0 = performance.now();
      try { return await invoke.call(__RUNTIME__.core, command, args, options); } finally {
        if (command === 'decode_frame_with_pixels') note('invoke', args && args.path, t0);
        else if (command === 'read_scan_header') note('header', args && args.path, t0);
      }
    };
  }
  return true;`;

// Page side: clicks the series' item in the series list and waits for its first drawn frame.
const CLICK_TO_FIRST_PIXELS = `
  const [seriesKey, done] = arguments;
  const item = [...document.querySelectorAll('#seriesList .series-item')].find((i) => i.getAttribute('data-series-uid') === seriesKey);
  window.__benchDraws.length = 0;
  const started = performance.now();
  item.click();
  const check = () => {
    if (window.__benchDraws.length > 0) return done({ ms: window.__benchDraws[0] - started });
    if (performance.now() - started > 30000) return done({ error: 'no frame drawn' });
    setTimeout(check, 1);
  };
  check();`;

// Page side: steps through every slice of the shown series, each step taken as soon as the slice
// before it is drawn; answers each step's slice file and time, and the calls noted meanwhile.
const STEP_THROUGH = `
  const [preloadMode, done] = arguments;
  window.__KORVALE_DEBUG__.preloadMode = preloadMode;
  (async () => {
    const viewer = KorvaleApp.viewer;
    const slices = KorvaleApp.state.currentSeries.slices;
    const count = slices.length;
    const steps = [];
    window.__benchCalls.length = 0;
    const started = performance.now();
    for (let i = 1; i < count; i += 1) {
      window.__benchDrawPath = slices[i].source.path;
      const t0 = performance.now();
      await viewer.loadSlice(i);
      steps.push({ path: slices[i].source.path, t0, t1: performance.now() });
    }
    const totalMs = performance.now() - started;
    window.__KORVALE_DEBUG__.preloadMode = 'auto';
    const failures = [...KorvaleApp.state.sliceCache.map.values()].filter((d) => d.error).length;
    done({ totalMs, steps, calls: window.__benchCalls.slice(), count, counter: document.getElementById('sliceInfo').textContent, failures });
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

// Page side: the roads under the viewer over the same slices with the backend cache warm, each a
// batch timed as a whole (the page's clock counts whole milliseconds): the byte reply alone, the
// decode client (reply and conversion to typed samples), and the client with the drawing.
const ROADS = `
  const done = arguments[0];
  (async () => {
    const slices = KorvaleApp.state.currentSeries.slices;
    const paths = slices.map((s) => s.source.path);
    const header = KorvaleApp.dicom.toRenderHeader(slices[0].renderHeader);
    const out = {};
    const timeBatch = async (name, one) => {
      const t0 = performance.now();
      for (let i = 0; i < paths.length; i += 1) await one(paths[i], slices[i]);
      out[name] = (performance.now() - t0) / paths.length;
    };
    await timeBatch('reply', (p) => __RUNTIME__.core.invoke('decode_frame_with_pixels', { path: p, frameIndex: 0 }));
    await timeBatch('client', (p) => KorvaleApp.desktopDecode.decodeFrameWithPixels(p, 0));
    await timeBatch('merged', (p, slice) => KorvaleApp.rendering.decodeDesktopPathWithHeader(header, 0, slice));
    await timeBatch('drawn', async (p, slice) => {
      const decoded = await KorvaleApp.rendering.decodeDesktopPathWithHeader(header, 0, slice);
      KorvaleApp.rendering.renderPixels(decoded, null);
    });
    done(out);
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

// Page side: what one write of the step's readouts costs the next reply. A frame's byte reply
// (the shown slice's, from the backend's cache) is timed after no write, after the counter and slider are written, after the slice panel's
// texts are, after the image is drawn, and, as references for the same writes in the same run, the
// counter and slider written with the slice bar laid out together with the viewer around it and
// the image drawn under an empty measurement overlay that is shown (the page as it was before). Each figure is one batch's time over
// its writes, since the page's clock counts whole milliseconds.
const PANEL_WRITES = `
  const done = arguments[0];
  (async () => {
    const d = KorvaleApp.dom;
    const count = 100;
    const image = d.ctx.createImageData(d.canvas.width, d.canvas.height);
    const info = d.sliceInfo.textContent;
    const value = d.slider.value;
    const metadata = [...d.metadataContent.querySelectorAll('.metadata-value')].map((n) => n.textContent);
    const writes = {
      none: () => {},
      counter: (i) => { d.sliceInfo.textContent = (i % 2) ? '1 / 2' : '2 / 2'; d.slider.value = String(i % 2); },
      panel: (i) => { for (const n of d.metadataContent.querySelectorAll('.metadata-value')) n.textContent = (i % 2) ? 'a' : 'b'; },
      image: (i) => { image.data[0] = i % 256; d.ctx.putImageData(image, 0, 0); },
    };
    const out = {};
    const bar = document.querySelector('.slice-controls');
    const args = { path: KorvaleApp.state.currentSeries.slices[KorvaleApp.state.currentSliceIndex].source.path, frameIndex: 0 };
    const batch = async (write) => {
      const t0 = performance.now();
      for (let i = 0; i < count; i += 1) {
        write(i);
        await __RUNTIME__.core.invoke('decode_frame_with_pixels', args);
      }
      return (performance.now() - t0) / count;
    };
    for (const [name, write] of Object.entries(writes)) out[name] = await batch(write);
    bar.style.contain = 'none';
    bar.style.height = 'auto';
    out.counterSharedLayout = await batch(writes.counter);
    bar.style.contain = '';
    bar.style.height = '';
    const overlay = d.measurementCanvas;
    const shown = overlay.style.visibility;
    overlay.style.visibility = 'visible';
    out.imageOverlayShown = await batch(writes.image);
    overlay.style.visibility = shown;
    d.sliceInfo.textContent = info;
    d.slider.value = value;
    [...d.metadataContent.querySelectorAll('.metadata-value')].forEach((n, i) => { n.textContent = metadata[i]; });
    done(out);
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

const { PAGE_CLOCK_RESOLUTION, median, timeText, judge, failureList } = require("../lib/figures.js");
const failures = failureList("bench_viewer");
// The page clock's step, measured in the run; every figure read with it alone carries it.
let resolution = 1;
const fmt = (ms) => timeText(ms, { resolution, digits: 1 });
// A figure from the backend's microsecond log alone.
const fmtUs = (ms) => (Number.isFinite(ms) ? `${ms.toFixed(2)} ms` : "not measured");

// The backend's own time per slice file, in ms from its microsecond timing lines: name -> [{outcome, ms}].
function backendTimings(log) {
  const byName = new Map();
  for (const m of log.matchAll(/\[native-decode\] timing outcome=(cache-hit|cache-miss) path=(\S+) frame=\d+ elapsed_us=(\d+)/g)) {
    if (!byName.has(m[2])) byName.set(m[2], []);
    byName.get(m[2]).push({ outcome: m[1], ms: Number(m[3]) / 1000 });
  }
  return byName;
}
const fileName = (p) => String(p || "").split("/").pop();
const within = (call, step) => call.t0 >= step.t0 - 0.001 && call.t1 <= step.t1 + 0.001;

// Per step, every part from that step's own slice: its backend time, the byte reply's round trip
// beyond it, the client's conversion, the merge with the header, a header probe, the drawing in
// the step, the time the step waited and what the viewer spent besides.
function stepParts(run, timings) {
  const byPath = new Map();
  for (const call of run.calls) {
    if (!call.path) continue;
    if (!byPath.has(call.path)) byPath.set(call.path, []);
    byPath.get(call.path).push(call);
  }
  return run.steps.map((step) => {
    const calls = byPath.get(step.path) || [];
    const last = (kind) => calls.filter((c) => c.kind === kind).pop();
    const invoke = last("invoke");
    const client = last("client");
    const merged = last("merged");
    const header = calls.filter((c) => c.kind === "header").reduce((sum, c) => sum + (c.t1 - c.t0), 0);
    const render = calls.filter((c) => c.kind === "render" && within(c, step)).reduce((sum, c) => sum + (c.t1 - c.t0), 0);
    const backends = timings.get(fileName(step.path)) || [];
    const backend = backends.length ? backends[backends.length - 1] : null;
    const ms = (c) => (c ? c.t1 - c.t0 : NaN);
    const step_ms = step.t1 - step.t0;
    // Of the slice's own decode, the part that fell inside the step (a preload may have done the rest).
    const decodeInStep = merged ? Math.max(0, Math.min(merged.t1, step.t1) - Math.max(merged.t0, step.t0)) : 0;
    return {
      step: step_ms,
      backend: backend ? backend.ms : NaN,
      outcome: backend ? backend.outcome : null,
      ipc: invoke && backend ? ms(invoke) - backend.ms : NaN,
      conversion: client && invoke ? ms(client) - ms(invoke) : NaN,
      merge: merged && client ? ms(merged) - ms(client) : NaN,
      header,
      render,
      viewer: step_ms - decodeInStep - render - header,
      joinedPreload: Boolean(merged && merged.t0 < step.t0),
    };
  });
}

// CPU time used so far, in ms, by the program (its main thread and all its threads), its decode
// helpers, and its web process (main thread and all threads), from /proc; the clock counts 10 ms
// ticks, so a run's figure is its difference divided by its steps.
function cpuSnapshot(env) {
  const { main, web } = programProcesses(env);
  const read = (p) => {
    try {
      return fs.readFileSync(p, "utf8");
    } catch (_) {
      return "";
    }
  };
  const ticks = (stat) => {
    if (!stat) return 0;
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(fields[11]) + Number(fields[12]);
  };
  const out = { programMain: 0, program: 0, helpers: 0, webMain: 0, web: 0 };
  if (main) {
    out.programMain = ticks(read(`/proc/${main}/task/${main}/stat`)) * 10;
    out.program = ticks(read(`/proc/${main}/stat`)) * 10;
    for (const id of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
      const stat = read(`/proc/${id}/stat`);
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === main && Number(id) !== web) out.helpers += ticks(stat) * 10;
    }
  }
  if (web) {
    out.webMain = ticks(read(`/proc/${web}/task/${web}/stat`)) * 10;
    out.web = ticks(read(`/proc/${web}/stat`)) * 10;
  }
  return out;
}

const cpuPerStep = (before, after, steps) =>
  Object.fromEntries(Object.keys(before).map((k) => [k, (after[k] - before[k]) / steps]));

const medianOf = (parts, key) => median(parts.map((p) => p[key]).filter(Number.isFinite));
const rateOf = (run) => ((run.count - 1) * 1000) / run.totalMs;

async function main() {
  await runMode();
  if (!process.env.BENCH_NO_MEMORY) await memoryCheck();
  if (!process.env.BENCH_NO_WHEEL) for (const reason of await wheelBurst()) failures.add(`wheel burst: ${reason}`);
  failures.finish();
}

async function runMode() {
  const env = makeHome();
  const root = path.join(env.dataDir, "bench-viewer");
  fs.mkdirSync(root, { recursive: true });
  console.log(`writing ${SLICES} slices of ${ROWS}x${COLS} 16-bit CT per syntax...`);
  const sizes = writeSeries(root);
  const app = await launch({ env, args: ["--native-decode-debug"], compositing: true });
  const { session } = app;
  const logSince = (mark) => app.driverLog.join("").slice(mark);
  const logMark = () => app.driverLog.join("").length;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 600000 });
    const scanStart = Date.now();
    const loaded = await session.executeAsync(LOAD_FOLDER, [root]);
    if (!loaded.ok) throw new Error(loaded.error);
    console.log(`scan in place of ${3 * SLICES} files: ${Date.now() - scanStart} ms`);
    await session.execute(INSTRUMENT);
    // The viewer opens on a series that is not measured, so that each measured one is reached by a
    // click, cold.
    await session.execute("KorvaleApp.viewer.openViewer(arguments[0], arguments[1]);", [STUDY, OPENER.series]);
    await session.executeAsync(WAIT_IDLE);
    resolution = await session.execute(PAGE_CLOCK_RESOLUTION);
    if (!Number.isFinite(resolution)) throw new Error("the page's clock did not advance");
    // Each round trip is far shorter than the page clock's step: batches of 200, timed whole.
    const ping = await session.executeAsync(`const done = arguments[0]; (async () => { const t = [];
      for (let r = 0; r < 5; r += 1) { const t0 = performance.now();
        for (let i = 0; i < 200; i += 1) await __RUNTIME__.core.invoke('get_debug_settings');
        t.push((performance.now() - t0) / 200); }
      done(t); })();`);
    console.log(`page clock step ${resolution.toFixed(3)} ms; per-step figures below carry it as their uncertainty`);
    console.log(`IPC round trip (small JSON command, batches of 200): ${timeText(median(ping), { resolution, per: 200, digits: 3 })}`);
    console.log("");
    const rows = [];
    const kinds = (process.env.BENCH_KINDS || "htj2k,jpeg2000,uncompressed").split(",");
    for (const kind of kinds) {
      const { series } = KINDS[kind];
      const mark = logMark();
      const first = await session.executeAsync(CLICK_TO_FIRST_PIXELS, [series]);
      if (first.error) throw new Error(`${kind}: ${first.error}`);
      await session.executeAsync(WAIT_IDLE);
      const firstLog = logSince(mark);
      const run = async (preloadMode, reselect) => {
        if (reselect) {
          await session.execute("KorvaleApp.viewer.selectSeries(arguments[0]);", [series]);
          await session.executeAsync(WAIT_IDLE);
        }
        const at = logMark();
        const cpuBefore = cpuSnapshot(env);
        const result = await session.executeAsync(STEP_THROUGH, [preloadMode]);
        const cpu = cpuPerStep(cpuBefore, cpuSnapshot(env), result.steps ? result.steps.length : 1);
        if (result.error) throw new Error(`${kind}: ${result.error}`);
        await session.executeAsync(WAIT_IDLE);
        return { ...result, cpu, parts: stepParts(result, backendTimings(logSince(at))) };
      };
      const cold = await run("auto", false);
      const warm = await run("auto", true);
      const warmOff = await run("off", true);
      const roads = await session.executeAsync(ROADS, []);
      if (roads.error) throw new Error(`${kind}: ${roads.error}`);
      await session.executeAsync(WAIT_IDLE);
      const writes = await session.executeAsync(PANEL_WRITES, []);
      if (writes.error) throw new Error(`${kind}: ${writes.error}`);
      await session.executeAsync(WAIT_IDLE);
      const firstBackend = [...backendTimings(firstLog).values()].flat().find((t) => t.outcome === "cache-miss");
      rows.push({ kind, fileKiB: sizes[kind] / 1024, first, firstBackend, cold, warm, warmOff, roads, writes });
    }
    console.log(`${SLICES} slices per series; every figure per step is the median over the steps of that run, each`);
    console.log("part taken from the same step; backend = the backend's own time for the step's slice (us log)");
    const j2k = rows.find((r) => r.kind === "jpeg2000");
    const j2kDecode = j2k ? medianOf(j2k.cold.parts, "backend") : NaN;
    for (const r of rows) {
      const describe = (label, run) => {
        const p = run.parts;
        const joined = p.filter((x) => x.joinedPreload).length;
        // Each part as its median over the steps (one reading of the page clock, with its step
        // as uncertainty) and its mean over them (a difference of two readings of that clock is
        // right on average, so the mean's uncertainty is the step over the step count).
        const part = (key) => {
          const values = p.map((x) => x[key]).filter(Number.isFinite);
          const mean = values.length ? values.reduce((a, b) => a + b, 0) / values.length : NaN;
          return `${fmt(medianOf(p, key))} (mean ${timeText(mean, { resolution, per: values.length || 1, digits: 2 })})`;
        };
        console.log(`  ${label.padEnd(34)} ${rateOf(run).toFixed(1).padStart(6)} slices/s; per step ${fmt(medianOf(p, "step"))}`
          + ` (backend ${fmtUs(medianOf(p, "backend"))}; IPC beyond the backend ${part("ipc")}, conversion ${part("conversion")},`
          + ` merge ${part("merge")}, header probes ${part("header")}, drawing ${part("render")},`
          + ` viewer ${part("viewer")}; ${joined} of ${p.length} steps joined a running preload)`);
        const c = run.cpu;
        console.log(`  ${"".padEnd(34)} CPU per step: web process ${c.web.toFixed(1)} ms (its main thread ${c.webMain.toFixed(1)}),`
          + ` program ${c.program.toFixed(1)} ms (main thread ${c.programMain.toFixed(1)}), decode helpers ${c.helpers.toFixed(1)} ms`);
      };
      console.log(`${r.kind} (${r.fileKiB.toFixed(0)} KiB per file; last counter ${r.warmOff.counter}; failed frames `
        + `${r.cold.failures + r.warm.failures + r.warmOff.failures})`);
      console.log(`  click to first pixels (cold):       ${fmt(r.first.ms)}   backend decode ${fmtUs(r.firstBackend ? r.firstBackend.ms : NaN)}`);
      if (!r.firstBackend) failures.add(`${r.kind}: the click to first pixels decoded nothing in the backend, so it was not cold`);
      describe("stepping, backend cache cold:", r.cold);
      describe("stepping, backend cache warm:", r.warm);
      describe("stepping, warm, preloading off:", r.warmOff);
      const road = (ms) => `${timeText(ms, { resolution, per: SLICES, digits: 2 })} (${(1000 / ms).toFixed(0)}/s)`;
      console.log(`  roads under the viewer, warm, per slice: byte reply alone ${road(r.roads.reply)}; decode client `
        + `${road(r.roads.client)}; with the header merge ${road(r.roads.merged)}; and drawn ${road(r.roads.drawn)}`);
      const w = r.writes;
      const batch = (ms) => timeText(ms, { resolution, per: 100, digits: 2 });
      console.log(`  a frame's byte reply after a write (batches of 100): none ${batch(w.none)}; counter and slider ${batch(w.counter)}`
        + ` (with the slice bar laid out with the viewer: ${batch(w.counterSharedLayout)}); slice panel ${batch(w.panel)}; image drawn ${batch(w.image)}`
        + ` (with the empty measurement overlay shown over it: ${batch(w.imageOverlayShown)})`);
    }
    console.log("");
    console.log("targets (preloading as shipped; a step is read on the page clock, so it is judged with its step as");
    console.log("its uncertainty, and a figure within it of the goal is not decidable):");
    for (const r of rows) {
      const warmRate = rateOf(r.warm);
      const coldRate = rateOf(r.cold);
      const backendCold = medianOf(r.cold.parts, "backend");
      const backendWarm = medianOf(r.warm.parts, "backend");
      const coldTarget = r.kind === "jpeg2000" ? 1000 / (backendCold + 4) : 60;
      const afterDrawWarm = medianOf(r.warm.parts, "step");
      const afterDrawCold = medianOf(r.cold.parts, "step");
      // A rate is a whole run's steps over its whole time: the clock's step is small beside it.
      const rateVerdict = (rate, target) => (Number.isFinite(rate) && rate >= target ? "met" : "MISSED");
      console.log(`  ${r.kind.padEnd(13)} warm ${warmRate.toFixed(1)} slices/s (target >= 60: ${rateVerdict(warmRate, 60)}); cold ${coldRate.toFixed(1)} slices/s`
        + ` (target >= ${coldTarget.toFixed(1)}${r.kind === "jpeg2000" ? ` = 1000 / (backend ${backendCold.toFixed(2)} ms + 4)` : ""}: ${rateVerdict(coldRate, coldTarget)})`);
      console.log(`  ${"".padEnd(13)} step right after a draw: warm ${fmt(afterDrawWarm)} (target <= backend hit `
        + `${fmtUs(backendWarm)} + 5 ms: ${judge(afterDrawWarm, backendWarm + 5, resolution)}), cold ${fmt(afterDrawCold)}`
        + ` (target <= backend decode ${fmtUs(backendCold)} + 5 ms: ${judge(afterDrawCold, backendCold + 5, resolution)})`);
      for (const [label, run] of [["cold", r.cold], ["warm", r.warm], ["warm, preloading off", r.warmOff]]) {
        const missing = run.parts.filter((x) => !Number.isFinite(x.backend)).length;
        if (missing === run.parts.length) failures.add(`${r.kind} ${label}: no step had a backend time in the log`);
        if (run.failures) failures.add(`${r.kind} ${label}: ${run.failures} frames failed to decode`);
      }
    }
    console.log(`reference: backend JPEG 2000 frame decode ${fmtUs(j2kDecode)}`);

  } finally {
    await app.stop();
  }
}

// Memory, in a program of its own: the proportional resident share of the program and of every
// process under it (found by parent: the kernel cuts the web process's name to "WebKitWebProces";
// a decode helper's pages of the program's own image count once among them), once the page
// is up, then after stepping twice through the CT sample, against twice the decoded series plus
// 64 MiB. The growth is printed right after the steps and once it has settled (what the page let
// go leaves the web process on its collector's next turn, the program's reply buffers after a few
// idle seconds), and judged settled, as the end-to-end memory test judges it; a growth still past
// the bound after that fails the bench.
async function memoryCheck() {
  const env = makeHome();
  const app = await launch({ env, compositing: true });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.executeAsync(STARTUP_SETTLED, []);
    await session.timeouts({ script: 600000 });
    const before = programTree(env);
    const loaded = await session.executeAsync(LOAD_SAMPLE_CT, []);
    if (loaded.error) throw new Error(`CT sample: ${loaded.error}`);
    const sample = await session.executeAsync(STEP_SERIES, [loaded.studyUid, null, 2]);
    if (sample.error) throw new Error(`CT sample: ${sample.error}`);
    if (!before.some((p) => p.pid !== before[0].pid)) throw new Error("no process of the program but the program itself was found");
    const decoded = sample.slices * sample.rows * sample.cols * sample.bytesPerSample;
    const bound = 2 * decoded + 64 * 1048576;
    const settled = await growthSettles(env, before, bound);
    console.log("");
    console.log(`memory after stepping twice through the CT sample (${sample.slices} slices of ${sample.rows}x${sample.cols}), `
      + `against the bound 2 x the decoded series + 64 MiB: ${settled.within ? "within" : "OVER"}`);
    console.log(`  ${settled.text}`);
    if (!settled.within) failures.add(`memory: the growth after stepping stayed past its bound (${settled.text})`);
  } finally {
    await app.stop();
  }
}

// BENCH_MEMORY_ONLY=1 runs the memory check alone, BENCH_WHEEL_ONLY=1 the wheel burst alone.
async function wheelOnly() {
  for (const reason of await wheelBurst()) failures.add(`wheel burst: ${reason}`);
  failures.finish();
}
(process.env.BENCH_MEMORY_ONLY ? memoryCheck().then(() => failures.finish()) : process.env.BENCH_WHEEL_ONLY ? wheelOnly() : main()).catch((error) => {
  console.error(`bench_viewer: FAILED: ${error && error.stack || error}`);
  process.exit(1);
});
