"use strict";
// The program's start-up seen from outside: the hidden window shown once the page has loaded, its
// title, and the debug settings the page reads from the backend.
const test = require("node:test");
const assert = require("node:assert/strict");
const { launch } = require("./lib/harness");

test("the window is shown after the page loads and answers the debug settings", async () => {
  const app = await launch();
  try {
    const { session } = app;
    await session.waitFor(() => session.execute("return document.readyState === 'complete';"));
    assert.equal(await session.title(), "quillora");
    const visible = await session.waitFor(async () => {
      const r = await session.invoke("plugin:window|is_visible", {});
      return r.ok && r.value === true ? r : null;
    });
    assert.equal(visible.value, true);
    assert.equal(
      await session.invokeText("get_debug_settings"),
      'ok {"decodeMode":"auto","preloadMode":"auto","frontendDecodeTrace":false,"nativeDecodeDebug":false}',
    );
  } finally {
    await app.stop();
  }
});

test("a decode mode given on the command line reaches the page", async () => {
  const app = await launch({ args: ["--decode-mode", "native"] });
  try {
    const r = await app.session.invoke("get_debug_settings");
    assert.equal(r.ok, true);
    assert.equal(r.value.decodeMode, "native");
    assert.equal(r.value.preloadMode, "auto");
  } finally {
    await app.stop();
  }
});

test("the injected updater reaches the update service and reports why it cannot", async () => {
  const app = await launch();
  try {
    const { session } = app;
    await session.waitFor(() => session.execute("return !!(window.__RUNTIME__ && window.__RUNTIME__.updater);"));
    const r = await session.executeAsync(`
      const done = arguments[0];
      window.__RUNTIME__.updater.check().then((u) => done({ ok: true, u }), (e) => done({ ok: false, e: String(e) }));`);
    // The configured endpoints are placeholders that no resolver knows, so the check fails plainly.
    assert.equal(r.ok, false);
    assert.match(r.e, /quillora\.invalid/);
    assert.equal((await session.invoke("get_debug_settings")).ok, true);
  } finally {
    await app.stop();
  }
});
