"use strict";
// The managed library scan in the real program: a fresh start creates the library folder and
// scans it without a failure; the backend lists the library (no per-file status call from the
// page); an unchanged rescan reads no file; a touched file is read again, a removed one loses its
// index row; new files are probed in parallel, a bounded number at a time.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome, delay, inPage, PROGRAM } = require("./lib/harness");
const { writeDicom, imageElements } = require("../web/helpers/dicom-writer.js");

function image(series, sop, instance = 1) {
  const values = { x0020000d: "1.2.840.99", x0020000e: series, x00080018: sop };
  const elements = imageElements({ rows: 2, cols: 2, extra: [{ tag: "x00200013", vr: "IS", value: String(instance) }] })
    .map((el) => (el.tag in values ? { ...el, value: values[el.tag] } : el));
  return Buffer.from(writeDicom({ elements, pixelSamples: Uint16Array.from([1, 2, 3, 4]) }));
}

// One library scan with every backend call of the page counted by command (and the header
// reads by path, single or in batches), and the most header reads that were in flight at once.
// With `holdFirstRead` the first header read's answer waits (up to 10 s) until a second read has
// been sent, so whether reads overlap does not depend on how fast the backend answers.
const scan = (session, options = {}, { holdFirstRead = false } = {}) => inPage(session, async (options, holdFirstRead) => {
  const rt = window.__RUNTIME__;
  let releaseFirst = null;
  let headerReads = 0;
  const calls = {};
  const headerPaths = [];
  let inFlight = 0;
  let mostInFlight = 0;
  const originals = [];
  const wrap = (object, name, label) => {
    const original = object[name];
    originals.push([object, name, original]);
    object[name] = async function (...args) {
      const key = label || String(args[0]);
      calls[key] = (calls[key] || 0) + 1;
      const header = key === "read_scan_header" || key === "read_scan_headers";
      if (header) {
        if (key === "read_scan_header") headerPaths.push(args[1].path);
        else headerPaths.push(...args[1].paths);
        inFlight += 1;
        mostInFlight = Math.max(mostInFlight, inFlight);
        headerReads += 1;
        if (releaseFirst && headerReads === 2) releaseFirst();
      }
      try {
        const answer = original.apply(this, args);
        if (holdFirstRead && header && headerReads === 1) {
          await new Promise((resolve) => {
            releaseFirst = resolve;
            setTimeout(resolve, 10000);
          });
        }
        return await answer;
      } finally {
        if (header) inFlight -= 1;
      }
    };
  };
  wrap(rt.core, "invoke");
  for (const name of ["readFile", "stat", "lstat", "readDir", "exists"]) if (rt.fs[name]) wrap(rt.fs, name, "fs." + name);
  try {
    const folder = await KorvaleApp.importPipeline.getLibraryPath();
    const studies = await KorvaleApp.desktopLibrary.loadStudies(folder, options);
    const study = studies.get("1.2.840.99");
    // The study model as the library shows it: studies, their series and slices in order.
    const model = [...studies.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([uid, s]) => ({
      uid, fields: Object.fromEntries(Object.entries(s).filter(([k]) => !["series", "comments", "reports"].includes(k))),
      series: [...s.series.entries()].map(([key, series]) => ({
        key, description: series.seriesDescription, syntax: series.transferSyntax,
        slices: series.slices.map((slice) => JSON.stringify(slice)),
      })).sort((a, b) => (a.key < b.key ? -1 : 1)),
    }));
    return { calls, headerPaths: headerPaths.sort(), mostInFlight, images: study ? study.imageCount : 0, model };
  } finally {
    for (const [object, name, original] of originals) object[name] = original;
  }
}, options, holdFirstRead);

const rows = (session) => inPage(session, async () => {
  const db = await _NotesDesktop.getDesktopDb();
  return db.select("SELECT path, size, renderable FROM desktop_scan_cache ORDER BY path", []);
});

test("the managed library scan", async (t) => {
  const env = makeHome();
  const library = path.join(env.dataDir, "library");
  const app = await launch({ env });
  try {
    const { session } = app;
    await session.timeouts({ script: 120000 });
    await session.waitFor(() => session.execute(
      "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.state && KorvaleApp.state.libraryStartup);"), { timeoutMs: 30000 });
    await inPage(session, () => KorvaleApp.state.libraryStartup);
    await session.execute(`window.__clearIndex = async () => {
      const db = await _NotesDesktop.getDesktopDb();
      await db.execute("DELETE FROM desktop_scan_cache", []);
    };`);

    await t.test("a fresh start creates the library folder and its scan shows no failure", async () => {
      assert.ok(fs.statSync(library).isDirectory());
      const message = await session.execute(
        "const m = document.getElementById('libraryFolderMessage'); return { text: m.textContent, cls: m.className };");
      assert.doesNotMatch(message.cls, /error|warning/, JSON.stringify(message));
      assert.doesNotMatch(message.text, /Failed|failed|No DICOM files found/, JSON.stringify(message));
      const log = app.driverLog.join("");
      assert.doesNotMatch(log, /Failed to access path|outside granted scope|falling back to fs\.readDir/);
    });

    await t.test("a turn the scan gives the page serves a timer that is due before the work goes on", async () => {
      // The web view runs the messages a page posts to itself ahead of its timers; a turn made of
      // a posted message alone left a due timer (and what it draws) waiting two or three turns.
      const turnsBeforeTimer = await inPage(session, async () => {
        const busy = (ms) => {
          const end = performance.now() + ms;
          while (performance.now() < end) { /* work */ }
        };
        const turns = KorvaleApp.sources.pageTurns(0);
        const counts = [];
        for (let round = 0; round < 20; round += 1) {
          let taken = 0;
          let seen = -1;
          setTimeout(() => { seen = taken; }, 0);
          while (seen < 0 && taken < 10) {
            busy(4);
            await turns.pause();
            taken += 1;
          }
          counts.push(seen);
        }
        return counts;
      });
      assert.deepEqual(turnsBeforeTimer, new Array(20).fill(0));
    });

    const file = (name) => path.join(library, "1.2.840.99", name);
    fs.mkdirSync(path.join(library, "1.2.840.99"), { recursive: true });
    fs.writeFileSync(file("1.dcm"), image("1.2.840.99.1", "1.2.840.99.1.1", 1));
    fs.writeFileSync(file("2.dcm"), image("1.2.840.99.1", "1.2.840.99.1.2", 2));
    fs.writeFileSync(file("3.dcm"), image("1.2.840.99.1", "1.2.840.99.1.3", 3));
    fs.writeFileSync(file("notes.bin"), Buffer.from("not an image"));

    await t.test("the backend lists the library: the page asks for no file's status and reads only headers", async () => {
      const first = await scan(session);
      // The four index rows go to the database as one packed batch, one transaction.
      assert.deepEqual(first.calls, { read_scan_manifest: 1, read_scan_headers: 1, "plugin:sql|execute_batch": 1 });
      assert.deepEqual(first.headerPaths, [file("1.dcm"), file("2.dcm"), file("3.dcm"), file("notes.bin")]);
      assert.equal(first.images, 3);
      const indexed = await rows(session);
      assert.deepEqual(indexed.map((r) => [r.path, r.size, r.renderable]), [
        [file("1.dcm"), fs.statSync(file("1.dcm")).size, 1], [file("2.dcm"), fs.statSync(file("2.dcm")).size, 1],
        [file("3.dcm"), fs.statSync(file("3.dcm")).size, 1], [file("notes.bin"), 12, 0]]);
    });

    await t.test("an unchanged rescan reads no file and makes no call per file", async () => {
      const again = await scan(session);
      assert.deepEqual(again.calls, { read_scan_manifest: 1 });
      assert.equal(again.images, 3);
      assert.equal((await rows(session)).length, 4);
    });

    await t.test("a touched file is read again and a removed one loses its index row", async () => {
      await delay(20);
      fs.writeFileSync(file("2.dcm"), Buffer.concat([image("1.2.840.99.1", "1.2.840.99.1.2", 2), Buffer.alloc(10)]));
      fs.rmSync(file("3.dcm"));
      const changed = await scan(session);
      assert.deepEqual(changed.calls, { read_scan_manifest: 1, read_scan_headers: 1, "plugin:sql|execute_batch": 1 });
      assert.deepEqual(changed.headerPaths, [file("2.dcm")]);
      assert.equal(changed.images, 2);
      const indexed = await rows(session);
      assert.deepEqual(indexed.map((r) => [r.path, r.size]), [
        [file("1.dcm"), fs.statSync(file("1.dcm")).size], [file("2.dcm"), fs.statSync(file("2.dcm")).size],
        [file("notes.bin"), 12]]);
    });

    await t.test("the library says how many files it could not read, and why", async () => {
      const footer = () => session.execute(`const n = document.getElementById('libraryStatusNotice');
        return { footer: !document.getElementById('libraryStatusFooter').hidden, shown: !n.hidden && n.getClientRects().length > 0,
          text: n.textContent };`);
      // notes.bin was read at an earlier scan and found not to be DICOM; its row says so.
      await inPage(session, () => KorvaleApp.library.refreshLibrary());
      assert.deepEqual(await footer(), { footer: true, shown: true, text: "1 file could not be read: 1 not an image when last read." });
      await inPage(session, () => __clearIndex());
      await inPage(session, () => KorvaleApp.library.refreshLibrary());
      assert.deepEqual(await footer(), { footer: true, shown: true, text: "1 file could not be read: 1 non-DICOM." });
    });

    await t.test("new files are probed in batches, in parallel, a bounded number at a time", async () => {
      for (let i = 0; i < 600; i += 1) fs.writeFileSync(file(`n${i}.dcm`), image("1.2.840.99.2", `1.2.840.99.2.${i}`, i));
      const grown = await scan(session, {}, { holdFirstRead: true });
      // 600 rows in one call of three statements of up to 256 rows.
      assert.deepEqual(grown.calls, { read_scan_manifest: 1, read_scan_headers: 5, "plugin:sql|execute_batch": 1 });
      assert.equal(grown.headerPaths.length, 600);
      assert.equal(grown.images, 602);
      assert.ok(grown.mostInFlight > 1, `batches ran one at a time (${grown.mostInFlight})`);
      assert.ok(grown.mostInFlight <= 4, `too many batches in flight (${grown.mostInFlight})`);
      // Read one at a time (a backend without batches), the files are probed in parallel too.
      await inPage(session, () => __clearIndex());
      const single = await scan(session, { headerBatch: false }, { holdFirstRead: true });
      assert.equal(single.calls.read_scan_header, 603);
      assert.ok(single.mostInFlight > 1 && single.mostInFlight <= 32, `${single.mostInFlight} probes in flight`);
    });

    await t.test("batched header reads give the same index rows and study model as reading one file at a time", async () => {
      // Every generated fixture (all transfer syntaxes, both byte orders, broken files), a header
      // longer than the first probe, an object without Pixel Data longer than the first probe, an
      // empty file and bytes that are no DICOM.
      const fixtures = path.join(path.dirname(PROGRAM), "fixtures", "dicom");
      const names = fs.readdirSync(fixtures).filter((n) => n.endsWith(".dcm") || n.endsWith(".raw"));
      assert.ok(names.length > 50, `fixtures in ${fixtures}`);
      const into = path.join(library, "fixtures");
      fs.mkdirSync(into, { recursive: true });
      for (const n of names) fs.copyFileSync(path.join(fixtures, n), path.join(into, n));
      const padded = (pad, pixels) => {
        const elements = imageElements({ rows: 2, cols: 2, extra: [{ tag: "x00291010", vr: "OB", value: new Uint8Array(pad) }] })
          .map((el) => (el.tag === "x0020000d" ? { ...el, value: "1.2.840.98" } : el));
        return Buffer.from(writeDicom({ elements, pixelSamples: pixels ? Uint16Array.from([1, 2, 3, 4]) : undefined }));
      };
      fs.writeFileSync(path.join(into, "long-header.dcm"), padded(70000, true));
      fs.writeFileSync(path.join(into, "no-pixels.dcm"), padded(90000, false));
      fs.writeFileSync(path.join(into, "empty.dcm"), Buffer.alloc(0));
      fs.writeFileSync(path.join(into, "noise.bin"), Buffer.alloc(100000, 0x41));
      const indexRows = () => inPage(session, async () => {
        const db = await _NotesDesktop.getDesktopDb();
        return db.select("SELECT path, root_path, size, modified_ms, renderable, meta_json FROM desktop_scan_cache ORDER BY path", []);
      });

      await inPage(session, () => __clearIndex());
      const single = await scan(session, { headerBatch: false });
      const singleRows = await indexRows();
      await inPage(session, () => __clearIndex());
      const batched = await scan(session);
      const batchedRows = await indexRows();
      assert.ok(batched.calls.read_scan_headers >= 6, JSON.stringify(batched.calls));
      // The files a batch cannot settle are read on their own, as before.
      assert.ok(batched.calls.read_scan_header > 0 && batched.calls.read_scan_header < names.length, JSON.stringify(batched.calls));
      assert.equal(batchedRows.length, singleRows.length);
      assert.equal(singleRows.filter((r) => r.path.includes("/fixtures/")).length, names.length + 4);
      for (let i = 0; i < singleRows.length; i += 1) assert.deepEqual(batchedRows[i], singleRows[i], singleRows[i].path);
      // A study takes its own fields from the file that reaches it first, and slices that tie in
      // their sort keep their order of arrival: read one at a time, ten files are in flight and
      // arrive in any order, so only what does not depend on arrival is compared.
      const settledForm = (model) => model.map((study) => ({
        uid: study.uid, seriesCount: study.fields.seriesCount, imageCount: study.fields.imageCount,
        series: study.series.map((series) => ({ ...series, slices: [...series.slices].sort() })),
      }));
      assert.deepEqual(settledForm(batched.model), settledForm(single.model));
      // The header workers run in the program (its content rules let them load the one script it
      // serves for them) and parse as the page does: the file sent to a worker and none parsed
      // here after a worker failed it.
      const pooled = await inPage(session, async (file) => {
        const bytes = new Uint8Array(await window.__RUNTIME__.fs.readFile(file));
        const pool = KorvaleApp.headerBatch.createParsePool();
        try {
          await pool.ready();
          const [result] = await pool.parse(bytes.buffer, [{ offset: 0, length: bytes.length, fileSize: bytes.length }]);
          const here = KorvaleApp.dicom.parseHeaderBytesDetailed(bytes, { fileSize: bytes.length });
          return { workers: pool.stats.inWorkers, here: pool.stats.here, same: result.metaJson === JSON.stringify(here.meta),
            uid: JSON.parse(result.metaJson).sopInstanceUid };
        } finally {
          pool.close();
        }
      }, file("1.dcm"));
      assert.deepEqual(pooled, { workers: 1, here: 0, same: true, uid: "1.2.840.99.1.1" });
      const viewable = singleRows.filter((r) => r.path.includes("/fixtures/") && r.renderable).length;
      assert.ok(viewable > 40, `${viewable} viewable fixtures`);
    });
  } finally {
    await app.stop();
  }
});
