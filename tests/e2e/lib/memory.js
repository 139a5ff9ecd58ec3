"use strict";
// Memory figures of the real program for the end-to-end tests: the resident size of the program
// and every process under it, read from /proc until a growth settles within its bound.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, viewerReady, programTree } = require("./harness");
const { seriesFile, STARTUP_SETTLED, LOAD_FOLDER } = require("../../web/helpers/image_e2e.js");

const MiB = 1024 * 1024;
const SLACK = 64 * MiB;

// Proportional shares, not resident sizes: a decode helper started while stepping maps the
// program's own image and libraries again, and its resident size counted those pages once more
// for each helper (56 MiB each, three of them past the bound of a 1,000-slice series).
const sum = (tree) => tree.reduce((total, p) => total + p.pssKiB * 1024, 0);
const describe = (tree) => tree.map((p) => `${p.name} ${(p.pssKiB / 1024).toFixed(0)} MiB`).join(", ");
const mib = (bytes) => `${(bytes / MiB).toFixed(0)} MiB`;

// The program's processes, read until their growth over `before` is at most `bound` or the
// deadline has passed: memory the page has let go leaves the web process on its collector's next
// turn, and what the program kept for replies leaves it after a few idle seconds. Memory that is
// never let go stays, and fails the bound. Answers the growth read right away and the last one.
async function growthSettles(env, before, bound, { only = () => true, deadlineMs = 45000 } = {}) {
  const ends = Date.now() + deadlineMs;
  const read = () => programTree(env).filter(only);
  const first = read();
  let last = first;
  while (sum(last) - sum(before) > bound && Date.now() < ends) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    last = read();
  }
  const growth = sum(last) - sum(before);
  return {
    growth,
    within: growth <= bound,
    text: `grew ${mib(sum(first) - sum(before))} right after the steps and ${mib(growth)} at the end, bound ${mib(bound)}: `
      + `before ${describe(before)}; after ${describe(last)}`,
  };
}

async function started(options = {}) {
  const app = await launch(options);
  await viewerReady(app.session);
  await app.session.executeAsync(STARTUP_SETTLED, []);
  await app.session.timeouts({ script: 600000 });
  return app;
}

async function scanFolder(session, dir) {
  const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
  assert.ok(loaded.ok, loaded.error);
  const [studyUid] = Object.keys(loaded.summary);
  return { studyUid, seriesKey: Object.keys(loaded.summary[studyUid])[0] };
}

// A file of one `rows` x `cols` 16-bit slice whose Pixel Data holds a few distinct samples and
// then zeros, left as a hole in the file: large frames that take no room on disk.
function sparseSlice(dir, index, rows, cols) {
  const patch = new Uint16Array(64).map((_, i) => (i * 37 + index * 101) % 4096);
  const study = `1.2.826.0.1.3680043.10.1511.70.${rows}`;
  const bytes = seriesFile({
    study, series: `${study}.1`, sop: `${study}.1.${index + 1}`, instance: index + 1, rows, cols, samples: patch,
    bitsStored: 12, description: `Large ${cols} x ${rows}`,
  });
  // Pixel Data is the file's last element: its length field sits just before the patch.
  const lengthAt = bytes.length - patch.byteLength - 4;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  assert.equal(view.getUint32(lengthAt, true), patch.byteLength);
  view.setUint32(lengthAt, rows * cols * 2, true);
  const file = path.join(dir, `large-${String(index).padStart(3, "0")}.dcm`);
  fs.writeFileSync(file, bytes);
  fs.truncateSync(file, bytes.length - patch.byteLength + rows * cols * 2);
  return file;
}

module.exports = { MiB, SLACK, sum, describe, growthSettles, started, scanFolder, sparseSlice, mib };
