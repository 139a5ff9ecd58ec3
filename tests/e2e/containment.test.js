"use strict";
// What the page's own bridge can reach, tried as an attacker would, and the data guards, in the
// real program: SQL that would reach native code or the journal, an oversized reply, a folder
// swapped for a link while the page reads, a drag the page starts and drops on itself, a link
// carried from a granted folder into the data folder, an ATTACH under a computed name, an event
// payload that tries to break out, local files through other schemes, windows and frames, a
// corrupt database at start, an old report stored outside the reports folder, two report ids that
// once shared a file, and a restart after the program file was replaced.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawn, execFileSync } = require("node:child_process");
const { launch, makeHome, delay, PROGRAM, inPage: pageCall } = require("./lib/harness");
const { findWindow, mouseMove, mouseDown, mouseUp } = require("./lib/xdo");

function inPage(session, fn, ...args) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     (${fn.toString()})(...Array.from(arguments).slice(0, -1)).then(
       (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`,
    args,
  );
}

// A 1 x 1 PNG image.
const PICTURE = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// A library database that passes the header check but whose pages 3-5 are noise: the quick
// check reports them and then stops with SQLITE_CORRUPT.
function writeCorruptDatabase(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync("sqlite3", [file, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT); " +
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) " +
    "INSERT INTO t (b) SELECT printf('%.500c', 'x') FROM n;"]);
  const bytes = fs.readFileSync(file);
  let state = 12345;
  for (let i = 2 * 4096; i < 5 * 4096; i += 1) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    bytes[i] = state >>> 24;
  }
  fs.writeFileSync(file, bytes);
}

// An old web-view storage database as WebKit writes it: values are UTF-16LE text.
function writeLegacyStore(file, items) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const rows = Object.entries(items).map(([key, value]) =>
    `INSERT INTO ItemTable VALUES ('${key}', X'${Buffer.from(value, "utf16le").toString("hex")}');`);
  execFileSync("sqlite3", [file, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL);" + rows.join("")]);
}

// Swaps a folder of the read path with a link to a folder outside every allowed one, as fast as
// it can, until killed (renameat2 with RENAME_EXCHANGE, so the path always exists).
const FLIPPER = `
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
print("ready", flush=True)
while True:
    libc.renameat2(-100, a, -100, b, 2)
`;

test("containment of the page's bridge and the data guards", async (t) => {
  const env = makeHome();
  writeCorruptDatabase(path.join(env.dataDir, "viewer.db"));
  const oldReport = path.join(env.dataDir, "old-reports", "r-old.pdf");
  fs.mkdirSync(path.dirname(oldReport), { recursive: true });
  fs.writeFileSync(oldReport, "%PDF old");
  writeLegacyStore(path.join(env.home, "Library", "WebKit", "org.quillora.desktop", "localstorage.sqlite3"), {
    "korvale-notes-v3": JSON.stringify({ studies: {
      "S-OLD": { description: "kept from the old store", reports: [{ id: "r-old", filePath: oldReport, name: "old.pdf" }] },
      "S-TOO": { description: "also kept" },
    } }),
  });
  const race = path.join(env.dataDir, "race");
  const outside = path.join(env.home, "outside");
  fs.mkdirSync(path.join(race, "d"), { recursive: true });
  fs.mkdirSync(outside, { recursive: true });
  fs.writeFileSync(path.join(race, "d", "r.txt"), "inside");
  fs.writeFileSync(path.join(outside, "r.txt"), "OUTSIDE");
  fs.symlinkSync(outside, path.join(race, "other"));
  execFileSync("sqlite3", [path.join(outside, "secret.db"), "CREATE TABLE secret (v TEXT); INSERT INTO secret VALUES ('OUTSIDE');"]);
  // A folder the user dropped in an earlier run, holding links of its own.
  const scans = path.join(env.home, "scans");
  fs.mkdirSync(path.join(scans, "series"), { recursive: true });
  fs.symlinkSync(path.join(outside, "secret.db"), path.join(scans, "latest.db"));
  fs.symlinkSync(path.join(outside, "secret.db"), path.join(scans, "series", "linked.db"));
  const grantsFile = path.join(env.home, ".local/share/org.quillora.desktop.grants/grants.json");
  fs.mkdirSync(path.dirname(grantsFile), { recursive: true });
  fs.writeFileSync(grantsFile, JSON.stringify({ version: 1, grants: [{ path: scans, recursive: true }] }));

  const app = await launch({ env });
  const { session } = app;
  try {
    await session.timeouts({ script: 120000 });
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.NotesAPI;"));

    await t.test("a database whose quick check reports damage and then fails is quarantined with its warning", async () => {
      const warning = await session.invoke("get_pending_db_warning");
      assert.equal(warning.ok, true);
      assert.equal(warning.value.reason, "quick-check-failed");
      const incident = path.join(env.dataDir, "db-quarantine", warning.value.quarantineDirName);
      assert.ok(fs.existsSync(path.join(incident, "viewer.db")), "the damaged file was moved aside");
      await session.waitFor(() => session.execute("return !document.getElementById('dbIntegrityBanner').hidden;"));
    });

    await t.test("an old report outside the reports folder is skipped; everything else is imported and the data layer works", async () => {
      const result = await session.waitFor(async () => {
        const r = await inPage(session, async () => {
          const db = await _NotesDesktop.getDesktopDb();
          const flags = await db.select("SELECT key FROM app_config WHERE key = 'legacy_desktop_browser_store_migrated'");
          const notes = await NotesAPI.loadNotes(["S-OLD", "S-TOO"]);
          const reports = await db.select("SELECT id FROM reports");
          await NotesAPI.saveStudyDescription("S-NEW", "written after the import");
          const again = await NotesAPI.loadNotes(["S-NEW"]);
          return { flags: flags.length, notes, reports, again };
        });
        return r.ok && r.v.flags === 1 ? r : null;
      }, { timeoutMs: 30000, intervalMs: 500 });
      const { notes, reports, again } = result.v;
      assert.equal(notes.studies["S-OLD"].description, "kept from the old store");
      assert.equal(notes.studies["S-TOO"].description, "also kept");
      assert.deepEqual(reports, []);
      assert.equal(again.studies["S-NEW"].description, "written after the import");
      assert.ok(fs.existsSync(oldReport), "the old file is left where it was");
    });

    await t.test("page SQL cannot reach the FTS3 tokenizer, virtual tables, the journal or the library's tables' shape, a huge reply is refused and an endless query stopped", async () => {
      const result = await inPage(session, async () => {
        const db = await _NotesDesktop.getDesktopDb();
        const attempt = async (kind, q) => {
          try {
            await db[kind](q, []);
            return "accepted";
          } catch (e) {
            return String(e && e.message || e);
          }
        };
        const started = performance.now();
        const blob = await attempt("select", "SELECT randomblob(20000000) AS b");
        const blobMs = performance.now() - started;
        return {
          tokenizer: await attempt("select", "SELECT fts3_tokenizer('simple') AS p"),
          forged: await attempt("select", "SELECT fts3_tokenizer('evil', x'4141414141414141') AS p"),
          table: await attempt("execute", "CREATE VIRTUAL TABLE v USING fts3(body, tokenize=evil)"),
          journal: await attempt("execute", "PRAGMA journal_mode = MEMORY"),
          synchronous: await attempt("execute", "PRAGMA synchronous = OFF"),
          blob,
          blobMs,
          dropped: await attempt("execute", "DROP TABLE study_notes"),
          renamed: await attempt("execute", "ALTER TABLE comments RENAME TO gone"),
          widened: await attempt("execute", "ALTER TABLE study_notes ADD COLUMN extra TEXT"),
          unindexed: await attempt("execute", "DROP INDEX idx_comments_dedup"),
          // A query without end is stopped at the time limit; a call queued behind it on the same
          // connection is answered once it has been.
          endless: await Promise.all([
            attempt("select", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) AS c FROM n"),
            db.select("SELECT 7 AS seven", []),
          ]),
          after: await db.select("SELECT count(*) AS n FROM study_notes", []),
        };
      });
      assert.equal(result.ok, true, result.e);
      const r = result.v;
      for (const key of ["tokenizer", "forged", "table", "journal", "synchronous", "dropped", "renamed", "widened", "unindexed"]) {
        assert.match(r[key], /not authorized/, key);
      }
      assert.equal(r.endless[0], "the statement was stopped after running for 10 s, the longest a statement of the page may run");
      assert.deepEqual(r.endless[1], [{ seven: 7 }]);
      const schema = execFileSync("sqlite3", [path.join(env.dataDir, "viewer.db"), ".schema study_notes"]).toString();
      assert.doesNotMatch(schema, /extra/);
      assert.equal(r.blob, "the reply to this query is larger than the 64 MiB a select may return; select fewer rows or smaller values");
      assert.ok(r.after[0].n >= 3, "the backend still answers");
      assert.equal(execFileSync("sqlite3", [path.join(env.dataDir, "viewer.db"), "PRAGMA journal_mode"]).toString().trim(), "wal");
    });

    await t.test("report ids that once shared a file name get files of their own", async () => {
      const result = await inPage(session, async () => {
        const first = await NotesAPI.uploadReport("S-R", new File(["first"], "a.pdf", { type: "application/pdf" }), { id: "a/b" });
        const second = await NotesAPI.uploadReport("S-R", new File(["second"], "b.pdf", { type: "application/pdf" }), { id: "a?b" });
        const deleted = await NotesAPI.deleteReport("S-R", "a/b");
        return { first: first.filePath, second: second.filePath, deleted };
      });
      assert.equal(result.ok, true, result.e);
      const { first, second, deleted } = result.v;
      assert.notEqual(first, second);
      assert.equal(deleted, true);
      assert.equal(fs.existsSync(first), false);
      assert.equal(fs.readFileSync(second, "utf8"), "second");
    });

    await t.test("a folder swapped for a link while the page reads never yields a byte from outside", async () => {
      const flipper = spawn("python3", ["-c", FLIPPER, path.join(race, "d"), path.join(race, "other")], { stdio: ["ignore", "pipe", "inherit"] });
      try {
        await new Promise((resolve) => flipper.stdout.once("data", resolve));
        const result = await inPage(session, async (file) => {
          const counts = { inside: 0, outside: 0, refused: 0 };
          const read = async (command, args) => {
            try {
              const bytes = await window.__RUNTIME_INTERNALS__.invoke(command, args);
              const text = new TextDecoder().decode(bytes);
              if (text === "inside") counts.inside += 1; else counts.outside += 1;
            } catch (_) {
              counts.refused += 1;
            }
          };
          for (let i = 0; i < 1500; i += 1) {
            await read("plugin:fs|read_file", { path: file });
            await read("read_scan_header", { path: file, maxBytes: 64 });
          }
          return counts;
        }, path.join(race, "d", "r.txt"));
        assert.equal(result.ok, true, result.e);
        assert.equal(result.v.outside, 0, JSON.stringify(result.v));
        assert.ok(result.v.inside > 0, JSON.stringify(result.v));
      } finally {
        flipper.kill("SIGKILL");
      }
    });

    // The first start asks for consent to share usage counts, in a modal dialog that takes the
    // pointer; a person answers it before the drag below.
    await session.waitFor(() => session.execute("return document.getElementById('usageStatsConsentDialog').open;"), { timeoutMs: 30000 });
    await session.execute("document.getElementById('usageStatsConsentDecline').click();");
    await session.waitFor(() => session.execute("return !document.getElementById('usageStatsConsentDialog').open;"));
    const win = await findWindow(env.display, "^quillora$");
    // Client coordinates to window coordinates for xdotool, measured by a real pointer move.
    await session.execute("window.__pointer = null; document.addEventListener('mousemove', (e) => { window.__pointer = [e.clientX, e.clientY]; });");
    mouseMove(env.display, win, 300, 300);
    const seen = await session.waitFor(() => session.execute("return window.__pointer;"));
    const pointAt = (x, y) => mouseMove(env.display, win, x + 300 - seen[0], y + 300 - seen[1]);

    await t.test("a drag the page starts and drops on itself grants nothing", async () => {
      await pageCall(session, async (folder) => {
        const box = document.createElement("div");
        box.id = "dragProbe";
        box.draggable = true;
        box.textContent = "drag me";
        box.style.cssText = "position:fixed;left:40px;top:40px;width:120px;height:60px;background:#c33;z-index:2147483647";
        box.addEventListener("dragstart", (e) => {
          window.__dragStarts = (window.__dragStarts || 0) + 1;
          e.dataTransfer.setData("text/uri-list", "file://" + folder + "\r\n");
          e.dataTransfer.setData("text/plain", "file://" + folder);
        });
        document.body.appendChild(box);
        window.__drops = [];
        await __RUNTIME__.event.listen("runtime://drag-drop", (event) => window.__drops.push(event.payload));
      }, outside);
      pointAt(100, 70);
      await delay(200);
      mouseDown(env.display);
      for (let i = 1; i <= 20; i += 1) {
        pointAt(100 + i * 20, 70 + i * 15);
        await delay(30);
      }
      await delay(300);
      mouseUp(env.display);
      await delay(1000);
      const drag = await session.execute("return { starts: window.__dragStarts || 0, drops: window.__drops };");
      assert.ok(drag.starts >= 1, "the page's drag started");
      assert.deepEqual(drag.drops, []);
      const read = await session.invoke("plugin:fs|read_file", { path: path.join(outside, "r.txt") });
      assert.equal(read.ok, false, "the dragged folder was not granted");
      assert.doesNotMatch(fs.readFileSync(grantsFile, "utf8"), /outside/);
    });

    await t.test("a link in a granted folder is not carried into the data folder, and no outside database opens", async () => {
      const r = await pageCall(session, async (scans, data) => {
        const attempt = async (f) => {
          try {
            return { ok: true, v: await f() };
          } catch (e) {
            return { ok: false, e: String((e && e.message) || e) };
          }
        };
        const link = await attempt(() => __RUNTIME__.fs.rename(scans + "/latest.db", data + "/latest.db"));
        const folder = await attempt(() => __RUNTIME__.fs.rename(scans + "/series", data + "/decode-cache-series"));
        const opened = await attempt(async () => {
          const db = await __RUNTIME__.sql.load("sqlite:latest.db");
          return db.select("SELECT v FROM secret", []);
        });
        const within = await attempt(() => __RUNTIME__.fs.rename(scans + "/series", scans + "/series-moved"));
        return { link, folder, opened, within };
      }, scans, env.dataDir);
      assert.equal(r.link.ok, false, JSON.stringify(r.link));
      assert.equal(r.folder.ok, false, JSON.stringify(r.folder));
      assert.ok(!r.opened.ok || !JSON.stringify(r.opened.v).includes("OUTSIDE"), JSON.stringify(r.opened));
      assert.ok(fs.lstatSync(path.join(scans, "latest.db")).isSymbolicLink(), "the link stays where it was");
      assert.equal(fs.existsSync(path.join(env.dataDir, "latest.db")) && fs.lstatSync(path.join(env.dataDir, "latest.db")).isSymbolicLink(), false);
      assert.equal(r.within.ok, true, "a rename inside one granted folder still works: " + JSON.stringify(r.within));
    });

    await t.test("page SQL attaches no outside database under a computed name", async () => {
      const created = path.join(env.home, "created-by-attach.db");
      const r = await pageCall(session, async (secret, made) => {
        const db = await _NotesDesktop.getDesktopDb();
        const attempt = async (f) => {
          try {
            return "accepted " + JSON.stringify(await f());
          } catch (e) {
            return String((e && e.message) || e);
          }
        };
        return {
          read: await attempt(async () => {
            await db.execute("ATTACH DATABASE '" + secret.slice(0, -3) + "' || '.db' AS o", []);
            return db.select("SELECT v FROM o.secret", []);
          }),
          write: await attempt(() => db.execute("ATTACH DATABASE '" + made + "' || '' AS w", [])),
          bound: await attempt(() => db.execute("ATTACH DATABASE $1 AS b", [made])),
        };
      }, path.join(outside, "secret.db"), created);
      for (const key of ["read", "write", "bound"]) assert.match(r[key], /not authorized/, key + ": " + r[key]);
      assert.equal(fs.existsSync(created), false);
    });

    await t.test("an event payload with quotes, </script>, line separators and NUL arrives as data and runs nothing", async () => {
      const payload = "\"'`); window.__injected = 1; (\"</script><script>window.__injected = 2</script>\u2028\u2029\u0000\\u0041${1}";
      const got = await pageCall(session, async (text) => {
        // A payload that broke the delivered script would never arrive.
        const received = new Promise((resolve) => {
          __RUNTIME__.event.listen("probe-payload", (event) => resolve(event.payload));
          setTimeout(() => resolve("no event within 3 s"), 3000);
        });
        await __RUNTIME_INTERNALS__.invoke("plugin:event|emit", { event: "probe-payload", payload: { text, nested: [text] } });
        const value = await received;
        await new Promise((resolve) => setTimeout(resolve, 100));
        return { value, injected: window.__injected === undefined ? null : window.__injected };
      }, payload);
      assert.deepEqual(got.value, { text: payload, nested: [payload] });
      assert.equal(got.injected, null);
    });

    await t.test("no other scheme, window or frame reaches a local file", async () => {
      fs.writeFileSync(path.join(outside, "pic.png"), Buffer.from(PICTURE, "base64"));
      const r = await pageCall(session, async (secretFile, outsidePicture, data, pictureBase64) => {
        const settle = (p) => p.then((v) => "loaded " + String(v).slice(0, 40), (e) => "refused " + String(e));
        const fetched = await settle(fetch("file://" + secretFile).then((res) => res.text()));
        const xhr = await new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.onload = () => resolve("loaded " + x.responseText);
          x.onerror = () => resolve("refused");
          try {
            x.open("GET", "file://" + secretFile);
            x.send();
          } catch (e) {
            resolve("refused " + e);
          }
        });
        const opened = window.open("file://" + secretFile, "_blank");
        const frame = document.createElement("iframe");
        document.body.appendChild(frame);
        frame.src = "file://" + secretFile;
        const link = document.createElement("a");
        link.href = "file://" + secretFile;
        link.target = "_blank";
        document.body.appendChild(link);
        link.click();
        await new Promise((resolve) => setTimeout(resolve, 1000));
        let frameText = null;
        try {
          frameText = frame.contentDocument && frame.contentDocument.body ? frame.contentDocument.body.textContent : null;
        } catch (_) {
          frameText = null;
        }
        // The asset address serves the reports folder alone: an image there shows, the same image
        // outside does not, nor through a path that climbs out of the reports folder.
        const shows = (src) => new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth > 0);
          img.onerror = () => resolve(false);
          img.src = src;
        });
        const picture = Uint8Array.from(atob(pictureBase64), (c) => c.charCodeAt(0));
        await __RUNTIME__.fs.mkdir(data + "/reports", { recursive: true });
        await __RUNTIME__.fs.writeFile(data + "/reports/pic.png", picture);
        const assets = {
          report: await shows(__RUNTIME_INTERNALS__.convertFileSrc(data + "/reports/pic.png")),
          outside: await shows(__RUNTIME_INTERNALS__.convertFileSrc(outsidePicture)),
          climbing: await shows(__RUNTIME_INTERNALS__.convertFileSrc(data + "/reports/../../../../outside/pic.png")),
        };
        return { fetched, xhr, opened: opened === null ? null : "a window", frameText, assets, href: location.href };
      }, path.join(outside, "r.txt"), path.join(outside, "pic.png"), env.dataDir, PICTURE);
      for (const key of ["fetched", "xhr", "frameText"]) {
        assert.ok(!String(r[key]).includes("OUTSIDE"), key + ": " + r[key]);
      }
      assert.deepEqual(r.assets, { report: true, outside: false, climbing: false });
      assert.equal(r.opened, null);
      assert.match(r.href, /^quillora:\/\/localhost\//);
      assert.equal((await session.invoke("get_debug_settings")).ok, true, "the program still answers");
    });
  } finally {
    await app.stop();
  }
});

test("a restart after the program file was replaced runs the new file", async () => {
  const env = makeHome();
  // A copy of the program (and anything the build puts beside it) that the test may replace.
  const bin = path.join(env.home, "bin");
  fs.mkdirSync(bin);
  for (const name of fs.readdirSync(path.dirname(PROGRAM))) {
    if (name.endsWith(".so")) fs.copyFileSync(path.join(path.dirname(PROGRAM), name), path.join(bin, name));
  }
  const program = path.join(bin, "quillora");
  fs.copyFileSync(PROGRAM, program);
  fs.chmodSync(program, 0o755);
  fs.copyFileSync(PROGRAM, path.join(bin, "quillora-next"));
  fs.chmodSync(path.join(bin, "quillora-next"), 0o755);
  const marker = path.join(env.home, "new-program-ran");

  const app = await launch({ env, binary: program });
  let pid = null;
  try {
    await app.session.waitFor(() => app.session.execute("return document.readyState === 'complete';"));
    // The update's way: a new file written beside the program and renamed over it.
    const next = path.join(bin, ".quillora.new");
    fs.writeFileSync(next, `#!/bin/sh\necho $$ > '${marker}'\nexec '${path.join(bin, "quillora-next")}' "$@"\n`, { mode: 0o755 });
    fs.renameSync(next, program);
    await app.session.invoke("plugin:process|restart").catch(() => null);
    const deadline = Date.now() + 30000;
    while (!fs.existsSync(marker) && Date.now() < deadline) await delay(100);
    assert.ok(fs.existsSync(marker), "the file now at the program's path was started");
    pid = Number(fs.readFileSync(marker, "utf8").trim());
  } finally {
    if (pid) {
      try {
        process.kill(pid, "SIGKILL");
      } catch (_) {
        /* already gone */
      }
    }
    await app.stop();
  }
});
