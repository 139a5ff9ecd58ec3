"use strict";
// The page foundation in the real program: every script, style, font and image of the page loads
// under the security policy, the page runs in mode "desktop", and JPEG 2000 frames decode in the
// page's worker (OpenJPEG as WebAssembly), with a misbehaving worker replaced.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch } = require("./lib/harness");
const { encodeJpeg2000, haveEncoder } = require("../web/helpers/jpeg2000-fixtures.js");

const PAGE_IDS = [
  "dbIntegrityBanner", "dbIntegrityBannerText", "dbIntegrityBannerDismiss", "importRecoveryBanner",
  "importRecoveryBannerText", "importRecoveryBannerDismiss", "updateBanner", "updateBannerText", "updateBannerAction",
  "updateBannerDismiss", "syncConflictBanner", "syncConflictText", "syncConflictDismiss", "libraryView", "syncStatus",
  "syncStatusIcon", "syncStatusText", "accountStatus", "folderZone", "chooseImportFolder", "loadSampleCtBtn",
  "loadSampleMriBtn", "importProgress", "importProgressText", "importProgressDetail", "importProgressFill",
  "importResultBanner", "importResultText", "importResultDismiss", "studyCount", "refreshLibraryBtn",
  "libraryFolderConfig", "libraryFolderInput", "saveLibraryFolderBtn", "libraryFolderStatus", "libraryFolderMessage",
  "emptyState", "emptyStateHint", "studiesTable", "studiesBody", "libraryStatusFooter", "libraryStatusStats",
  "libraryStatusTimestamp", "viewerView", "backBtn", "studyTitle", "seriesList", "resetViewBtn", "calibrationWarning",
  "wlDisplay", "imageCanvas", "measurementCanvas", "imageLoading", "prevSlice", "sliceSlider", "nextSlice", "sliceInfo",
  "metadataContent", "uploadProgress", "progressText", "progressFill", "progressDetail", "reportViewer",
  "reportViewerTitle", "closeReportViewer", "reportPdfPages", "reportImageView", "accountModal", "helpViewer",
  "helpViewerTitle", "closeHelpViewer", "helpToc", "helpContent", "usageStatsConsentDialog",
];

const NAMESPACES = ["state", "dom", "utils", "dicom", "anatomy", "tools", "rendering", "sources", "importPipeline", "headerBatch",
  "scanIndexBatcher", "libraryScan", "importJobs", "desktopLibrary", "desktopDecode", "notesUi", "commentsUi", "reportPdfView", "reportsUi", "contextMenu", "desktopBridge",
  "helpViewer", "viewer", "library", "accountUi"];

function sweep(count, step, bits) {
  return Uint16Array.from({ length: count }, (_, i) => (i * step) % 2 ** bits);
}

// In-page helper: decodes one code stream through the page's JPEG 2000 client and compares the
// samples with the expected ones without sending them back.
const DECODE_AND_COMPARE = `
  const [codeStream, expected, rows, cols, done] = arguments;
  const started = performance.now();
  KorvaleApp.dicom.decodeJ2KInWorker(Uint8Array.from(codeStream), 16, 0, rows, cols).then((samples) => {
    let firstMismatch = -1;
    for (let i = 0; i < expected.length; i += 1) if (samples[i] !== expected[i]) { firstMismatch = i; break; }
    done({ ok: true, type: samples.constructor.name, length: samples.length, firstMismatch, ms: performance.now() - started });
  }, (error) => done({ ok: false, stage: error.stage, message: error.message }));`;

// In-page helper: wraps the page's Worker so that the first worker it makes answers with another
// request id ("wrong-id") or never answers ("silent"), then decodes two frames in a row.
const MISBEHAVING_FIRST_WORKER = `
  const [codeStream, expected, rows, cols, mode, done] = arguments;
  const RealWorker = window.__realWorker || (window.__realWorker = window.Worker);
  const made = [];
  window.Worker = class {
    constructor(url) {
      made.push(this);
      this.misbehave = made.length === 1;
      this.inner = new RealWorker(url);
      this.inner.onmessage = (event) => {
        const data = this.misbehave && mode === 'wrong-id' ? { ...event.data, requestId: event.data.requestId + 1000 } : event.data;
        if (this.onmessage) this.onmessage({ data });
      };
      this.inner.onerror = (event) => this.onerror && this.onerror(event);
    }
    postMessage(message, transfer) {
      if (!(this.misbehave && mode === 'silent')) this.inner.postMessage(message, transfer);
    }
    terminate() { this.terminated = true; this.inner.terminate(); }
  };
  KorvaleApp.dicom.disposeJpeg2000Worker();
  const decodeOnce = () => KorvaleApp.dicom.decodeJ2KInWorker(Uint8Array.from(codeStream), 16, 0, rows, cols)
    .then((s) => ({ ok: true, same: s.length === expected.length && Array.from(s).every((v, i) => v === expected[i]) }),
      (e) => ({ ok: false, stage: e.stage, message: e.message }));
  const started = performance.now();
  Promise.all([decodeOnce(), decodeOnce()]).then(([first, second]) => {
    window.Worker = RealWorker;
    KorvaleApp.dicom.disposeJpeg2000Worker();
    done({ first, second, made: made.length, firstTerminated: made[0].terminated === true,
      seconds: (performance.now() - started) / 1000 });
  });`;

test("page foundation", { skip: haveEncoder() ? false : "opj_compress is not installed" }, async (t) => {
  const app = await launch();
  const { session } = app;
  try {
    await session.waitFor(() => session.execute("return document.readyState === 'complete';"));
    // From here on, any policy violation is recorded.
    await session.execute(`window.__policyViolations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));`);

    await t.test("every script of the load order ran and published its globals", async () => {
      const state = await session.execute(`return {
        parser: typeof dicomParser === 'object' && typeof dicomParser.parseDicom === 'function',
        lossless: typeof jpeg === 'object' && typeof jpeg.lossless.Decoder === 'function',
        compat: typeof KorvaleRuntimeCompat === 'object',
        config: typeof CONFIG === 'object',
        namespaces: Object.keys(window.KorvaleApp || {}),
        sliceCache: KorvaleApp.state.SLICE_CACHE_MAX_ENTRIES,
        scripts: [...document.scripts].map((s) => s.src),
      };`);
      assert.deepEqual([state.parser, state.lossless, state.compat, state.config], [true, true, true, true]);
      for (const name of NAMESPACES) assert.ok(state.namespaces.includes(name), `KorvaleApp.${name}`);
      assert.equal(state.sliceCache, 24);
      // Every script the document names was loaded from the program's own scheme, in its order.
      const html = fs.readFileSync(path.join(__dirname, "..", "..", "web", "index.html"), "utf8");
      const listed = [...html.matchAll(/<script src="([^"]+)"/g)].map((m) => `quillora://localhost/${m[1]}`);
      assert.ok(listed.length > 30);
      assert.deepEqual(state.scripts, listed);
    });

    await t.test("the page runs in mode desktop", async () => {
      const mode = await session.execute(
        "return [CONFIG.deploymentMode, CONFIG.detectDeploymentMode({ location: window.location }), location.protocol];");
      assert.deepEqual(mode, ["desktop", "desktop", "quillora:"]);
    });

    await t.test("every element of the page exists", async () => {
      const missing = await session.execute("return arguments[0].filter((id) => !document.getElementById(id));", [PAGE_IDS]);
      assert.deepEqual(missing, []);
    });

    await t.test("style sheet, both font faces and the brand image load", async () => {
      const loaded = await session.executeAsync(`
        const done = arguments[0];
        const sheet = document.styleSheets[0];
        const brand = document.querySelector('img.brand');
        Promise.all([
          document.fonts.load('400 16px "Inter Variable"'),
          document.fonts.load('600 16px "Source Serif 4 Variable"'),
        ]).then((faces) => done({
          rules: sheet ? sheet.cssRules.length : 0,
          accent: getComputedStyle(document.documentElement).getPropertyValue('--color-accent').trim(),
          faces: faces.map((list) => list.length),
          brand: brand.complete && brand.naturalWidth > 0,
        }), (e) => done({ error: String(e) }));`);
      assert.ok(loaded.rules > 50, JSON.stringify(loaded));
      assert.equal(loaded.accent.toUpperCase(), "#F08C00");
      assert.ok(loaded.faces.every((n) => n > 0), JSON.stringify(loaded));
      assert.equal(loaded.brand, true);
    });

    await t.test("a JPEG 2000 frame decoded by the worker equals the source samples", async () => {
      const rows = 64;
      const cols = 48;
      for (const bits of [12, 16]) {
        const source = sweep(rows * cols, 263, bits);
        const codeStream = encodeJpeg2000(source, { width: cols, height: rows, bits });
        const result = await session.executeAsync(DECODE_AND_COMPARE, [Array.from(codeStream), Array.from(source), rows, cols]);
        assert.deepEqual({ ...result, ms: 0 }, { ok: true, type: "Uint16Array", length: rows * cols, firstMismatch: -1, ms: 0 },
          `${bits} bits`);
      }
    });

    await t.test("a worker that answers the wrong request, or never answers, is replaced", async () => {
      const rows = 8;
      const cols = 8;
      const source = sweep(rows * cols, 977, 16);
      const codeStream = Array.from(encodeJpeg2000(source, { width: cols, height: rows, bits: 16 }));
      await session.timeouts({ script: 60000 });
      const run = (mode) => session.executeAsync(MISBEHAVING_FIRST_WORKER, [codeStream, Array.from(source), rows, cols, mode]);

      const wrongId = await run("wrong-id");
      assert.deepEqual(wrongId.first, { ok: false, stage: "pixel-conversion", message: "JPEG 2000 worker returned an unexpected response." });
      assert.deepEqual(wrongId.second, { ok: true, same: true });
      assert.deepEqual([wrongId.made, wrongId.firstTerminated], [2, true]);

      const silent = await run("silent");
      assert.deepEqual(silent.first, { ok: false, stage: "decode-timeout", message: `JPEG 2000 decode timeout (10s, ${codeStream.length} bytes)` });
      assert.deepEqual(silent.second, { ok: true, same: true });
      assert.deepEqual([silent.made, silent.firstTerminated], [2, true]);
      assert.ok(silent.seconds >= 9.9 && silent.seconds < 30, String(silent.seconds));
    });

    await t.test("nothing above broke the security policy", async () => {
      assert.deepEqual(await session.execute("return window.__policyViolations;"), []);
    });
  } finally {
    await app.stop();
  }
});
