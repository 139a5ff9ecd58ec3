"use strict";
// Files made to stop a decoder, opened in the real program with the backend decoding (mode
// native): deep nesting before and after the Pixel Data (once so deep that it overflows the decode
// helper's stack, which the helper's death contains), an HTJ2K codestream that once made the
// system OpenJPEG abort, hundreds of thousands of empty fragments, a frame count far beyond the
// data. Each one settles (an image or the failure card), the program keeps answering, and a
// normal series still opens afterwards, decoded by the backend. One launch for all of them.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, viewerReady, makeHome } = require("./lib/harness");
const { LOAD_FOLDER, OPEN_SERIES } = require("../web/helpers/image_e2e.js");

const QCRAFTED = process.env.QUILLORA_QCRAFTED || path.join(path.dirname(process.env.QUILLORA_BINARY || ""), "tools", "crafted", "qcrafted");
const HT_ABORT = path.join(__dirname, "..", "fuzz", "regression", "htj2k-mel-init-abort.dcm");

const RECORD_FAILURES = `
  const real = window.__realRenderError || (window.__realRenderError = KorvaleApp.rendering.renderDecodeError);
  window.__failures = [];
  KorvaleApp.rendering.renderDecodeError = (info, options) => {
    const record = real(info, options);
    window.__failures.push({ errorMessage: record.errorMessage, errorDetails: record.errorDetails, stage: record.stage });
    return record;
  };
  return true;`;

// The series of every loaded file, by file name.
const SERIES_BY_FILE = `
  const out = {};
  for (const [studyUid, study] of KorvaleApp.state.studies) {
    for (const [key, series] of study.series) {
      for (const slice of series.slices) out[slice.source.path.split('/').pop()] = { studyUid, key, slices: series.slices.length };
    }
  }
  return out;`;

const SHOWN = `
  const slice = KorvaleApp.state.currentSeries.slices[0];
  const cached = KorvaleApp.state.sliceCache.get(KorvaleApp.sources.getSliceCacheKey(slice, 0));
  return { decoded: Boolean(cached), failures: window.__failures.splice(0) };`;

test("files made to stop the decoder", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "crafted");
  execFileSync(QCRAFTED, [dir]);
  fs.copyFileSync(HT_ABORT, path.join(dir, "htj2k-mel-init-abort.dcm"));
  const app = await launch({ env });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 120000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.equal(loaded.ok, true, JSON.stringify(loaded));
    const series = await session.execute(SERIES_BY_FILE);
    assert.ok(series["normal.dcm"], JSON.stringify(series));
    assert.equal(series["frames-beyond-data.dcm"].slices, 1, "the frame count is bounded by the data");
    await session.execute(RECORD_FAILURES);
    await session.execute("window.__KORVALE_DEBUG__.decodeMode = 'native';");

    const crafted = Object.keys(series).filter((name) => name !== "normal.dcm").sort();
    for (const name of crafted) {
      await t.test(`${name} settles and the program keeps answering`, async () => {
        const { studyUid, key } = series[name];
        const opened = await session.executeAsync(OPEN_SERIES, [studyUid, key]);
        assert.equal(opened.ok, true, JSON.stringify(opened));
        const shown = await session.execute(SHOWN);
        assert.ok(shown.decoded || shown.failures.length > 0, `${name}: neither an image nor the failure card`);
        for (const failure of shown.failures) {
          assert.equal(failure.errorMessage, "Image decode failed");
          assert.equal(failure.stage, "decode", JSON.stringify(failure));
        }
        if (name === "many-empty-fragments.dcm") {
          assert.equal(shown.decoded, false);
          assert.match(shown.failures[0].errorDetails, /^Failed to decode frame 0 from .*many-empty-fragments\.dcm: JPEG 2000 header/);
        }
        if (name === "deep-nesting-after-pixels-huge.dcm") {
          assert.equal(shown.decoded, false);
          assert.match(shown.failures[0].errorDetails,
            /^Native decoder stopped on this file \(SIGSEGV, stack overflow in libdcmdata\.so[.0-9]*\)\.$/);
        }
        assert.equal(await session.execute("return 6 * 7;"), 42);
      });
    }

    await t.test("a normal series still opens afterwards, decoded by the backend", async () => {
      // Whatever the files before it did to the decode helpers (one of them died), the next decode
      // is served: the viewer settles within its liveness bound with the image and no failure card,
      // in mode native, where a failed backend decode would show the card.
      const { studyUid, key } = series["normal.dcm"];
      const opened = await session.executeAsync(OPEN_SERIES, [studyUid, key]);
      assert.equal(opened.ok, true, JSON.stringify(opened));
      const shown = await session.execute(SHOWN);
      assert.deepEqual(shown, { decoded: true, failures: [] });
      assert.equal(await session.execute("return window.__KORVALE_DEBUG__.decodeMode;"), "native");
    });
  } finally {
    await app.stop();
  }
});
