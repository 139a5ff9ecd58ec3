"use strict";
// An import whose files fit but whose scan-index rows do not: the library folder has room, the
// library database's disk is full. Every file is copied whole, and the result banner's warning
// that the rows could not be added to the index names the database's own reason. Both folders are
// small tmpfs mounts of the test's own; where this machine does not let the test mount one, the
// test is skipped with the reason (ctest's skip status, not a pass).
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, inPage } = require("./lib/harness");
const { fillDisk } = require("./lib/full_disk");
const { chooseFolder } = require("./lib/chooser");
const { seriesFile, STARTUP_SETTLED } = require("../web/helpers/image_e2e.js");

function tryMount(dir, size) {
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", `size=${size}`, "tmpfs", dir], { stdio: "pipe" });
    return null;
  } catch (error) {
    return String((error.stderr && error.stderr.toString().trim()) || error.message);
  }
}

test("an import whose index rows do not fit on the database's disk warns with the reason", async (t) => {
  const env = makeHome();
  const library = path.join(env.dataDir, "library");
  fs.mkdirSync(env.dataDir, { recursive: true });
  const mounted = [];
  const refused = tryMount(env.dataDir, "8m") || (mounted.push(env.dataDir), fs.mkdirSync(library), tryMount(library, "32m"));
  if (!refused) mounted.push(library);
  const incoming = fs.mkdtempSync(path.join(path.dirname(env.home), "quillora-index-full-"));
  let app = null;
  try {
    if (refused) {
      t.skip(`a small tmpfs cannot be mounted here: ${refused}`);
      return;
    }
    // Each file's index row carries its long description: the rows of the import need some MiB,
    // more than the database's files hold free.
    const study = "1.2.826.0.1.3680043.10.1511.95";
    const count = 300;
    for (let i = 0; i < count; i += 1) {
      fs.writeFileSync(path.join(incoming, `f${i}.dcm`), Buffer.from(seriesFile({
        study, series: `${study}.1`, sop: `${study}.1.${i + 1}`, instance: i + 1, rows: 2, cols: 2,
        samples: Uint16Array.of(1, 2, 3, i), description: `Full index ${i} `.padEnd(6000, "x"),
      })));
    }
    app = await launch({ env, keepHome: true });
    const { session } = app;
    await session.timeouts({ script: 180000 });
    await session.executeAsync(STARTUP_SETTLED, []);
    await session.waitFor(() => session.execute(
      "return !!(window.KorvaleApp && KorvaleApp.desktopLibrary && KorvaleApp.desktopLibrary.runImport);"));
    assert.equal(await chooseFolder(session, env.display, incoming), incoming);
    fillDisk(env.dataDir);

    const result = await inPage(session, async (f) => {
      const r = await KorvaleApp.desktopLibrary.runImport([f]);
      const banner = document.getElementById("importResultBanner");
      return { imported: r.imported, errors: r.errors, warning: r.cacheWarning || null,
        shown: !banner.hidden && banner.offsetParent !== null, text: document.getElementById("importResultText").textContent };
    }, incoming);
    assert.equal(result.imported, count, JSON.stringify(result));
    assert.equal(result.errors, 0, JSON.stringify(result));
    assert.ok(result.shown, "the result banner is on screen");
    assert.match(result.text, new RegExp(`^Imported ${count} files\\. .*Warning: \\d+ imported imaging files? could not be added `
      + "to the durable library index\\. They will be re-indexed on the next launch\\. Reason: .*database or disk is full"), result.text);
    // The files are in the library whole, for the next launch to index.
    const placed = execFileSync("find", [library, "-type", "f", "-name", "*.dcm"]).toString().trim().split("\n");
    assert.equal(placed.length, count);
  } finally {
    if (app) await app.stop();
    for (const dir of mounted.reverse()) {
      try {
        // Detached at once even while an ending process of the program still closes its files there.
        execFileSync("umount", ["--lazy", dir], { stdio: "pipe" });
      } catch (_ignored) {
        // already gone with its home
      }
    }
    fs.rmSync(env.home, { recursive: true, force: true });
    fs.rmSync(incoming, { recursive: true, force: true });
  }
});
