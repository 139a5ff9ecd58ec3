"use strict";
// Frames of 8192 x 8192 pixels, the largest the viewer shows: stepping on through a series of them
// does not grow the program's memory once the decoded-frame cache's bytes are full, however many
// frames the series has (the resident size of the program and every process under it, read from
// /proc). No figure here is a time.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { STEP_SERIES } = require("../web/helpers/image_e2e.js");
const { programTree } = require("./lib/harness");
const { SLACK, growthSettles, started, scanFolder, sparseSlice } = require("./lib/memory");

// Page side: steps the open series from slice `from` up to (not including) `to`, each step once
// the one before has been drawn.
const STEP_RANGE = `
  const [from, to, done] = arguments;
  (async () => {
    for (let i = from; i < to; i += 1) await KorvaleApp.viewer.loadSlice(i);
    done({ shown: KorvaleApp.state.currentSliceIndex });
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

test("stepping on through 8192 x 8192 frames does not grow the program's memory",
  { timeout: 280000 }, async () => {
    const app = await started();
    try {
      const { session, env } = app;
      const dir = path.join(env.dataDir, "large");
      fs.mkdirSync(dir, { recursive: true });
      const side = 8192;
      const frame = side * side * 2;
      const count = 10;
      for (let i = 0; i < count; i += 1) sparseSlice(dir, i, side, side);
      const { studyUid, seriesKey } = await scanFolder(session, dir);
      const start = programTree(env);
      // Three frames: the cache's bytes hold two of them beside the drawing's buffer.
      const opened = await session.executeAsync(STEP_SERIES, [studyUid, seriesKey, 0]);
      assert.ok(!opened.error, opened.error);
      const first = await session.executeAsync(STEP_RANGE, [0, 3]);
      assert.ok(!first.error && first.shown === 2, JSON.stringify(first));
      const three = programTree(env);
      // Seven frames more: whatever the engine keeps for a canvas of this size is kept already,
      // and the cache lets a frame go for each it takes, so the program grows by no more than the
      // frames on their way. Kept by count alone, each frame would stay (7 x 128 MiB).
      const more = await session.executeAsync(STEP_RANGE, [3, count]);
      assert.ok(!more.error && more.shown === count - 1, JSON.stringify(more));
      const settled = await growthSettles(env, three, 2 * frame + SLACK);
      const opening = start.map((p) => `${p.name} ${(p.rssKiB / 1024).toFixed(0)} MiB`).join(", ");
      assert.ok(settled.within, `from three frames to ${count}: ${settled.text} (at the series' opening: ${opening})`);

    } finally {
      await app.stop();
    }
  });
