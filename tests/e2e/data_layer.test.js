"use strict";
// The page's data layer in the real program, on the real library database through the real SQL
// and file-system plugins: notes, comments, report files, library configuration, scan index and
// import jobs, the two one-time imports of older storage, and what survives a restart.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, inPage } = require("./lib/harness");

function sql(session, query, values = []) {
  return inPage(session, async (q, v) => (await _NotesDesktop.getDesktopDb()).select(q, v), query, values);
}

// An old web-view storage database as WebKit writes it: values are UTF-16LE text.
function writeLegacyStore(file, items, mtimeSeconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.rmSync(file, { force: true });
  const rows = Object.entries(items).map(([key, value]) =>
    `INSERT INTO ItemTable VALUES ('${key}', X'${Buffer.from(value, "utf16le").toString("hex")}');`);
  execFileSync("sqlite3", [file, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL);" + rows.join("")]);
  fs.utimesSync(file, mtimeSeconds, mtimeSeconds);
}

// A 1x1 PNG.
const PNG_BYTES = Buffer.from(
  "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8ffff3f0005fe02fea7d6a4bb0000000049454e44ae426082",
  "hex",
);

// The file name a report id gets: its readable part and the first 16 bytes of its SHA-256 digest.
const reportBase = (id) => `${id.replace(/[^A-Za-z0-9._-]+/g, "_").replace(/^_+|_+$/g, "") || "report"}-`
  + require("node:crypto").createHash("sha256").update(id).digest("hex").slice(0, 32);

function listDir(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : null;
}

async function startPage(env) {
  const app = await launch({ env, keepHome: true });
  await app.session.timeouts({ script: 180000 });
  // The page's start-up scan of the managed library records itself in the library configuration;
  // the checks below start after it, so that they never race that write.
  await app.session.waitFor(() => app.session.execute(
    "return document.readyState === 'complete' && !!window.NotesAPI && !!(window.KorvaleApp && KorvaleApp.state && KorvaleApp.state.libraryStartup);"));
  await inPage(app.session, () => KorvaleApp.state.libraryStartup);
  return app;
}

test("the data layer on the library database", async (t) => {
  const env = makeHome();
  const webkit = path.join(env.home, "Library", "WebKit");
  const older = path.join(webkit, "org.quillora.desktop", "WebsiteData", "LocalStorage", "localstorage.sqlite3");
  const newer = path.join(webkit, "korvale-desktop", "localstorage.sqlite3");
  writeLegacyStore(older, {
    "korvale-notes-v3": JSON.stringify({ studies: { "S-LEG": { description: "from the older store", comments: [{ text: "old", time: 5 }] } } }),
    "korvale-library-config": JSON.stringify({ folder: "/older/folder", importHistory: [{ sourcePath: "/old", importedAt: "o", fileCount: 2, studyCount: 2 }] }),
  }, 1_600_000_000);
  writeLegacyStore(newer, {
    "korvale-notes-v3": JSON.stringify({ studies: { "S-LEG": { description: "from the newer store" } } }),
    "korvale-library-config": JSON.stringify({ folder: "/newer/folder", importHistory: [{ sourcePath: "/x", importedAt: "t", fileCount: 1, studyCount: 1 }, { bad: 1 }] }),
  }, 1_700_000_000);

  // The page's own start-up opens the library database and runs both one-time imports at once, so
  // the web storage they read is seeded in a first run whose database and report files are then
  // set aside; the run under test is the first use of a fresh database with that storage.
  {
    const seeding = await startPage(env);
    try {
      await inPage(seeding.session, async (pngHex) => {
        localStorage.setItem("korvale-notes-v3", JSON.stringify({ studies: { "S-LS": {
          description: "  web storage description ", comments: [{ text: " first ", time: 10 }, { text: "   " }],
          series: { "SER|a": { description: "series text", comments: [{ text: "series comment", time: 11 }] } },
          reports: [{ id: "gone", filePath: "/nowhere/x.pdf", name: "gone.pdf" }],
        } } }));
        localStorage.setItem("korvale-comments", JSON.stringify({ comments: { "S-V2": {
          description: "v2 description", study: [{ text: "v2 comment", time: 20 }],
          series: { "SER2": [{ text: "v2 series comment", time: 21 }] },
          reports: [{ id: "blob-png", name: "scan.png", type: "png" }, { id: "blob-txt", name: "notes.txt" }],
        } } }));
        const png = Uint8Array.from(pngHex.match(/../g).map((h) => parseInt(h, 16)));
        await new Promise((resolve, reject) => {
          const open = indexedDB.open("korvale-reports", 1);
          open.onupgradeneeded = () => open.result.createObjectStore("reports");
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const tx = open.result.transaction("reports", "readwrite");
            tx.objectStore("reports").put({ blob: new Blob([png], { type: "image/png" }) }, "blob-png");
            tx.objectStore("reports").put({ blob: new Blob(["plain"], { type: "text/plain" }) }, "blob-txt");
            tx.oncomplete = () => { open.result.close(); resolve(); };
            tx.onerror = () => reject(tx.error);
          };
        });
      }, PNG_BYTES.toString("hex"));
    } finally {
      await seeding.stop();
    }
    for (const name of ["viewer.db", "viewer.db-wal", "viewer.db-shm", "viewer.db.meta"]) {
      fs.rmSync(path.join(env.dataDir, name), { force: true });
    }
    fs.rmSync(path.join(env.dataDir, "reports"), { recursive: true, force: true });
  }

  let app = await startPage(env);
  try {
    let { session } = app;

    await t.test("first use runs both one-time imports; a failed old report file keeps the web-storage import pending", async () => {
      const result = await inPage(session, async () => {
        const notes = await NotesAPI.loadNotes(["S-LS", "S-V2", "S-LEG"]);
        const db = await _NotesDesktop.getDesktopDb();
        const flags = await db.select("SELECT key, value FROM app_config WHERE key LIKE '%migrated' ORDER BY key");
        const config = await NotesAPI.loadDesktopLibraryConfig();
        return { notes, flags, config };
      });
      const { notes, flags, config } = result;
      assert.equal(notes.studies["S-LS"].description, "web storage description");
      assert.deepEqual(notes.studies["S-LS"].comments.map((c) => [c.text, c.time]), [["first", 10]]);
      assert.equal(notes.studies["S-LS"].series["SER|a"].description, "series text");
      assert.deepEqual(notes.studies["S-LS"].reports, [], "a report whose file is gone is not imported");
      assert.equal(notes.studies["S-V2"].description, "v2 description");
      assert.deepEqual(notes.studies["S-V2"].series.SER2.comments.map((c) => c.text), ["v2 series comment"]);
      assert.deepEqual(notes.studies["S-V2"].reports.map((r) => [r.id, r.name, r.type]), [["blob-png", "scan.png", "png"]]);
      assert.deepEqual(fs.readFileSync(path.join(env.dataDir, "reports", "S-V2", `${reportBase("blob-png")}.png`)), PNG_BYTES);
      assert.equal(notes.studies["S-LEG"].description, "from the older store", "the oldest store's description wins");
      assert.deepEqual(notes.studies["S-LEG"].comments.map((c) => c.text), ["old"]);
      // The folder itself is the managed library's once the start-up scan has recorded itself; the
      // import history shows whose configuration was taken.
      assert.deepEqual(config.importHistory, [{ sourcePath: "/x", importedAt: "t", fileCount: 1, studyCount: 1 }],
        "the newest store's configuration wins");
      assert.deepEqual(flags, [{ key: "legacy_desktop_browser_store_migrated", value: "1" }]);
    });

    await t.test("descriptions are trimmed and an empty one removes its row", async () => {
      const r = await inPage(session, async () => {
        const out = {};
        out.saved = await NotesAPI.saveStudyDescription("S1", "  chest CT \n");
        out.series = await NotesAPI.saveSeriesDescription("S1", "1.2|axial", " axial ");
        out.afterSave = await NotesAPI.loadNotes(["S1"]);
        out.emptied = await NotesAPI.saveStudyDescription("S1", "    ");
        out.seriesEmptied = await NotesAPI.saveSeriesDescription("S1", "1.2|axial", "");
        const db = await _NotesDesktop.getDesktopDb();
        out.rows = [await db.select("SELECT * FROM study_notes WHERE study_uid = 'S1'"),
          await db.select("SELECT * FROM series_notes WHERE study_uid = 'S1'")];
        out.noUid = await NotesAPI.saveStudyDescription("", "x");
        return out;
      });
      assert.deepEqual(r.saved, { description: "chest CT", comments: [], series: {}, reports: [] });
      assert.deepEqual(r.series, { description: "axial", comments: [] });
      assert.equal(r.afterSave.studies.S1.description, "chest CT");
      assert.equal(r.afterSave.studies.S1.series["1.2|axial"].description, "axial");
      assert.equal(r.emptied.description, "");
      assert.equal(r.seriesEmptied.description, "");
      assert.deepEqual(r.rows, [[], []]);
      assert.equal(r.noUid, null);
    });

    await t.test("comments are added, updated and soft-deleted; only all-digit ids reach old row ids", async () => {
      const r = await inPage(session, async () => {
        const out = {};
        const db = await _NotesDesktop.getDesktopDb();
        out.added = await NotesAPI.addComment("S2", { text: "  first  ", time: 1000 });
        out.series = await NotesAPI.addComment("S2", { text: "on series", time: 1001, seriesUid: "SE" });
        out.blank = await NotesAPI.addComment("S2", { text: "   ", time: 1002 });
        out.duplicate = await NotesAPI.addComment("S2", { text: "first", time: 1000 }).then(() => "stored", (e) => "failed: " + e);
        out.updated = await NotesAPI.updateComment("S2", out.added.record_uuid, { text: " edited ", time: 3000 });
        // A row as an older release left it: no record UUID.
        const legacy = await db.execute("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('S2', '', 'legacy', 500)");
        out.legacyId = legacy.lastInsertId;
        out.digitsUuid = await NotesAPI.updateComment("S2", `${legacy.lastInsertId}e4d-not-a-row`, { text: "hijack", time: 1 });
        out.digitsDelete = await NotesAPI.deleteComment("S2", `${legacy.lastInsertId}abc`);
        out.legacyUpdate = await NotesAPI.updateComment("S2", String(legacy.lastInsertId), { text: "legacy edited", time: 2000 });
        out.deleted = await NotesAPI.deleteComment("S2", out.series.id);
        out.missing = await NotesAPI.deleteComment("S2", "no-such-comment");
        out.notes = await NotesAPI.loadNotes(["S2"]);
        out.rows = await db.select("SELECT text, time, series_uid, deleted_at IS NOT NULL AS deleted FROM comments WHERE study_uid = 'S2' ORDER BY id");
        return out;
      });
      assert.match(r.added.id, /^[0-9a-f-]{36}$/);
      assert.equal(r.added.record_uuid, r.added.id);
      assert.deepEqual([r.added.text, r.added.time, r.added.created_at, r.added.updated_at], ["first", 1000, 1000, 1000]);
      assert.equal(typeof r.added.legacy_id, "number");
      assert.equal(r.blank, null);
      assert.match(r.duplicate, /^failed: .*UNIQUE/);
      assert.deepEqual(r.updated, { id: r.added.id, record_uuid: r.added.id, text: "edited", time: 3000, updated_at: 3000 });
      assert.equal(r.digitsUuid, null);
      assert.equal(r.digitsDelete, false);
      assert.equal(r.legacyUpdate.text, "legacy edited");
      assert.equal(r.deleted, true);
      assert.equal(r.missing, false);
      assert.deepEqual(r.notes.studies.S2.comments.map((c) => [c.text, c.time]), [["legacy edited", 2000], ["edited", 3000]]);
      assert.deepEqual(r.notes.studies.S2.series, {}, "a series whose only comment is deleted has no entry");
      assert.deepEqual(r.rows, [
        { text: "edited", time: 3000, series_uid: "", deleted: 0 },
        { text: "on series", time: 1001, series_uid: "SE", deleted: 1 },
        { text: "legacy edited", time: 2000, series_uid: "", deleted: 0 },
      ]);
    });

    await t.test("report upload, replacement with another extension and delete leave exactly the expected files", async () => {
      const reports = path.join(env.dataDir, "reports");
      // Files the page must never remove: one elsewhere in the data directory, one in another
      // study's folder. Rows pointing at them are stored as an import could have left them.
      const keepOutside = path.join(env.dataDir, "library", "keep.pdf");
      const keepOther = path.join(reports, "OTHER", "keep.pdf");
      for (const file of [keepOutside, keepOther]) {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, "keep");
      }
      const r = await inPage(session, async (pngHex, keepOutsidePath, keepOtherPath) => {
        const out = {};
        const png = Uint8Array.from(pngHex.match(/../g).map((h) => parseInt(h, 16)));
        const pdf = new File(["%PDF-1.4 first"], "Report.PDF", { type: "application/pdf" });
        out.pdf = await NotesAPI.uploadReport("1.2.840.5", pdf, { id: "rep/../1", addedAt: 100, updatedAt: 200 });
        out.pdfUrl = NotesAPI.getReportFileUrl("rep/../1");
        out.png = await NotesAPI.uploadReport("1.2.840.5", new File([png], "scan.png", { type: "image/png" }), { id: "rep/../1", name: " Scan " });
        out.pngPath = NotesAPI.getReportFilePath("rep/../1");
        out.pngLoads = await new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth);
          img.onerror = () => resolve("error");
          img.src = NotesAPI.getReportFileUrl("rep/../1");
        });
        // A refused upload rejects with its reason, which the user's alert carries.
        const refusal = (p) => p.then((v) => ["stored", v], (e) => ["refused", String(e.message)]);
        out.otherStudy = await refusal(NotesAPI.uploadReport("1.2.840.6", new File(["x"], "x.pdf"), { id: "rep/../1" }));
        out.unsupported = await refusal(NotesAPI.uploadReport("1.2.840.5", new File(["x"], "x.txt", { type: "text/plain" }), { id: "t1" }));
        out.refused = [];
        for (const uid of ["..", ".", "a/b", "a\\b"]) {
          out.refused.push((await refusal(NotesAPI.uploadReport(uid, new File(["x"], "x.pdf"), { id: "r-" + uid })))[0]);
        }
        out.empty = await NotesAPI.uploadReport("", new File(["x"], "x.pdf"), { id: "r-empty" });
        const db = await _NotesDesktop.getDesktopDb();
        out.row = await db.select("SELECT id, study_uid, name, type, size, file_path, added_at FROM reports WHERE id = 'rep/../1'");
        for (const [id, study, file] of [["far", "1.2.840.5", keepOutsidePath], ["other", "1.2.840.5", keepOtherPath]]) {
          await db.execute("INSERT INTO reports (id, study_uid, name, type, size, file_path, added_at, updated_at) VALUES (?, ?, 'k', 'pdf', 4, ?, 1, 1)", [id, study, file]);
        }
        out.loaded = (await NotesAPI.loadNotes(["1.2.840.5"])).studies["1.2.840.5"].reports.map((x) => x.id);
        out.farDeleted = await NotesAPI.deleteReport("1.2.840.5", "far");
        out.otherReplaced = await NotesAPI.uploadReport("1.2.840.5", new File(["%PDF new"], "n.pdf"), { id: "other" });
        out.deleted = await NotesAPI.deleteReport("1.2.840.5", "rep/../1");
        out.afterDelete = [NotesAPI.getReportFileUrl("rep/../1"), NotesAPI.getReportFilePath("rep/../1")];
        out.unknown = await NotesAPI.deleteReport("1.2.840.5", "never-stored");
        out.rows = await db.select("SELECT id, file_path FROM reports WHERE study_uid = '1.2.840.5' ORDER BY id");
        return out;
      }, PNG_BYTES.toString("hex"), keepOutside, keepOther);
      const folder = path.join(reports, "1.2.840.5");
      assert.equal(r.pdf.filePath, path.join(folder, `${reportBase("rep/../1")}.pdf`));
      assert.deepEqual([r.pdf.name, r.pdf.type, r.pdf.addedAt, r.pdf.updatedAt], ["Report.PDF", "pdf", 100, 200]);
      assert.equal(r.pdfUrl, "asset://localhost/" + encodeURIComponent(r.pdf.filePath));
      assert.equal(r.png.filePath, path.join(folder, `${reportBase("rep/../1")}.png`));
      assert.deepEqual([r.png.name, r.png.type, r.png.addedAt, r.png.size], ["Scan", "png", 100, PNG_BYTES.length]);
      assert.equal(r.pngPath, r.png.filePath);
      assert.equal(r.pngLoads, 1, "the report is served through the asset protocol");
      assert.deepEqual(r.otherStudy, ["refused", "Report ID already belongs to a different study."]);
      assert.deepEqual(r.unsupported, ["refused", "Unsupported report file type."]);
      assert.deepEqual(r.refused, ["refused", "refused", "refused", "refused"]);
      assert.equal(r.empty, null);
      assert.deepEqual(r.row, [{ id: "rep/../1", study_uid: "1.2.840.5", name: "Scan", type: "png", size: PNG_BYTES.length,
        file_path: r.png.filePath, added_at: 100 }]);
      assert.deepEqual(r.loaded, ["far", "other", "rep/../1"]);
      assert.equal(r.farDeleted, true);
      assert.equal(r.otherReplaced.filePath, path.join(folder, `${reportBase("other")}.pdf`));
      assert.equal(r.deleted, true);
      assert.deepEqual(r.afterDelete, ["", ""]);
      assert.equal(r.unknown, true);
      assert.deepEqual(r.rows, [{ id: "other", file_path: path.join(folder, `${reportBase("other")}.pdf`) }]);
      assert.deepEqual(listDir(folder), [`${reportBase("other")}.pdf`]);
      assert.deepEqual(listDir(reports), ["1.2.840.5", "OTHER", "S-V2"], "refused study UIDs created no folder");
      assert.equal(fs.readFileSync(keepOutside, "utf8"), "keep");
      assert.equal(fs.readFileSync(keepOther, "utf8"), "keep");
      assert.deepEqual(listDir(path.dirname(env.dataDir)).filter((n) => n !== "org.quillora.desktop"), []);
      assert.equal(fs.existsSync(path.join(env.dataDir, "a")), false);
    });

    await t.test("the library configuration is stored as the exact JSON of its normalised record", async () => {
      const r = await inPage(session, async () => {
        const saved = await NotesAPI.saveDesktopLibraryConfig({ folder: "/Users/me/DICOM \"ü\"", lastScan: 1712000000000, extra: 1,
          managedLibrary: false, importHistory: [{ sourcePath: "/a", importedAt: "2024", fileCount: 3, studyCount: 1, more: true }, { sourcePath: 1 }] });
        const db = await _NotesDesktop.getDesktopDb();
        const rows = await db.select("SELECT value FROM app_config WHERE key = 'desktop_library_config'");
        return { saved, stored: rows[0].value, loaded: await NotesAPI.loadDesktopLibraryConfig() };
      });
      const expected = { folder: '/Users/me/DICOM "ü"', lastScan: null, managedLibrary: true,
        importHistory: [{ sourcePath: "/a", importedAt: "2024", fileCount: 3, studyCount: 1, more: true }] };
      assert.equal(r.stored, JSON.stringify(expected));
      assert.deepEqual(r.saved, expected);
      assert.deepEqual(r.loaded, expected);
    });

    await t.test("scan index: pages, prunes and replacement of roots holding quotes and non-ASCII characters", async () => {
      const r = await inPage(session, async () => {
        const out = {};
        const rootA = "/lib/it's \"quoted\" ü";
        const rootB = "/lib/日本語 root";
        const entries = [];
        for (let i = 0; i < 600; i += 1) {
          const root = i % 2 ? rootB : rootA;
          entries.push({ path: `${root}/f${String(i).padStart(4, "0")}.dcm`, rootPath: root, size: "12.7", modifiedMs: i,
            renderable: i % 3 === 0, metaJson: i % 3 === 0 ? JSON.stringify({ i }) : 7 });
        }
        entries.push({ path: "", rootPath: rootA }, { path: "/x", rootPath: "" }, null);
        out.saved = await NotesAPI.saveDesktopScanCacheEntries(entries, 1);
        const pages = [];
        let afterPath = "";
        for (;;) {
          const page = await NotesAPI.loadDesktopScanCachePage([rootA, rootA, "", rootB], { afterPath, limit: 250 });
          pages.push(page.length);
          if (page.length < 250) break;
          afterPath = page[page.length - 1].path;
        }
        out.pages = pages;
        out.firstRow = (await NotesAPI.loadDesktopScanCachePage(rootA, { limit: 1 }))[0];
        out.onlyA = (await NotesAPI.loadDesktopScanCache(rootA)).length;
        out.otherVersion = (await NotesAPI.loadDesktopScanCache(rootA, 2)).length;
        out.limitZero = (await NotesAPI.loadDesktopScanCachePage(rootA, { limit: 0 })).length;
        out.limitText = (await NotesAPI.loadDesktopScanCachePage([rootA, rootB], { limit: "abc" })).length;
        const cut = Date.now() + 1;
        out.noCutoff = await NotesAPI.pruneDesktopScanCacheEntries(rootA, {});
        // The rewrite must fall after the cut-off's millisecond; a call can take less than one.
        while (Date.now() <= cut) await new Promise((resolve) => setTimeout(resolve, 1));
        out.rewritten = await NotesAPI.saveDesktopScanCacheEntries(entries.slice(0, 10), 1);
        await new Promise((resolve) => setTimeout(resolve, 5));
        out.pruned = await NotesAPI.pruneDesktopScanCacheEntries([rootA], { beforeUpdatedAt: cut });
        out.leftA = (await NotesAPI.loadDesktopScanCache(rootA)).map((row) => row.path).sort();
        // The page query as the layer sends it, planned by SQLite on the real schema: it walks the
        // path key from the last page's end instead of sorting all of the roots' rows per page.
        const db = await _NotesDesktop.getDesktopDb();
        out.plan = (await db.select("EXPLAIN QUERY PLAN " + _NotesDesktop.scanCachePageQuery(2), [rootA, rootB, 1, rootA, 100]))
          .map((row) => row.detail);
        return out;
      });
      assert.equal(r.saved, 600);
      assert.deepEqual(r.pages, [250, 250, 100]);
      assert.deepEqual(r.firstRow, { path: "/lib/it's \"quoted\" ü/f0000.dcm", root_path: "/lib/it's \"quoted\" ü", size: 12,
        modified_ms: 0, scanner_version: 1, renderable: 1, meta_json: '{"i":0}' });
      assert.equal(r.onlyA, 300);
      assert.equal(r.otherVersion, 0);
      assert.equal(r.limitZero, 1);
      assert.equal(r.limitText, 600);
      assert.equal(r.noCutoff, 0);
      assert.equal(r.rewritten, 10);
      assert.equal(r.pruned, 295);
      assert.deepEqual(r.leftA, ["f0000", "f0002", "f0004", "f0006", "f0008"].map((n) => `/lib/it's "quoted" ü/${n}.dcm`));
      assert.ok(!r.plan.some((step) => /TEMP B-TREE/.test(step)), r.plan.join("; "));
      assert.ok(r.plan.some((step) => /sqlite_autoindex_desktop_scan_cache_1 \(path>\?\)/.test(step)), r.plan.join("; "));
    });

    await t.test("replacing roots is all or nothing and never takes in another module's statements", async () => {
      const root = "/lib/replace 'me' ü";
      await inPage(session, async (root) => {
        const old = Array.from({ length: 5 }, (_, i) => ({ path: `${root}/old${i}`, rootPath: root, size: i }));
        await NotesAPI.saveDesktopScanCacheEntries(old, 1);
      }, root);
      // The last row makes the final move fail, after every staged chunk has been written. The page
      // may not make triggers, so the failure is put in from outside the program.
      const database = path.join(env.dataDir, "viewer.db");
      execFileSync("sqlite3", [database, `CREATE TRIGGER fail_scan_move BEFORE INSERT ON desktop_scan_cache
        WHEN NEW.path = '${root.replace(/'/g, "''")}/new0999' BEGIN SELECT RAISE(ABORT, 'injected failure'); END`]);
      const first = await inPage(session, async (root) => {
        const out = {};
        const db = await _NotesDesktop.getDesktopDb();
        const fresh = Array.from({ length: 1000 }, (_, i) => ({ path: `${root}/new${String(i).padStart(4, "0")}`, rootPath: root, size: i, renderable: true }));
        const saving = NotesAPI.saveDesktopScanCacheEntries(fresh, 1, { replaceRoots: [root] });
        // Another module writes while the save is under way.
        const described = NotesAPI.saveStudyDescription("S-CONCURRENT", "written during the save");
        out.failed = await saving.then(() => "saved", (e) => String(e.message || e));
        await described;
        out.afterFailure = (await NotesAPI.loadDesktopScanCache(root)).map((row) => row.path).sort();
        out.description = (await NotesAPI.loadNotes(["S-CONCURRENT"])).studies["S-CONCURRENT"].description;
        out.staging = (await db.select("SELECT COUNT(*) AS n FROM desktop_scan_cache WHERE root_path NOT LIKE '/%'"))[0].n;
        return out;
      }, root);
      execFileSync("sqlite3", [database, "DROP TRIGGER fail_scan_move"]);
      const r = await inPage(session, async (root) => {
        const out = {};
        const db = await _NotesDesktop.getDesktopDb();
        const fresh = Array.from({ length: 1000 }, (_, i) => ({ path: `${root}/new${String(i).padStart(4, "0")}`, rootPath: root, size: i, renderable: true }));
        out.replaced = await NotesAPI.saveDesktopScanCacheEntries(fresh, 1, { replaceRoots: [root] });
        const rows = await NotesAPI.loadDesktopScanCache(root);
        out.afterReplace = [rows.length, rows.filter((row) => row.path.includes("/old")).length];
        out.sample = (await NotesAPI.loadDesktopScanCachePage(root, { limit: 1 }))[0];
        out.stagingAfter = (await db.select("SELECT COUNT(*) AS n FROM desktop_scan_cache WHERE root_path NOT LIKE '/%'"))[0].n;
        out.cleared = await NotesAPI.saveDesktopScanCacheEntries([], 1, { replaceRoots: root });
        out.afterClear = (await NotesAPI.loadDesktopScanCache(root)).length;
        out.nothing = await NotesAPI.saveDesktopScanCacheEntries([{ path: "" }], 1);
        return out;
      }, root);
      assert.match(first.failed, /injected failure/);
      assert.deepEqual(first.afterFailure, [0, 1, 2, 3, 4].map((i) => `/lib/replace 'me' ü/old${i}`));
      assert.equal(first.description, "written during the save");
      assert.equal(first.staging, 0);
      assert.equal(r.replaced, 1000);
      assert.deepEqual(r.afterReplace, [1000, 0]);
      assert.deepEqual(r.sample, { path: "/lib/replace 'me' ü/new0000", root_path: "/lib/replace 'me' ü", size: 0, modified_ms: null,
        scanner_version: 1, renderable: 1, meta_json: null });
      assert.equal(r.stagingAfter, 0);
      assert.equal(r.cleared, 0);
      assert.equal(r.afterClear, 0);
      assert.equal(r.nothing, 0);
    });

    await t.test("import jobs: plain inserts, updates of the fixed columns only, running jobs oldest first", async () => {
      const r = await inPage(session, async () => {
        const out = {};
        out.saved = await NotesAPI.saveImportJob({ id: "job-b", source_path: "/in/b", started_at: 200 });
        await NotesAPI.saveImportJob({ id: "job-a", source_path: "/in/a", started_at: 100, imported_count: "3x" });
        await NotesAPI.saveImportJob({ id: "job-c", started_at: 50, status: "completed" });
        out.duplicate = await NotesAPI.saveImportJob({ id: "job-a", started_at: 1 }).then(() => "stored", () => "failed");
        out.noId = await NotesAPI.saveImportJob({ id: 7 }).then(() => "stored", (e) => e.message);
        await NotesAPI.updateImportJob("job-b", { imported_count: 9.9, status: "completed", completed_at: 300,
          "status = 'hacked' --": "x", id: "renamed", source_path: "/elsewhere" });
        await NotesAPI.updateImportJob("job-a", {});
        await NotesAPI.updateImportJob("no-such-job", { status: "failed" });
        out.badId = await NotesAPI.updateImportJob("", { status: "failed" }).then(() => "updated", (e) => e.message);
        out.running = await NotesAPI.loadRunningImportJobs();
        const db = await _NotesDesktop.getDesktopDb();
        out.b = await db.select("SELECT * FROM import_jobs WHERE id = 'job-b'");
        return out;
      });
      assert.deepEqual(r.saved, { id: "job-b", source_path: "/in/b", started_at: 200 });
      assert.equal(r.duplicate, "failed");
      assert.equal(r.noId, "saveImportJob requires a job with a string id");
      assert.equal(r.badId, "updateImportJob requires a string id");
      assert.deepEqual(r.running, [{ id: "job-a", source_path: "/in/a", started_at: 100, completed_at: null, imported_count: 3,
        skipped_count: 0, error_count: 0, status: "running" }]);
      assert.deepEqual(r.b, [{ id: "job-b", source_path: "/in/b", started_at: 200, completed_at: 300, imported_count: 9,
        skipped_count: 0, error_count: 0, status: "completed" }]);
    });

    await t.test("loadNotes for more studies than SQLite binds in one statement gives every study's notes", async () => {
      const r = await inPage(session, async () => {
        // This SQLite binds at most 250000 values in one statement.
        const uids = Array.from({ length: 260000 }, (_, i) => `1.2.826.${i}`);
        await NotesAPI.saveStudyDescription(uids[0], "first");
        await NotesAPI.saveStudyDescription(uids[259999], "last");
        await NotesAPI.addComment(uids[130000], { text: "middle", time: 7 });
        const db = await _NotesDesktop.getDesktopDb();
        const oneStatement = await db.select(`SELECT study_uid FROM study_notes WHERE study_uid IN (${uids.map(() => "?").join(",")})`, uids)
          .then(() => "accepted", (e) => String(e));
        const notes = await NotesAPI.loadNotes(uids);
        return { oneStatement, notes: Object.entries(notes.studies).map(([uid, s]) => [uid, s.description, s.comments.map((c) => c.text)]) };
      });
      assert.match(r.oneStatement, /too many SQL variables/, "the list is beyond one statement's limit");
      assert.deepEqual(r.notes.sort(), [["1.2.826.0", "first", []], ["1.2.826.130000", "", ["middle"]], ["1.2.826.259999", "last", []]].sort());
    });

    await t.test("a restart keeps the notes; the pending web-storage import runs again without duplicating rows", async () => {
      await app.stop();
      // The older store changes between runs; its import is done and must not run again.
      writeLegacyStore(older, { "korvale-notes-v3": JSON.stringify({ studies: { "S-LATE": { description: "too late" } } }) }, 1_650_000_000);
      app = await startPage(env);
      session = app.session;
      const first = await inPage(session, async () => {
        const notes = await NotesAPI.loadNotes(["S1", "S2", "S-LS", "S-V2", "S-LATE", "1.2.840.5"]);
        const db = await _NotesDesktop.getDesktopDb();
        const flags = await db.select("SELECT key FROM app_config WHERE key LIKE '%migrated' ORDER BY key");
        const comments = await db.select("SELECT COUNT(*) AS n FROM comments WHERE study_uid IN ('S-LS', 'S-V2')");
        return { notes, flags, comments: comments[0].n };
      });
      assert.deepEqual(first.notes.studies.S2.comments.map((c) => c.text), ["legacy edited", "edited"]);
      assert.deepEqual(first.notes.studies["1.2.840.5"].reports.map((x) => x.id), ["other"]);
      assert.equal(first.notes.studies["S-LS"].description, "web storage description");
      assert.equal(first.notes.studies["S-LATE"], undefined);
      assert.equal(first.comments, 4);
      assert.deepEqual(first.flags, [{ key: "legacy_desktop_browser_store_migrated" }]);

      // Once the unreadable old file is gone the import completes, and then never runs again.
      await inPage(session, async () => new Promise((resolve, reject) => {
        const open = indexedDB.open("korvale-reports");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction("reports", "readwrite");
          tx.objectStore("reports").delete("blob-txt");
          tx.oncomplete = () => { open.result.close(); resolve(); };
        };
      }));
      await session.refresh();
      await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.NotesAPI;"));
      const second = await inPage(session, async () => {
        await NotesAPI.loadNotes(["S-LS"]);
        localStorage.setItem("korvale-notes-v3", JSON.stringify({ studies: { "S-NEW": { description: "after the flag" } } }));
        const db = await _NotesDesktop.getDesktopDb();
        return (await db.select("SELECT key FROM app_config WHERE key LIKE '%migrated' ORDER BY key")).map((row) => row.key);
      });
      assert.deepEqual(second, ["legacy_desktop_browser_store_migrated", "localstorage_migrated"]);
      await session.refresh();
      await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.NotesAPI;"));
      const third = await inPage(session, async () => (await NotesAPI.loadNotes(["S-NEW"])).studies);
      assert.deepEqual(third, {});
    });
  } finally {
    await app.stop();
  }
});
