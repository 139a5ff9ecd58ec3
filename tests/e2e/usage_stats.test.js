"use strict";
// Usage statistics in the real program: the page's start counts one app open into row 1 of
// `instrumentation` in the real library database, the consent dialog shows that count, a "Deny"
// is stored as a decision, and the next start reads the same installation back without asking.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, inPage } = require("./lib/harness");

const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

async function startPage(env) {
  const app = await launch({ env, keepHome: true });
  await app.session.timeouts({ script: 60000 });
  await app.session.waitFor(() => app.session.execute(
    "return document.readyState === 'complete' && !!window.Instrumentation;"));
  return app;
}

// Waits until the start-up's app open has been counted and saved, then reads what the page and
// the database hold.
function readState(session, sessions) {
  return session.waitFor(() => inPage(session, async (expected) => {
    await Instrumentation.ready;
    const stats = Instrumentation.getStats();
    if (!stats || stats.sessions !== expected) return null;
    const db = await __RUNTIME__.sql.load("sqlite:viewer.db");
    const rows = await db.select("SELECT * FROM instrumentation");
    if (rows.length !== 1 || rows[0].sessions !== expected) return null;
    const dialog = document.getElementById("usageStatsConsentDialog");
    return {
      stats,
      rows,
      dialogOpen: dialog.open,
      dialogSessions: document.getElementById("usageStatsConsentSessions").textContent,
      dialogInstallId: document.getElementById("usageStatsConsentInstallId").textContent,
    };
  }, sessions), { timeoutMs: 20000 });
}

function sqliteRows(file) {
  return JSON.parse(execFileSync("sqlite3", ["-json", file, "SELECT * FROM instrumentation"]).toString() || "[]");
}

test("usage statistics on the library database across two starts", async () => {
  const env = makeHome();
  const dbFile = path.join(env.dataDir, "viewer.db");
  let installationId;
  try {
    let app = await startPage(env);
    try {
      const state = await readState(app.session, 1);
      installationId = state.stats.installationId;
      assert.match(installationId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(state.rows[0].id, 1);
      // The driver's JSON does not keep key order, so the columns are compared as a set.
      assert.deepEqual(Object.keys(state.rows[0]).sort(), ["consent_decision_at", "first_seen", "id", "installation_id",
        "revision", "sessions", "share_enabled", "studies_imported", "version"]);
      assert.equal(state.rows[0].installation_id, installationId);
      assert.equal(state.rows[0].revision, 1);
      assert.match(state.rows[0].first_seen, ISO);
      assert.equal(state.rows[0].share_enabled, 0);
      assert.equal(state.rows[0].consent_decision_at, null);
      assert.equal(state.dialogOpen, true, "undecided: the dialog is shown");
      assert.equal(state.dialogSessions, "1");
      assert.equal(state.dialogInstallId, installationId.slice(0, 8));

      // A real click through the driver: the button must be reachable on top of the modal. The
      // driver names its element reference under its own key, so the reference is passed on as is.
      const decline = await app.session.findElement("#usageStatsConsentDecline");
      await app.session.click({ "element-6066-11e4-a52f-4a616e616d65": Object.values(decline)[0] });
      const decided = await app.session.waitFor(() => inPage(app.session, async () => {
        const db = await __RUNTIME__.sql.load("sqlite:viewer.db");
        const [row] = await db.select("SELECT share_enabled, consent_decision_at FROM instrumentation WHERE id = 1");
        const dialog = document.getElementById("usageStatsConsentDialog");
        // The row is written before the dialog closes: wait for both, the close is what says done.
        return row && row.consent_decision_at && dialog.returnValue ? { row, open: dialog.open, value: dialog.returnValue } : null;
      }));
      assert.match(decided.row.consent_decision_at, ISO);
      assert.equal(decided.row.share_enabled, 0);
      assert.equal(decided.open, false);
      assert.equal(decided.value, "decline");

      // Imported studies add up; a count that is not a positive whole number changes nothing.
      const imported = await inPage(app.session, async () => {
        await Instrumentation.trackStudiesImported(3);
        await Instrumentation.trackStudiesImported(-2);
        const db = await __RUNTIME__.sql.load("sqlite:viewer.db");
        return (await db.select("SELECT studies_imported, revision FROM instrumentation WHERE id = 1"))[0];
      });
      assert.deepEqual(imported, { studies_imported: 3, revision: 3 });
    } finally {
      await app.stop();
    }

    const onDisk = sqliteRows(dbFile);
    assert.equal(onDisk.length, 1);
    assert.equal(onDisk[0].installation_id, installationId);
    assert.equal(onDisk[0].sessions, 1);

    app = await startPage(env);
    try {
      const state = await readState(app.session, 2);
      assert.equal(state.stats.installationId, installationId);
      assert.equal(state.stats.firstSeen, onDisk[0].first_seen);
      assert.equal(state.stats.studiesImported, 3);
      assert.equal(state.stats.consentDecisionAt, onDisk[0].consent_decision_at);
      assert.equal(state.dialogOpen, false, "a decision exists: the dialog stays away");
    } finally {
      await app.stop();
    }
  } finally {
    fs.rmSync(env.home, { recursive: true, force: true });
  }
});
