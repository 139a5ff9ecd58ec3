"use strict";
// The library database in the real program: the start-up check quarantines an unreadable file and
// keeps its warning for the whole run, and the SQL plugin opens "sqlite:viewer.db" in the data
// directory with its schema, answering in the shapes the page expects.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome } = require("./lib/harness");

test("a truncated database is quarantined at start-up and the page can open a fresh one", async (t) => {
  const env = makeHome();
  fs.mkdirSync(env.dataDir, { recursive: true });
  fs.writeFileSync(path.join(env.dataDir, "viewer.db"), Buffer.alloc(99, 1));
  const app = await launch({ env });
  const { session } = app;
  try {
    await session.waitFor(() => session.execute("return !!window.__RUNTIME_INTERNALS__;"));

    await t.test("the warning is the same on every request of the run", async () => {
      const first = await session.invokeText("get_pending_db_warning");
      const second = await session.invokeText("get_pending_db_warning");
      assert.equal(first, second);
      const warning = JSON.parse(first.slice(3));
      assert.equal(warning.reason, "truncated");
      assert.match(warning.quarantineDirName, /^incident-\d+$/);
      assert.ok(fs.existsSync(path.join(env.dataDir, "db-quarantine", warning.quarantineDirName, "viewer.db")));
      // The page's data layer opens a fresh viewer.db at load; the unreadable one stays quarantined.
      const quarantined = fs.readFileSync(path.join(env.dataDir, "db-quarantine", warning.quarantineDirName, "viewer.db"));
      assert.deepEqual(quarantined, Buffer.alloc(99, 1));
    });

    await t.test("the SQL plugin loads viewer.db with its schema and answers in the page's shapes", async () => {
      const r = await session.executeAsync(`
        const done = arguments[0];
        const i = window.__RUNTIME_INTERNALS__;
        const settle = (p) => p.then((v) => ['ok', v], (e) => ['err', e]);
        (async () => {
          const out = {};
          out.load = await settle(i.invoke('plugin:sql|load', { db: 'sqlite:viewer.db' }));
          out.tables = await settle(i.invoke('plugin:sql|select', { db: 'sqlite:viewer.db',
            query: "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'app_config'", values: [] }));
          out.insert = await settle(i.invoke('plugin:sql|execute', { db: 'sqlite:viewer.db',
            query: 'INSERT INTO app_config (key, value) VALUES (?, ?)', values: ['e2e-key', 'a "quoted" ü'] }));
          out.read = await settle(i.invoke('plugin:sql|select', { db: 'sqlite:viewer.db',
            query: 'SELECT key, value FROM app_config WHERE key = ?', values: ['e2e-key'] }));
          out.attach = await settle(i.invoke('plugin:sql|execute', { db: 'sqlite:viewer.db',
            query: "ATTACH DATABASE '/tmp/x.db' AS x", values: [] }));
          out.outside = await settle(i.invoke('plugin:sql|load', { db: 'sqlite:../viewer.db' }));
          out.bad = await settle(i.invoke('plugin:sql|select', { db: 'sqlite:viewer.db', query: 'SELEC 1', values: [] }));
          return out;
        })().then(done, (e) => done({ failed: String(e) }));`);
      assert.deepEqual(r.load, ["ok", "sqlite:viewer.db"]);
      assert.deepEqual(r.tables, ["ok", [{ name: "app_config" }]]);
      assert.equal(r.insert[0], "ok");
      assert.equal(r.insert[1][0], 1);
      assert.deepEqual(r.read, ["ok", [{ key: "e2e-key", value: 'a "quoted" ü' }]]);
      assert.equal(r.attach[0], "err");
      assert.equal(r.outside[0], "err");
      assert.equal(r.bad[0], "err");
      assert.match(r.bad[1], /syntax error/);
      assert.ok(fs.existsSync(path.join(env.dataDir, "viewer.db")));
      assert.equal(fs.existsSync(path.join(env.home, ".local/share/viewer.db")), false);
    });
  } finally {
    await app.stop();
  }
});
