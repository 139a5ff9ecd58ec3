"use strict";
// The program's memory stays bounded while the viewer steps through series: the resident share of
// the program and of every process under it (web and network processes, decode helpers; a page
// shared by n of them counts 1/n), read from /proc, grows by at most twice the decoded series plus 64 MiB over two passes through the CT
// sample and through a generated series of 1,000 slices, and the web process gives back what the
// viewer used once it is closed. No figure here is a time.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { seriesFile, LOAD_SAMPLE_CT, STEP_SERIES } = require("../web/helpers/image_e2e.js");
const { programTree } = require("./lib/harness");
const { SLACK, growthSettles, started, scanFolder, mib } = require("./lib/memory");

test("two passes through the CT sample stay within twice the decoded series plus 64 MiB; closing the viewer gives the web process's memory back",
  { timeout: 280000 }, async () => {
    const app = await started();
    try {
      const { session, env } = app;
      const before = programTree(env);
      const sample = await session.executeAsync(LOAD_SAMPLE_CT, []);
      assert.ok(!sample.error, sample.error);
      const stepped = await session.executeAsync(STEP_SERIES, [sample.studyUid, null, 2]);
      assert.ok(!stepped.error, stepped.error);
      assert.deepEqual([stepped.slices, stepped.rows, stepped.cols, stepped.bytesPerSample], [188, 512, 512, 2]);
      const decoded = stepped.slices * stepped.rows * stepped.cols * stepped.bytesPerSample;
      const settled = await growthSettles(env, before, 2 * decoded + SLACK);
      assert.ok(settled.within, settled.text);

      // The sample's files stay in the page with the study; everything else the viewer used goes.
      const held = await session.execute(`
        KorvaleApp.viewer.closeViewer();
        const study = KorvaleApp.state.studies.get(arguments[0]);
        let bytes = 0;
        for (const series of study.series.values()) for (const slice of series.slices) bytes += slice.source.bytes.byteLength;
        return bytes;`, [sample.studyUid]);
      const web = (p) => p.name.startsWith("WebKitWebProces");
      const closed = await growthSettles(env, before.filter(web), held + SLACK, { only: web });
      assert.ok(closed.within, `the web process with the viewer closed, against its start and the sample's ${mib(held)}: `
        + closed.text);
    } finally {
      await app.stop();
    }
  });

test("two passes through a generated series of 1,000 slices stay within twice the decoded series plus 64 MiB",
  { timeout: 280000 }, async () => {
    const app = await started();
    try {
      const { session, env } = app;
      const dir = path.join(env.dataDir, "thousand");
      fs.mkdirSync(dir, { recursive: true });
      const rows = 256;
      const cols = 256;
      for (let i = 0; i < 1000; i += 1) {
        const samples = new Uint16Array(rows * cols);
        for (let k = 0; k < samples.length; k += 97) samples[k] = (k + i * 13) % 4096;
        fs.writeFileSync(path.join(dir, `s${String(i).padStart(4, "0")}.dcm`), seriesFile({
          study: "1.2.826.0.1.3680043.10.1511.71", series: "1.2.826.0.1.3680043.10.1511.71.1",
          sop: `1.2.826.0.1.3680043.10.1511.71.1.${i + 1}`, instance: i + 1, rows, cols, samples, bitsStored: 12,
        }));
      }
      const { studyUid, seriesKey } = await scanFolder(session, dir);
      const before = programTree(env);
      const stepped = await session.executeAsync(STEP_SERIES, [studyUid, seriesKey, 2]);
      assert.ok(!stepped.error, stepped.error);
      assert.deepEqual([stepped.slices, stepped.rows, stepped.cols], [1000, rows, cols]);
      const decoded = stepped.slices * rows * cols * stepped.bytesPerSample;
      const settled = await growthSettles(env, before, 2 * decoded + SLACK);
      assert.ok(settled.within, settled.text);
    } finally {
      await app.stop();
    }
  });
