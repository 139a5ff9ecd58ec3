"use strict";
// Import into the managed library in the real program: a folder granted through the folder
// chooser is listed by the backend, its DICOM files are copied to library/<study>/<series>/<SOP>.dcm
// through the fs plugin, indexed and recorded as a completed import job; a second import of the
// same folder copies nothing and rewrites nothing; after a restart the library scan shows the study.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome, delay, inPage } = require("./lib/harness");
const { findNewWindow, visibleWindows, focus, keys } = require("./lib/xdo");
const { writeDicom, imageElements } = require("../web/helpers/dicom-writer.js");

function image(study, series, sop) {
  const values = { x0020000d: study, x0020000e: series, x00080018: sop };
  const elements = imageElements({ rows: 2, cols: 2 }).map((el) => (el.tag in values ? { ...el, value: values[el.tag] } : el));
  return Buffer.from(writeDicom({ elements, pixelSamples: Uint16Array.from([1, 2, 3, 4]) }));
}

const runImport = (session, folder) => inPage(session, async (f) => {
  const r = await KorvaleApp.desktopLibrary.runImport([f]);
  return { imported: r.imported, skipped: r.skipped, invalid: r.invalid, errors: r.errors, collisions: r.collisions,
    cacheRowsSaved: r.cacheRowsSaved, cacheRowsUnsaved: r.cacheRowsUnsaved, studies: Object.keys(r.studies) };
}, folder);

const select = (session, query) => inPage(session, async (q) => (await _NotesDesktop.getDesktopDb()).select(q, []), query);

test("import into the managed library", async (t) => {
  const env = makeHome();
  const incoming = fs.mkdtempSync(path.join(path.dirname(env.home), "quillora-incoming-"));
  const files = {
    "a.dcm": image("1.2.840.77", "1.2.840.77.1", "1.2.840.77.1.1"),
    "sub/b.dcm": image("1.2.840.77", "1.2.840.77.1", "1.2.840.77.1.2"),
    "sub/c.dcm": image("1.2.840.77", "1.2.840.77.2", "1.2.840.77.2.1"),
    "sub/copy-of-a.dcm": image("1.2.840.77", "1.2.840.77.1", "1.2.840.77.1.1"),
    "readme.bin": Buffer.from("not an image at all"),
  };
  for (const [name, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(incoming, name)), { recursive: true });
    fs.writeFileSync(path.join(incoming, name), bytes);
  }
  const library = path.join(env.dataDir, "library");
  const dest = (series, sop) => path.join(library, "1.2.840.77", series, sop + ".dcm");

  let app = await launch({ env, keepHome: true });
  try {
    const { session } = app;
    await session.timeouts({ script: 120000 });
    await session.waitFor(() => session.execute(
      "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.desktopLibrary && KorvaleApp.desktopLibrary.runImport);"));

    await t.test("a folder outside the granted scope is refused and nothing is copied", async () => {
      await assert.rejects(runImport(session, incoming), /page: /);
      assert.equal(fs.existsSync(path.join(library, "1.2.840.77")), false);
      const jobs = await select(session, "SELECT status, error_count FROM import_jobs");
      assert.deepEqual(jobs, [{ status: "failed", error_count: 1 }]);
    });

    await t.test("a folder picked in the chooser is imported", async () => {
      const known = visibleWindows(env.display);
      const pending = session.executeAsync(`
        const [folder, done] = arguments;
        window.__RUNTIME_INTERNALS__.invoke('plugin:dialog|open', { options: { directory: true, recursive: true, defaultPath: folder } })
          .then(done, (e) => done('error ' + JSON.stringify(e)));`, [incoming]);
      const dialog = await findNewWindow(env.display, known);
      await delay(500);
      focus(env.display, dialog);
      keys(env.display, "Return");
      assert.equal(await pending, incoming);

      const result = await runImport(session, incoming);
      // The second copy of a.dcm is skipped either while the first is being written (no index
      // row) or after it (its row written again), depending on which worker gets there first.
      const { cacheRowsSaved, ...counts } = result;
      assert.deepEqual(counts, {
        imported: 3, skipped: 1, invalid: 1, errors: 0, collisions: 0, cacheRowsUnsaved: 0, studies: ["1.2.840.77"],
      });
      assert.ok(cacheRowsSaved === 3 || cacheRowsSaved === 4, String(cacheRowsSaved));
      assert.deepEqual(fs.readFileSync(dest("1.2.840.77.1", "1.2.840.77.1.1")), files["a.dcm"]);
      assert.deepEqual(fs.readFileSync(dest("1.2.840.77.1", "1.2.840.77.1.2")), files["sub/b.dcm"]);
      assert.deepEqual(fs.readFileSync(dest("1.2.840.77.2", "1.2.840.77.2.1")), files["sub/c.dcm"]);
      assert.deepEqual(fs.readdirSync(path.join(library, "1.2.840.77")).sort(), ["1.2.840.77.1", "1.2.840.77.2"]);
      assert.deepEqual(fs.readdirSync(incoming).sort(), ["a.dcm", "readme.bin", "sub"], "the source is left as it was");

      const jobs = await select(session, "SELECT status, imported_count, skipped_count, error_count, source_path FROM import_jobs WHERE status = 'completed'");
      assert.deepEqual(jobs, [{ status: "completed", imported_count: 3, skipped_count: 1, error_count: 0, source_path: incoming }]);
      const rows = await select(session, "SELECT path, root_path, renderable, size FROM desktop_scan_cache ORDER BY path");
      assert.deepEqual(rows.map((r) => r.path), [dest("1.2.840.77.1", "1.2.840.77.1.1"), dest("1.2.840.77.1", "1.2.840.77.1.2"),
        dest("1.2.840.77.2", "1.2.840.77.2.1")]);
      for (const row of rows) {
        assert.equal(row.renderable, 1);
        assert.equal(row.size, fs.statSync(row.path).size);
      }
      const live = await session.execute(
        "const s = KorvaleApp.state.studies.get('1.2.840.77'); return s ? [s.seriesCount, s.imageCount] : null;");
      assert.deepEqual(live, [2, 3]);
    });

    await t.test("importing the same folder again copies and rewrites nothing", async () => {
      const target = dest("1.2.840.77.1", "1.2.840.77.1.1");
      const before = fs.statSync(target).mtimeMs;
      await delay(20);
      const result = await runImport(session, incoming);
      assert.deepEqual([result.imported, result.skipped, result.invalid], [0, 4, 1]);
      assert.equal(fs.statSync(target).mtimeMs, before);
    });

    await t.test("a file that cannot be copied is one counted error; the others of its batch are copied", async () => {
      const more = path.join(incoming, "more");
      fs.mkdirSync(more);
      const moreFiles = {
        "x1.dcm": image("1.2.840.88", "1.2.840.88.1", "1.2.840.88.1.1"),
        "x2.dcm": image("1.2.840.89", "1.2.840.89.1", "1.2.840.89.1.1"),
        "x3.dcm": image("1.2.840.88", "1.2.840.88.1", "1.2.840.88.1.2"),
      };
      for (const [name, bytes] of Object.entries(moreFiles)) fs.writeFileSync(path.join(more, name), bytes);
      // A file where the second study's folder must be made: that copy fails in the backend.
      const blocker = path.join(library, "1.2.840.89");
      fs.writeFileSync(blocker, "in the way");
      try {
        const result = await runImport(session, more);
        assert.deepEqual([result.imported, result.skipped, result.invalid, result.errors, result.collisions], [2, 0, 0, 1, 0]);
        assert.deepEqual(result.studies, ["1.2.840.88"]);
        assert.equal(fs.readFileSync(blocker, "utf8"), "in the way");
        assert.deepEqual(fs.readFileSync(path.join(library, "1.2.840.88", "1.2.840.88.1", "1.2.840.88.1.2.dcm")), moreFiles["x3.dcm"]);
        const jobs = await select(session, `SELECT status, imported_count, error_count FROM import_jobs WHERE source_path = '${more}'`);
        assert.deepEqual(jobs, [{ status: "completed", imported_count: 2, error_count: 1 }]);
      } finally {
        fs.rmSync(blocker);
      }
    });
  } finally {
    await app.stop();
  }

  await t.test("after a restart a library scan finds the imported study in the index without reading a file", async () => {
    app = await launch({ env, keepHome: true });
    try {
      const { session } = app;
      await session.timeouts({ script: 120000 });
      await session.waitFor(() => session.execute(
        "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.desktopLibrary && KorvaleApp.desktopLibrary.loadStudies);"));
      const scanned = await inPage(session, async () => {
        const rt = window.__RUNTIME__;
        const invoke = rt.core.invoke;
        const readFile = rt.fs.readFile;
        const reads = [];
        rt.core.invoke = (command, args) => {
          if (command === 'read_scan_header') reads.push(args.path);
          return invoke.call(rt.core, command, args);
        };
        rt.fs.readFile = (p, o) => {
          if (!String(p).endsWith('.json')) reads.push(p);
          return readFile.call(rt.fs, p, o);
        };
        try {
          const folder = await KorvaleApp.importPipeline.getLibraryPath();
          const studies = await KorvaleApp.desktopLibrary.loadStudies(folder, {});
          const study = studies.get('1.2.840.77');
          return { folder, reads, counts: study ? [study.seriesCount, study.imageCount] : null };
        } finally {
          rt.core.invoke = invoke;
          rt.fs.readFile = readFile;
        }
      });
      assert.equal(scanned.folder, library);
      assert.deepEqual(scanned.counts, [2, 3]);
      assert.deepEqual(scanned.reads, []);
      const rows = await select(session, "SELECT COUNT(*) AS n FROM desktop_scan_cache");
      assert.deepEqual(rows, [{ n: 5 }], "the three imported first and the two of the later import");
    } finally {
      await app.stop();
      fs.rmSync(env.home, { recursive: true, force: true });
      fs.rmSync(incoming, { recursive: true, force: true });
    }
  });
});
