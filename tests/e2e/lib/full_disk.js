"use strict";
// The full disks of the end-to-end tests: a small tmpfs of the test's own, filled to the last byte.
const fs = require("node:fs");
const path = require("node:path");

// Writes a filler file until the system refuses with ENOSPC.
function fillDisk(dir) {
  const fd = fs.openSync(path.join(dir, "filler"), "w");
  const chunk = Buffer.alloc(16384, 1);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (error) {
    if (error.code !== "ENOSPC") throw error;
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { fillDisk };
