"use strict";
// A full disk under the data folder: a comment save and a report upload fail with alerts that
// say why (SQLite's and the system's own reason), and nothing half-written is left. The data
// folder is a small tmpfs of the test's own; where this machine does not let the test mount one,
// the test is skipped with the reason (ctest's skip status, not a pass).
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, inPage } = require("./lib/harness");
const { fillDisk } = require("./lib/full_disk");

const STUDY = "S-FULL";

const env = makeHome();
fs.mkdirSync(env.dataDir, { recursive: true });
let refused = false;
try {
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=8m", "tmpfs", env.dataDir], { stdio: ["ignore", "ignore", "pipe"] });
} catch (error) {
  refused = `a tmpfs cannot be mounted here (${String(error.stderr || error.message).trim()})`;
  fs.rmSync(env.home, { recursive: true, force: true });
}

// The text of the next alert the page raises. The page's alerts are kept in the page instead of
// shown (the program's own dialogs are tested in user_place_and_dialogs), so that no dialog waits
// for an answer while the test reads the page.
async function nextAlert(session) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const text = await session.execute("return (window.__alerts || []).shift() ?? null;");
    if (text !== null) return text;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("no alert was raised");
}

test("on a full disk the failures say why", { skip: refused }, async (t) => {
  const app = await launch({ env, keepHome: true });
  const { session } = app;
  try {
    await session.timeouts({ script: 30000 });
    await session.waitFor(() => session.execute(
      "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.state && KorvaleApp.state.libraryStartup);"));
    await inPage(session, async (uid) => {
      await KorvaleApp.state.libraryStartup;
      await _NotesDesktop.getDesktopDb();
      KorvaleApp.state.studies.set(uid, { studyInstanceUid: uid, series: new Map(), reports: [], comments: [] });
      window.__alerts = [];
      window.alert = (text) => { window.__alerts.push(String(text)); };
    }, STUDY);
    fillDisk(env.dataDir);

    await t.test("a comment that cannot be saved names the reason", async () => {
      // Larger than the write-ahead log holds already, so the save must take new space.
      await session.execute("KorvaleApp.commentsUi.addComment(arguments[0], '', 'x'.repeat(2 * 1024 * 1024));", [STUDY]);
      const text = await nextAlert(session);
      assert.match(text, /^Failed to save comment\. Please try again\.\n\nReason: .*(database or disk is full|No space left on device)/, text);
      assert.deepEqual(await session.execute("return KorvaleApp.state.studies.get(arguments[0]).comments;", [STUDY]), []);
    });

    await t.test("a report that cannot be stored names the reason and leaves no file", async () => {
      await session.execute(`const file = new File([new Uint8Array(1024 * 1024)], 'big.pdf', { type: 'application/pdf' });
        KorvaleApp.reportsUi.addReport(arguments[0], file);`, [STUDY]);
      const text = await nextAlert(session);
      assert.match(text, /^Failed to upload report\. Please try again\.\n\nReason: .*No space left on device \(os error 28\)/, text);
      const reports = path.join(env.dataDir, "reports", STUDY);
      assert.deepEqual(fs.existsSync(reports) ? fs.readdirSync(reports) : [], [], "no temporary or half-written file");
    });
  } finally {
    await app.stop();
    try {
      // Detached at once even while an ending process of the program still closes its files there
      // (the kernel releases those after the process is no longer listed); freed when the last goes.
      execFileSync("umount", ["--lazy", env.dataDir]);
    } finally {
      fs.rmSync(env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  }
});
