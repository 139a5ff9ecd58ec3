"use strict";
// A database marker grown to 400 MiB (a sparse file, as the page could make it in its own folder)
// is damaged, as a malformed one is: the next start says so in one line, writes a fresh marker
// beside the healthy database and starts normally, without reading the file into memory.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome, programProcesses } = require("./lib/harness");

const MARKER_SIZE = 400 * 1024 * 1024;

async function startAndWaitForDatabase(env) {
  const app = await launch({ env, keepHome: true });
  await app.session.timeouts({ script: 60000 });
  await app.session.waitFor(() => app.session.execute(
    "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.state && KorvaleApp.state.libraryStartup);"),
  { timeoutMs: 30000 });
  return app;
}

// The most memory the program's main process has held since it started, in KiB.
function peakResidentKiB(pid) {
  return Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
}

test("a 400 MiB marker is replaced at the next start, which goes on as usual", async () => {
  const env = makeHome();
  const marker = path.join(env.dataDir, "viewer.db.meta");
  try {
    // A first start makes the library database and its marker.
    let app = await startAndWaitForDatabase(env);
    try {
      await app.session.waitFor(() => fs.existsSync(marker), { timeoutMs: 30000 });
    } finally {
      await app.stop();
    }
    const first = JSON.parse(fs.readFileSync(marker, "utf8"));
    fs.truncateSync(marker, MARKER_SIZE);
    assert.equal(fs.statSync(marker).size, MARKER_SIZE);

    app = await startAndWaitForDatabase(env);
    try {
      const { session } = app;
      const replaced = new RegExp(`\\[db-integrity\\] replacing a malformed database marker: the file is ${MARKER_SIZE} bytes, larger than the 65536 bytes allowed`);
      await session.waitFor(() => replaced.test(app.driverLog.join("")), { timeoutMs: 10000 });
      const log = app.driverLog.join("");
      assert.doesNotMatch(log, /unable to read database marker|preflight was inconclusive/);
      // The healthy database was kept: no recovery warning, and the marker is a fresh one.
      assert.deepEqual(await session.invoke("get_pending_db_warning"), { ok: true, value: null });
      const rewritten = JSON.parse(fs.readFileSync(marker, "utf8"));
      assert.equal(rewritten.version, 1);
      assert.ok(rewritten.createdAtMs >= first.lastVerifiedAtMs, "a new marker, not the old one read back");
      assert.equal(rewritten.lastIncident, null);
      assert.ok(fs.statSync(marker).size < 1024);
      assert.equal(fs.readdirSync(env.dataDir).includes("db-quarantine"), false, "nothing was quarantined");
      // The marker was never read into memory: the program stayed far below its size.
      const { main } = programProcesses(env);
      assert.ok(main, "the program runs");
      const peakMiB = peakResidentKiB(main) / 1024;
      assert.ok(peakMiB < 300, `peak resident memory ${peakMiB.toFixed(0)} MiB`);
    } finally {
      await app.stop();
    }
  } finally {
    fs.rmSync(env.home, { recursive: true, force: true });
  }
});
