"use strict";
// Viewer benchmark in the real web view: series of 512x512 16-bit CT slices (uncompressed, JPEG
// 2000, HTJ2K) in the data directory, scanned in place and shown in the viewer. For each series,
// in one run:
//   - the time from the click on the series to its first pixels on the canvas (backend cache cold);
//   - the sustained rate of stepping through every slice (each step waits for its slice to be
//     drawn), with the backend's decode cache cold and then warm, with the viewer's preloading as
//     it ships and with preloading off;
//   - beside them the backend's own decode time for the same frames, from its decode log, and the
//     page-side cost per slice (IPC, conversion, drawing) = time per slice - backend time.
// Run: ninja -C <build> bench_viewer   (or QUILLORA_BINARY=<program> node bench/viewer/run.js)
const fs = require("node:fs");
const path = require("node:path");
const dicomParser = require("dicom-parser");
const { launch, makeHome } = require("../../tests/e2e/lib/harness");
const { encodeJpeg2000 } = require("../../tests/web/helpers/jpeg2000-fixtures.js");
const { seriesFile, writeFile, qfixture, LOAD_FOLDER, WAIT_IDLE } = require("../../tests/web/helpers/image_e2e.js");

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
  return sizes;
}

// Page side: wraps the renderer once to note the time of every drawn frame.
const INSTRUMENT = `
  const real = window.__benchRealRender || (window.__benchRealRender = KorvaleApp.rendering.renderPixels);
  window.__benchDraws = [];
  KorvaleApp.rendering.renderPixels = (decoded, override) => {
    const info = real(decoded, override);
    window.__benchDraws.push(performance.now());
    return info;
  };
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

// Page side: steps through every slice of the shown series, each step waiting for its slice.
const STEP_THROUGH = `
  const [preloadMode, done] = arguments;
  window.__KORVALE_DEBUG__.preloadMode = preloadMode;
  (async () => {
    const viewer = KorvaleApp.viewer;
    const count = KorvaleApp.state.currentSeries.slices.length;
    const steps = [];
    const started = performance.now();
    for (let i = 1; i < count; i += 1) {
      const t0 = performance.now();
      await viewer.loadSlice(i);
      steps.push(performance.now() - t0);
    }
    const totalMs = performance.now() - started;
    window.__KORVALE_DEBUG__.preloadMode = 'auto';
    const failures = [...KorvaleApp.state.sliceCache.map.values()].filter((d) => d.error).length;
    done({ totalMs, steps, count, counter: document.getElementById('sliceInfo').textContent, failures });
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

// Page side: where the time of one warm slice goes, for a file of the shown series: the raw byte
// replies of the header probe and the decode, the decode client around the latter, and drawing.
const BREAKDOWN = `
  const [runs, done] = arguments;
  (async () => {
    const slices = KorvaleApp.state.currentSeries.slices;
    const slice = slices[Math.min(5, slices.length - 1)];
    const path = slice.source.path;
    const invoke = (c, a) => __RUNTIME__.core.invoke(c, a);
    const time = async (fn) => { const t = []; for (let i = 0; i < runs; i += 1) { const t0 = performance.now(); await fn(); t.push(performance.now() - t0); } return t; };
    const header = await time(() => invoke('read_scan_header', { path, maxBytes: 65536 }));
    const raw = await time(() => invoke('decode_frame_with_pixels', { path, frameIndex: 0 }));
    const client = await time(() => KorvaleApp.desktopDecode.decodeFrameWithPixels(path, 0));
    const dataSet = await KorvaleApp.sources.readDesktopRenderHeaderDataSet(slice);
    const merged = await time(() => KorvaleApp.rendering.decodeDesktopPathWithHeader(dataSet, 0, slice));
    const decoded = await KorvaleApp.rendering.decodeDesktopPathWithHeader(dataSet, 0, slice);
    const render = await time(() => KorvaleApp.rendering.renderPixels(decoded, null));
    // The same road for every slice without the viewer: header, native decode, drawing.
    const road = [];
    for (const other of slices) {
      const t0 = performance.now();
      const header = await KorvaleApp.sources.readDesktopRenderHeaderDataSet(other);
      KorvaleApp.rendering.renderPixels(await KorvaleApp.rendering.decodeDesktopPathWithHeader(header, 0, other), null);
      road.push(performance.now() - t0);
    }
    done({ header, raw, client, merged, render, road });
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

const median = (list) => {
  if (!list.length) return NaN;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const fmt = (ms) => (Number.isFinite(ms) ? `${ms.toFixed(1)} ms` : "n/a");

function backendTimes(log, kind) {
  const re = new RegExp(`\\[native-decode\\] ${kind} .*elapsed_ms=(\\d+)`, "g");
  return [...log.matchAll(re)].map((m) => Number(m[1]));
}

async function main() {
  const env = makeHome();
  const root = path.join(env.dataDir, "bench-viewer");
  fs.mkdirSync(root, { recursive: true });
  console.log(`writing ${SLICES} slices of ${ROWS}x${COLS} 16-bit CT per syntax...`);
  const sizes = writeSeries(root);
  const app = await launch({ env, args: ["--native-decode-debug"] });
  const { session } = app;
  const logSince = (mark) => app.driverLog.join("").slice(mark);
  const logMark = () => app.driverLog.join("").length;
  try {
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.viewer);"));
    await session.timeouts({ script: 600000 });
    const scanStart = Date.now();
    const loaded = await session.executeAsync(LOAD_FOLDER, [root]);
    if (!loaded.ok) throw new Error(loaded.error);
    console.log(`scan in place of ${3 * SLICES} files: ${Date.now() - scanStart} ms`);
    await session.execute(INSTRUMENT);
    // The viewer opens on another series first, so that each measured series is reached by a click.
    await session.execute("KorvaleApp.viewer.openViewer(arguments[0], arguments[1]);", [STUDY, KINDS.uncompressed.series]);
    await session.executeAsync(WAIT_IDLE);
    const ping = await session.executeAsync(`const done = arguments[0]; (async () => { const t = [];
      for (let i = 0; i < 20; i += 1) { const t0 = performance.now(); await __RUNTIME__.core.invoke('get_debug_settings'); t.push(performance.now() - t0); }
      done(t); })();`);
    console.log(`IPC round trip (small JSON command): ${fmt(median(ping))}`);
    console.log("");
    const rows = [];
    const order = ["htj2k", "jpeg2000", "uncompressed"];
    for (const kind of order) {
      const { series } = KINDS[kind];
      const mark = logMark();
      const first = await session.executeAsync(CLICK_TO_FIRST_PIXELS, [series]);
      if (first.error) throw new Error(`${kind}: ${first.error}`);
      await session.executeAsync(WAIT_IDLE);
      const coldMark = logMark();
      const cold = await session.executeAsync(STEP_THROUGH, ["auto"]);
      if (cold.error) throw new Error(`${kind}: ${cold.error}`);
      const coldLog = logSince(coldMark);
      await session.executeAsync(WAIT_IDLE);
      const runWarm = async (preloadMode) => {
        await session.execute("KorvaleApp.viewer.selectSeries(arguments[0]);", [series]);
        await session.executeAsync(WAIT_IDLE);
        const warmMark = logMark();
        const result = await session.executeAsync(STEP_THROUGH, [preloadMode]);
        if (result.error) throw new Error(`${kind}: ${result.error}`);
        await session.executeAsync(WAIT_IDLE);
        return { ...result, log: logSince(warmMark) };
      };
      const warm = await runWarm("auto");
      const warmNoPreload = await runWarm("off");
      const breakdown = await session.executeAsync(BREAKDOWN, [10]);
      if (breakdown.error) throw new Error(`${kind}: ${breakdown.error}`);
      const firstLog = logSince(mark).slice(0, coldMark - mark);
      const misses = backendTimes(coldLog, "cache-miss");
      const hits = backendTimes(warm.log, "cache-hit");
      const rate = (r) => ((r.count - 1) * 1000) / r.totalMs;
      const perSlice = (r) => r.totalMs / (r.count - 1);
      rows.push({
        kind,
        fileKiB: sizes[kind] / 1024,
        firstPixelsMs: first.ms,
        firstBackendMs: median(backendTimes(firstLog, "cache-miss")),
        coldRate: rate(cold),
        coldPerSlice: perSlice(cold),
        coldBackend: median(misses),
        coldCalls: misses.length + backendTimes(coldLog, "cache-hit").length,
        warmRate: rate(warm),
        warmPerSlice: perSlice(warm),
        warmBackend: median(hits),
        warmCalls: backendTimes(warm.log, "cache-hit").length + backendTimes(warm.log, "cache-miss").length,
        warmNoPreloadRate: rate(warmNoPreload),
        warmNoPreloadPerSlice: perSlice(warmNoPreload),
        warmNoPreloadCalls: backendTimes(warmNoPreload.log, "cache-hit").length,
        breakdown: Object.fromEntries(Object.entries(breakdown).map(([k, v]) => [k, median(v)])),
        failures: cold.failures + warm.failures + warmNoPreload.failures,
        counter: warmNoPreload.counter,
      });
    }
    console.log(`${SLICES} slices per series; backend times are the medians of its own decode log (elapsed_ms)`);
    for (const r of rows) {
      console.log(`${r.kind} (${r.fileKiB.toFixed(0)} KiB per file; last counter ${r.counter}; failed frames ${r.failures})`);
      console.log(`  click to first pixels (cold):       ${fmt(r.firstPixelsMs)}   backend decode ${fmt(r.firstBackendMs)}`);
      console.log(`  stepping, backend cache cold:       ${r.coldRate.toFixed(1)} slices/s (${fmt(r.coldPerSlice)} per slice, `
        + `${r.coldCalls} backend calls); backend decode ${fmt(r.coldBackend)}; page side ${fmt(r.coldPerSlice - r.coldBackend)}`);
      console.log(`  stepping, backend cache warm:       ${r.warmRate.toFixed(1)} slices/s (${fmt(r.warmPerSlice)} per slice, `
        + `${r.warmCalls} backend calls); backend cache hit ${fmt(r.warmBackend)}; page side ${fmt(r.warmPerSlice - r.warmBackend)}`);
      console.log(`  stepping, warm, preloading off:     ${r.warmNoPreloadRate.toFixed(1)} slices/s (${fmt(r.warmNoPreloadPerSlice)} per slice, `
        + `${r.warmNoPreloadCalls} backend calls); page side ${fmt(r.warmNoPreloadPerSlice - r.warmBackend)}`);
      const b = r.breakdown;
      console.log(`  one warm slice: header probe reply ${fmt(b.header)}, decode reply (raw invoke) ${fmt(b.raw)}, `
        + `decode client ${fmt(b.client)} (conversion ${fmt(b.client - b.raw)}), merged with the header ${fmt(b.merged)}, drawing ${fmt(b.render)}`);
      console.log(`  the same road per slice without the viewer (header, decode, draw): ${fmt(b.road)}`);
    }
    const j2k = rows.find((r) => r.kind === "jpeg2000");
    console.log("");
    console.log(`reference: backend JPEG 2000 frame decode ${fmt(j2k.coldBackend)}`);
    for (const r of rows) {
      const side = r.warmNoPreloadPerSlice - r.warmBackend;
      console.log(`  ${r.kind.padEnd(13)} page-side cost per slice (warm, one call per slice) ${fmt(side)}`
        + ` = ${(side / j2k.coldBackend).toFixed(2)} x the JPEG 2000 decode`);
    }
  } finally {
    await app.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
