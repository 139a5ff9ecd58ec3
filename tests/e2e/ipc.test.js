"use strict";
// The IPC bridge in the real program: not-found names, argument errors, the capability gate, and
// bodies that are not what a command expects.
const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { launch } = require("./lib/harness");

test("ipc", async (t) => {
  const app = await launch();
  const { session } = app;
  try {
    await session.waitFor(() => session.execute("return !!window.__RUNTIME_INTERNALS__;"));

    await t.test("names are matched whole and case-sensitively", async () => {
      for (const name of ["Get_Debug_Settings", "get_debug_settings ", "get_debug_setting"]) {
        assert.deepEqual(await session.invoke(name), { ok: false, error: `command ${name} not found` });
      }
    });

    await t.test("a missing or mistyped key names the command and the key", async () => {
      assert.deepEqual(await session.invoke("reveal_in_finder", {}), {
        ok: false,
        error: "invalid args `path` for command `reveal_in_finder`: missing required key path",
      });
      assert.deepEqual(await session.invoke("log_frontend_decode_event", { message: 42 }), {
        ok: false,
        error: "invalid args `message` for command `log_frontend_decode_event`: invalid type: expected a string",
      });
    });

    await t.test("a plugin command the capability does not list is refused", async () => {
      const r = await session.invoke("plugin:window|set_title", { value: "x" });
      assert.equal(r.ok, false);
      assert.match(r.error, /not allowed/);
      const listed = await session.invoke("plugin:app|version");
      assert.deepEqual(listed, { ok: true, value: "1.1.0-rc.14" });
    });

    await t.test("requests without the page's invoke key are refused before anything runs", async () => {
      const statuses = await session.executeAsync(`
        const done = arguments[0];
        fetch('ipc://localhost/get_debug_settings', { method: 'POST', body: '{}',
          headers: { 'Content-Type': 'application/json' } }).then((r) => done([r.status]), (e) => done(String(e)));`);
      assert.deepEqual(statuses, [403]);
    });

    await t.test("malformed JSON, invalid UTF-8 and wrong shapes are rejected, and the program keeps answering", async () => {
      const results = await session.executeAsync(`
        const done = arguments[0];
        const i = window.__RUNTIME_INTERNALS__;
        const asJson = { headers: { 'Content-Type': 'application/json' } };
        const text = (s) => new TextEncoder().encode(s);
        const badUtf8 = new Uint8Array([...text('{"message":"'), 0xff, 0xfe, ...text('"}')]);
        Promise.allSettled([
          i.invoke('log_frontend_decode_event', text('{not json'), asJson),
          i.invoke('log_frontend_decode_event', badUtf8, asJson),
          i.invoke('log_frontend_decode_event', [1, 2]),
          i.invoke('reveal_in_finder', { path: 'relative/a.dcm' }),
        ]).then((rs) => done(rs.map((r) => [r.status, r.reason ?? r.value])));`);
      assert.deepEqual(results[0], ["rejected", "the request body is not valid JSON"]);
      assert.deepEqual(results[1], ["rejected", "the request body is not valid JSON"]);
      assert.deepEqual(results[2], [
        "rejected",
        "invalid args `message` for command `log_frontend_decode_event`: the arguments are not a JSON object",
      ]);
      assert.deepEqual(results[3], ["rejected", "reveal: path must be absolute: a.dcm"]);
      assert.equal((await session.invoke("get_debug_settings")).ok, true);
    });
    await t.test("byte replies of every size arrive whole, on both sides of the inline threshold", async () => {
      const sizes = [0, 1, 2, 3, 32767, 32768, 32769, 1048577];
      fs.mkdirSync(app.env.dataDir, { recursive: true });
      const digests = sizes.map((n) => {
        const bytes = crypto.randomBytes(n);
        fs.writeFileSync(path.join(app.env.dataDir, "bytes-" + n), bytes);
        return crypto.createHash("sha256").update(bytes).digest("hex");
      });
      const got = await session.executeAsync(`
        const [dir, sizes, done] = arguments;
        const i = window.__RUNTIME_INTERNALS__;
        Promise.all(sizes.map((n) => i.invoke('plugin:fs|read_file', { path: dir + '/bytes-' + n })))
          .then((buffers) => Promise.all(buffers.map(async (b) => [b instanceof ArrayBuffer, b.byteLength,
            Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b))).map((x) => x.toString(16).padStart(2, '0')).join('')])))
          .then(done, (e) => done(String(e)));`, [app.env.dataDir, sizes]);
      sizes.forEach((n, k) => assert.deepEqual(got[k], [true, n, digests[k]], "size " + n));
    });
  } finally {
    await app.stop();
  }
});
