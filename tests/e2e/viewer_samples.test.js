"use strict";
// The two built-in sample sets through the sample buttons: downloaded from the page's own assets,
// parsed into studies with in-memory sources, and every series shown by the page's own decoders
// (uncompressed, JPEG lossless and JPEG 2000 through the worker) without a failure.
const test = require("node:test");
const assert = require("node:assert/strict");
const { launch, viewerReady } = require("./lib/harness");
const { WAIT_IDLE, STARTUP_SETTLED } = require("../web/helpers/image_e2e.js");

// Page side: clicks a sample button and waits until the button is given back; answers the series.
const LOAD_SAMPLE = `
  const [id, done] = arguments;
  const button = document.getElementById(id);
  const label = button.textContent;
  button.click();
  const started = performance.now();
  const check = () => {
    if (!button.disabled && button.textContent === label && performance.now() - started > 50) {
      const studies = [...KorvaleApp.state.studies.values()];
      return done({
        label,
        overlayHidden: document.getElementById('uploadProgress').hidden,
        studies: studies.map((s) => ({ uid: s.studyInstanceUid, imageCount: s.imageCount,
          series: [...s.series.values()].map((x) => ({ key: x.seriesInstanceUid, slices: x.slices.length,
            kinds: [...new Set(x.slices.map((slice) => slice.source.kind))] })) })),
      });
    }
    if (performance.now() - started > 110000) return done({ error: 'sample load did not finish' });
    setTimeout(check, 50);
  };
  check();`;

// Page side: opens every series of the study and notes what its first slice became.
const SHOW_EVERY_SERIES = `
  const [uid, done] = arguments;
  (async () => {
    const failures = [];
    const real = KorvaleApp.rendering.renderDecodeError;
    KorvaleApp.rendering.renderDecodeError = (info, options) => { failures.push(info && info.errorDetails); return real(info, options); };
    const shown = [];
    const study = KorvaleApp.state.studies.get(uid);
    for (const key of study.series.keys()) {
      KorvaleApp.viewer.openViewer(uid, key);
      await new Promise((resolve) => {
        const check = () => {
          const s = KorvaleApp.viewer.getSchedulerState();
          if (!s.foregroundRunning && !s.preloadRunning && s.pendingForegroundIndex === null) resolve();
          else setTimeout(check, 10);
        };
        check();
      });
      const slice = KorvaleApp.state.currentSeries.slices[0];
      const frame = KorvaleApp.state.sliceCache.get(KorvaleApp.sources.getSliceCacheKey(slice, 0));
      const canvas = document.getElementById('imageCanvas');
      shown.push({ key, frame: frame ? [frame.rows, frame.cols, frame.isBlank, frame.transferSyntax] : null,
        canvas: [canvas.width, canvas.height], wl: document.getElementById('wlDisplay').textContent });
    }
    KorvaleApp.rendering.renderDecodeError = real;
    KorvaleApp.viewer.closeViewer();
    done({ shown, failures });
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

test("sample sets", async (t) => {
  const app = await launch();
  const { session } = app;
  try {
    await viewerReady(session);
    await session.executeAsync(STARTUP_SETTLED, []);
    await session.timeouts({ script: 120000 });

    await t.test("CT Scan: one study of 188 slices, shown at its stored window", async () => {
      const loaded = await session.executeAsync(LOAD_SAMPLE, ["loadSampleCtBtn"]);
      assert.ok(!loaded.error, loaded.error);
      assert.equal(loaded.label, "CT Scan");
      assert.equal(loaded.overlayHidden, true);
      assert.equal(loaded.studies.length, 1);
      assert.equal(loaded.studies[0].imageCount, 188);
      assert.deepEqual(loaded.studies[0].series.map((s) => [s.slices, s.kinds]), [[188, ["blob"]]]);
      const result = await session.executeAsync(SHOW_EVERY_SERIES, [loaded.studies[0].uid]);
      assert.deepEqual(result.failures, []);
      assert.deepEqual(result.shown.map((s) => [s.frame.slice(0, 3), s.canvas]), [[[512, 512, false], [512, 512]]]);
      assert.match(result.shown[0].wl, /^C: -?\d+ W: \d+$/);
    });

    await t.test("MRI Scan: eight series of 241 files, each drawn by the page's decoders", async () => {
      const loaded = await session.executeAsync(LOAD_SAMPLE, ["loadSampleMriBtn"]);
      assert.ok(!loaded.error, loaded.error);
      assert.equal(loaded.studies.length, 1);
      const study = loaded.studies[0];
      assert.equal(study.series.length, 8);
      assert.equal(study.series.reduce((n, s) => n + s.slices, 0), 241);
      const result = await session.executeAsync(SHOW_EVERY_SERIES, [study.uid]);
      assert.ok(!result.error, result.error);
      assert.deepEqual(result.failures, []);
      for (const shown of result.shown) {
        assert.ok(shown.frame, `${shown.key}: no frame`);
        assert.deepEqual(shown.canvas, [shown.frame[1], shown.frame[0]], shown.key);
      }
      const syntaxes = new Set(result.shown.map((s) => s.frame[3]));
      for (const uid of ["1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.90"]) {
        assert.ok(syntaxes.has(uid), `a series in ${uid}`);
      }
    });
    assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
  } finally {
    await app.stop();
  }
});
