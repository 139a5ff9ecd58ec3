"use strict";
// Quitting while the backend works: the user presses Ctrl+Q in the first seconds of a start while
// the page's statements keep every backend worker busy (and the window's start-up fallback has not
// fired yet). The program ends cleanly, with status 0: the statements in flight are stopped, the
// ones waiting are dropped, and nothing answers into a window that is gone.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome, delay, programProcesses, PROGRAM } = require("./lib/harness");
const xdo = require("./lib/xdo");

// A statement that runs until the page's time limit stops it (10 s), and more of them than the
// backend has workers.
const SLOW = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
const STATEMENTS = 40;

// The program started through a small script that writes down how the program ended, since the
// driver that starts it does not say.
function programWithStatus(env) {
  const script = path.join(env.home, "quillora-with-status");
  const status = path.join(env.home, "exit-status");
  fs.writeFileSync(script, `#!/bin/sh\n'${PROGRAM}' "$@"\necho $? > '${status}.tmp'\nmv '${status}.tmp' '${status}'\n`, { mode: 0o755 });
  return { script, status };
}

test("Ctrl+Q while page statements keep the backend busy ends the program with status 0", async () => {
  const env = makeHome();
  const { script, status } = programWithStatus(env);
  const started = Date.now();
  const app = await launch({ env, binary: script });
  try {
    const { session } = app;
    await session.waitFor(() => session.execute(
      "return document.readyState !== 'loading' && !!(window.__RUNTIME_INTERNALS__ && __RUNTIME_INTERNALS__.invoke);"),
    { intervalMs: 20 });
    const sent = await session.executeAsync(`const [query, count, done] = arguments;
      const invoke = window.__RUNTIME_INTERNALS__.invoke;
      invoke("plugin:sql|load", { db: "sqlite:viewer.db" }).then(() => {
        window.__slowAnswers = 0;
        for (let i = 0; i < count; i += 1) {
          invoke("plugin:sql|select", { db: "sqlite:viewer.db", query, values: [] })
            .finally(() => { window.__slowAnswers += 1; });
        }
        // The first statement is running (it answers only after seconds) before the user quits.
        setTimeout(() => done(window.__slowAnswers), 300);
      }, (e) => done("load failed: " + JSON.stringify(e)));`, [SLOW, STATEMENTS]);
    assert.equal(sent, 0, "no statement has answered yet");
    const win = await xdo.findWindow(env.display, "^quillora$");
    xdo.focus(env.display, win);
    xdo.keys(env.display, "ctrl+q");
    const quitAt = Date.now() - started;

    const deadline = Date.now() + 60000;
    while (!fs.existsSync(status) && Date.now() < deadline) await delay(50);
    assert.ok(fs.existsSync(status), "the program ended");
    const log = app.driverLog.join("");
    assert.equal(fs.readFileSync(status, "utf8").trim(), "0", `exit status (quit ${quitAt} ms after the start)\n${log}`);
    assert.equal(programProcesses(env).main, null, "no process of the program is left");
    assert.doesNotMatch(log, /still running at quit/, "the statements in flight stopped at once");
  } finally {
    await app.stop();
  }
});
