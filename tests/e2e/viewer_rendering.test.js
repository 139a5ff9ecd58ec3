"use strict";
// The road of one image in the real program, read back from the canvas: generated series in the
// data directory are scanned in place, opened in the viewer, decoded natively and drawn with the
// exact window/level; W/L drags, MONOCHROME1, colour and measurements with and without spacing.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const fs = require("node:fs");
const { execFileSync } = require("node:child_process");
const { launch, viewerReady, makeHome } = require("./lib/harness");
const { seriesFile, writeFile, qfixture, LOAD_FOLDER, OPEN_SERIES, WAIT_IDLE, READ_CANVAS } =
  require("../web/helpers/image_e2e.js");

const STUDY = "1.2.826.0.1.3680043.10.1511.70";
const SERIES = {
  ct: `${STUDY}.1`, mr: `${STUDY}.2`, mono1: `${STUDY}.3`, rgb: `${STUDY}.4`, plain: `${STUDY}.5`, stored: `${STUDY}.6`,
};
const QFIXTURE_STUDY = "1.2.826.0.1.3680043.10.1511.4.1";

// CT: stored values are HU + 1024. Columns 0-15 hold HU 0, 16-31 HU 100, 32-47 HU -1000, 48-63 HU 1000.
function ctSamples() {
  const hu = [0, 100, -1000, 1000];
  return Uint16Array.from({ length: 64 * 64 }, (_, i) => hu[Math.floor((i % 64) / 16)] + 1024);
}

// MR, 12 bits stored with the full-range placeholder window 2048/4096: row r holds 100 + 10 r.
function mrSamples() {
  return Uint16Array.from({ length: 101 * 10 }, (_, i) => 100 + 10 * Math.floor(i / 10));
}

function writeFixtures(dir) {
  const ctWindow = [
    { tag: "x00281050", vr: "DS", value: "40" }, { tag: "x00281051", vr: "DS", value: "400" },
    { tag: "x00281052", vr: "DS", value: "-1024" }, { tag: "x00281053", vr: "DS", value: "1" },
  ];
  writeFile(dir, "ct1.dcm", seriesFile({ study: STUDY, series: SERIES.ct, sop: `${SERIES.ct}.1`, rows: 64, cols: 64,
    samples: ctSamples(), bitsStored: 12, description: "CT calibrated",
    extra: [...ctWindow, { tag: "x00280030", vr: "DS", value: "0.5\\0.5" }] }));
  writeFile(dir, "mr1.dcm", seriesFile({ study: STUDY, series: SERIES.mr, sop: `${SERIES.mr}.1`, rows: 101, cols: 10,
    samples: mrSamples(), bitsStored: 12, modality: "MR", description: "MR placeholder window",
    extra: [{ tag: "x00281050", vr: "DS", value: "2048" }, { tag: "x00281051", vr: "DS", value: "4096" }] }));
  writeFile(dir, "mono1.dcm", seriesFile({ study: STUDY, series: SERIES.mono1, sop: `${SERIES.mono1}.1`, rows: 1, cols: 4,
    samples: Int16Array.of(-50, 50, 0, -500), pixelRepresentation: 1, photometric: "MONOCHROME1", modality: "CR",
    description: "Inverted", extra: [{ tag: "x00281050", vr: "DS", value: "0" }, { tag: "x00281051", vr: "DS", value: "100" }] }));
  writeFile(dir, "rgb1.dcm", seriesFile({ study: STUDY, series: SERIES.rgb, sop: `${SERIES.rgb}.1`, rows: 2, cols: 2,
    samples: Uint8Array.of(255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255), bitsAllocated: 8, samplesPerPixel: 3,
    planar: 0, photometric: "RGB", modality: "US", description: "Colour" }));
  // The CT samples as 12 stored bits at High Bit 13, the two bits above and below them set.
  const words = Uint16Array.from(ctSamples(), (v, i) => (v << 2) | (i % 2 ? 0xc000 : 0x0003));
  writeFile(dir, "stored1.dcm", seriesFile({ study: STUDY, series: SERIES.stored, sop: `${SERIES.stored}.1`, rows: 64, cols: 64,
    samples: words, bitsStored: 12, highBit: 13, description: "CT stored bits", extra: ctWindow }));
  writeFile(dir, "plain1.dcm", seriesFile({ study: STUDY, series: SERIES.plain, sop: `${SERIES.plain}.1`, rows: 64, cols: 64,
    samples: ctSamples(), bitsStored: 12, description: "CT without spacing", extra: ctWindow }));
}

// GDCM's own decode of a JPEG 2000 file (its OpenJPEG road, its colour handling): the samples a
// lossy frame must come close to.
function gdcmSamples(file) {
  const plain = `${file}.plain.dcm`;
  const raw = `${file}.plain.raw`;
  execFileSync("gdcmconv", ["--raw", "-i", file, "-o", plain]);
  execFileSync("gdcmraw", ["-i", plain, "-t", "7fe0,0010", "-o", raw]);
  const bytes = fs.readFileSync(raw);
  fs.rmSync(plain);
  fs.rmSync(raw);
  return bytes;
}

// Page side: dispatches a mouse gesture on the canvas between bitmap points, as the pointer would.
const GESTURE = `
  const [points, done] = arguments;
  const canvas = document.getElementById('imageCanvas');
  const box = canvas.getBoundingClientRect();
  const at = ([x, y]) => ({ clientX: box.left + (x + 0.5) * box.width / canvas.width,
    clientY: box.top + (y + 0.5) * box.height / canvas.height, button: 0, buttons: 1, bubbles: true, cancelable: true });
  canvas.dispatchEvent(new MouseEvent('mousedown', at(points[0])));
  for (const point of points.slice(1)) canvas.dispatchEvent(new MouseEvent('mousemove', at(point)));
  canvas.dispatchEvent(new MouseEvent('mouseup', at(points[points.length - 1])));
  requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`;

// Page side: a W/L drag by client pixels (dx, dy) from the canvas centre.
const WL_DRAG = `
  const [dx, dy, done] = arguments;
  const canvas = document.getElementById('imageCanvas');
  const box = canvas.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  const event = (type, cx, cy) => new MouseEvent(type, { clientX: cx, clientY: cy, button: 0, bubbles: true, cancelable: true });
  canvas.dispatchEvent(event('mousedown', x, y));
  canvas.dispatchEvent(event('mousemove', x + dx, y + dy));
  canvas.dispatchEvent(event('mouseup', x + dx, y + dy));
  requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`;

test("viewer rendering", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "fixtures-rendering");
  writeFixtures(dir);
  const app = await launch({ env });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 60000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.equal(loaded.ok, true, JSON.stringify(loaded));
    assert.deepEqual(loaded.summary, { [STUDY]: { [SERIES.ct]: 1, [SERIES.mr]: 1, [SERIES.mono1]: 1, [SERIES.rgb]: 1, [SERIES.plain]: 1, [SERIES.stored]: 1 } });
    await session.execute("window.__nativeCalls = []; const real = KorvaleApp.desktopDecode.decodeFrameWithPixels;"
      + "KorvaleApp.rendering.decodeNativelyWith((p, f) => { window.__nativeCalls.push(p.split('/').pop()); return real(p, f); });");
    const open = async (series) => {
      const result = await session.executeAsync(OPEN_SERIES, [STUDY, series]);
      assert.equal(result.ok, true, JSON.stringify(result));
    };

    await t.test("a 16-bit CT with intercept -1024 at 40/400: HU 0 draws 102 and HU 100 draws 166", async () => {
      await open(SERIES.ct);
      const read = await session.execute(READ_CANVAS, [[[5, 5], [20, 5], [40, 5], [60, 60]]]);
      assert.deepEqual([read.width, read.height], [64, 64]);
      assert.deepEqual(read.pixels, [[102, 102, 102, 255], [166, 166, 166, 255], [0, 0, 0, 255], [255, 255, 255, 255]]);
      assert.equal(read.wl, "C: 40 W: 400");
      assert.equal(read.counter, "1 / 1");
      assert.deepEqual(await session.execute("return window.__nativeCalls;"), ["ct1.dcm"], "decoded by the backend");
      const title = await session.execute("return document.getElementById('studyTitle').textContent;");
      assert.equal(title, "Synthetic^Patient - Generated study");
    });

    await t.test("one W/L drag step of (+10, +10) reads C: 20 W: 420 and redraws with it", async () => {
      await session.execute("KorvaleApp.tools.setTool('wl');");
      await session.executeAsync(WL_DRAG, [10, 10]);
      const read = await session.execute(READ_CANVAS, [[[5, 5], [20, 5]]]);
      assert.equal(read.wl, "C: 20 W: 420");
      // HU 0 and HU 100 at centre 20, width 420.
      assert.deepEqual(read.pixels.map((p) => p[0]), [115, 176]);
      await session.execute("KorvaleApp.tools.resetView();");
      await session.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));");
      assert.deepEqual((await session.execute(READ_CANVAS, [[[5, 5]]])).pixels[0][0], 102, "Reset restores the file's window");
    });

    await t.test("a 12-bit MR with a full-range placeholder window gets the automatic window", async () => {
      await open(SERIES.mr);
      const read = await session.execute(READ_CANVAS, [[[3, 0], [3, 50], [3, 100]]]);
      assert.equal(read.wl, "C: 600 W: 900");
      assert.deepEqual(read.pixels.map((p) => p[0]), [0, 128, 255]);
      assert.ok(read.panel.includes("ModalityMR"), JSON.stringify(read.panel));
    });

    await t.test("MONOCHROME1 is inverted", async () => {
      await open(SERIES.mono1);
      const read = await session.execute(READ_CANVAS, [[[0, 0], [1, 0], [2, 0], [3, 0]]]);
      assert.deepEqual(read.pixels.map((p) => p[0]), [255, 0, 127, 255]);
      assert.equal(read.wl, "C: 0 W: 100");
    });

    await t.test("RGB draws its colours", async () => {
      await open(SERIES.rgb);
      const read = await session.execute(READ_CANVAS, [[[0, 0], [1, 0], [0, 1], [1, 1]]]);
      assert.deepEqual(read.pixels, [[255, 0, 0, 255], [0, 255, 0, 255], [0, 0, 255, 255], [255, 255, 255, 255]]);
    });

    await t.test("12 stored bits at High Bit 13 with the bits around them set draw as the stored values", async () => {
      await open(SERIES.stored);
      const read = await session.execute(READ_CANVAS, [[[5, 5], [20, 5], [40, 5], [60, 60], [6, 5], [21, 5]]]);
      assert.deepEqual(read.pixels.map((p) => p[0]), [102, 166, 0, 255, 102, 166]);
      assert.equal(read.wl, "C: 40 W: 400");
    });

    await t.test("a length on a calibrated image reads in mm with two decimals; without spacing \"Uncalibrated\" shows", async () => {
      await open(SERIES.ct);
      await session.execute("KorvaleApp.tools.setTool('measure');");
      // Pointer positions are whole client pixels; at a whole-number scale on screen the gesture's
      // points land on exact image positions, so the length is exact.
      await session.execute(`const fit = KorvaleApp.tools.getFitScale();
        KorvaleApp.state.viewTransform.zoom = Math.max(1, Math.floor(fit)) / fit; KorvaleApp.tools.applyViewTransform();`);
      const badgeHidden = () => session.execute("return document.getElementById('calibrationWarning').hidden;");
      assert.equal(await badgeHidden(), true);
      await session.executeAsync(GESTURE, [[[2, 30], [20, 30], [42, 30]]]);
      const calibrated = await session.execute(`
        const list = [...KorvaleApp.state.measurements.values()].flat();
        const overlay = document.getElementById('measurementCanvas');
        const green = Array.from(overlay.getContext('2d').getImageData(22, 30, 1, 1).data);
        return { texts: list.map((m) => KorvaleApp.tools.formatDistance(m)), green, size: [overlay.width, overlay.height] };`);
      assert.deepEqual(calibrated.texts, ["20.00 mm"]);
      assert.deepEqual(calibrated.size, [64, 64]);
      assert.deepEqual(calibrated.green.slice(0, 3), [0, 255, 0], "the line is drawn on the overlay");
      await open(SERIES.plain);
      assert.equal(await badgeHidden(), false, "\"Uncalibrated\" under the measure tool without spacing");
      await session.executeAsync(GESTURE, [[[2, 30], [42, 30]]]);
      const plain = await session.execute("return [...KorvaleApp.state.measurements.values()].flat().map((m) => KorvaleApp.tools.formatDistance(m));");
      assert.deepEqual(plain, ["40.0 px"]);
      await session.execute("KorvaleApp.tools.setTool('wl');");
      assert.equal(await badgeHidden(), true);
    });

    await t.test("colour JPEG 2000 and HTJ2K from the backend draw their colours", async () => {
      // YBR_RCT and YBR_ICT name the colour transform OpenJPEG undoes; it also interleaves a frame
      // that the data set calls planar.
      const cdir = path.join(env.dataDir, "fixtures-colour");
      const files = {
        htj2k: qfixture(cdir, "htj2k-rct", { syntax: "1.2.840.10008.1.2.4.201", rows: 8, cols: 8, bits: 8, spp: 3, photometric: "YBR_RCT", mct: 1 }),
        lossy: qfixture(cdir, "j2k-ict", { syntax: "1.2.840.10008.1.2.4.91", rows: 8, cols: 8, bits: 8, spp: 3, photometric: "YBR_ICT", mct: 1,
          lossy: 1 }),
        planar: qfixture(cdir, "j2k-planar", { syntax: "1.2.840.10008.1.2.4.90", rows: 8, cols: 8, bits: 8, spp: 3, photometric: "RGB", planar: 1 }),
      };
      files.lossy.raw = gdcmSamples(files.lossy.file);
      const loaded = await session.executeAsync(LOAD_FOLDER, [cdir]);
      assert.equal(loaded.ok, true, JSON.stringify(loaded));
      for (const [name, fixture] of Object.entries(files)) {
        const series = await session.execute(`
          for (const [key, series] of KorvaleApp.state.studies.get(arguments[0]).series) {
            if (series.slices[0].source.path === arguments[1]) return key;
          }
          return null;`, [QFIXTURE_STUDY, fixture.file]);
        await session.execute("window.__nativeCalls = [];");
        const result = await session.executeAsync(OPEN_SERIES, [QFIXTURE_STUDY, series]);
        assert.equal(result.ok, true, JSON.stringify(result));
        const points = Array.from({ length: 64 }, (_, i) => [i % 8, Math.floor(i / 8)]);
        const read = await session.execute(READ_CANVAS, [points]);
        assert.deepEqual([read.width, read.height], [8, 8], name);
        const tolerance = name === "lossy" ? 1 : 0;
        let worst = 0;
        read.pixels.forEach((p, i) => {
          for (let c = 0; c < 3; c += 1) worst = Math.max(worst, Math.abs(p[c] - fixture.raw[i * 3 + c]));
        });
        assert.ok(worst <= tolerance, `${name}: largest channel difference ${worst}`);
        assert.deepEqual(await session.execute("return window.__nativeCalls;"), [path.basename(fixture.file)], `${name}: decoded by the backend`);
      }
    });

    await t.test("back to the library and the view is reset", async () => {
      await session.execute("document.getElementById('backBtn').click();");
      await session.executeAsync(WAIT_IDLE);
      const state = await session.execute(`return { viewer: document.getElementById('viewerView').hidden,
        library: document.getElementById('libraryView').hidden, series: KorvaleApp.state.currentSeries };`);
      assert.deepEqual(state, { viewer: true, library: false, series: null });
    });
  } finally {
    await app.stop();
  }
});
