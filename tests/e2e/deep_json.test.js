"use strict";
// A page call whose body nests 200,000 levels deep (as the page's own bridge sends it, on the page
// channel and on the IPC scheme) is refused with a clear error before anything is built from it,
// and the program goes on answering; a body at the bound is still taken.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, PROGRAM } = require("./lib/harness");
const { PAGE_RAW_CALL } = require("./lib/raw_call");

const LEVELS = 200000;
const REFUSAL = "the request body is refused: the JSON text is nested deeper than the 128 levels allowed";

// Each command with its body: the deep array in the place of one of its arguments.
const CALLS = [
  ["plugin:fs|exists", '{"path":"/tmp/quillora-deep","options":@DEEP@}'],
  ["plugin:sql|select", '{"db":"sqlite:viewer.db","query":"SELECT 1","values":@DEEP@}'],
  ["plugin:event|emit", '{"event":"deep-test","payload":@DEEP@}'],
];

async function refusesDeepBodies(session) {
  await session.timeouts({ script: 60000 });
  await session.waitFor(() => session.execute("return !!(window.__RUNTIME_INTERNALS__ && __RUNTIME_INTERNALS__.invoke);"));
  const results = await session.executeAsync(`const [calls, levels, done] = arguments;
    ${PAGE_RAW_CALL}
    const nested = (n, inner) => '['.repeat(n) + inner + ']'.repeat(n);
    (async () => {
      const out = [];
      for (const [command, template] of calls) {
        const body = (deep) => template.replace('@DEEP@', deep);
        const settle = (p) => p.then((v) => ['fulfilled', v], (e) => ['rejected', e]);
        out.push([command,
          await settle(rawCall(command, text(body(nested(levels, '0'))))),
          // 127 levels inside the body's own object: at the bound, taken as any call is.
          await settle(rawCall(command, text(body(nested(127, '0')))))]);
      }
      return out;
    })().then(done, (e) => done(String(e)));`, [CALLS, LEVELS]);
  for (const [command, deep, atBound] of results) {
    assert.deepEqual(deep, ["rejected", REFUSAL], command);
    // At the bound the body reaches the command, which answers as it answers such arguments.
    assert.notDeepEqual(atBound, ["rejected", REFUSAL], command);
    if (command === "plugin:event|emit") assert.deepEqual(atBound, ["fulfilled", null], command);
  }
  // Still up and answering.
  assert.deepEqual(await session.invoke("plugin:path|join", { paths: ["/a", "b"] }), { ok: true, value: "/a/b" });
}

test("a body nested 200,000 levels deep is refused on the page channel", async () => {
  const app = await launch();
  try {
    assert.equal(await app.session.execute("return window.__RUNTIME_INTERNALS__.transport;"), "channel");
    await refusesDeepBodies(app.session);
  } finally {
    await app.stop();
  }
});

test("a body nested 200,000 levels deep is refused on the IPC scheme", async () => {
  // A link to the program in a folder without the page channel extension beside it.
  const dir = fs.mkdtempSync(path.join(path.dirname(PROGRAM), "test-tmp-noext-"));
  const binary = path.join(dir, path.basename(PROGRAM));
  try {
    fs.linkSync(PROGRAM, binary);
  } catch (_) {
    fs.copyFileSync(PROGRAM, binary);
    fs.chmodSync(binary, 0o755);
  }
  const app = await launch({ binary });
  try {
    await app.session.waitFor(() => app.session.execute("return !!window.__RUNTIME_INTERNALS__;"));
    assert.equal(await app.session.execute("return window.__RUNTIME_INTERNALS__.transport;"), "scheme");
    await refusesDeepBodies(app.session);
  } finally {
    await app.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
