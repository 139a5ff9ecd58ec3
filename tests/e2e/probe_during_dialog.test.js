"use strict";
// While a dialog of the page's own (alert, confirm, prompt) waits for the user, the page's web
// process waits with it and answers nothing; the shell's probe for a hung page is paused meanwhile,
// so the process is not ended however long the dialog stays, and the page goes on once the dialog is
// answered with a real key. The probe's turns are followed in the program's log
// (QUILLORA_TRACE_PAGE_PROBE), not by the clock: the dialog stays open for more turns than the
// probe lets a page go unanswered.
const test = require("node:test");
const assert = require("node:assert/strict");
const { launchAttached, delay, programProcesses } = require("./lib/harness");
const xdo = require("./lib/xdo");

// The probe's interval and the silence after which it ends a web process (page_probe.hpp).
const INTERVAL_MS = 2000;
const SILENCE_LIMIT_MS = 13000;
const TURNS = Math.ceil(SILENCE_LIMIT_MS / INTERVAL_MS) + 2;

const turns = (output) => output.split("\n").filter((line) => line.startsWith("[shell] page probe: "));

async function until(fn, what, timeoutMs = 120000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not seen in ${timeoutMs} ms`);
    await delay(50);
  }
}

test("the probe for a hung page is paused while the page's own dialogs wait, for each kind", async (t) => {
  const app = await launchAttached({ extraEnv: { QUILLORA_TRACE_PAGE_PROBE: "1" } });
  try {
    const session = await app.newSession();
    await session.timeouts({ script: 10000 });
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.KorvaleApp;"),
      { timeoutMs: 60000 });
    const display = app.env.display;
    const web = programProcesses(app.env).web;
    assert.ok(web, "the page's web process runs");
    // The probe runs before any dialog: a probe is sent to the page.
    await until(() => turns(app.child.output).includes("[shell] page probe: sent"), "a probe sent");

    for (const [kind, key, expected] of [["alert", "Return", null], ["confirm", "Return", true], ["prompt", "Escape", null]]) {
      await t.test(kind, async () => {
        const known = xdo.visibleWindows(display);
        await session.execute(`const kind = arguments[0]; window.__answer = 'pending';
          setTimeout(() => { const a = kind === 'prompt' ? prompt('Probe test', 'x') : window[kind]('Probe test');
            window.__answer = a === undefined ? null : a; }, 0); return true;`, [kind]);
        const dialog = await xdo.findNewWindow(display, known);
        const before = turns(app.child.output).length;
        // More turns of the probe than it lets an unanswered page run, the dialog open all along.
        await until(() => turns(app.child.output).length >= before + TURNS, `${TURNS} turns of the probe`);
        const during = turns(app.child.output).slice(before, before + TURNS);
        assert.deepEqual([...new Set(during)], ["[shell] page probe: paused while a dialog of the page waits"], during.join("\n"));
        assert.ok(xdo.visibleWindows(display).includes(dialog), "the dialog is still open");
        assert.equal(programProcesses(app.env).web, web, "the page's web process was not ended");
        assert.doesNotMatch(app.child.output, /stopped responding/);
        xdo.focus(display, dialog);
        xdo.keys(display, key);
        await until(() => !xdo.visibleWindows(display).includes(dialog), "the dialog gone");
        assert.equal(await session.execute("return window.__answer;"), expected, "the page went on with the answer");
        // Probing goes on once the dialog has gone.
        const after = turns(app.child.output).length;
        await until(() => turns(app.child.output).slice(after).includes("[shell] page probe: sent"), "a probe sent again");
      });
    }
    assert.equal(programProcesses(app.env).web, web);
  } finally {
    await app.stop();
  }
});
