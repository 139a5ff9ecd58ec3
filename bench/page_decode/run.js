"use strict";
// Page decode benchmark in the real web view, for one 512x512 16-bit frame in the same run:
//   - the page's own decode (decodeDicom on a parsed file) of uncompressed, JPEG lossless and
//     JPEG 2000 data (the last through the worker and its WebAssembly OpenJPEG);
//   - the native decode through the page's decode client (IPC included), cold (a fresh file each
//     time, so the backend decodes) and warm (decode-cache hits), next to the backend's own
//     elapsed time from its decode log and to a raw invoke of the same command without the client.
// Run: node bench/page_decode/run.js   (QUILLORA_BINARY names the program; default build/quillora)
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome } = require("../../tests/e2e/lib/harness");
const { writeDicom, imageElements, SYNTAX } = require("../../tests/web/helpers/dicom-writer.js");
const { encodeJpegLossless } = require("../../tests/web/helpers/jpeg-lossless-encoder.js");
const { encodeJpeg2000 } = require("../../tests/web/helpers/jpeg2000-fixtures.js");

const ROWS = 512;
const COLS = 512;
const RUNS = Number(process.env.BENCH_RUNS || 20);
const COLD_FILES = Number(process.env.BENCH_COLD_FILES || 10);

// A CT-like frame: smooth structures, 12-bit range, a little deterministic noise.
function makeFrame() {
  const samples = new Uint16Array(ROWS * COLS);
  let seed = 12345;
  for (let y = 0; y < ROWS; y += 1) {
    for (let x = 0; x < COLS; x += 1) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const r = Math.hypot(x - COLS / 2, y - ROWS / 2);
      const body = r < 220 ? 1000 + 200 * Math.sin(x / 17) * Math.cos(y / 23) : 0;
      const bone = r > 190 && r < 210 ? 1500 : 0;
      samples[y * COLS + x] = Math.min(4095, Math.round(body + bone + (seed >>> 24) / 16));
    }
  }
  return samples;
}

function files(samples) {
  const elements = imageElements({ rows: ROWS, cols: COLS, bitsAllocated: 16, bitsStored: 12 });
  return {
    uncompressed: writeDicom({ elements, pixelSamples: samples }),
    jpegLossless: writeDicom({ transferSyntax: SYNTAX.jpegLosslessSv1, elements,
      frames: [[encodeJpegLossless(samples, ROWS, COLS, 12)]] }),
    jpeg2000: writeDicom({ transferSyntax: SYNTAX.jpeg2000Lossless, elements,
      frames: [[encodeJpeg2000(samples, { width: COLS, height: ROWS, bits: 12 })]] }),
  };
}

const IN_PAGE = `
  const [base64, runs, done] = arguments;
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  (async () => {
    const parseStart = performance.now();
    const dataSet = await KorvaleApp.dicom.parseDicomFileDataSet(bytes);
    const parseMs = performance.now() - parseStart;
    const times = [];
    let last;
    let batchStart = 0;
    for (let i = 0; i < runs + 2; i += 1) {
      if (i === 2) batchStart = performance.now();
      const t0 = performance.now();
      last = await KorvaleApp.rendering.decodeDicom(dataSet);
      if (i >= 2) times.push(performance.now() - t0);
    }
    const meanMs = (performance.now() - batchStart) / runs;
    if (last.error) return done({ error: last.errorMessage + ': ' + last.errorDetails });
    let sum = 0;
    for (const v of last.pixelData) sum += v;
    done({ parseMs, times, meanMs, checksum: sum });
  })().catch((e) => done({ error: String(e) }));`;

// The native road. The page's clock counts whole milliseconds, so what is shorter than a few of
// them is timed as a batch: the warm decode client and the raw invoke of the same command in
// interleaved batches (their per-round difference is the client's own cost), and the small JSON
// command's round trip over a batch of its own. The cold decodes (a fresh file each) are timed one
// by one; the backend's part of each comes from its microsecond log.
const NATIVE = `
  const [paths, rounds, perBatch, done] = arguments;
  (async () => {
    const client = KorvaleApp.desktopDecode;
    const cold = [];
    for (const p of paths) {
      const t0 = performance.now();
      await client.decodeFrameWithPixels(p, 0);
      cold.push(performance.now() - t0);
    }
    let checksum = 0;
    const frame = await client.decodeFrameWithPixels(paths[0], 0);
    for (const v of frame.pixelData) checksum += v;
    const batch = async (one) => {
      const t0 = performance.now();
      for (let i = 0; i < perBatch; i += 1) await one();
      return (performance.now() - t0) / perBatch;
    };
    const warm = [];
    const raw = [];
    const ping = [];
    for (let r = 0; r < rounds; r += 1) {
      warm.push(await batch(() => client.decodeFrameWithPixels(paths[0], 0)));
      raw.push(await batch(() => __RUNTIME__.core.invoke('decode_frame_with_pixels', { path: paths[0], frameIndex: 0 })));
      ping.push(await batch(() => __RUNTIME__.core.invoke('get_debug_settings')));
    }
    done({ cold, warm, raw, ping, checksum });
  })().catch((e) => done({ error: (e && e.stage) + ' ' + (e && e.message) }));`;

const { PAGE_CLOCK_RESOLUTION, median, timeText, differenceText, failureList } = require("../lib/figures.js");
const failures = failureList("bench_page_decode");
const ROUNDS = Number(process.env.BENCH_ROUNDS || 9);
const PER_BATCH = Number(process.env.BENCH_PER_BATCH || 50);

// The backend's own time per decode, in ms, from its microsecond timing lines.
function backendElapsed(log, kind) {
  const re = new RegExp(`\\[native-decode\\] timing outcome=${kind} .*elapsed_us=(\\d+)`, "g");
  return [...log.matchAll(re)].map((m) => Number(m[1]) / 1000);
}

async function main() {
  const samples = makeFrame();
  const expectedSum = samples.reduce((a, b) => a + b, 0);
  const fixtures = files(samples);
  const env = makeHome();
  fs.mkdirSync(env.dataDir, { recursive: true });
  const coldPaths = { uncompressed: [], jpeg2000: [] };
  for (const kind of Object.keys(coldPaths)) {
    for (let i = 0; i < COLD_FILES; i += 1) {
      const file = path.join(env.dataDir, `bench-${kind}-${i}.dcm`);
      fs.writeFileSync(file, fixtures[kind]);
      coldPaths[kind].push(file);
    }
  }
  const app = await launch({ env, args: ["--native-decode-debug"] });
  const { session } = app;
  try {
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.KorvaleApp;"));
    await session.timeouts({ script: 300000 });
    const resolution = await session.execute(PAGE_CLOCK_RESOLUTION);
    if (!Number.isFinite(resolution)) throw new Error("the page's clock did not advance");
    const fmt = (ms, per = 1) => timeText(ms, { resolution, per });
    console.log(`frame ${ROWS}x${COLS}, 16-bit allocated, 12 bits stored; ${RUNS} timed runs each (median); page clock step ${resolution.toFixed(3)} ms`);
    console.log("in-page decode (decodeDicom on a parsed file):");
    for (const [kind, bytes] of Object.entries(fixtures)) {
      const r = await session.executeAsync(IN_PAGE, [Buffer.from(bytes).toString("base64"), RUNS]);
      if (r.error) throw new Error(`${kind}: ${r.error}`);
      if (r.checksum !== expectedSum) throw new Error(`${kind}: decoded samples differ from the source`);
      console.log(`  ${kind.padEnd(13)} median ${fmt(median(r.times))}, mean over the ${RUNS} runs ${fmt(r.meanMs, RUNS)}   (file parse ${fmt(r.parseMs)}, ${bytes.length} bytes)`);
    }
    console.log("native decode through the page's decode client (IPC included):");
    for (const kind of Object.keys(coldPaths)) {
      const before = app.driverLog.join("").length;
      const r = await session.executeAsync(NATIVE, [coldPaths[kind], ROUNDS, PER_BATCH]);
      if (r.error) throw new Error(`native ${kind}: ${r.error}`);
      if (r.checksum !== expectedSum) throw new Error(`native ${kind}: decoded samples differ from the source`);
      const log = app.driverLog.join("").slice(before);
      const misses = backendElapsed(log, "cache-miss");
      const hits = backendElapsed(log, "cache-hit");
      if (misses.length < coldPaths[kind].length) failures.add(`native ${kind}: ${misses.length} of ${coldPaths[kind].length} cold decodes logged a backend time`);
      if (!hits.length) failures.add(`native ${kind}: no backend cache hit was logged`);
      const per = `per call, batches of ${PER_BATCH}`;
      console.log(`  ${kind.padEnd(13)} cold ${fmt(median(r.cold))} (backend decode ${timeText(median(misses), { digits: 3 })})`);
      console.log(`  ${"".padEnd(13)} warm ${fmt(median(r.warm), PER_BATCH)} ${per} (backend cache hit ${timeText(median(hits), { digits: 3 })}),`
        + ` raw invoke warm ${fmt(median(r.raw), PER_BATCH)}, IPC round trip (small JSON command) ${fmt(median(r.ping), PER_BATCH)}`);
      const overhead = r.warm.map((w, i) => w - r.raw[i]);
      console.log(`  ${"".padEnd(13)} client overhead over raw invoke: ${differenceText(overhead, { resolution, per: PER_BATCH, digits: 3 })}`);
    }
  } finally {
    await app.stop();
  }
  failures.finish();
}

main().catch((error) => {
  console.error(`bench_page_decode: FAILED: ${error && error.stack || error}`);
  process.exit(1);
});
