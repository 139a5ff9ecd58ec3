"use strict";
// An import into a managed library on a full disk: the library folder is a small tmpfs, the
// files that fit are copied whole, every other file is a counted error, and the result says why.
// Mounting needs privileges the machine may not grant; then the test is skipped, which ctest
// reports as a skip, not a pass.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, inPage } = require("./lib/harness");
const { chooseFolder } = require("./lib/chooser");
const { seriesFile } = require("../web/helpers/image_e2e.js");

function tryMount(dir) {
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=2m", "tmpfs", dir], { stdio: "pipe" });
    return null;
  } catch (error) {
    return String((error.stderr && error.stderr.toString().trim()) || error.message);
  }
}

test("an import onto a full disk copies what fits and names the reason", async (t) => {
  const env = makeHome();
  const library = path.join(env.dataDir, "library");
  fs.mkdirSync(library, { recursive: true });
  const refused = tryMount(library);
  if (refused) {
    t.skip(`a small tmpfs cannot be mounted here: ${refused}`);
    fs.rmSync(env.home, { recursive: true, force: true });
    return;
  }
  const incoming = fs.mkdtempSync(path.join(path.dirname(env.home), "quillora-full-"));
  let app = null;
  try {
    const study = "1.2.826.0.1.3680043.10.1511.94";
    const total = 40;
    const sources = new Map();
    for (let i = 0; i < total; i += 1) {
      // About 128 KiB each: 40 of them are 5 MiB, more than twice the 2 MiB disk.
      const samples = Uint16Array.from({ length: 256 * 256 }, (_, k) => (k * 7 + i) & 0xfff);
      const bytes = Buffer.from(seriesFile({ study, series: `${study}.1`, sop: `${study}.1.${i}`, rows: 256, cols: 256, samples }));
      fs.writeFileSync(path.join(incoming, `f${i}.dcm`), bytes);
      sources.set(`${study}.1.${i}.dcm`, bytes);
    }
    app = await launch({ env, keepHome: true });
    const { session } = app;
    await session.timeouts({ script: 180000 });
    await session.waitFor(() => session.execute(
      "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.desktopLibrary && KorvaleApp.desktopLibrary.runImport);"));
    assert.equal(await chooseFolder(session, env.display, incoming), incoming);

    const result = await inPage(session, async (f) => {
      const r = await KorvaleApp.desktopLibrary.runImport([f]);
      return { imported: r.imported, errors: r.errors, firstError: r.firstError || null,
        banner: document.getElementById("importResultText").textContent };
    }, incoming);
    assert.ok(result.imported >= 1 && result.errors >= 1, JSON.stringify(result));
    assert.equal(result.imported + result.errors, total, JSON.stringify(result));
    assert.match(result.firstError, /No space left on device/);
    assert.match(result.banner, new RegExp(`^Imported ${result.imported} files?\\. ${result.errors} errors?\\. First error: .*No space left on device`));
    // What was copied is whole; nothing half-written is left anywhere in the library.
    const placed = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else placed.push(full);
      }
    };
    walk(library);
    assert.equal(placed.length, result.imported, placed.map((p) => path.basename(p)).join(" "));
    for (const file of placed) assert.deepEqual(fs.readFileSync(file), sources.get(path.basename(file)), file);
  } finally {
    if (app) await app.stop();
    try {
      // Detached at once even while an ending process of the program still closes its files there.
      execFileSync("umount", ["--lazy", library], { stdio: "pipe" });
    } catch (_ignored) {
      // already gone with its home
    }
    fs.rmSync(env.home, { recursive: true, force: true });
    fs.rmSync(incoming, { recursive: true, force: true });
  }
});
