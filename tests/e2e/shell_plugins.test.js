"use strict";
// The shell's plugins in the real program: the menu's accelerator, the file-system scope with its
// run-time grants (kept across a restart), the path plugin, arguments that cannot be read and the
// start-up database check.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome, delay } = require("./lib/harness");
const { findWindow, focus, keys } = require("./lib/xdo");
const { chooseFolder } = require("./lib/chooser");

// Registers a page listener for `event` that counts deliveries in window.__got[event].
const LISTEN = `
  const [event, done] = arguments;
  const i = window.__RUNTIME_INTERNALS__;
  window.__got = window.__got || {};
  window.__got[event] = [];
  const handler = i.transformCallback((e) => window.__got[event].push(e.payload));
  i.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler }).then(done, (e) => done('error ' + e));`;

test("shell plugins", async (t) => {
  const env = makeHome();
  const outside = fs.mkdtempSync(path.join(path.dirname(env.home), "quillora-outside-"));
  fs.writeFileSync(path.join(outside, "secret.txt"), "not for the page");
  const picked = path.join(outside, "picked");
  fs.mkdirSync(picked);
  fs.writeFileSync(path.join(picked, "a.dcm"), "DICM");

  let app = await launch({ env, keepHome: true });
  try {
    const { session } = app;
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__RUNTIME_INTERNALS__;"));
    const dataDir = (await session.invoke("plugin:path|resolve_directory", { directory: 14 })).value;
    assert.equal(dataDir, env.dataDir);

    await t.test("the window is shown and focused once the page has loaded", async () => {
      const focused = await session.waitFor(async () => (await session.invoke("plugin:window|is_focused")).value === true);
      assert.equal(focused, true);
    });

    await t.test("Ctrl+O sends exactly one open-folder event with payload null", async () => {
      assert.equal(typeof (await session.executeAsync(LISTEN, ["desktop://open-folder"])), "number");
      const win = await findWindow(env.display, "^quillora$");
      focus(env.display, win);
      keys(env.display, "ctrl+o");
      const got = await session.waitFor(() => session.execute("return window.__got['desktop://open-folder'].length ? window.__got['desktop://open-folder'] : null;"));
      await delay(300);
      assert.deepEqual(await session.execute("return window.__got['desktop://open-folder'];"), [null]);
      assert.deepEqual(got, [null]);
    });

    await t.test("plugin calls whose arguments cannot be read are refused with the argument error", async () => {
      const cases = [
        ["plugin:event|listen", {}, "invalid args `event` for command `listen`: missing required key event"],
        ["plugin:event|emit", { event: 7 }, "invalid args `event` for command `emit`: missing required key event"],
        ["plugin:event|listen", { event: "x" }, "invalid args `handler` for command `listen`: expected a callback id"],
        ["plugin:event|listen", { event: "x", handler: -1 }, "invalid args `handler` for command `listen`: expected a callback id"],
        ["plugin:event|unlisten", { event: "x", eventId: "1" }, "invalid args `eventId` for command `unlisten`: expected an event id"],
        ["plugin:event|emit_to", { event: "x", target: 3 }, "invalid args `target` for command `emit_to`: expected a label"],
        ["plugin:event|emit_to", { event: "x", target: { label: 3 } }, "invalid args `target` for command `emit_to`: expected a label"],
        ["plugin:updater|download", { rid: "1" }, "invalid args `rid` for command `download`: expected the id of an update offer"],
        ["plugin:sql|select", { db: "sqlite:viewer.db", query: "SELECT 1", values: 1 },
          "invalid args `values` for command `select`: invalid type: expected a sequence"],
        ["plugin:sql|execute", { db: 1, query: "DELETE FROM notes" }, "invalid args `db` for command `execute`: invalid type: expected a string"],
      ];
      for (const [command, args, refusal] of cases) {
        assert.deepEqual(await session.invoke(command, args), { ok: false, error: refusal }, `${command} ${JSON.stringify(args)}`);
      }
      // Still answering, and an emit with readable arguments reaches a listener.
      assert.equal(typeof (await session.executeAsync(LISTEN, ["quillora-args-check"])), "number");
      assert.deepEqual(await session.invoke("plugin:event|emit", { event: "quillora-args-check", payload: 5 }), { ok: true, value: null });
      assert.deepEqual(await session.waitFor(() => session.execute("return window.__got['quillora-args-check'].length ? window.__got['quillora-args-check'] : null;")), [5]);
    });

    await t.test("file-system calls inside the data directory work and outside are refused", async () => {
      fs.symlinkSync(path.join(outside, "secret.txt"), path.join(env.dataDir, "link-out.txt"));
      const result = await session.executeAsync(`
        const [dir, outsideDir, done] = arguments;
        const i = window.__RUNTIME_INTERNALS__;
        const settle = (p) => p.then((v) => ['ok', v instanceof ArrayBuffer ? new TextDecoder().decode(v) : v], (e) => ['err', e]);
        (async () => {
          const out = {};
          out.mkdir = await settle(i.invoke('plugin:fs|mkdir', { path: dir + '/reports/1.2.3', options: { recursive: true } }));
          out.write = await settle(i.invoke('plugin:fs|write_file', new TextEncoder().encode('hello'),
            { headers: { path: encodeURIComponent(dir + '/reports/1.2.3/r.txt'), options: '{}' } }));
          out.read = await settle(i.invoke('plugin:fs|read_file', { path: dir + '/reports/1.2.3/r.txt' }));
          out.exists = await settle(i.invoke('plugin:fs|exists', { path: dir + '/reports/1.2.3/r.txt' }));
          out.stat = await settle(i.invoke('plugin:fs|stat', { path: dir + '/reports/1.2.3/r.txt' }));
          out.rename = await settle(i.invoke('plugin:fs|rename', { fromPath: dir + '/reports/1.2.3/r.txt', toPath: dir + '/reports/1.2.3/s.txt' }));
          out.readDir = await settle(i.invoke('plugin:fs|read_dir', { path: dir + '/reports/1.2.3' }));
          out.etc = await settle(i.invoke('plugin:fs|read_file', { path: '/etc/hostname' }));
          out.dotdot = await settle(i.invoke('plugin:fs|read_file', { path: dir + '/../' + dir.split('/').pop() + '/../x' }));
          out.link = await settle(i.invoke('plugin:fs|read_file', { path: dir + '/link-out.txt' }));
          out.writeOut = await settle(i.invoke('plugin:fs|write_file', new Uint8Array([1]),
            { headers: { path: encodeURIComponent(outsideDir + '/new.txt'), options: '{}' } }));
          out.encoded = await settle(i.invoke('plugin:fs|write_file', new Uint8Array([1]),
            { headers: { path: encodeURIComponent(dir) + '%2F..%2Fescape.txt', options: '{}' } }));
          out.nul = await settle(i.invoke('plugin:fs|exists', { path: dir + '/a\\u0000b' }));
          out.relative = await settle(i.invoke('plugin:fs|exists', { path: 'reports' }));
          out.removeOut = await settle(i.invoke('plugin:fs|remove', { path: outsideDir + '/secret.txt' }));
          out.remove = await settle(i.invoke('plugin:fs|remove', { path: dir + '/reports/1.2.3/s.txt' }));
          out.open = await settle(i.invoke('plugin:fs|open', { path: dir + '/x' }));
          return out;
        })().then(done, (e) => done({ failed: String(e) }));`, [env.dataDir, outside]);
      assert.deepEqual(result.mkdir, ["ok", null]);
      assert.deepEqual(result.write, ["ok", null]);
      assert.deepEqual(result.read, ["ok", "hello"]);
      assert.deepEqual(result.exists, ["ok", true]);
      assert.equal(result.stat[0], "ok");
      assert.equal(result.stat[1].size, 5);
      assert.equal(result.stat[1].isFile, true);
      assert.ok(Number.isInteger(result.stat[1].mtime) && Math.abs(result.stat[1].mtime - Date.now()) < 60000);
      assert.deepEqual(result.rename, ["ok", null]);
      assert.deepEqual(result.readDir, ["ok", [{ name: "s.txt", isDirectory: false, isFile: true, isSymlink: false }]]);
      for (const key of ["etc", "dotdot", "link", "writeOut", "encoded", "nul", "relative", "removeOut", "open"]) {
        assert.equal(result[key][0], "err", key + ": " + JSON.stringify(result[key]));
      }
      assert.deepEqual(result.remove, ["ok", null]);
      assert.equal(fs.readFileSync(path.join(outside, "secret.txt"), "utf8"), "not for the page");
      assert.equal(fs.existsSync(path.join(outside, "new.txt")), false);
      assert.equal(fs.existsSync(path.join(path.dirname(env.dataDir), "escape.txt")), false);
    });

    await t.test("a folder picked in the dialog becomes readable", async () => {
      const before = await session.invoke("plugin:fs|read_dir", { path: picked });
      assert.equal(before.ok, false);
      // The chooser opens on the folder; its default button selects it.
      const chosen = await chooseFolder(session, env.display, picked);
      assert.equal(chosen, picked);
      const after = await session.invoke("plugin:fs|read_dir", { path: picked });
      assert.deepEqual(after, { ok: true, value: [{ name: "a.dcm", isDirectory: false, isFile: true, isSymlink: false }] });
    });
  } finally {
    await app.stop();
  }

  await t.test("the grant is still there after a restart", async () => {
    app = await launch({ env, keepHome: true });
    try {
      const { session } = app;
      await session.waitFor(() => session.execute("return !!window.__RUNTIME_INTERNALS__;"));
      const listed = await session.invoke("plugin:fs|read_file", { path: path.join(picked, "a.dcm") });
      assert.deepEqual(listed, { ok: true, value: Array.from(Buffer.from("DICM")) });
      const sibling = await session.invoke("plugin:fs|read_file", { path: path.join(outside, "secret.txt") });
      assert.equal(sibling.ok, false);
    } finally {
      await app.stop();
      fs.rmSync(env.home, { recursive: true, force: true });
      fs.rmSync(outside, { recursive: true, force: true });
    }
  });
});
