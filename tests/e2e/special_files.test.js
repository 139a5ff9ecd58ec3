"use strict";
// A scanned file swapped for a FIFO after the scan: every road that reads it (the header read, the
// native decode, the page's whole-file fallback) refuses it at once, the series shows its failure
// card, and the next series loads, with no backend thread left waiting for a writer.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, viewerReady, makeHome } = require("./lib/harness");
const { qfixture, LOAD_FOLDER, OPEN_SERIES } = require("../web/helpers/image_e2e.js");

const STUDY = "1.2.826.0.1.3680043.10.1511.4.1";

const RECORD_FAILURES = `
  const real = window.__realRenderError || (window.__realRenderError = KorvaleApp.rendering.renderDecodeError);
  window.__failures = [];
  KorvaleApp.rendering.renderDecodeError = (info, options) => {
    const record = real(info, options);
    window.__failures.push({ errorMessage: record.errorMessage, errorDetails: record.errorDetails });
    return record;
  };
  return true;`;

test("a scanned file swapped for a FIFO", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "fixtures-fifo");
  const swapped = qfixture(dir, "swapped", { syntax: "1.2.840.10008.1.2.1", rows: 32, cols: 32, bits: 16 });
  qfixture(dir, "kept", { syntax: "1.2.840.10008.1.2.1", rows: 48, cols: 48, bits: 16, pattern: "smooth" });
  const app = await launch({ env });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 60000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.equal(loaded.ok, true, JSON.stringify(loaded));
    assert.equal(Object.keys(loaded.summary[STUDY]).length, 2);
    const seriesOf = (name) => session.execute(`
      for (const [key, series] of KorvaleApp.state.studies.get(arguments[0]).series) {
        if (series.slices[0].source.path.endsWith(arguments[1])) return key;
      }
      return null;`, [STUDY, name]);
    const swappedSeries = await seriesOf("swapped.dcm");
    const keptSeries = await seriesOf("kept.dcm");
    fs.rmSync(swapped.file);
    execFileSync("mkfifo", [swapped.file]);
    await session.execute(RECORD_FAILURES);

    await t.test("its series shows the failure card instead of loading for good", async () => {
      const opened = await session.executeAsync(OPEN_SERIES, [STUDY, swappedSeries]);
      assert.equal(opened.ok, true, JSON.stringify(opened));
      const failures = await session.execute("return window.__failures;");
      assert.equal(failures.length, 1, JSON.stringify(failures));
      assert.equal(failures[0].errorMessage, "Image decode failed");
      assert.match(failures[0].errorDetails, /not a regular file/);
      const loading = await session.execute(
        "const l = document.getElementById('imageLoading'); return !!l && !l.hidden && getComputedStyle(l).display !== 'none';");
      assert.equal(loading, false, "no Loading... left on the screen");
    });

    await t.test("the next series loads and draws its frame", async () => {
      await session.execute("window.__failures.length = 0;");
      const opened = await session.executeAsync(OPEN_SERIES, [STUDY, keptSeries]);
      assert.equal(opened.ok, true, JSON.stringify(opened));
      const frame = await session.execute(`
        const canvas = document.getElementById('imageCanvas');
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let lit = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i] > 0) lit += 1;
        return { width: canvas.width, height: canvas.height, lit };`);
      assert.deepEqual([frame.width, frame.height], [48, 48]);
      assert.ok(frame.lit > 0, "the frame is drawn");
      assert.deepEqual(await session.execute("return window.__failures;"), []);
    });
  } finally {
    await app.stop();
  }
});
