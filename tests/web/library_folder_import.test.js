// The library view over the real import pipeline and library layer: the link "or choose a
// folder..." imports a folder into the managed library of an in-memory desktop, the progress
// panel follows it, the result banner and the table show what arrived, and an oversized folder is
// refused with one alert and nothing else.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadLibraryPage } = require('./helpers/library_page.js');
const { runPageScript } = require('./helpers/page.js');
const { createDesktop, createNotes, dicomImage, tick, LIBRARY_LAYER_SCRIPTS } = require('./helpers/scan_desktop.js');

const LIB = '/data/library';

function loadImportPage({ cap } = {}) {
  const desktop = createDesktop(cap === undefined ? {} : { cap });
  const store = createNotes();
  const page = loadLibraryPage({ runtime: desktop.runtime });
  for (const script of ['js/vendor/dicomParser.js', 'js/persistence/local.js', 'js/persistence/desktop.js', ...LIBRARY_LAYER_SCRIPTS]) {
    runPageScript(script);
  }
  // The view's notes calls and the layer's store calls meet in one data layer, as in the page.
  globalThis.NotesAPI = { ...page.notes.api, ...store.api };
  globalThis.Instrumentation = { trackStudiesImported: async () => {} };
  page.app.state.managedLibrary = true;
  // As the start-up hands the view over.
  page.app.importPipeline.showIn(page.app.library);
  page.app.importJobs.showIn(page.app.library);
  const panel = page.document.getElementById('importProgress');
  const seen = [];
  const show = page.app.library.updateImportProgress;
  page.app.library.updateImportProgress = (progress) => {
    show(progress);
    seen.push({ hidden: panel.hidden, heading: page.$('#importProgressText').textContent, detail: page.$('#importProgressDetail').textContent });
  };
  return { ...page, desktop, store, seen };
}

async function until(condition, what) {
  for (let i = 0; i < 500; i += 1) {
    if (condition()) return;
    await tick();
  }
  assert.fail(`timed out waiting for ${what}`);
}

const buttonIdle = (page) => !page.$('#saveLibraryFolderBtn').disabled;

test('the import link imports a chosen folder into the managed library and shows its progress and result', async () => {
  const page = loadImportPage();
  const { desktop, app } = page;
  desktop.put(`${LIB}/1.1/1.1.1/1.1.1.1.dcm`, dicomImage({ study: '1.1', series: '1.1.1', sop: '1.1.1.1' }));
  desktop.put('/in/a.dcm', dicomImage({ study: '1.1', series: '1.1.2', sop: '1.1.2.1', description: 'COR' }));
  desktop.put('/in/b.dcm', dicomImage({ study: '2.1', series: '2.1.1', sop: '2.1.1.1' }));
  desktop.put('/in/c.dcm', dicomImage({ study: '1.1', series: '1.1.1', sop: '1.1.1.1' }));
  const dialogs = [];
  desktop.runtime.dialog.open = async (options) => { dialogs.push(options); return ['/in']; };
  app.state.studies = await app.libraryScan.loadStudiesFromDesktopPaths(LIB);

  await app.library.loadLibraryConfig();
  assert.equal(page.$('#chooseImportFolder').hidden, false);
  page.click(page.$('#chooseImportFolder'));
  await tick();
  await until(() => buttonIdle(page), 'the import to end');

  assert.equal(dialogs.length, 1);
  assert.deepEqual([page.$('#libraryFolderMessage').textContent, page.$('#libraryFolderMessage').className],
    ['Import complete. Library updated.', 'library-folder-message success']);
  assert.ok(page.seen.some((s) => !s.hidden && s.heading === 'Importing files...' && /^\d\/3 files processed/.test(s.detail)),
    JSON.stringify(page.seen));
  assert.equal(page.seen.at(-1).hidden, true, 'the panel hides when the import completes');
  assert.equal(page.$('#importProgress').hidden, true);
  const banner = page.$('#importResultBanner');
  assert.equal(banner.hidden, false);
  assert.match(page.$('#importResultText').textContent, /^Imported 2 files\. 1 duplicate skipped\. \(\d+\.\ds\)$/);
  assert.equal(banner.classList.contains('success'), true);
  assert.deepEqual(page.studyUids().sort(), ['1.1', '2.1']);
  assert.equal(app.state.libraryFolder, LIB);
  assert.deepEqual([page.$('#libraryStatusFooter').hidden, page.$('#libraryStatusStats').textContent, page.$('#libraryStatusTimestamp').textContent],
    [false, '2 studies', 'Last updated just now']);
  assert.ok(desktop.files.has(`${LIB}/2.1/2.1.1/2.1.1.1.dcm`));
  page.click(page.$('#importResultDismiss'));
  assert.equal(banner.hidden, true);
});

test('an oversized folder is refused with one alert, copies nothing and leaves the banner alone', async () => {
  const page = loadImportPage({ cap: 2 });
  const { desktop, app } = page;
  for (const n of [1, 2, 3]) desktop.put(`/big/${n}.dcm`, dicomImage({ study: '3.1', series: '3.1.1', sop: `3.1.1.${n}` }));
  desktop.runtime.dialog.open = async () => '/big';
  await app.library.loadLibraryConfig();
  await app.library.saveLibraryFolderConfig();
  assert.deepEqual(page.alerts, ['This folder contains more than 2 files, so quillora stopped before copying anything. '
    + 'Choose smaller folders and import them in separate batches of 2 files or fewer.']);
  assert.equal(page.$('#libraryFolderMessage').textContent, '');
  assert.equal(page.$('#importResultBanner').hidden, true);
  assert.equal(page.$('#importProgress').hidden, true);
  assert.equal([...desktop.files.keys()].filter((p) => p.startsWith(LIB)).length, 0);
  assert.equal(buttonIdle(page), true);
});
