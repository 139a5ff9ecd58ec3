"use strict";
// The right patient's right image, in the real program: after one series is shown, a series of
// another study (and another series of the same study, chosen with a real click) shows nothing of
// the previous one while its decode is held back in the bridge; colour JPEG frames are drawn in the
// colours their data set names, also nine of them decoded together; files whose Number of Frames
// is not a count are listed and drawn.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { launch, viewerReady, makeHome, delay } = require("./lib/harness");
const { findWindow, focus } = require("./lib/xdo");
const { execFileSync } = require("node:child_process");
const { seriesFile, writeFile, LOAD_FOLDER, OPEN_SERIES, WAIT_IDLE } = require("../web/helpers/image_e2e.js");
const { writeDicom, imageElements, SYNTAX } = require("../web/helpers/dicom-writer.js");
const { encodeFlatBlockJpeg, rgbToYcbcr, adobeMarker } = require("../web/helpers/jpeg-baseline-encoder.js");

const ROOT = "1.2.826.0.1.3680043.10.1511.25";
const STUDY_1 = `${ROOT}.1`;
const STUDY_2 = `${ROOT}.2`;
const STUDY_JPEG = `${ROOT}.3`;
const STUDY_FRAMES = `${ROOT}.4`;
const A = `${STUDY_1}.1`;
const A2 = `${STUDY_1}.2`;
const B = `${STUDY_2}.1`;

const xdotool = (display, args) =>
  execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString().trim();

// A 32x32 frame whose samples are all `value` except the first (0), so that it is never blank.
function plainSlice(dir, name, { study, series, sop, instance = 1, value, patient, description, extra = [] }) {
  const samples = new Uint16Array(32 * 32).fill(value);
  samples[0] = 0;
  writeFile(dir, name, seriesFile({
    study, series, sop, instance, rows: 32, cols: 32, samples, modality: "OT", description, patient,
    extra: [{ tag: "x00281050", vr: "DS", value: "2000" }, { tag: "x00281051", vr: "DS", value: "4000" },
      { tag: "x00201041", vr: "DS", value: String(10 * instance) }, ...extra],
  }));
}

// A 16x16 colour JPEG baseline file of four flat 8x8 blocks, `colours` in reading order.
function jpegFile(dir, name, { series, sop, instance = 1, label, stream, colours, markers = [], componentIds, description = name }) {
  const encoded = colours.map((rgb) => (stream === "ycbcr" ? rgbToYcbcr(rgb) : rgb));
  const jpeg = encodeFlatBlockJpeg({ width: 16, height: 16, sample: (x, y) => encoded[(y >> 3) * 2 + (x >> 3)], markers,
    componentIds });
  const elements = imageElements({ rows: 16, cols: 16, bitsAllocated: 8, photometric: label, samplesPerPixel: 3, planar: 0 })
    .filter((e) => !["x00080018", "x0020000d", "x0020000e", "x00080060"].includes(e.tag))
    .concat([
      { tag: "x00080018", vr: "UI", value: sop }, { tag: "x0020000d", vr: "UI", value: STUDY_JPEG },
      { tag: "x0020000e", vr: "UI", value: series }, { tag: "x00080060", vr: "CS", value: "XC" },
      { tag: "x0008103e", vr: "LO", value: description }, { tag: "x00200013", vr: "IS", value: String(instance) },
      { tag: "x00100010", vr: "PN", value: "Colour^Test" },
    ]);
  writeFile(dir, `${name}.dcm`, writeDicom({ transferSyntax: SYNTAX.jpegBaseline, elements, frames: [[jpeg]] }));
}

// A 4x4 16-bit file of Number of Frames `frames` (null: absent) holding `held` frames; frame f
// has the sample 100 * (instance + f) + 50 at (1, 0).
function framesFile(dir, name, { instance, frames, held }) {
  const samples = new Uint16Array(16 * held);
  for (let f = 0; f < held; f += 1) samples[f * 16 + 1] = 100 * (instance + f) + 50;
  const elements = imageElements({ rows: 4, cols: 4, frames })
    .filter((e) => !["x00080018", "x0020000d", "x0020000e", "x00080060"].includes(e.tag))
    .concat([
      { tag: "x00080018", vr: "UI", value: `${STUDY_FRAMES}.1.${instance}` }, { tag: "x0020000d", vr: "UI", value: STUDY_FRAMES },
      { tag: "x0020000e", vr: "UI", value: `${STUDY_FRAMES}.1` }, { tag: "x00080060", vr: "CS", value: "OT" },
      { tag: "x00200013", vr: "IS", value: String(instance) }, { tag: "x00100010", vr: "PN", value: "Frames^Test" },
      { tag: "x00281050", vr: "DS", value: "1000" }, { tag: "x00281051", vr: "DS", value: "2000" },
    ]);
  writeFile(dir, name, writeDicom({ elements, pixelSamples: samples }));
}

// Page side: the bridge's answers to "decode_frame_with_pixels" for the named files are held until
// released; every such call is recorded by file name.
const HOLD_DECODES = `
  const core = window.__RUNTIME__.core;
  const real = window.__realInvoke || (window.__realInvoke = core.invoke);
  window.__held = [];
  window.__asked = [];
  window.__holdNames = new Set(arguments[0]);
  core.invoke = function (command, args, ...rest) {
    const name = command === 'decode_frame_with_pixels' && args ? String(args.path).split('/').pop() : null;
    if (name) window.__asked.push(name);
    const answer = () => real.call(core, command, args, ...rest);
    if (name && window.__holdNames.has(name)) {
      return new Promise((resolve, reject) => window.__held.push(() => answer().then(resolve, reject)));
    }
    return answer();
  };
  return true;`;

const RELEASE_HELD = `
  window.__holdNames.clear();
  const held = window.__held.splice(0);
  for (const run of held) run();
  return held.length;`;

const WAIT_ASKED = `
  const [name, done] = arguments;
  const check = () => (window.__asked.includes(name) ? done(true) : setTimeout(check, 5));
  check();`;

// What the viewer shows: the canvas (every pixel's RGBA, summarised), the header, the panels.
const SHOWN = `
  const canvas = document.getElementById('imageCanvas');
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let lit = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] || data[i + 1] || data[i + 2] || data[i + 3]) lit += 1;
  const overlay = document.getElementById('measurementCanvas');
  return {
    title: document.getElementById('studyTitle').textContent,
    litPixels: lit,
    panel: [...document.querySelectorAll('#metadataContent .metadata-row')].map((r) => r.textContent),
    panelText: document.getElementById('metadataContent').textContent,
    readout: document.getElementById('wlDisplay').textContent,
    badge: !document.getElementById('calibrationWarning').hidden,
    overlayShown: overlay.style.visibility !== 'hidden',
    measurements: KorvaleApp.state.measurements.size,
    loading: !document.getElementById('imageLoading').hidden,
    counter: document.getElementById('sliceInfo').textContent,
  };`;

const NOTHING_OF_A = { litPixels: 0, panel: [], panelText: "", readout: "", badge: false, overlayShown: false, measurements: 0, loading: true };

// Page side: RGB at the centres of the four 8x8 blocks of the image canvas.
const BLOCK_COLOURS = `
  const ctx = document.getElementById('imageCanvas').getContext('2d');
  return [[4, 4], [12, 4], [4, 12], [12, 12]].map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));`;

const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

test("the right patient's right image", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "fixtures-right-image");
  plainSlice(dir, "a-0.dcm", { study: STUDY_1, series: A, sop: `${A}.1`, value: 3000, patient: "Alpha^Ann", description: "A" });
  plainSlice(dir, "a-1.dcm", { study: STUDY_1, series: A, sop: `${A}.2`, instance: 2, value: 3100, patient: "Alpha^Ann", description: "A" });
  plainSlice(dir, "a2-0.dcm", { study: STUDY_1, series: A2, sop: `${A2}.1`, value: 500, patient: "Alpha^Ann", description: "A2" });
  plainSlice(dir, "b-0.dcm", { study: STUDY_2, series: B, sop: `${B}.1`, value: 1000, patient: "Beta^Bob", description: "B" });

  const COLOURS = [[250, 245, 240], [200, 30, 40], [20, 160, 60], [40, 60, 220]];
  jpegFile(dir, "rgb-plain", { series: `${STUDY_JPEG}.1`, sop: `${STUDY_JPEG}.1.1`, label: "RGB", stream: "rgb", colours: COLOURS });
  jpegFile(dir, "rgb-adobe-ycc", { series: `${STUDY_JPEG}.2`, sop: `${STUDY_JPEG}.2.1`, label: "RGB", stream: "ycbcr",
    colours: COLOURS, markers: [adobeMarker(1)] });
  jpegFile(dir, "ybr-rgb-ids", { series: `${STUDY_JPEG}.3`, sop: `${STUDY_JPEG}.3.1`, label: "YBR_FULL", stream: "ycbcr",
    colours: COLOURS, componentIds: [0x52, 0x47, 0x42] });
  // Nine slices of one series, each its own colours: decoded by the viewer's loads and read-aheads
  // together.
  const nine = Array.from({ length: 9 }, (_, k) => COLOURS.map(([r, g, b]) => [(r + 20 * k) % 256, g, (b + 10 * k) % 256]));
  nine.forEach((colours, k) => jpegFile(dir, `nine-${k}`, { series: `${STUDY_JPEG}.9`, sop: `${STUDY_JPEG}.9.${k}`, instance: k + 1,
    label: "RGB", stream: "rgb", colours, description: "nine" }));

  const framesCases = [[null, 1], ["", 1], ["-3", 1], ["0", 1], ["2.5", 1], ["1A", 1], ["3", 2]];
  framesCases.forEach(([frames, held], i) => framesFile(dir, `frames-${i}.dcm`, { instance: 10 * (i + 1), frames, held }));

  const app = await launch({ env });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 60000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.equal(loaded.ok, true, JSON.stringify(loaded));
    assert.deepEqual(loaded.summary[STUDY_1], { [A]: 2, [A2]: 1 });
    assert.deepEqual(loaded.summary[STUDY_2], { [B]: 1 });
    assert.equal(await session.execute(HOLD_DECODES, [[]]), true);
    // The held answers are let go before anything is asserted, so that a failure leaves none held.
    let released = 0;

    const showSeriesA = async () => {
      assert.equal((await session.executeAsync(OPEN_SERIES, [STUDY_1, A])).ok, true);
      // A measurement under the measure tool, and the badge for A's missing spacing.
      await session.execute(`KorvaleApp.tools.setTool('measure');
        KorvaleApp.tools.addMeasurement({ id: 'm', type: 'length', studyInstanceUid: arguments[0], seriesInstanceUid: arguments[1],
          sliceIndex: 0, points: [{ x: 2, y: 2 }, { x: 20, y: 20 }] });`, [STUDY_1, A]);
      const shown = await session.execute(SHOWN);
      assert.equal(shown.title, "Alpha^Ann - Generated study");
      assert.equal(shown.litPixels, 32 * 32, "A's frame is on the canvas");
      assert.deepEqual(shown.panel.slice(0, 4), ["Slice1 / 2", "ModalityOT", "Size32 x 32", "Location10.00 mm"]);
      assert.deepEqual([shown.readout, shown.badge, shown.overlayShown, shown.measurements, shown.loading],
        ["C: 2000 W: 4000", true, true, 1, false]);
    };

    await t.test("another patient's series shows nothing of the previous one before its first frame", async () => {
      await showSeriesA();
      await session.execute(HOLD_DECODES, [["b-0.dcm"]]);
      await session.execute("KorvaleApp.viewer.openViewer(arguments[0], arguments[1]); return true;", [STUDY_2, B]);
      assert.equal(await session.executeAsync(WAIT_ASKED, ["b-0.dcm"]), true);
      let before;
      try {
        before = await session.execute(SHOWN);
      } finally {
        released = await session.execute(RELEASE_HELD);
      }
      assert.equal(before.title, "Beta^Bob - Generated study");
      assert.equal(before.counter, "1 / 1");
      const { title, counter, ...rest } = before;
      assert.deepEqual(rest, NOTHING_OF_A, "blank canvas, no readout of Alpha's image");
      assert.equal(released, 1);
      assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
      const after = await session.execute(SHOWN);
      assert.equal(after.litPixels, 32 * 32, "B's frame is drawn once it arrives");
      assert.deepEqual(after.panel.slice(0, 4), ["Slice1 / 1", "ModalityOT", "Size32 x 32", "Location10.00 mm"]);
      assert.deepEqual([after.readout, after.loading], ["C: 2000 W: 4000", false]);
      await session.execute("KorvaleApp.tools.setTool('wl');");
    });

    await t.test("a click on another series of the same study shows nothing of the first before its frame", async () => {
      await showSeriesA();
      await session.execute(HOLD_DECODES, [["a2-0.dcm"]]);
      // Dismiss the first start's usage question, which covers the window, then click the item.
      await session.execute(`const d = document.getElementById('usageStatsConsentDialog');
        if (d && !d.hidden && getComputedStyle(d).display !== 'none') document.getElementById('usageStatsConsentDecline').click();`);
      const win = await findWindow(env.display, "^quillora$");
      focus(env.display, win);
      const target = await session.execute(`
        window.__pointer = null;
        if (!window.__pointerTracker) {
          window.__pointerTracker = (e) => { window.__pointer = { x: e.clientX, y: e.clientY }; };
          document.addEventListener('mousemove', window.__pointerTracker, true);
        }
        const item = [...document.querySelectorAll('#seriesList .series-item')].find((i) => i.getAttribute('data-series-uid') === arguments[0]);
        const box = item.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2 };`, [A2]);
      xdotool(env.display, ["mousemove", "--window", win, "300", "300"]);
      let seen = null;
      for (let i = 0; i < 100 && !seen; i += 1) {
        await delay(20);
        seen = await session.execute("return window.__pointer;");
      }
      assert.ok(seen, "the page sees the pointer");
      const origin = Object.fromEntries(xdotool(env.display, ["getwindowgeometry", "--shell", win]).split("\n").map((l) => l.split("=")));
      const x = Math.round(Number(origin.X) + 300 - seen.x + target.x);
      const y = Math.round(Number(origin.Y) + 300 - seen.y + target.y);
      xdotool(env.display, ["mousemove", String(x), String(y), "click", "1"]);
      assert.equal(await session.executeAsync(WAIT_ASKED, ["a2-0.dcm"]), true);
      let before;
      try {
        before = await session.execute(SHOWN);
      } finally {
        released = await session.execute(RELEASE_HELD);
      }
      assert.equal(before.counter, "1 / 1");
      const { title, counter, ...rest } = before;
      assert.deepEqual(rest, NOTHING_OF_A, "blank canvas, no readout of series A");
      assert.equal(released, 1);
      assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
      const after = await session.execute(SHOWN);
      assert.equal(after.litPixels, 32 * 32);
      assert.equal(after.loading, false);
      await session.execute("KorvaleApp.tools.setTool('wl');");
    });

    await t.test("colour JPEG frames are drawn in the colours their data set names", async () => {
      for (const name of ["rgb-plain", "rgb-adobe-ycc", "ybr-rgb-ids"]) {
        const series = await session.execute(`for (const [key, s] of KorvaleApp.state.studies.get(arguments[0]).series) {
          if (s.seriesDescription === arguments[1]) return key; } return null;`, [STUDY_JPEG, name]);
        assert.equal((await session.executeAsync(OPEN_SERIES, [STUDY_JPEG, series])).ok, true, name);
        const drawn = await session.execute(BLOCK_COLOURS);
        // The colours written exactly; through YCbCr within the rounding of the two conversions.
        const tolerance = name === "rgb-plain" ? 0 : 3;
        drawn.forEach((rgb, i) => assert.ok(near(rgb, COLOURS[i], tolerance), `${name} block ${i}: ${rgb} for ${COLOURS[i]}`));
      }
    });

    await t.test("nine RGB JPEG slices decoded together are each drawn in their colours, none blank", async () => {
      const series = `${STUDY_JPEG}.9`;
      assert.equal(loaded.summary[STUDY_JPEG][series], 9);
      for (let round = 0; round < 3; round += 1) {
        assert.equal((await session.executeAsync(OPEN_SERIES, [STUDY_JPEG, series])).ok, true);
        for (let k = 0; k < 9; k += 1) {
          if (k > 0) {
            await session.execute("document.getElementById('nextSlice').click();");
            assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
          }
          const drawn = await session.execute(BLOCK_COLOURS);
          drawn.forEach((rgb, i) => assert.ok(near(rgb, nine[k][i], 0), `round ${round} slice ${k} block ${i}: ${rgb} for ${nine[k][i]}`));
          const panel = await session.execute("return document.getElementById('metadataContent').textContent;");
          assert.match(panel, /Size16 x 16/);
        }
      }
    });

    await t.test("files whose Number of Frames is not a count are listed, and each frame is drawn", async () => {
      const frameSeries = `${STUDY_FRAMES}.1`;
      assert.deepEqual(loaded.summary[STUDY_FRAMES], { [frameSeries]: 8 }, "six one-frame files and two frames of the file that says 3");
      assert.equal((await session.executeAsync(OPEN_SERIES, [STUDY_FRAMES, frameSeries])).ok, true);
      const expected = [];
      framesCases.forEach(([, held], i) => { for (let f = 0; f < held; f += 1) expected.push(100 * (10 * (i + 1) + f) + 50); });
      for (let k = 0; k < expected.length; k += 1) {
        if (k > 0) {
          await session.execute("document.getElementById('nextSlice').click();");
          assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
        }
        const shown = await session.execute(`const slice = KorvaleApp.state.currentSeries.slices[KorvaleApp.state.currentSliceIndex];
          const decoded = KorvaleApp.state.sliceCache.get(KorvaleApp.sources.getSliceCacheKey(slice, KorvaleApp.state.currentSliceIndex));
          return { marker: decoded ? decoded.pixelData[1] : null,
            status: [...document.querySelectorAll('#metadataContent .metadata-row')].map((r) => r.textContent) };`);
        assert.equal(shown.marker, expected[k], `slice ${k + 1}: ${JSON.stringify(shown.status)}`);
      }
    });
  } finally {
    await app.stop();
  }
});
