"use strict";
// A frame above the viewer's bound (8192 x 8192 pixels) is refused with its failure card: the
// slice panel says "Decode Error" and the frame is not kept, whatever road decoded it.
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
    sparseSlice(over, 0, 8193, 8192);
    const refused = await scanFolder(session, over);
    const shown = await session.executeAsync(STEP_SERIES, [refused.studyUid, refused.seriesKey, 1]);
    assert.ok(!shown.error, shown.error);
    assert.equal(shown.rows ?? null, null, `the frame is not kept: ${JSON.stringify(shown)}`);
    assert.ok(shown.panel.some((row) => /Decode Error/.test(row)), shown.panel.join(" | "));
    const state = await session.execute("return [KorvaleApp.state.sliceCache.size, KorvaleApp.state.sliceCache.bytes];");
    assert.deepEqual(state, [0, 0]);
  } finally {
    await app.stop();
  }
});
