"use strict";
// What the user types just before leaving the program is kept: a description typed into the real
// program and the program quit (Ctrl+Q) or its window closed (Ctrl+W) within the half-second
// save delay, with a comment still on its way, is in the library database afterwards, and the
// next start shows it.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, delay, inPage, programProcesses } = require("./lib/harness");
const xdo = require("./lib/xdo");

const STUDY = "E2E.CLOSE.1";
// Quotes, markup, a script, emoji with a modifier, accents, and 100 KB in all.
const COMMENT = `He said "it's <b>fine</b>" & <script>window.__injected = 1</script><img src=x onerror="window.__injected = 2"> \u{1F44D}\u{1F3FD} caf\u00e9 `
  + "findings unchanged since the prior study, ".repeat(2400);

async function startPage(env) {
  const app = await launch({ env, keepHome: true });
  const { session } = app;
  await session.timeouts({ script: 60000 });
  await session.waitFor(() => session.execute(
    "return document.readyState === 'complete' && !!window.NotesAPI && !!(window.KorvaleApp && KorvaleApp.library && KorvaleApp.state);"));
  // A person answers the first start's consent question before typing anywhere.
  await session.waitFor(() => session.execute(
    "const d = document.getElementById('usageStatsConsentDialog'); if (d && d.open) d.querySelector('#usageStatsConsentDecline').click(); return !(d && d.open);"),
  { timeoutMs: 30000 });
  await session.waitFor(() => session.execute("return !KorvaleApp.state.libraryLoading;"), { timeoutMs: 30000 });
  return app;
}

// One study in the library with its detail panel open and its description field focused.
async function showStudyAndFocus(session) {
  const install = () => inPage(session, async (uid) => {
    const app = window.KorvaleApp;
    if (!app.state.studies.has(uid)) {
      app.state.studies = new Map([[uid, {
        studyInstanceUid: uid, patientName: "Close^Test", studyDate: "20240131", studyDescription: "CT HEAD",
        modality: "CT", seriesCount: 0, imageCount: 0, comments: [], reports: [], series: new Map(),
      }]]);
    }
    await app.library.displayStudies();
    return Boolean(document.querySelector("#studiesBody tr.study-row"));
  }, STUDY);
  await session.waitFor(install, { timeoutMs: 30000 });
  await delay(1000);
  await session.waitFor(install, { timeoutMs: 30000 });
  return inPage(session, async (uid) => {
    const q = (selector) => Array.from(document.querySelectorAll(selector)).find((el) => el.dataset.studyUid === uid && el.dataset.seriesUid === undefined);
    if (q(".comment-toggle").textContent !== "Hide comments") q(".comment-toggle").click();
    const field = q(".description-input");
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
    return field.value;
  }, STUDY);
}

async function waitForExit(env, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  while (programProcesses(env).main && Date.now() < until) await delay(50);
  return programProcesses(env).main === null;
}

function stored(env, query) {
  return execFileSync("sqlite3", [path.join(env.dataDir, "viewer.db"), query]).toString().trim();
}

test("a description typed just before the program closes is stored", async (t) => {
  const env = makeHome();
  try {
    const cases = [
      { how: "Ctrl+Q", keys: "ctrl+q", typed: "typed then quit", comment: "said before quitting" },
      { how: "Ctrl+W", keys: "ctrl+w", typed: " and closed", comment: null },
    ];
    let expected = "";
    for (const c of cases) {
      await t.test(`closed by ${c.how} within the save delay`, async () => {
        const app = await startPage(env);
        try {
          const shown = await showStudyAndFocus(app.session);
          assert.equal(shown, expected, "the next start shows what was stored");
          if (!c.comment) {
            const list = await inPage(app.session, async (uid) => {
              const holder = Array.from(document.querySelectorAll(".comment-list")).find((el) => el.dataset.studyUid === uid && el.dataset.seriesUid === undefined);
              return { texts: Array.from(holder.querySelectorAll(".comment-text")).map((e) => e.textContent),
                markup: holder.querySelectorAll(".comment-text *").length, injected: window.__injected === undefined ? null : window.__injected };
            }, STUDY);
            assert.deepEqual(list, { texts: [COMMENT.trim(), cases[0].comment], markup: 0, injected: null }, "the comments are shown as text");
          }
          const win = await xdo.findWindow(env.display, "^quillora$");
          xdo.focus(env.display, win);
          if (c.comment) {
            // One comment stored first, a second one still on its way when the program closes.
            await inPage(app.session, async (uid, stored, text) => {
              const q = (selector) => Array.from(document.querySelectorAll(selector)).find((el) => el.dataset.studyUid === uid && el.dataset.seriesUid === undefined);
              const study = KorvaleApp.state.studies.get(uid);
              q(".comment-input").value = stored;
              q(".comment-add-btn").click();
              while (String(study.comments[0].id).startsWith("local-")) await new Promise((r) => setTimeout(r, 20));
              await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
              q(".comment-input").value = text;
              q(".comment-add-btn").click();
              const field = q(".description-input");
              field.focus();
              field.setSelectionRange(field.value.length, field.value.length);
            }, STUDY, COMMENT, c.comment);
          }
          xdo.type(env.display, c.typed);
          // The user sees the text and closes the program at once, well within the save delay.
          await app.session.waitFor(() => app.session.execute(
            "return document.activeElement && document.activeElement.value;").then((v) => v === expected + c.typed),
          { intervalMs: 10, timeoutMs: 10000 });
          xdo.keys(env.display, c.keys);
          expected += c.typed;
          assert.equal(await waitForExit(env), true, "the program ends after the close");
        } finally {
          await app.stop();
        }
        assert.equal(stored(env, `SELECT description FROM study_notes WHERE study_uid = '${STUDY}'`), expected.trim());
        if (c.comment) {
          assert.equal(stored(env, `SELECT group_concat(text, '|') FROM (SELECT text FROM comments WHERE study_uid = '${STUDY}' AND deleted_at IS NULL ORDER BY time)`),
            `${COMMENT.trim()}|${c.comment}`);
        }
      });
      expected = expected.trim();
    }
  } finally {
    require("node:fs").rmSync(env.home, { recursive: true, force: true });
  }
});
