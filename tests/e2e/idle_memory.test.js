"use strict";
// What the program holds at rest with an empty library, beside a bare GTK + WebKit window that
// shows a blank page (the start-up floor), both started on one X server as they come: the engine's
// switches that the other end-to-end tests set are left out, so the program's own choice of how
// its page is drawn is what is measured. Every physical page is counted once (the program and its
// web process map the same engine libraries). Composited, the program held about 90 MiB more than
// the floor.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { startXvfb, makeHome, programEnv, delay, PROGRAM } = require("./lib/harness");
const { countOnce } = require("./lib/resident_pages");

const FLOOR = process.env.QUILLORA_STARTUP_FLOOR;
const MARGIN = 24 * 1024 * 1024;
// The program lets its reply buffers and its asset cache go 5 s after their last use; what it
// holds is read every second until it is within its bound, for at most this long.
const SETTLE_MS = 45000;
const MIB = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;

function webProcessOf(pid) {
  for (const id of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${id}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === pid && path.basename(fs.readlinkSync(`/proc/${id}/exe`)) === "WebKitWebProcess") return Number(id);
    } catch (_) {
      // A process that ended while the list was read.
    }
  }
  return null;
}

// Starts `binary` with the start-up trace and resolves once it traces `milestone`.
function start(binary, display, milestone) {
  const env = makeHome();
  env.display = display;
  const child = spawn(binary, ["--startup-trace"], { env: programEnv(env, { compositing: true }), stdio: ["ignore", "ignore", "pipe"] });
  let output = "";
  const reached = new Promise((resolve, reject) => {
    child.stderr.on("data", (chunk) => {
      output += chunk.toString();
      if (new RegExp(`^\\[startup-trace\\] ${milestone} \\d+$`, "m").test(output)) resolve();
    });
    child.on("exit", (code, signal) => reject(new Error(`${path.basename(binary)} ended (${code ?? signal}) before "${milestone}":\n${output.slice(-2000)}`)));
  });
  const stop = async () => {
    child.kill("SIGKILL");
    await delay(200);
    fs.rmSync(env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  return { child, reached, stop };
}

function held(pid) {
  const web = webProcessOf(pid);
  if (!web) return { error: "no web process under it" };
  const counted = countOnce([pid, web]);
  return counted ? { bytes: counted.bytes, largest: counted.largest } : null;
}

test("at rest with an empty library the program holds about what a bare web view window holds", { timeout: 150000 }, async (t) => {
  assert.ok(FLOOR && fs.existsSync(FLOOR), `the start-up floor ${FLOOR} is built with the program`);
  const xvfb = await startXvfb();
  try {
    const floor = start(FLOOR, xvfb.display, "window-shown");
    let floorBytes = 0;
    try {
      await floor.reached;
      // The largest of a few reads, so that a floor still settling cannot make the bound stricter.
      for (let i = 0; i < 5; i += 1) {
        await delay(1000);
        const got = held(floor.child.pid);
        if (got === null) {
          t.skip("this machine does not show a reader the physical page numbers (it needs CAP_SYS_ADMIN)");
          return;
        }
        assert.ok(!got.error, `the floor: ${got.error}`);
        floorBytes = Math.max(floorBytes, got.bytes);
      }
    } finally {
      await floor.stop();
    }

    const program = start(PROGRAM, xvfb.display, "library-ready");
    try {
      await program.reached;
      const bound = floorBytes + MARGIN;
      let last = null;
      for (let waited = 0; waited <= SETTLE_MS; waited += 1000) {
        await delay(1000);
        last = held(program.child.pid);
        assert.ok(last && !last.error, `the program: ${last && last.error}`);
        if (last.bytes <= bound) break;
      }
      const largest = last.largest.map(([name, bytes]) => `${name} ${MIB(bytes)}`).join(", ");
      assert.ok(last.bytes <= bound,
        `the program and its web process hold ${MIB(last.bytes)} at rest, the floor ${MIB(floorBytes)}: more than ${MIB(MARGIN)} over it (largest: ${largest})`);
    } finally {
      await program.stop();
    }
  } finally {
    xvfb.child.kill("SIGKILL");
  }
});
