"use strict";
// The decode road's fallbacks in the real program: a JPEG baseline file, which the backend does not
// decode, renders in mode "auto" through the page's own decoder and fails in mode "native" with
// the failure card; an RLE file, which neither side decodes, shows the card with both messages.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const dicomParser = require("dicom-parser");
const { launch, viewerReady, makeHome } = require("./lib/harness");
const { qfixture, LOAD_FOLDER, OPEN_SERIES } = require("../web/helpers/image_e2e.js");

const QFIXTURE_STUDY = "1.2.826.0.1.3680043.10.1511.4.1";

// DCMTK's own decompression of the JPEG file: the samples the page's decode must come close to.
function referenceSamples(file) {
  const plain = `${file}.plain.dcm`;
  execFileSync("dcmdjpeg", [file, plain]);
  const bytes = fs.readFileSync(plain);
  fs.rmSync(plain);
  const dataSet = dicomParser.parseDicom(new Uint8Array(bytes));
  const element = dataSet.elements.x7fe00010;
  return Uint8Array.from(bytes.subarray(element.dataOffset, element.dataOffset + element.length));
}

// Page side: records the failure records the viewer draws.
const RECORD_FAILURES = `
  const real = window.__realRenderError || (window.__realRenderError = KorvaleApp.rendering.renderDecodeError);
  window.__failures = [];
  KorvaleApp.rendering.renderDecodeError = (info, options) => {
    const record = real(info, options);
    window.__failures.push({ errorMessage: record.errorMessage, errorDetails: record.errorDetails, stage: record.stage,
      lines: record.diagnosticLines });
    return record;
  };
  return true;`;

const READ_FRAME = `
  const canvas = document.getElementById('imageCanvas');
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  const grey = [];
  for (let i = 0; i < data.length; i += 4) grey.push(data[i]);
  const slice = KorvaleApp.state.currentSeries.slices[0];
  const cached = KorvaleApp.state.sliceCache.get(KorvaleApp.sources.getSliceCacheKey(slice, 0));
  return { width: canvas.width, height: canvas.height, grey, corner: Array.from(data.slice(0, 4)),
    cached: cached ? { skipWindowLevel: cached.skipWindowLevel, transferSyntax: cached.transferSyntax } : null,
    panel: [...document.querySelectorAll('#metadataContent .metadata-row')].map((r) => r.textContent) };`;

test("viewer decode fallbacks", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "fixtures-fallback");
  const jpeg = qfixture(dir, "baseline", { syntax: "1.2.840.10008.1.2.4.50", rows: 64, cols: 64, bits: 8, pattern: "smooth" });
  qfixture(dir, "rle", { syntax: "1.2.840.10008.1.2.5", rows: 32, cols: 32, bits: 16 });
  const reference = referenceSamples(jpeg.file);
  const app = await launch({ env });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 60000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.equal(loaded.ok, true, JSON.stringify(loaded));
    const seriesKeys = Object.keys(loaded.summary[QFIXTURE_STUDY]);
    assert.equal(seriesKeys.length, 2);
    await session.execute(RECORD_FAILURES);
    const seriesOf = async (name) => session.execute(`
      for (const [key, series] of KorvaleApp.state.studies.get(arguments[0]).series) {
        if (series.slices[0].source.path.endsWith(arguments[1])) return key;
      }
      return null;`, [QFIXTURE_STUDY, name]);
    const jpegSeries = await seriesOf("baseline.dcm");
    const rleSeries = await seriesOf("rle.dcm");

    await t.test("a JPEG baseline file renders in mode auto through the page's decoder", async () => {
      assert.equal((await session.executeAsync(OPEN_SERIES, [QFIXTURE_STUDY, jpegSeries])).ok, true);
      const frame = await session.execute(READ_FRAME);
      assert.deepEqual([frame.width, frame.height], [64, 64]);
      assert.deepEqual(frame.cached, { skipWindowLevel: true, transferSyntax: "1.2.840.10008.1.2.4.50" },
        "the frame came from the page's JPEG decoder");
      let worst = 0;
      for (let i = 0; i < reference.length; i += 1) worst = Math.max(worst, Math.abs(frame.grey[i] - reference[i]));
      assert.ok(worst <= 2, `largest difference from DCMTK's decode: ${worst}`);
      assert.deepEqual(await session.execute("return window.__failures;"), []);
    });

    await t.test("the same file in mode native fails with the failure card", async () => {
      await session.execute("window.__KORVALE_DEBUG__.decodeMode = 'native';");
      try {
        assert.equal((await session.executeAsync(OPEN_SERIES, [QFIXTURE_STUDY, jpegSeries])).ok, true);
        const frame = await session.execute(READ_FRAME);
        assert.deepEqual([frame.width, frame.height, frame.corner], [512, 512, [0x0f, 0x1e, 0x14, 255]]);
        assert.equal(frame.cached, null, "failures are not cached");
        assert.ok(frame.panel.includes("StatusDecode Error"), JSON.stringify(frame.panel));
        const [failure] = await session.execute("return window.__failures;");
        assert.equal(failure.errorMessage, "Image decode failed");
        assert.match(failure.errorDetails, /no decoder for transfer syntax 1\.2\.840\.10008\.1\.2\.4\.50$/, "the backend's own refusal");
        assert.doesNotMatch(failure.errorDetails, /JS:/, "mode native never decodes in the page");
        assert.equal(failure.stage, "decode");
      } finally {
        await session.execute("window.__KORVALE_DEBUG__.decodeMode = 'auto'; window.__failures.length = 0;");
      }
    });

    await t.test("an RLE file shows the card with both sides' messages", async () => {
      assert.equal((await session.executeAsync(OPEN_SERIES, [QFIXTURE_STUDY, rleSeries])).ok, true);
      const frame = await session.execute(READ_FRAME);
      assert.deepEqual(frame.corner, [0x0f, 0x1e, 0x14, 255]);
      const [failure] = await session.execute("return window.__failures;");
      assert.equal(failure.errorMessage, "Image decode failed");
      assert.match(failure.errorDetails, /^JS: Unsupported compression format: RLE Lossless \| Native: .+/);
      assert.deepEqual(failure.lines.slice(0, 3), ["Stage: decode", "Transfer Syntax: RLE Lossless", "Modality: OT"]);
      assert.ok(failure.lines.includes("JS Stage: decode") && failure.lines.some((l) => l.startsWith("Native Stage: ")),
        JSON.stringify(failure.lines));
    });
  } finally {
    await app.stop();
  }
});
