"use strict";
// The slice scheduler in the real program: quick steps during a slow native decode, and a series
// switch while a decode runs. The page's native decode client is wrapped so that one decode can be
// held back; what is decoded and what is drawn are recorded in the page.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { launch, viewerReady, makeHome } = require("./lib/harness");
const { seriesFile, writeFile, LOAD_FOLDER, OPEN_SERIES, WAIT_IDLE } = require("../web/helpers/image_e2e.js");

const STUDY = "1.2.826.0.1.3680043.10.1511.71";
const SERIES_A = `${STUDY}.1`;
const SERIES_B = `${STUDY}.2`;
const SLICES = 14;

// Slice k of a series is a 32x32 frame whose sample at (1, 0) is 100 * k + 50 (A) or 3000 + k (B);
// the first sample is 0 so that no frame is blank.
const marker = (series, k) => (series === SERIES_A ? 100 * k + 50 : 3000 + k);

function writeSeries(dir, series, count, description) {
  for (let k = 0; k < count; k += 1) {
    const samples = new Uint16Array(32 * 32).fill(marker(series, k));
    samples[0] = 0;
    writeFile(dir, `${description}-${String(k).padStart(2, "0")}.dcm`, seriesFile({
      study: STUDY, series, sop: `${series}.${k}`, instance: k + 1, rows: 32, cols: 32, samples, modality: "OT",
      description, extra: [{ tag: "x00281050", vr: "DS", value: "2000" }, { tag: "x00281051", vr: "DS", value: "4000" }],
    }));
  }
}

// Page side: holds the native decode of chosen files until released, records every decode asked of
// the backend (by file name) and every frame drawn (by its marker sample).
const INSTRUMENT = `
  const real = window.__realDecode || (window.__realDecode = KorvaleApp.desktopDecode.decodeFrameWithPixels);
  const realRender = window.__realRender || (window.__realRender = KorvaleApp.rendering.renderPixels);
  window.__decodes = [];
  window.__drawn = [];
  window.__holds = new Map();
  KorvaleApp.rendering.decodeNativelyWith(async (p, f) => {
    const name = p.split('/').pop();
    window.__decodes.push(name);
    const hold = window.__holds.get(name);
    if (hold) await hold.promise;
    return real(p, f);
  });
  KorvaleApp.rendering.renderPixels = (decoded, override) => {
    window.__drawn.push(decoded.pixelData[1]);
    return realRender(decoded, override);
  };
  window.__hold = (name) => {
    let release;
    const promise = new Promise((resolve) => { release = resolve; });
    window.__holds.set(name, { promise, release });
  };
  window.__release = (name) => { const h = window.__holds.get(name); window.__holds.delete(name); if (h) h.release(); };
  return true;`;

const WAIT_FOR_DECODE = `
  const [name, done] = arguments;
  const started = performance.now();
  const check = () => {
    if (window.__decodes.includes(name)) return done(true);
    if (performance.now() - started > 10000) return done(false);
    setTimeout(check, 5);
  };
  check();`;

test("viewer scheduling", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "fixtures-scheduling");
  writeSeries(dir, SERIES_A, SLICES, "A");
  writeSeries(dir, SERIES_B, 3, "B");
  const app = await launch({ env });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 60000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.deepEqual(loaded.summary, { [STUDY]: { [SERIES_A]: SLICES, [SERIES_B]: 3 } });
    assert.equal(await session.execute(INSTRUMENT), true);
    const state = () => session.execute(`return { decodes: window.__decodes, drawn: window.__drawn,
      counter: document.getElementById('sliceInfo').textContent, slider: document.getElementById('sliceSlider').value,
      loading: !document.getElementById('imageLoading').hidden };`);

    await t.test("ten quick steps during a slow decode show \"11 / N\" at once, draw the running slice when ready and decode only slice 11 after it", async () => {
      await session.execute("window.__hold('A-00.dcm'); KorvaleApp.viewer.openViewer(arguments[0], arguments[1]);", [STUDY, SERIES_A]);
      assert.equal(await session.executeAsync(WAIT_FOR_DECODE, ["A-00.dcm"]), true);
      const during = await session.execute(`
        for (let i = 0; i < 10; i += 1) document.getElementById('nextSlice').click();
        return { counter: document.getElementById('sliceInfo').textContent, slider: document.getElementById('sliceSlider').value,
          loading: !document.getElementById('imageLoading').hidden, decodes: window.__decodes.slice() };`);
      assert.deepEqual(during, { counter: `11 / ${SLICES}`, slider: "10", loading: true, decodes: ["A-00.dcm"] });
      await session.execute("window.__release('A-00.dcm');");
      assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
      const after = await state();
      assert.equal(after.decodes[0], "A-00.dcm");
      assert.equal(after.decodes[1], "A-10.dcm", "the newest request is the only one loaded after the running one");
      const between = ["A-01", "A-02", "A-03", "A-04", "A-05", "A-06", "A-07", "A-08"].map((n) => `${n}.dcm`);
      assert.deepEqual(after.decodes.filter((name) => between.includes(name)), [], "the slices stepped over are never decoded");
      assert.deepEqual(after.decodes.slice(2).sort(), ["A-09.dcm", "A-11.dcm", "A-12.dcm", "A-13.dcm"],
        "then the slice behind and those ahead (the way of the steps, to the series' end) are preloaded");
      // The slice that was decoding when the steps began is drawn as soon as it is ready (the image
      // does not stand still while the steps run ahead), then the newest one.
      assert.deepEqual(after.drawn, [marker(SERIES_A, 0), marker(SERIES_A, 10)], "the passed slice, then the newest");
      assert.deepEqual([after.counter, after.loading], [`11 / ${SLICES}`, false]);
    });

    await t.test("switching series during a decode never shows the old frame", async () => {
      await session.execute("window.__decodes.length = 0; window.__drawn.length = 0; window.__hold('A-05.dcm');"
        + "KorvaleApp.viewer.loadSlice(5);");
      assert.equal(await session.executeAsync(WAIT_FOR_DECODE, ["A-05.dcm"]), true);
      await session.execute(`
        const item = [...document.querySelectorAll('#seriesList .series-item')].find((i) => i.getAttribute('data-series-uid') === arguments[0]);
        item.click();
        window.__release('A-05.dcm');`, [SERIES_B]);
      assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
      const after = await state();
      assert.ok(!after.drawn.includes(marker(SERIES_A, 5)), JSON.stringify(after.drawn));
      assert.deepEqual(after.drawn, [marker(SERIES_B, 0)]);
      assert.equal(after.counter, "1 / 3");
      const cached = await session.execute("return [...KorvaleApp.state.sliceCache.map.keys()];");
      assert.ok(cached.every((key) => key.startsWith(`sop:${SERIES_B}.`)), JSON.stringify(cached));
      const canvas = await session.execute(
        "return Array.from(document.getElementById('imageCanvas').getContext('2d').getImageData(1, 0, 1, 1).data);");
      // B slice 0 (3000) at the stored window 2000/4000: round(3000 / 4000 * 255) = 191.
      assert.deepEqual(canvas, [191, 191, 191, 255]);
    });

    await t.test("the arrow keys and the wheel step slices; a sideways wheel does not", async () => {
      await session.executeAsync(OPEN_SERIES, [STUDY, SERIES_A]);
      await session.execute(`
        const canvas = document.getElementById('imageCanvas');
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true, cancelable: true }));
        // A script-made wheel event carries wheelDeltaY = -deltaY: 120 of it is one notch.
        canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: 120, bubbles: true, cancelable: true }));
        canvas.dispatchEvent(new WheelEvent('wheel', { deltaX: 100, deltaY: 0, bubbles: true, cancelable: true }));`);
      await session.executeAsync(WAIT_IDLE);
      assert.equal((await state()).counter, `3 / ${SLICES}`);
    });
  } finally {
    await app.stop();
  }
});
