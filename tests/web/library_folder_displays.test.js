// The import displays and the managed library's footer: progress panel, result banner, the
// too-large refusal, the status footer, the scan progress text and the toned message lines.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadFolderPage, studyMap, lineOf } = require('./helpers/library_folder_page.js');

test('import progress: heading by phase, counts above zero in order, bar clamped to 100%', () => {
  const page = loadFolderPage();
  const panel = page.byId('importProgress');
  const cases = [
    { stats: { phase: 'scanning', discovered: 0, processed: 0 }, heading: 'Scanning source folder...', detail: '0/0 files processed', width: '0%' },
    { stats: { phase: 'preparing', discovered: 3, processed: 1 }, heading: 'Preparing import...', detail: '1/3 files processed', width: '33%' },
    { stats: { phase: 'importing', discovered: 8, processed: 5, copied: 2, skipped: 0, invalid: 1, errors: 2 },
      heading: 'Importing files...', detail: '5/8 files processed (2 copied, 1 non-DICOM, 2 errors)', width: '63%' },
    { stats: { phase: 'importing', discovered: 100, processed: 150, skipped: 4 },
      heading: 'Importing files...', detail: '150/100 files processed (4 skipped)', width: '100%' },
    { stats: { phase: 'other', discovered: 2, processed: 1, copied: 1, skipped: 1, invalid: 1, errors: 1 },
      heading: 'Importing...', detail: '1/2 files processed (1 copied, 1 skipped, 1 non-DICOM, 1 errors)', width: '50%' },
    { stats: { phase: 'importing', discovered: 4, processed: 4, copied: 3, indexes: 1 },
      heading: 'Importing files...', detail: '4/4 files processed (3 copied, 1 DICOMDIR)', width: '100%' },
  ];
  for (const c of cases) {
    page.app.library.updateImportProgress(c.stats);
    assert.equal(panel.hidden, false, c.heading);
    assert.equal(page.byId('importProgressText').textContent, c.heading);
    assert.equal(page.byId('importProgressDetail').textContent, c.detail);
    assert.equal(page.byId('importProgressFill').style.width, c.width, c.detail);
  }
  page.app.library.updateImportProgress({ phase: 'complete', discovered: 2, processed: 2 });
  assert.equal(panel.hidden, true);
  page.app.library.updateImportProgress({ phase: 'importing', discovered: 2, processed: 1 });
  page.app.library.updateImportProgress(null);
  assert.equal(panel.hidden, true);
  page.app.library.updateImportProgress({ phase: 'importing', discovered: 2, processed: 1 });
  page.app.library.hideImportProgress();
  assert.equal(panel.hidden, true);
});

test('import result: sentences with their plurals, duration, warnings and the tone', () => {
  const page = loadFolderPage();
  const banner = page.byId('importResultBanner');
  const cases = [
    { result: { imported: 1, skipped: 2, invalid: 0, errors: 0, collisions: 0, duration: 1234 },
      text: 'Imported 1 file. 2 duplicates skipped. (1.2s)', tone: 'success' },
    { result: { imported: 0, skipped: 1, invalid: 1, errors: 0, collisions: 0 },
      text: 'Imported 0 files. 1 duplicate skipped. 1 non-DICOM file skipped.', tone: 'success' },
    { result: { imported: 5, skipped: 0, invalid: 3, errors: 1, collisions: 0, duration: 50 },
      text: 'Imported 5 files. 3 non-DICOM files skipped. 1 error. (0.1s)', tone: 'warning' },
    { result: { imported: 3, invalid: 0, indexes: 1 }, text: 'Imported 3 files. 1 DICOMDIR index skipped.', tone: 'success' },
    { result: { imported: 3, invalid: 1, indexes: 2 },
      text: 'Imported 3 files. 1 non-DICOM file skipped. 2 DICOMDIR indexes skipped.', tone: 'success' },
    { result: { imported: 2, errors: 2, collisions: 1 },
      text: 'Imported 2 files. 2 errors. Warning: 1 file collision detected.', tone: 'warning' },
    { result: { imported: 2, collisions: 3, duration: 2000 },
      text: 'Imported 2 files. (2.0s) Warning: 3 file collisions detected.', tone: 'warning' },
    { result: { imported: 307, errors: 1693, duration: 4000,
      firstError: 'import-copy: failed to copy /in/a.dcm to /lib/1/2/3.dcm: No space left on device' },
      text: 'Imported 307 files. 1693 errors. First error: import-copy: failed to copy /in/a.dcm to /lib/1/2/3.dcm: No space left on device. (4.0s)',
      tone: 'warning' },
    { result: { imported: 1, errors: 1, firstError: 'Failed.' }, text: 'Imported 1 file. 1 error. First error: Failed.', tone: 'warning' },
    { result: { imported: 1, errors: 0, firstError: 'left over' }, text: 'Imported 1 file.', tone: 'success' },
    { result: { imported: 1, cacheWarning: '<b>2 rows</b> were not indexed.' },
      text: 'Imported 1 file. Warning: <b>2 rows</b> were not indexed.', tone: 'warning' },
  ];
  for (const c of cases) {
    page.app.library.displayImportResult(c.result);
    assert.equal(banner.hidden, false);
    assert.equal(page.byId('importResultText').textContent, c.text);
    assert.equal(banner.classList.contains(c.tone), true, c.text);
    assert.equal(banner.classList.contains(c.tone === 'success' ? 'warning' : 'success'), false, c.text);
  }
  // A cache warning is file-derived text: it is shown, never parsed.
  assert.equal(banner.querySelectorAll('b').length, 0);
});

test('the dismiss button hides the banner and is wired on the first display only', () => {
  const page = loadFolderPage();
  const dismiss = page.byId('importResultDismiss');
  let wired = 0;
  const add = dismiss.addEventListener.bind(dismiss);
  dismiss.addEventListener = (type, ...rest) => {
    if (type === 'click') wired += 1;
    return add(type, ...rest);
  };
  for (let i = 0; i < 3; i += 1) page.app.library.displayImportResult({ imported: i });
  assert.equal(wired, 1);
  page.click(dismiss);
  assert.equal(page.byId('importResultBanner').hidden, true);
  page.app.library.displayImportResult({ imported: 1 });
  assert.equal(page.byId('importResultBanner').hidden, false);
});

test('a too-large refusal alerts with the grouped cap; malformed details throw without an alert', () => {
  const page = loadFolderPage();
  page.app.library.displayImportRejected({ status: 'too-large', cap: 12000 });
  // The cap is grouped in the locale's way: "12,000" in English, whatever this machine's locale is.
  const grouped = new Intl.NumberFormat().resolvedOptions().locale.startsWith('en') ? '12,000' : (12000).toLocaleString();
  assert.deepEqual(page.alerts, [`This folder contains more than ${grouped} files, so quillora stopped before copying anything. `
    + `Choose smaller folders and import them in separate batches of ${grouped} files or fewer.`]);
  for (const bad of [{ status: 'too-large', cap: 0 }, { status: 'too-large', cap: 1.5 }, { status: 'ok', cap: 12000 },
    { status: 'too-large', cap: '12000' }, { status: 'too-large', cap: 2 ** 60 }, { status: 'too-large' }, null]) {
    assert.throws(() => page.app.library.displayImportRejected(bad), { message: 'Import rejection details were invalid' }, JSON.stringify(bad));
  }
  assert.equal(page.alerts.length, 1);
});

test('the status footer counts studies and ages the last scan, only for a managed library with studies', () => {
  const page = loadFolderPage();
  const { state } = page.app;
  const footer = page.byId('libraryStatusFooter');
  const minute = 60000;
  const cases = [
    { uids: ['1'], lastScan: undefined, stats: '1 study', stamp: '' },
    { uids: ['1', '2'], ago: 30000, stats: '2 studies', stamp: 'Last updated just now' },
    { uids: ['1'], ago: 90000, stats: '1 study', stamp: 'Last updated 1m ago' },
    { uids: ['1'], ago: 59 * minute, stats: '1 study', stamp: 'Last updated 59m ago' },
    { uids: ['1'], ago: 125 * minute, stats: '1 study', stamp: 'Last updated 2h ago' },
    { uids: ['1'], lastScan: '2024-01-01', stats: '1 study', stamp: '' },
  ];
  for (const c of cases) {
    state.studies = studyMap(...c.uids);
    state.lastScan = c.ago === undefined ? c.lastScan : Date.now() - c.ago;
    page.app.library.updateLibraryStatusFooter();
    assert.equal(footer.hidden, false);
    assert.equal(page.byId('libraryStatusStats').textContent, c.stats);
    assert.equal(page.byId('libraryStatusTimestamp').textContent, c.stamp, c.stamp);
  }
  state.studies = new Map();
  page.app.library.updateLibraryStatusFooter();
  assert.equal(footer.hidden, true);
  state.studies = studyMap('1');
  state.managedLibrary = false;
  page.app.library.updateLibraryStatusFooter();
  assert.equal(footer.hidden, true);
  // Outside the desktop program there is no managed library and so no footer.
  const server = loadFolderPage({ desktop: false });
  server.app.state.studies = studyMap('1');
  server.app.library.updateLibraryStatusFooter();
  assert.equal(server.byId('libraryStatusFooter').hidden, true);
});

test('files the last scan could not list are said in the footer, also when no study could be listed', () => {
  const page = loadFolderPage();
  const { state } = page.app;
  const notice = page.byId('libraryStatusNotice');
  const complete = (reasons) => page.app.library.updateDesktopScanMessage({ discovered: 4, processed: 4, valid: 1,
    complete: true, notListedReasons: reasons });
  state.studies = studyMap('1');
  complete([{ reason: 'non-DICOM', count: 2 }, { reason: 'unreadable', count: 1, example: 'Permission denied' }]);
  page.app.library.applyDesktopLibraryScan('/lib', state.studies);
  assert.deepEqual([page.byId('libraryStatusFooter').hidden, notice.hidden, notice.textContent],
    [false, false, '3 files could not be read: 2 non-DICOM, 1 unreadable (Permission denied).']);
  assert.equal(page.byId('libraryFolderMessage').textContent, notice.textContent);
  complete([{ reason: 'DICOM without an image', count: 1 }]);
  page.app.library.applyDesktopLibraryScan('/lib', new Map());
  assert.deepEqual([page.byId('libraryStatusFooter').hidden, page.byId('libraryStatusStats').textContent, notice.textContent],
    [false, '0 studies', '1 file could not be read: 1 DICOM without an image.'], 'an empty library says why');
  complete([]);
  page.app.library.applyDesktopLibraryScan('/lib', studyMap('1'));
  assert.deepEqual([notice.hidden, notice.textContent], [true, '']);
  assert.equal(page.app.library.describeNotListedFiles({ notListedReasons: [{ reason: 'non-DICOM', count: 1 }] }),
    '1 file could not be read: 1 non-DICOM.');
});

test('message and status lines take only the four tones as classes and hide when empty', () => {
  const page = loadFolderPage();
  const lines = [
    { set: page.app.library.setLibraryFolderMessage, element: page.byId('libraryFolderMessage'), base: 'library-folder-message' },
    { set: page.app.library.setLibraryFolderStatus, element: page.byId('libraryFolderStatus'), base: 'library-folder-status' },
  ];
  for (const line of lines) {
    for (const tone of ['info', 'success', 'warning', 'error']) {
      line.set('<i>x</i>', tone);
      assert.deepEqual(lineOf(line.element), { text: '<i>x</i>', className: `${line.base} ${tone}`, hidden: false });
    }
    line.set('plain');
    assert.deepEqual(lineOf(line.element), { text: 'plain', className: line.base, hidden: false });
    line.set('odd', 'error hidden-by-attack');
    assert.equal(line.element.className, line.base);
    line.set('', 'error');
    assert.equal(line.element.hidden, true);
    assert.equal(line.element.querySelectorAll('i').length, 0);
  }
});

test('scan progress text: the label alone until a file is discovered, then the counts, always info', () => {
  const page = loadFolderPage();
  const message = page.byId('libraryFolderMessage');
  const cases = [
    { stats: null, label: undefined, text: 'Scanning library folder...' },
    { stats: { discovered: 0, processed: 0, valid: 0 }, label: 'Loading managed library...', text: 'Loading managed library...' },
    { stats: { discovered: 10, processed: 4, valid: 3 }, label: undefined, text: 'Scanning library folder... 4/10 files processed (3 viewable DICOM).' },
    { stats: { discovered: 2, processed: 2, valid: 0 }, label: 'Refreshing managed library...', text: 'Refreshing managed library... 2/2 files processed (0 viewable DICOM).' },
  ];
  for (const c of cases) {
    page.app.library.updateDesktopScanMessage(c.stats, c.label);
    assert.deepEqual(lineOf(message), { text: c.text, className: 'library-folder-message info', hidden: false });
  }
});
