"use strict";
// The library view in the real program: a study shown in the table with its Spine class and the
// "may not display" mark as the real web view and backend decide it, a comment and a description
// written through the real desktop data layer into the library database, and both read back
// after the page is loaded again.
const test = require("node:test");
const assert = require("node:assert/strict");
const { launch, makeHome, delay, inPage } = require("./lib/harness");

// Installs one study in the page's library and renders it. The page's own start-up may replace
// the library while it loads the (empty) managed library, so the study is installed again until
// it stays.
async function showStudy(session) {
  const install = () => inPage(session, async () => {
    const app = window.KorvaleApp;
    if (!app.state.studies.has("E2E.1")) {
      const series = (key, description, transferSyntax) => [key, {
        seriesInstanceUid: key, seriesDescription: description, seriesNumber: "1", transferSyntax, slices: [], comments: [],
      }];
      app.state.studies = new Map([["E2E.1", {
        studyInstanceUid: "E2E.1", patientName: "E2E^Patient", studyDate: "20240131", studyDescription: "CT L-SPINE",
        modality: "CT", seriesCount: 2, imageCount: 0, comments: [], reports: [],
        series: new Map([series("E2E.1.1", "Axial HTJ2K", "1.2.840.10008.1.2.4.201"), series("E2E.1.2", "Axial RLE", "1.2.840.10008.1.2.5")]),
      }]]);
    }
    await app.library.displayStudies();
    return Boolean(document.querySelector("#studiesBody tr.study-row"));
  });
  await session.waitFor(install, { timeoutMs: 30000 });
  await delay(1500);
  await session.waitFor(install, { timeoutMs: 30000 });
}

async function startPage(env) {
  const app = await launch({ env, keepHome: true });
  await app.session.timeouts({ script: 60000 });
  await app.session.waitFor(() => app.session.execute(
    "return document.readyState === 'complete' && !!window.NotesAPI && !!(window.KorvaleApp && KorvaleApp.library && KorvaleApp.library.displayStudies);"));
  return app;
}

test("the library view on the real data layer", async (t) => {
  const env = makeHome();
  let app = await startPage(env);
  try {
    await showStudy(app.session);

    await t.test("the row shows the study, its Spine class and the mark only where the program cannot decode", async () => {
      const view = await inPage(app.session, async () => ({
        cells: Array.from(document.querySelector("#studiesBody tr.study-row").children).map((td) => td.textContent),
        marks: Array.from(document.querySelectorAll("#studiesBody .series-line")).map((line) => {
          const mark = line.querySelector(".series-warning");
          return [line.querySelector(".series-name").textContent, mark ? mark.title : null];
        }),
        count: document.getElementById("studyCount").textContent,
      }));
      assert.deepEqual(view.cells, ["▶", "E2E^Patient", "2024-01-31", "CT L-SPINE", "CT", "Yes", "2", "0", "Add comment", "Add report"]);
      assert.deepEqual(view.marks, [["Axial HTJ2K", null], ["Axial RLE", "RLE Lossless - may not display correctly"]]);
      assert.equal(view.count, "(1)");
    });

    await t.test("a comment and a description reach the library database", async () => {
      const stored = await inPage(app.session, async () => {
        const q = (selector) => Array.from(document.querySelectorAll(selector)).find((el) => el.dataset.studyUid === "E2E.1" && el.dataset.seriesUid === undefined);
        q(".comment-toggle").click();
        q(".comment-input").value = "  checked by e2e  ";
        q(".comment-add-btn").click();
        const field = q(".description-input");
        field.value = "described in the real program";
        field.dispatchEvent(new Event("input"));
        // The comment is saved at once and the description after its typing delay; the database is
        // read until both are there (bounded well inside the script limit, since a loaded machine
        // only makes them later), and what it then holds is checked below.
        let notes = null;
        for (const until = Date.now() + 40000; Date.now() < until;) {
          notes = (await NotesAPI.loadNotes(["E2E.1"])).studies["E2E.1"];
          if (notes && notes.description && notes.comments && notes.comments.length > 0) break;
          await new Promise((r) => setTimeout(r, 100));
        }
        return { notes, toggle: q(".comment-toggle").textContent, alerts: null };
      });
      assert.equal(stored.notes.description, "described in the real program");
      assert.deepEqual(stored.notes.comments.map((c) => c.text), ["checked by e2e"]);
      assert.equal(stored.toggle, "Hide comments");
    });

    await t.test("after a new page load the table shows the stored notes", async () => {
      await app.session.refresh();
      await app.session.waitFor(() => app.session.execute(
        "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.library && KorvaleApp.library.displayStudies);"));
      await showStudy(app.session);
      const view = await inPage(app.session, async () => {
        const q = (selector) => Array.from(document.querySelectorAll(selector)).find((el) => el.dataset.studyUid === "E2E.1" && el.dataset.seriesUid === undefined);
        return {
          toggle: q(".comment-toggle").textContent,
          comments: Array.from(q(".comment-list").querySelectorAll(".comment-text")).map((e) => e.textContent),
          description: q(".description-input").value,
        };
      });
      assert.deepEqual(view, { toggle: "1 comment", comments: ["checked by e2e"], description: "described in the real program" });
    });
  } finally {
    await app.stop();
    require("node:fs").rmSync(env.home, { recursive: true, force: true });
  }
});
