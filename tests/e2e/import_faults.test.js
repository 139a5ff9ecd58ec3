"use strict";
// Imports that meet what a real folder holds: a file whose name is not UTF-8, two different
// instances whose UIDs give one library name with one size, and an abort while the backend copies
// a large folder. Driven through the real program: a folder granted in the chooser, the page's own
// import, and the files that land in the managed library.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome, inPage } = require("./lib/harness");
const { chooseFolder } = require("./lib/chooser");
const { seriesFile, OPEN_SERIES, READ_CANVAS } = require("../web/helpers/image_e2e.js");

// The files of a study spread over `series` series folders below `dir`.
function writeStudy(dir, study, total, series) {
  for (let i = 0; i < total; i += 1) {
    const uid = `${study}.${1 + (i % series)}`;
    const file = path.join(dir, `s${i % series}`, `f${String(i).padStart(4, "0")}.dcm`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, image(study, uid, `${uid}.${i}`));
  }
}

// An 8x8 image whose left half is 0 and right half 1000, windowed 500/1000: black, then white.
function image(study, series, sop) {
  const samples = Uint16Array.from({ length: 64 }, (_, i) => (i % 8 < 4 ? 0 : 1000));
  return Buffer.from(seriesFile({ study, series, sop, rows: 8, cols: 8, samples, description: `Series ${series}`,
    extra: [{ tag: "x00281050", vr: "DS", value: "500" }, { tag: "x00281051", vr: "DS", value: "1000" }] }));
}

// Regular files below a folder (a text or the bytes of a path), names taken as bytes.
function countFiles(dir) {
  if (!fs.existsSync(dir)) return 0;
  let n = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, encoding: "buffer" })) {
    const full = Buffer.concat([Buffer.from(dir), Buffer.from("/"), entry.name]);
    if (entry.isDirectory()) n += countFiles(full);
    else if (entry.isFile()) n += 1;
  }
  return n;
}

// Waits until the page can take an import, with room for a long one.
async function importReady(session) {
  await session.timeouts({ script: 180000 });
  await session.waitFor(() => session.execute(
    "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.desktopLibrary && KorvaleApp.desktopLibrary.runImport);"));
}

const runImport = (session, folder) => inPage(session, async (f) => {
  const r = await KorvaleApp.desktopLibrary.runImport([f]);
  return { imported: r.imported, skipped: r.skipped, invalid: r.invalid, errors: r.errors, collisions: r.collisions,
    firstError: r.firstError || null, studies: Object.keys(r.studies),
    banner: document.getElementById("importResultText").textContent };
}, folder);

test("imports that meet awkward folders", async (t) => {
  const env = makeHome();
  const incoming = fs.mkdtempSync(path.join(path.dirname(env.home), "quillora-faults-"));
  const library = path.join(env.dataDir, "library");
  const app = await launch({ env });
  try {
    const { session } = app;
    await importReady(session);
    // The whole incoming folder is granted once, in the chooser, as a user picks it.
    assert.equal(await chooseFolder(session, env.display, incoming), incoming);

    await t.test("a file named with bytes that are not UTF-8 is imported, listed and drawn", async () => {
      const dir = path.join(incoming, "odd-names");
      fs.mkdirSync(dir);
      const study = "1.2.826.0.1.3680043.10.1511.91";
      const bytes = image(study, `${study}.1`, `${study}.1.1`);
      fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/scan-`), Buffer.from([0xff, 0xfe]), Buffer.from(".dcm")]), bytes);
      const result = await runImport(session, dir);
      assert.deepEqual([result.imported, result.errors, result.invalid], [1, 0, 0], JSON.stringify(result));
      assert.deepEqual(result.studies, [study]);
      assert.deepEqual(fs.readFileSync(path.join(library, study, `${study}.1`, `${study}.1.1.dcm`)), bytes);
      await inPage(session, () => KorvaleApp.library.displayStudies());
      const listed = await session.execute(`
        const s = KorvaleApp.state.studies.get(arguments[0]);
        const row = [...document.querySelectorAll('#libraryView .study-row')].find((r) => r.dataset.studyUid === arguments[0]);
        return { images: s ? s.imageCount : 0, row: Boolean(row && row.getClientRects().length > 0) };`, [study]);
      assert.deepEqual(listed, { images: 1, row: true }, "the study is in the library table");
      const opened = await session.executeAsync(OPEN_SERIES, [study, `${study}.1`]);
      assert.equal(opened.ok, true, JSON.stringify(opened));
      const read = await session.execute(READ_CANVAS, [[[1, 1], [6, 1]]]);
      assert.deepEqual([read.width, read.height], [8, 8]);
      assert.ok(read.pixels[0][0] < 10 && read.pixels[1][0] > 245, JSON.stringify(read.pixels));
      await session.execute("document.getElementById('backBtn').click();");
    });

    await t.test("two different instances of one size that map to one library file: one copied, one collision, no word lost", async () => {
      const dir = path.join(incoming, "one-name");
      fs.mkdirSync(dir);
      const study = "1.2.826.0.1.3680043.10.1511.92";
      // "-" and "_" both become "_" in a library name.
      const first = image(study, `${study}.1`, `${study}.1.5-3`);
      const second = image(study, `${study}.1`, `${study}.1.5_3`);
      assert.equal(first.length, second.length);
      fs.writeFileSync(path.join(dir, "a.dcm"), first);
      fs.writeFileSync(path.join(dir, "b.dcm"), second);
      fs.writeFileSync(path.join(dir, "copy-of-a.dcm"), first);
      const result = await runImport(session, dir);
      assert.deepEqual([result.imported, result.skipped, result.collisions, result.errors], [1, 1, 1, 0], JSON.stringify(result));
      assert.deepEqual(fs.readFileSync(path.join(library, study, `${study}.1`, `${study}.1.5_3.dcm`)), first,
        "the file first in the library stays as it was");
      assert.match(result.banner, /Warning: 1 file collision detected\./);
    });

    await t.test("an abort right after the first file was processed stops every copy before its next file", async () => {
      const dir = path.join(incoming, "large");
      const total = 1500;
      writeStudy(dir, "1.2.826.0.1.3680043.10.1511.93", total, 15);
      const before = countFiles(library);
      // The page aborts at the report of the first processed file, as the import keeps it in the
      // page's state (its panel draws reports at a bounded rate, and may draw that one later,
      // when a fast import has long copied everything); right after the abort it lists the
      // managed library through the backend. Calls reach the backend in the order the page makes
      // them, so that listing sees at least every file placed before the backend heard of the abort.
      const outcome = await inPage(session, async (folder, libraryPath) => {
        const state = KorvaleApp.state;
        let kept = state.importProgress;
        const controller = new AbortController();
        let listing = null;
        Object.defineProperty(state, "importProgress", {
          configurable: true,
          enumerable: true,
          get: () => kept,
          set: (p) => {
            kept = p;
            if (!listing && p && p.processed >= 1) {
              controller.abort();
              listing = window.__RUNTIME_INTERNALS__.invoke("read_scan_manifest", { roots: [libraryPath], maxDepth: 20 });
            }
          },
        });
        let failure = null;
        try {
          await KorvaleApp.desktopLibrary.runImport([folder], { signal: controller.signal });
        } catch (error) {
          failure = `${error.name}: ${error.message}`;
        } finally {
          delete state.importProgress;
          state.importProgress = kept;
        }
        const atAbort = listing ? (await listing).length : -1;
        return { failure, atAbort };
      }, dir, library);
      const after = countFiles(library) - before;
      const atAbort = outcome.atAbort - before;
      assert.equal(outcome.failure, "AbortError: Import aborted");
      assert.ok(atAbort >= 1, JSON.stringify(outcome));
      // The page's batches copied at once, each by four threads: each may finish the file in hand.
      const batches = await session.execute("return KorvaleApp.importPipeline.IMPORT_COPIES_AT_ONCE;");
      assert.ok(Number.isSafeInteger(batches) && batches > 0, String(batches));
      const workers = batches * 4;
      assert.ok(after - atAbort <= workers, `${after} files in the library, ${atAbort} when the abort was heard`);
      assert.ok(after < total, `${after} of ${total} copied`);
    });
  } finally {
    await app.stop();
    fs.rmSync(incoming, { recursive: true, force: true });
  }
});

// The backend holds every copying thread of a batch after its first file until the import is
// cancelled ("--hold-library-copy"), so the abort certainly reaches batches that are in the
// backend with most of their files still to copy: only the backend's own cancel can stop them
// there, the page's checks between batches cannot.
test("an abort while the backend copies its batches stops each copying thread before its next file", async () => {
  const env = makeHome();
  const incoming = fs.mkdtempSync(path.join(path.dirname(env.home), "quillora-held-"));
  const library = path.join(env.dataDir, "library");
  const app = await launch({ env, args: ["--hold-library-copy"] });
  try {
    const { session } = app;
    await importReady(session);
    assert.equal(await chooseFolder(session, env.display, incoming), incoming);
    // 40 series of 25 files: each batch of 250 spans ten folders, as many runs as its copying
    // threads can take, and every thread has files left after its first.
    const total = 1000;
    writeStudy(incoming, "1.2.826.0.1.3680043.10.1511.94", total, 40);
    await session.execute(`
      const held = { controller: new AbortController(), outcome: null };
      held.done = KorvaleApp.desktopLibrary.runImport([arguments[0]], { signal: held.controller.signal })
        .then(() => 'finished', (error) => error.name + ': ' + error.message)
        .then((outcome) => { held.outcome = outcome; return outcome; });
      window.__heldImport = held;`, [incoming]);
    // The first file placed: a batch is in the backend, its threads held after their first file.
    await session.waitFor(() => countFiles(library) >= 1, { timeoutMs: 170000 });
    assert.equal(await session.execute("return window.__heldImport.outcome;"), null, "the import waits for its copies");
    await session.execute("window.__heldImport.controller.abort();");
    const outcome = await inPage(session, () => window.__heldImport.done);
    assert.equal(outcome, "AbortError: Import aborted");
    const placed = countFiles(library);
    // Each batch the page copies at once has at most four copying threads, each of which placed
    // its first file before the abort and may place no other.
    const batches = await session.execute("return KorvaleApp.importPipeline.IMPORT_COPIES_AT_ONCE;");
    assert.ok(Number.isSafeInteger(batches) && batches > 0, String(batches));
    assert.ok(placed >= 1 && placed <= batches * 4, `${placed} of ${total} files placed after the abort`);
  } finally {
    await app.stop();
    fs.rmSync(incoming, { recursive: true, force: true });
  }
});
