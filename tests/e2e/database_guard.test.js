"use strict";
// The library database cannot be made unopenable from the page: statements on the migration
// record and the creation of triggers and views are refused, and a database whose record the
// migration runner would refuse (changed from outside the program) is set aside at start-up with
// the recovery banner and a fresh library, never shown as an empty library.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, inPage } = require("./lib/harness");

async function startPage(env) {
  const app = await launch({ env, keepHome: true });
  await app.session.timeouts({ script: 60000 });
  await app.session.waitFor(() => app.session.execute(
    "return document.readyState === 'complete' && !!window.NotesAPI && !!(window.KorvaleApp && KorvaleApp.state && KorvaleApp.state.libraryStartup);"));
  await inPage(app.session, () => KorvaleApp.state.libraryStartup);
  return app;
}

const sqlite = (file, query) => execFileSync("sqlite3", [file, query]).toString().trim();

test("the library database guards its migration record", async (t) => {
  const env = makeHome();
  const database = path.join(env.dataDir, "viewer.db");
  try {
    await t.test("page statements on the record, and new triggers and views, are refused", async () => {
      const app = await startPage(env);
      try {
        const r = await inPage(app.session, async () => {
          const db = await _NotesDesktop.getDesktopDb();
          const settle = (p) => p.then(() => "ran", (e) => String((e && e.message) || e));
          const out = {};
          for (const q of ["UPDATE schema_migrations SET checksum = 'x' WHERE version = 1",
            "DELETE FROM schema_migrations WHERE version = 9",
            "INSERT INTO schema_migrations VALUES (99, 'later', 0, 1, 'x', 0)",
            "CREATE TRIGGER page_trigger BEFORE INSERT ON comments BEGIN SELECT RAISE(ABORT, 'no'); END",
            "CREATE VIEW page_view AS SELECT * FROM comments"]) {
            out[q] = await settle(db.execute(q));
          }
          out.record = (await db.select("SELECT COUNT(*) AS n FROM schema_migrations"))[0].n;
          out.comment = await NotesAPI.addComment("S-GUARD", { text: "saved after the refusals", time: 5 });
          return out;
        });
        for (const [q, answer] of Object.entries(r)) {
          if (q === "record" || q === "comment") continue;
          assert.match(answer, /not authorized/, q);
        }
        assert.equal(r.record, 9);
        assert.equal(r.comment.text, "saved after the refusals");
      } finally {
        await app.stop();
      }
      assert.equal(sqlite(database, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), "0");
    });

    await t.test("a record changed from outside: the database is kept in quarantine, the banner shows, the library opens", async () => {
      sqlite(database, "UPDATE schema_migrations SET checksum = 'changed' WHERE version = 3");
      const app = await startPage(env);
      try {
        const warning = JSON.parse((await app.session.invokeText("get_pending_db_warning")).slice(3));
        assert.equal(warning.reason, "migration-record-refused");
        assert.match(warning.quarantineDirName, /^incident-\d+$/);
        const kept = path.join(env.dataDir, "db-quarantine", warning.quarantineDirName, "viewer.db");
        assert.equal(sqlite(kept, "SELECT text FROM comments WHERE study_uid = 'S-GUARD'"), "saved after the refusals");
        assert.equal(sqlite(kept, "SELECT checksum FROM schema_migrations WHERE version = 3"), "changed");
        const page = await app.session.waitFor(() => app.session.execute(`
          const banner = document.getElementById('dbIntegrityBanner');
          return banner && !banner.hidden && getComputedStyle(banner).display !== 'none'
            ? { text: document.getElementById('dbIntegrityBannerText').textContent, height: banner.getBoundingClientRect().height }
            : null;`));
        assert.match(page.text, /preserved unreadable database files and prepared a clean library index/);
        assert.ok(page.height > 0);
        // The fresh library takes notes again.
        const saved = await inPage(app.session, async () => {
          const stored = await NotesAPI.addComment("S-FRESH", { text: "in the fresh library", time: 6 });
          return [stored && stored.text, (await (await _NotesDesktop.getDesktopDb()).select("SELECT COUNT(*) AS n FROM schema_migrations"))[0].n];
        });
        assert.deepEqual(saved, ["in the fresh library", 9]);
      } finally {
        await app.stop();
      }
    });

    await t.test("rows deleted from the record from outside: the migration that would run again fails, so the database is kept in quarantine", async () => {
      sqlite(database, "DELETE FROM schema_migrations WHERE version = 9");
      const app = await startPage(env);
      try {
        const warning = JSON.parse((await app.session.invokeText("get_pending_db_warning")).slice(3));
        assert.equal(warning.reason, "migration-record-refused");
        const kept = path.join(env.dataDir, "db-quarantine", warning.quarantineDirName, "viewer.db");
        assert.equal(sqlite(kept, "SELECT text FROM comments WHERE study_uid = 'S-FRESH'"), "in the fresh library");
        assert.equal(sqlite(kept, "SELECT COUNT(*) FROM schema_migrations"), "8");
        const records = await inPage(app.session, async () =>
          (await (await _NotesDesktop.getDesktopDb()).select("SELECT COUNT(*) AS n FROM schema_migrations"))[0].n);
        assert.equal(records, 9);
      } finally {
        await app.stop();
      }
    });
  } finally {
    fs.rmSync(env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});
