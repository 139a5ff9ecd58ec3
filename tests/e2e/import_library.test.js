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
const { chooseFolder } = require("./lib/chooser");
const { decodePng } = require("./lib/png");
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
      assert.equal(await chooseFolder(session, env.display, incoming), incoming);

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

    await t.test("while an import runs the screen shows its panel: the heading, the counts on one line, the bar's share", async () => {
      const held = path.join(incoming, "held");
      fs.mkdirSync(held);
      for (let i = 1; i <= 4; i += 1) fs.writeFileSync(path.join(held, `h${i}.dcm`), image("1.2.840.90", "1.2.840.90.1", `1.2.840.90.1.${i}`));
      // A person answers the first start's consent question, whose dialog dims the page.
      await session.waitFor(() => session.execute(
        "const d = document.getElementById('usageStatsConsentDialog'); if (d && d.open) d.querySelector('#usageStatsConsentDecline').click(); return !(d && d.open);"),
      { timeoutMs: 30000 });
      // The import waits at its copy, so its panel stays on the screen.
      await session.execute(`const rt = window.__RUNTIME__;
        const invoke = rt.core.invoke;
        const gate = new Promise((resolve) => { window.__releaseCopy = resolve; });
        rt.core.invoke = function (command, args) {
          if (command !== 'copy_into_library') return invoke.call(rt.core, command, args);
          rt.core.invoke = invoke;
          return gate.then(() => invoke.call(rt.core, command, args));
        };
        window.__importDone = KorvaleApp.desktopLibrary.runImport([arguments[0]]).then((r) => r.imported, (e) => 'failed: ' + e);`, [held]);
      await session.waitFor(() => session.execute(
        "return document.getElementById('importProgressDetail').textContent === '0/4 files processed' && !document.getElementById('importProgress').hidden;"));
      const parseColor = (text) => text.match(/\d+/g).slice(0, 3).map(Number);
      const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);
      const look = async () => {
        const geometry = await session.execute(`const box = (id) => { const r = document.getElementById(id).getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width }; };
          const fill = document.getElementById('importProgressFill');
          const detail = document.getElementById('importProgressDetail');
          return { panel: box('importProgress'), heading: box('importProgressText'), detail: box('importProgressDetail'),
            bar: (() => { const r = fill.parentElement.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width }; })(),
            surface: getComputedStyle(document.getElementById('importProgress')).backgroundColor,
            accent: getComputedStyle(fill).backgroundColor, track: getComputedStyle(fill.parentElement).backgroundColor,
            fits: detail.scrollWidth <= detail.clientWidth, detailText: detail.textContent,
            headingText: document.getElementById('importProgressText').textContent };`);
        const shot = decodePng(await session.screenshot());
        const surface = parseColor(geometry.surface);
        // Pixels of text (anything far from the panel's own colour) in a band of rows, away from the
        // panel's rounded corners.
        const ink = (top, bottom) => {
          let n = 0;
          for (let y = Math.ceil(top); y < Math.floor(bottom); y += 1) {
            for (let x = Math.ceil(geometry.panel.left) + 12; x < Math.floor(geometry.panel.right) - 12; x += 1) {
              if (!near(shot.pixel(x, y).slice(0, 3), surface)) n += 1;
            }
          }
          return n;
        };
        const row = Math.round((geometry.bar.top + geometry.bar.bottom) / 2);
        let filled = 0;
        let track = 0;
        for (let x = Math.ceil(geometry.bar.left); x < Math.floor(geometry.bar.right); x += 1) {
          const px = shot.pixel(x, row).slice(0, 3);
          if (near(px, parseColor(geometry.accent))) filled += 1;
          else if (near(px, parseColor(geometry.track))) track += 1;
        }
        return { ...geometry, share: filled / geometry.bar.width, track: track / geometry.bar.width,
          headingInk: ink(geometry.heading.top, geometry.heading.bottom), detailInk: ink(geometry.detail.top, geometry.detail.bottom),
          gapInk: ink(geometry.detail.bottom + 1, geometry.bar.top - 1), belowInk: ink(geometry.bar.bottom + 1, geometry.panel.bottom - 2) };
      };

      const waiting = await look();
      assert.equal(waiting.headingText, "Importing files...");
      assert.ok(waiting.headingInk > 100 && waiting.detailInk > 100, `heading and counts are drawn (${waiting.headingInk}, ${waiting.detailInk})`);
      assert.ok(waiting.share < 0.01 && waiting.track > 0.95, `nothing processed: an empty bar (${waiting.share}, ${waiting.track})`);

      // A report of a larger import, as the pipeline makes them: the panel shows it as it is.
      await session.execute(`KorvaleApp.library.updateImportProgress({ phase: 'importing', discovered: 10000, processed: 3700,
        copied: 3650, skipped: 20, invalid: 20, errors: 10, collisions: 0, currentPath: '' });`);
      const moved = await look();
      assert.equal(moved.detailText, "3700/10000 files processed (3650 copied, 20 skipped, 20 non-DICOM, 10 errors)");
      assert.ok(moved.fits, "the counts fit their line");
      assert.ok(Math.abs(moved.share - 0.37) < 0.01, `the bar is filled to 37% (${moved.share})`);
      assert.ok(moved.detailInk > waiting.detailInk, "the longer counts are drawn");
      assert.ok(moved.detail.bottom <= moved.bar.top && moved.bar.bottom < moved.panel.bottom, "the counts and the bar lie inside the panel");
      assert.deepEqual([moved.gapInk, moved.belowInk], [0, 0], "nothing spills below the counts or the bar");

      await session.execute("window.__releaseCopy();");
      assert.equal(await session.executeAsync("arguments[0](window.__importDone);"), 4);
      assert.equal(await session.execute("return document.getElementById('importProgress').hidden;"), true);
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
      assert.deepEqual(rows, [{ n: 9 }], "the three imported first, the two of the later import and the four of the held one");
    } finally {
      await app.stop();
      fs.rmSync(env.home, { recursive: true, force: true });
      fs.rmSync(incoming, { recursive: true, force: true });
    }
  });
});
