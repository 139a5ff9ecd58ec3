"use strict";
// The engine's own memory checks in the web process: left at their default, the web process reads
// every line of its memory map every 30 s on the page's thread, which held a page with a large
// library for 60-140 ms at a time. The program asks for them far less often.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { spawn } = require("node:child_process");
const { launch, programProcesses, delay } = require("./lib/harness");

// The engine's default interval between checks is 30 s from the web process's start; the trace
// runs until well past the first check that default would make.
const WATCH_UNTIL_S = 42;

function secondsSinceStart(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const startTicks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const uptime = Number(fs.readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  // Clock ticks are 100 a second on Linux.
  return uptime - startTicks / 100;
}

test("the web process does not read its memory map while the page runs", { timeout: 120000 }, async (t) => {
  const app = await launch();
  let tracer = null;
  try {
    const { session, env } = app;
    await session.waitFor(() => session.execute("return document.readyState === 'complete';"));
    const { web } = await session.waitFor(() => {
      const found = programProcesses(env);
      return found.web ? found : null;
    });
    let output = "";
    tracer = spawn("strace", ["-f", "-e", "trace=openat,open", "-e", "signal=none", "-p", String(web)],
      { stdio: ["ignore", "ignore", "pipe"] });
    tracer.stderr.on("data", (d) => { output += d.toString(); });
    let exited = false;
    const ended = new Promise((resolve) => tracer.on("close", () => { exited = true; resolve(); }));
    // Something must be seen for the absence to mean anything: the tracer names each thread of
    // the web process it attached to. Where this machine lets no process trace another, there
    // is nothing to see, and the test says so rather than pass.
    await session.waitFor(async () => (/attached|not permitted/.test(output) || exited ? true : null));
    if (!/Process \d+ attached/.test(output) && /not permitted/.test(output)) {
      t.skip(`the web process cannot be traced here: ${output.trim()}`);
      return;
    }
    const left = WATCH_UNTIL_S - secondsSinceStart(web);
    if (left > 0) await delay(left * 1000);
    assert.ok(secondsSinceStart(web) >= WATCH_UNTIL_S);
    tracer.kill("SIGINT");
    await ended;
    tracer = null;
    assert.match(output, /Process \d+ attached/);
    const reads = output.split("\n").filter((line) => /open.*\/proc\/(self|\d+)\/smaps/.test(line));
    assert.deepEqual(reads, [], "the web process read its memory map");
  } finally {
    if (tracer) tracer.kill("SIGKILL");
    await app.stop();
  }
});
