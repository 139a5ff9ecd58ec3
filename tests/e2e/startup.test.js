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
