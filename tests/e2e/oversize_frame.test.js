"use strict";
// A frame above the viewer's bound (8192 x 8192 pixels) is refused with its failure card: the
// slice panel says "Decode Error" and the frame is not kept, whatever road decoded it; the backend
// refuses it too, before decoding any of it.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { STEP_SERIES } = require("../web/helpers/image_e2e.js");
const { started, scanFolder, sparseSlice } = require("./lib/memory");

test("a frame one row above 8192 x 8192 gets its failure card and is not kept", { timeout: 200000 }, async () => {
  const app = await started();
  try {
    const { session, env } = app;
    const over = path.join(env.dataDir, "over");
    fs.mkdirSync(over, { recursive: true });
    const file = sparseSlice(over, 0, 8193, 8192);
    const refused = await scanFolder(session, over);
    const shown = await session.executeAsync(STEP_SERIES, [refused.studyUid, refused.seriesKey, 1]);
    assert.ok(!shown.error, shown.error);
    assert.equal(shown.rows ?? null, null, `the frame is not kept: ${JSON.stringify(shown)}`);
    assert.ok(shown.panel.some((row) => /Decode Error/.test(row)), shown.panel.join(" | "));
    const state = await session.execute("return [KorvaleApp.state.sliceCache.size, KorvaleApp.state.sliceCache.bytes];");
    assert.deepEqual(state, [0, 0]);
    // The backend refuses the frame itself, before any of it is decoded, with the reason the card
    // gives; the page's bound is not the only one.
    const backend = await session.executeAsync(`const [file, done] = arguments;
      window.__RUNTIME__.core.invoke('decode_frame_with_pixels', { path: file, frameIndex: 0 })
        .then((reply) => done({ bytes: reply.byteLength }), (error) => done({ error }));`, [file]);
    assert.deepEqual(backend, { error: { stage: "decode",
      message: "Image too large to display: the frame is 8192 x 8193 pixels, more than the 8192 x 8192 the viewer shows." } });
  } finally {
    await app.stop();
  }
});
