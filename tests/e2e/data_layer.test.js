"use strict";
// The page's data layer in the real program, on the real library database through the real SQL
// and file-system plugins: notes, comments, report files, library configuration, scan index and
// import jobs, the two one-time imports of older storage, and what survives a restart.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome } = require("./lib/harness");

// Runs `fn` (a function written here) in the page with `args`; resolves its value, or throws with
// the page's error message.
async function inPage(session, fn, ...args) {
  const reply = await session.executeAsync(
    `const args = Array.from(arguments); const done = args.pop();
     (${fn.toString()})(...args).then((v) => done({ ok: true, v: v === undefined ? null : v }),
       (e) => done({ ok: false, e: String((e && e.message) || e) }));`,
    args,
  );
  if (!reply.ok) throw new Error("page: " + reply.e);
  return reply.v;
}

function sql(session, query, values = []) {
  return inPage(session, async (q, v) => (await _NotesDesktop.getDesktopDb()).select(q, v), query, values);
}

// An old web-view storage database as WebKit writes it: values are UTF-16LE text.
function writeLegacyStore(file, items, mtimeSeconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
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

function listDir(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : null;
}

async function startPage(env) {
  const app = await launch({ env, keepHome: true });
  await app.session.timeouts({ script: 180000 });
  await app.session.waitFor(() => app.session.execute("return document.readyState === 'complete' && !!window.NotesAPI;"));
  return app;
}

test("the data layer on the library database", async (t) => {
  const env = makeHome();
  const webkit = path.join(env.home, "Library", "WebKit");
  const older = path.join(webkit, "org.quillora.desktop", "WebsiteData", "LocalStorage", "localstorage.sqlite3");
  const newer = path.join(webkit, "korvale-desktop", "localstorage.sqlite3");
  writeLegacyStore(older, {
    "korvale-notes-v3": JSON.stringify({ studies: { "S-LEG": { description: "from the older store", comments: [{ text: "old", time: 5 }] } } }),
    "korvale-library-config": JSON.stringify({ folder: "/older/folder" }),
  }, 1_600_000_000);
  writeLegacyStore(newer, {
    "korvale-notes-v3": JSON.stringify({ studies: { "S-LEG": { description: "from the newer store" } } }),
    "korvale-library-config": JSON.stringify({ folder: "/newer/folder", importHistory: [{ sourcePath: "/x", importedAt: "t", fileCount: 1, studyCount: 1 }, { bad: 1 }] }),
  }, 1_700_000_000);

  let app = await startPage(env);
  try {
    let { session } = app;

    await t.test("first use runs both one-time imports; a failed old report file keeps the web-storage import pending", async () => {
      const result = await inPage(session, async (pngHex) => {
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
        const notes = await NotesAPI.loadNotes(["S-LS", "S-V2", "S-LEG"]);
        const db = await _NotesDesktop.getDesktopDb();
        const flags = await db.select("SELECT key, value FROM app_config WHERE key LIKE '%migrated' ORDER BY key");
        const config = await NotesAPI.loadDesktopLibraryConfig();
        return { notes, flags, config };
      }, PNG_BYTES.toString("hex"));
      const { notes, flags, config } = result;
      assert.equal(notes.studies["S-LS"].description, "web storage description");
      assert.deepEqual(notes.studies["S-LS"].comments.map((c) => [c.text, c.time]), [["first", 10]]);
      assert.equal(notes.studies["S-LS"].series["SER|a"].description, "series text");
      assert.deepEqual(notes.studies["S-LS"].reports, [], "a report whose file is gone is not imported");
      assert.equal(notes.studies["S-V2"].description, "v2 description");
      assert.deepEqual(notes.studies["S-V2"].series.SER2.comments.map((c) => c.text), ["v2 series comment"]);
      assert.deepEqual(notes.studies["S-V2"].reports.map((r) => [r.id, r.name, r.type]), [["blob-png", "scan.png", "png"]]);
      assert.deepEqual(fs.readFileSync(path.join(env.dataDir, "reports", "S-V2", "blob-png.png")), PNG_BYTES);
      assert.equal(notes.studies["S-LEG"].description, "from the older store", "the oldest store's description wins");
      assert.deepEqual(notes.studies["S-LEG"].comments.map((c) => c.text), ["old"]);
      assert.equal(config.folder, "/newer/folder", "the newest store's configuration wins");
      assert.deepEqual(config.importHistory, [{ sourcePath: "/x", importedAt: "t", fileCount: 1, studyCount: 1 }]);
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
  } finally {
    await app.stop();
  }
});
