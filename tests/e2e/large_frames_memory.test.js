"use strict";
// Frames of 8192 x 8192 pixels, the largest the viewer shows: stepping on through a series of them
// does not grow the program's memory once the decoded-frame cache's bytes are full, however many
// frames the series has (the resident share of the program and every process under it, read from
// /proc once each step's frame is on the canvas, never after a wait for the engine to collect).
// No figure here is a time.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { STEP_SERIES } = require("../web/helpers/image_e2e.js");
const { programTree } = require("./lib/harness");
const { SLACK, sum, describe, started, scanFolder, sparseSlice, mib } = require("./lib/memory");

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
      // Each frame more, read as soon as it is drawn: whatever the engine keeps for a canvas of this
      // size is kept already, and each frame the cache takes lets one go, whose memory the next
      // reply takes again, so the program holds no more than the frames on their way (one read
      // ahead, 128 MiB, and its reply in the program) beside those at three frames. Left to the
      // engine's collector, each frame let go would stay until its next full collection (7 x 128
      // MiB by the last step).
      const bound = 2 * frame + SLACK;
      const opening = describe(start);
      for (let i = 3; i < count; i += 1) {
        const step = await session.executeAsync(STEP_RANGE, [i, i + 1]);
        assert.ok(!step.error && step.shown === i, JSON.stringify(step));
        const now = programTree(env);
        const growth = sum(now) - sum(three);
        assert.ok(growth <= bound, `at frame ${i + 1} of ${count} the program grew ${mib(growth)} over three frames, `
          + `bound ${mib(bound)}: at three frames ${describe(three)}; now ${describe(now)} (at the series' opening: ${opening})`);
      }
    } finally {
      await app.stop();
    }
  });
