"use strict";
// The single-instance lock of the real program: of two copies started together exactly one runs,
// the other shows its alert and ends with status 0; a lock left by a killed copy does not block;
// a lock location that cannot be opened is reported and the copy closes safely.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { spawnProgram, startXvfb, makeHome, delay } = require("./lib/harness");

const LOCK_NAME = "org.quillora.desktop.single-instance.lock";

// The pid holding the flock on `file`, from the kernel's lock table.
function lockHolder(file) {
  const inode = fs.statSync(file).ino;
  for (const line of fs.readFileSync("/proc/locks", "utf8").split("\n")) {
    const parts = line.trim().split(/\s+/);
    if (parts[1] !== "FLOCK") continue;
    const [, , inodeField] = parts[5].split(":");
    if (Number(inodeField) === inode) return Number(parts[4]);
  }
  return null;
}

// Presses Return in the alert of process `pid` once its window is mapped. The wait is bounded by
// time, not by a count of searches: with the other end-to-end tests beside it, a copy was seen
// taking more than 25 s to map its alert.
async function dismissAlert(display, pid, waitMs = 90000) {
  const env = { ...process.env, DISPLAY: display };
  for (const until = Date.now() + waitMs; Date.now() < until;) {
    let ids = "";
    try {
      ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { env }).toString().trim();
    } catch (_) {
      ids = "";
    }
    if (ids) {
      const win = ids.split("\n")[0];
      execFileSync("xdotool", ["windowfocus", "--sync", win], { env });
      execFileSync("xdotool", ["key", "--clearmodifiers", "Return"], { env });
      return true;
    }
    await delay(100);
  }
  return false;
}

async function withDisplay(fn) {
  const x = await startXvfb();
  const env = makeHome();
  env.display = x.display;
  try {
    await fn(env);
  } finally {
    x.child.kill("SIGKILL");
    fs.rmSync(env.home, { recursive: true, force: true });
  }
}

test("two copies started together: exactly one runs, the other shows its alert and ends with status 0", async () => {
  await withDisplay(async (env) => {
    const a = spawnProgram(env);
    const b = spawnProgram(env);
    const lockFile = path.join(env.runtime, LOCK_NAME);
    const holder = await (async () => {
      for (let i = 0; i < 100; i += 1) {
        if (fs.existsSync(lockFile)) {
          const pid = lockHolder(lockFile);
          if (pid) return pid;
        }
        await delay(50);
      }
      return null;
    })();
    assert.ok(holder === a.pid || holder === b.pid, "one copy holds the lock");
    const [running, refused] = holder === a.pid ? [a, b] : [b, a];
    assert.ok(await dismissAlert(env.display, refused.pid),
      `the refused copy shows an alert (exit status ${refused.exitCode}, output: ${JSON.stringify(refused.output)})`);
    const end = await refused.exited;
    assert.deepEqual(end, { code: 0, signal: null });
    assert.equal(refused.output.includes("[single-instance]"), false, "nothing on standard error");
    assert.equal(running.exitCode, null, "the first copy still runs");
    running.kill("SIGKILL");
    await running.exited;
    assert.ok(fs.existsSync(lockFile), "the lock file stays");

    // The killed copy's lock does not block the next start.
    const next = spawnProgram(env);
    for (let i = 0; i < 100 && lockHolder(lockFile) !== next.pid; i += 1) await delay(50);
    assert.equal(lockHolder(lockFile), next.pid);
    next.kill("SIGKILL");
    await next.exited;
  });
});

test("a lock location that cannot be opened is reported and the copy closes safely", async () => {
  await withDisplay(async (env) => {
    const missing = path.join(env.home, "no-such-runtime-dir");
    const child = spawnProgram(env, [], { XDG_RUNTIME_DIR: missing });
    assert.ok(await dismissAlert(env.display, child.pid),
      `the cannot-verify alert is shown (exit status ${child.exitCode}, output: ${JSON.stringify(child.output)})`);
    const end = await child.exited;
    assert.deepEqual(end, { code: 0, signal: null });
    assert.match(
      child.output,
      /^\[single-instance\] macOS instance lock could not be opened: No such file or directory \(os error 2\)$/m,
    );
  });
});
