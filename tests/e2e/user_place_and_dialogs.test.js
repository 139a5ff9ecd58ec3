"use strict";
// What a person meets in the real program with a managed library of many studies, driven with real
// X input: the library keeps its place when the viewer is left by Escape or by "Back to Library",
// expanding a study keeps the clicked row under the pointer, the page's confirm, prompt and alert
// are the program's own dialogs (found and answered with real keys), the guide marks the entry
// clicked, the managed library's system folders ("__MACOSX", "*.app") are not read, and at the
// window's minimum of 800x600 every column is reachable, no word is cut, the drop zone is compact
// and the image keeps most of the window. One launch serves every check.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome, delay } = require("./lib/harness");
const xdo = require("./lib/xdo");
const { seriesFile, writeFile, WAIT_IDLE } = require("../web/helpers/image_e2e.js");

const ROOT_UID = "1.2.826.0.1.3680043.10.1511.95";
const STUDIES = 30;
const studyUid = (i) => `${ROOT_UID}.${i + 1}`;
const HIDDEN_STUDY = `${ROOT_UID}.900`;
const APP_STUDY = `${ROOT_UID}.901`;

function image(dir, name, { study, series, sop, description, patient, studyDescription }) {
  const extra = [{ tag: "x00281050", vr: "DS", value: "40" }, { tag: "x00281051", vr: "DS", value: "400" }];
  if (studyDescription) extra.push({ tag: "x00081030", vr: "LO", value: studyDescription });
  writeFile(dir, name, seriesFile({ study, series, sop, rows: 16, cols: 16, samples: new Uint16Array(256).fill(500),
    description, patient, extra }));
}

// The managed library as imports leave it, with a "__MACOSX" folder and an application bundle in
// it that hold DICOM files a listing must not read.
function writeLibrary(library) {
  for (let i = 0; i < STUDIES; i += 1) {
    const study = studyUid(i);
    for (let s = 1; s <= 2; s += 1) {
      const series = `${study}.${s}`;
      image(path.join(library, study, series), `${series}.1.dcm`, {
        study, series, sop: `${series}.1`, description: s === 1 ? "Axial Thoracolumbar Reconstruction" : `Series ${s}`,
        patient: `Anonymized^Patientname${String(i).padStart(2, "0")}`, studyDescription: "Anonymized Thoracolumbar Examination",
      });
    }
  }
  image(path.join(library, "__MACOSX", "x"), "hidden.dcm", { study: HIDDEN_STUDY, series: `${HIDDEN_STUDY}.1`,
    sop: `${HIDDEN_STUDY}.1.1`, description: "MACOSX", patient: "Hidden^Folder" });
  image(path.join(library, "Viewer.app", "Contents"), "bundled.dcm", { study: APP_STUDY, series: `${APP_STUDY}.1`,
    sop: `${APP_STUDY}.1.1`, description: "APPFOLDER", patient: "Bundle^Folder" });
}

const xprop = (display, win, name) =>
  execFileSync("xprop", ["-id", win, name], { env: { ...process.env, DISPLAY: display } }).toString().trim();

// Page side: a study row's box and the page's scroll position.
const ROW_AT = `
  const [uid] = arguments;
  const row = [...document.querySelectorAll('#studiesBody tr.study-row')].find((r) => r.dataset.studyUid === uid);
  const r = row.getBoundingClientRect();
  return { top: r.top, left: r.left, height: r.height, width: r.width, scrollTop: document.scrollingElement.scrollTop,
    expanded: row.classList.contains('expanded') };`;

const EXPANDED = "return [...document.querySelectorAll('#studiesBody tr.series-row')].filter((r) => !r.hidden).map((r) => r.dataset.studyUid);";

test("the user's place, the program's dialogs and the smallest window", async (t) => {
  const env = makeHome();
  writeLibrary(path.join(env.dataDir, "library"));
  const app = await launch({ env });
  const { session } = app;
  const display = env.display;
  try {
    await session.timeouts({ script: 60000 });
    await session.waitFor(() => session.execute(
      "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.viewer && KorvaleApp.library);"));
    const win = await xdo.findWindow(display, "^quillora$");
    const resize = async (width, height) => {
      xdo.windowSize(display, win, width, height);
      // The window holds the menu bar above the page: the page is as wide as the window.
      await session.waitFor(() => session.execute(`return window.innerWidth === ${width};`), { timeoutMs: 10000 });
      await session.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));");
    };
    await resize(1280, 800);
    await session.waitFor(() => session.execute("return document.getElementById('usageStatsConsentDialog').open;"), { timeoutMs: 30000 });
    await session.execute("document.getElementById('usageStatsConsentDecline').click();");
    await session.waitFor(() => session.execute("return !document.getElementById('usageStatsConsentDialog').open;"));
    // The start-up scan of the managed library fills the table.
    await session.waitFor(() => session.execute(
      "return !KorvaleApp.state.libraryLoading && document.querySelectorAll('#studiesBody tr.study-row').length > 0;"), { timeoutMs: 60000 });

    // Client coordinates to window coordinates for xdotool, measured by a real pointer move.
    await session.execute("window.__pointer = null; document.addEventListener('mousemove', (e) => { window.__pointer = [e.clientX, e.clientY]; });");
    xdo.mouseMove(display, win, 300, 300);
    const seen = await session.waitFor(() => session.execute("return window.__pointer;"));
    const offset = [300 - seen[0], 300 - seen[1]];
    const clickAt = (x, y) => {
      xdo.mouseMove(display, win, x + offset[0], y + offset[1]);
      xdo.click(display, 1);
    };
    const clickRow = async (uid) => {
      const row = await session.execute(ROW_AT, [uid]);
      clickAt(row.left + 40, row.top + row.height / 2);
      return row;
    };

    await t.test("the managed library's __MACOSX and *.app folders are not read", async () => {
      const uids = await session.execute("return [...KorvaleApp.state.studies.keys()];");
      assert.equal(uids.length, STUDIES, JSON.stringify(uids));
      assert.ok(!uids.includes(HIDDEN_STUDY) && !uids.includes(APP_STUDY));
      const names = await session.execute("return [...document.querySelectorAll('#studiesBody .series-name')].map((e) => e.textContent);");
      assert.ok(!names.includes("MACOSX") && !names.includes("APPFOLDER"), JSON.stringify(names));
    });

    // Studies in the table's order: the first and the second clicked lie well down the table.
    const order = await session.execute("return [...document.querySelectorAll('#studiesBody tr.study-row')].map((r) => r.dataset.studyUid);");
    const first = order[12];
    const second = order[16];

    await t.test("expanding a study keeps the clicked row where it was on screen", async () => {
      // The first study's row 200 px below the top of the window.
      await session.execute(`const row = [...document.querySelectorAll('#studiesBody tr.study-row')].find((r) => r.dataset.studyUid === arguments[0]);
        document.scrollingElement.scrollTop += row.getBoundingClientRect().top - 200;`, [first]);
      assert.ok((await session.execute(ROW_AT, [first])).scrollTop > 200, "the library is scrolled");
      await clickRow(first);
      await session.waitFor(async () => JSON.stringify(await session.execute(EXPANDED)) === JSON.stringify([first]));
      // The study below is clicked: the one above closes, and the clicked row stays under the pointer.
      const before = await clickRow(second);
      await session.waitFor(async () => JSON.stringify(await session.execute(EXPANDED)) === JSON.stringify([second]));
      const after = await session.execute(ROW_AT, [second]);
      assert.ok(Math.abs(after.top - before.top) <= 1, `row moved from ${before.top} to ${after.top}`);
      assert.ok(after.scrollTop < before.scrollTop, "the page scrolled by what the study above gave up");
      // A click at the same place now is on the same row: it closes it again.
      clickAt(before.left + 40, before.top + before.height / 2);
      await session.waitFor(async () => (await session.execute(EXPANDED)).length === 0);
      await clickRow(second);
      await session.waitFor(async () => JSON.stringify(await session.execute(EXPANDED)) === JSON.stringify([second]));
    });

    await t.test("leaving the viewer by Escape or by Back restores the library's scroll and its expanded study", async () => {
      const place = await session.execute(ROW_AT, [second]);
      for (const leave of ["Escape", "Back"]) {
        const line = await session.execute(`const [uid] = arguments;
          const l = [...document.querySelectorAll('#studiesBody .series-line')].find((e) => e.dataset.studyUid === uid);
          const r = l.querySelector('.series-name').getBoundingClientRect(); return { x: r.left + 10, y: r.top + r.height / 2 };`, [second]);
        clickAt(line.x, line.y);
        await session.waitFor(() => session.execute("return !document.getElementById('viewerView').hidden;"));
        await session.executeAsync(WAIT_IDLE);
        if (leave === "Escape") {
          xdo.focus(display, win);
          xdo.keys(display, "Escape");
        } else {
          const back = await session.execute("const r = document.getElementById('backBtn').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };");
          clickAt(back.x, back.y);
        }
        await session.waitFor(() => session.execute("return !document.getElementById('libraryView').hidden;"));
        const back = await session.execute(ROW_AT, [second]);
        assert.equal(back.scrollTop, place.scrollTop, `${leave}: scroll position`);
        assert.ok(Math.abs(back.top - place.top) <= 1, `${leave}: the row is where it was`);
        assert.deepEqual(await session.execute(EXPANDED), [second], `${leave}: the expanded study`);
      }
    });

    await t.test("confirm, prompt and alert are dialogs of the program, answered with real keys", async () => {
      const cases = [
        ["confirm", "Delete this report?", ["Return"], true],
        ["confirm", "Delete this report?", ["Escape"], false],
        ["prompt", "Edit comment:", ["ctrl+a", "type:kept text", "Return"], "kept text"],
        ["prompt", "Edit comment:", ["Escape"], null],
        ["alert", "Failed to save comment. Please try again.", ["Return"], null],
      ];
      for (const [kind, text, keys, expected] of cases) {
        const known = xdo.visibleWindows(display);
        await session.execute(`const [kind, text] = arguments; window.__answer = 'pending';
          setTimeout(() => { const a = kind === 'prompt' ? prompt(text, 'old text') : window[kind](text);
            window.__answer = a === undefined ? null : a; }, 0);`, [kind, text]);
        // No call reaches the page while it waits for the answer: the dialog is found and answered
        // on the X server alone.
        const dialog = await xdo.findNewWindow(display, known);
        assert.equal(execFileSync("xdotool", ["getwindowname", dialog], { env: { ...process.env, DISPLAY: display } }).toString().trim(), "quillora");
        assert.match(xprop(display, dialog, "WM_TRANSIENT_FOR"), new RegExp(`window id # 0x${Number(win).toString(16)}$`));
        xdo.focus(display, dialog);
        for (const key of keys) {
          if (key.startsWith("type:")) xdo.type(display, key.slice(5));
          else xdo.keys(display, key);
        }
        // The page is asked only once the dialog has gone: a driver call while it is open would
        // have the driver answer it instead.
        for (let i = 0; i < 100 && xdo.visibleWindows(display).includes(dialog); i += 1) await delay(50);
        assert.ok(!xdo.visibleWindows(display).includes(dialog), "the dialog is gone");
        const answer = await session.waitFor(async () => {
          const a = await session.execute("return window.__answer;");
          return a === "pending" ? null : { a };
        });
        assert.deepEqual(answer.a, expected, `${kind} answered with ${keys}`);
      }
    });

    await t.test("the guide marks the contents entry that was clicked", async () => {
      xdo.focus(display, win);
      xdo.keys(display, "h");
      await session.waitFor(() => session.execute("return !document.getElementById('helpViewer').hidden;"));
      for (const id of ["viewing-tools", "keyboard-shortcuts", "glossary", "the-image-viewer"]) {
        const box = await session.execute(`const a = document.querySelector('#helpToc .help-toc-item[data-section="' + arguments[0] + '"]');
          const r = a.getBoundingClientRect(); return { x: r.left + 8, y: r.top + r.height / 2 };`, [id]);
        clickAt(box.x, box.y);
        // The smooth scroll has ended when the content stands still over two animation frames.
        await session.waitFor(() => session.executeAsync(`const done = arguments[0]; const c = document.getElementById('helpContent');
          const a = c.scrollTop; requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(c.scrollTop === a && a > 0))));`));
        const active = await session.execute(`return [...document.querySelectorAll('#helpToc .help-toc-item')].filter((a) =>
          getComputedStyle(a).fontWeight === '600').map((a) => a.dataset.section);`);
        assert.deepEqual(active, [id]);
      }
      xdo.keys(display, "Escape");
      await session.waitFor(() => session.execute("return document.getElementById('helpViewer').hidden;"));
    });

    await t.test("at 800x600 every column is reachable, no word is cut, the drop zone is compact", async () => {
      await resize(800, 600);
      await session.execute("document.scrollingElement.scrollTop = 0;");
      const columns = await session.execute(`const box = document.querySelector('.studies-table-scroll');
        box.scrollLeft = box.scrollWidth;
        const right = box.getBoundingClientRect().right;
        return { headers: [...document.querySelectorAll('#studiesTableHead th')].map((th) => {
          const r = th.getBoundingClientRect(); return [th.className.split(' ')[0], getComputedStyle(th).display, r.width, r.right <= right + 0.5]; }),
          page: [document.documentElement.scrollWidth, document.documentElement.clientWidth] };`);
      assert.equal(columns.headers.length, 10);
      for (const [name, display, width] of columns.headers) assert.ok(display !== "none" && width > 0, `${name} is shown`);
      const reports = columns.headers.find((h) => h[0] === "col-reports");
      assert.equal(reports[3], true, "the Reports column can be scrolled into view");
      assert.equal(columns.page[0], columns.page[1], "the page itself does not scroll sideways");
      await session.execute("document.querySelector('.studies-table-scroll').scrollLeft = 0;");
      // Each word of the names and descriptions lies on one line.
      const cut = await session.execute(`const cut = [];
        for (const e of document.querySelectorAll('#studiesBody td.col-patient, #studiesBody td.col-description, #studiesBody .series-line .series-name')) {
          if (!e.getClientRects().length) continue;
          const node = [...e.childNodes].find((n) => n.nodeType === 3) || e.firstChild;
          if (!node || node.nodeType !== 3) continue;
          const words = node.textContent.split(/(\\s+)/);
          let at = 0;
          for (const word of words) {
            if (word.trim()) {
              const range = document.createRange();
              range.setStart(node, at); range.setEnd(node, at + word.length);
              const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
              if (tops.size > 1) cut.push(word);
            }
            at += word.length;
          }
        }
        return cut;`);
      assert.deepEqual(cut, []);
      const zone = await session.execute(`const z = document.getElementById('folderZone').getBoundingClientRect();
        const rows = [...document.querySelectorAll('#studiesBody tr.study-row')].slice(0, 3).map((r) => r.getBoundingClientRect().bottom);
        return { height: z.height, compact: document.getElementById('folderZone').classList.contains('compact'), rows, inner: innerHeight };`);
      assert.equal(zone.compact, true);
      assert.ok(zone.height <= 80, `drop zone ${zone.height} px high`);
      for (const bottom of zone.rows) assert.ok(bottom <= zone.inner, `three studies on the first screen (${zone.rows} in ${zone.inner})`);
    });

    await t.test("at 800x600 the image gets at least 60% of the window, beside both panels", async () => {
      await session.execute("KorvaleApp.viewer.openViewer(arguments[0], arguments[1]);", [studyUid(3), `${studyUid(3)}.1`]);
      await session.executeAsync(WAIT_IDLE);
      await session.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));");
      const boxes = await session.execute(`const b = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return [r.width, r.height]; };
        return { view: b('.canvas-container'), series: b('.series-panel'), info: b('.metadata-panel'), window: [innerWidth, innerHeight],
          infoText: document.getElementById('metadataContent').textContent };`);
      // Measured against the whole window, its menu bar included.
      const share = (boxes.view[0] * boxes.view[1]) / (800 * 600);
      assert.ok(share >= 0.6, `image viewport ${boxes.view} is ${(share * 100).toFixed(1)}% of the 800x600 window (page ${boxes.window})`);
      assert.ok(boxes.series[0] > 100 && boxes.series[1] > 100, `series list ${boxes.series}`);
      assert.ok(boxes.info[0] > 100 && boxes.info[1] > 100, `slice panel ${boxes.info}`);
      assert.match(boxes.infoText, /Slice/);
      xdo.focus(display, win);
      xdo.keys(display, "Escape");
      await session.waitFor(() => session.execute("return !document.getElementById('libraryView').hidden;"));
      await delay(0);
    });
  } finally {
    await app.stop();
  }
});
