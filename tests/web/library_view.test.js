// The library table: rows, sorting, the Spine class, expanding, panels that survive re-renders,
// description autosave with rollback, the "may not display" mark and the reveal menus.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadLibraryPage, makeStudy, setStudies, settleAll } = require('./helpers/library_page.js');

const headerCell = (page, key) => page.$(`#studiesTableHead th[data-sort="${key}"]`);

// What a keystroke in a field does: its value changes and an input event bubbles from it.
function typeInto(page, field, text) {
  field.value = text;
  field.dispatchEvent(new page.window.Event('input', { bubbles: true }));
}

async function sortBy(page, key) {
  await page.app.library.handleSortClick({ target: headerCell(page, key) });
}

test('the header has ten cells whose sort keys are the table\'s columns', () => {
  const page = loadLibraryPage();
  const cells = page.$$('#studiesTableHead th');
  assert.equal(cells.length, 10);
  assert.deepEqual(cells.map((c) => c.getAttribute('data-sort')),
    [null, 'name', 'date', 'description', 'modality', 'spine', 'series', 'images', 'comments', 'reports']);
  for (const cell of cells.slice(1)) assert.equal(cell.getAttribute('tabindex'), '0');
});

test('rows show the record fields escaped, and file texts never become markup', async () => {
  const page = loadLibraryPage();
  setStudies(page.app, [
    makeStudy('1.2.3', {
      patientName: '<img src=x onerror=alert(1)>', studyDate: '20240131', studyDescription: 'CT "CHEST" & more',
      modality: 'CT', seriesCount: 2, imageCount: 40,
    }, [{ key: 's"1', description: '<b>axial</b>', paths: ['/a/1.dcm'] }]),
    makeStudy('4.5.6', { studyDate: '2024' }),
  ]);
  await page.app.library.displayStudies();
  const row = page.byData('.study-row', '1.2.3');
  const cells = Array.from(row.children).map((td) => td.textContent);
  assert.deepEqual(cells, ['▶', '<img src=x onerror=alert(1)>', '2024-01-31', 'CT "CHEST" & more', 'CT', 'Unknown', '2', '40',
    'Add comment', 'Add report']);
  assert.equal(page.document.querySelectorAll('#studiesBody img').length, 0);
  assert.equal(page.byData('.series-line', '1.2.3', 's"1').querySelector('.series-name').textContent, '<b>axial</b>');
  const other = Array.from(page.byData('.study-row', '4.5.6').children).map((td) => td.textContent);
  assert.deepEqual(other.slice(1, 5), ['-', '2024', '-', '-']);
  assert.equal(page.document.getElementById('studyCount').textContent, '(2)');
  assert.equal(page.document.getElementById('emptyState').hidden, true);
  assert.equal(page.document.getElementById('studiesTable').hidden, false);
  // Each study has its detail panel and its series row, both hidden and spanning the table.
  for (const uid of ['1.2.3', '4.5.6']) {
    for (const selector of ['.study-detail-row', '.series-row']) {
      const extra = page.byData(selector, uid);
      assert.equal(extra.hidden, true);
      assert.equal(extra.querySelector('td').getAttribute('colspan'), '10');
    }
  }
});

test('the empty state names the library folder when a library is available', async () => {
  const cases = [
    { libraryAvailable: false, libraryFolder: '/x', hint: 'Drop a DICOM folder above to get started' },
    { libraryAvailable: true, libraryFolder: '/srv/<dicom>', hint: 'No DICOM files found in /srv/<dicom>.' },
    { libraryAvailable: true, libraryFolder: '', hint: 'No DICOM files found in your library folder.' },
  ];
  for (const c of cases) {
    const page = loadLibraryPage();
    Object.assign(page.app.state, { libraryAvailable: c.libraryAvailable, libraryFolder: c.libraryFolder });
    await page.app.library.displayStudies();
    assert.equal(page.document.getElementById('emptyState').hidden, false);
    assert.equal(page.document.getElementById('emptyStateHint').textContent, c.hint);
    assert.equal(page.document.getElementById('studiesTable').hidden, true);
    assert.equal(page.document.getElementById('studyCount').textContent, '');
    assert.equal(page.document.getElementById('refreshLibraryBtn').hidden, !c.libraryAvailable);
    assert.equal(page.document.querySelector('#emptyState .empty-state-title').textContent, 'No studies loaded');
    assert.equal(page.document.getElementById('emptyStateHint').hidden, false);
  }
});

test('while the start-up load runs the empty library says it is loading, and afterwards that it is empty', async () => {
  const page = loadLibraryPage();
  const title = () => page.document.querySelector('#emptyState .empty-state-title').textContent;
  page.app.state.libraryLoading = 'Loading managed library...';
  await page.app.library.displayStudies();
  assert.equal(title(), 'Loading managed library...');
  assert.equal(page.document.getElementById('emptyStateHint').hidden, true);
  page.app.state.libraryLoading = null;
  await page.app.library.displayStudies();
  assert.equal(title(), 'No studies loaded');
  assert.equal(page.document.getElementById('emptyStateHint').textContent, 'Drop a DICOM folder above to get started');
});

test('managed desktop mode with studies compacts the drop zone and keeps the folder section hidden', async () => {
  const page = loadLibraryPage();
  Object.assign(page.app.state, { managedLibrary: true, libraryAvailable: true, libraryConfigReachable: true });
  await page.app.library.displayStudies();
  const zone = page.document.getElementById('folderZone');
  assert.equal(zone.classList.contains('compact'), false);
  setStudies(page.app, [makeStudy('1')]);
  await page.app.library.displayStudies();
  assert.equal(zone.classList.contains('compact'), true);
  assert.equal(page.$('.sample-buttons').classList.contains('de-emphasized'), true);
  assert.equal(page.document.getElementById('libraryFolderConfig').hidden, true);
  // Outside the desktop program the folder section shows once the configuration was read.
  const hosted = loadLibraryPage({ url: 'http://localhost:8080/index.html' });
  hosted.app.state.libraryConfigReachable = true;
  setStudies(hosted.app, [makeStudy('1')]);
  await hosted.app.library.displayStudies();
  assert.equal(hosted.document.getElementById('libraryFolderConfig').hidden, false);
  assert.equal(hosted.document.getElementById('folderZone').classList.contains('compact'), false);
});

test('sorting by date: newest first, undated last in both directions, equal dates by UID ascending', async () => {
  const page = loadLibraryPage();
  setStudies(page.app, [
    makeStudy('9', { studyDate: '20230101' }),
    makeStudy('2', { studyDate: '' }),
    makeStudy('5', { studyDate: '2024-05-01' }),
    makeStudy('3', { studyDate: '20240501' }),
    makeStudy('1', { studyDate: '' }),
    makeStudy('7', { studyDate: '20220101' }),
  ]);
  await page.app.library.displayStudies();
  assert.deepEqual(page.studyUids(), ['3', '5', '9', '7', '1', '2']);
  assert.equal(headerCell(page, 'date').getAttribute('aria-sort'), 'descending');
  assert.equal(headerCell(page, 'date').textContent, 'Study Date ▼');
  await sortBy(page, 'date');
  assert.deepEqual(page.studyUids(), ['7', '9', '3', '5', '1', '2']);
  assert.equal(headerCell(page, 'date').textContent, 'Study Date ▲');
  assert.equal(headerCell(page, 'date').getAttribute('aria-sort'), 'ascending');
  assert.equal(headerCell(page, 'name').getAttribute('aria-sort'), 'none');
  assert.equal(headerCell(page, 'name').textContent, 'Patient Name');
});

test('first clicks sort names and texts ascending and counts descending; a second click flips', async () => {
  const page = loadLibraryPage();
  setStudies(page.app, [
    makeStudy('a', { patientName: ' bob', imageCount: 0, seriesCount: 1, modality: 'MR' }),
    makeStudy('b', { patientName: 'Alice', imageCount: 12, seriesCount: 3, modality: 'ct' }),
    makeStudy('c', { patientName: 'carol', imageCount: 5, seriesCount: 1, modality: '' }),
    makeStudy('d', { patientName: '', seriesCount: 2, modality: 'CT' }),
  ]);
  await page.app.library.displayStudies();
  const cases = [
    { key: 'name', first: ['b', 'a', 'c', 'd'], second: ['c', 'a', 'b', 'd'] },
    // 0 images is the smallest count, not an empty value; a missing count reads as 0.
    { key: 'images', first: ['b', 'c', 'a', 'd'], second: ['a', 'd', 'c', 'b'] },
    { key: 'series', first: ['b', 'd', 'a', 'c'], second: ['a', 'c', 'd', 'b'] },
    { key: 'modality', first: ['b', 'd', 'a', 'c'], second: ['a', 'b', 'd', 'c'] },
  ];
  for (const c of cases) {
    await sortBy(page, c.key);
    assert.deepEqual(page.studyUids(), c.first, `${c.key} first click`);
    await sortBy(page, c.key);
    assert.deepEqual(page.studyUids(), c.second, `${c.key} second click`);
  }
  for (const key of ['comments', 'reports', 'spine', 'date', 'series']) {
    await sortBy(page, 'name');
    await sortBy(page, key);
    assert.equal(page.app.state.studySort.direction, 'desc', key);
  }
});

test('comment and report counts leave out deleted entries, in cells and as sort values', async () => {
  const page = loadLibraryPage();
  const comment = (id, deletedAt = null) => ({ id, text: id, time: 1, deletedAt });
  setStudies(page.app, [
    makeStudy('a', { comments: [comment('1'), comment('2', 5), comment('3', 6)] }),
    makeStudy('b', { comments: [comment('4'), comment('5')], reports: [{ id: 'r', name: 'r.pdf', type: 'pdf', size: 1 }] }),
    makeStudy('c', { comments: [comment('6', 1)], reports: [{ id: 'q', name: 'q.pdf', type: 'pdf', size: 1, deletedAt: 3 }] }),
  ]);
  await sortBy(page, 'comments');
  assert.deepEqual(page.studyUids(), ['b', 'a', 'c']);
  const labels = (uid) => [page.byData('.comment-toggle', uid).textContent, page.byData('.report-toggle', uid).textContent];
  assert.deepEqual(labels('a'), ['1 comment', 'Add report']);
  assert.deepEqual(labels('b'), ['2 comments', '1 report']);
  assert.deepEqual(labels('c'), ['Add comment', 'Add report']);
  await sortBy(page, 'reports');
  assert.deepEqual(page.studyUids(), ['b', 'a', 'c']);
});

test('the Spine class follows the study and series descriptions, and a server class wins', () => {
  const page = loadLibraryPage();
  const classify = (description, series = [], extra = {}) => page.app.library.spineClassOf(
    makeStudy('x', { studyDescription: description, ...extra }, series.map((d, i) => ({ key: String(i), description: d }))));
  const cases = [
    ['CT L-SPINE', [], 'yes'],
    ['CT CHEST', ['T SPINE SAG'], 'yes'],
    ['CHEST ABDOMEN PELVIS', [], 'unknown'],
    ['KNEE AND CHEST', [], 'unknown'],
    ['MR KNEE', [], 'no'],
    ['HEAD_NECK', [], 'unknown'],
    ['C_SPINE', [], 'unknown'],
    ['MR cervical spine', [], 'yes'],
    ['XR lspine', [], 'yes'],
    ['Sacrum 2 views', [], 'yes'],
    ['', ['Brain axial'], 'no'],
    ['kneecap', [], 'unknown'],
    ['', [], 'unknown'],
  ];
  for (const [description, series, expected] of cases) assert.equal(classify(description, series), expected, description);
  // The user's own description never decides; a server's class is taken as given.
  assert.equal(page.app.library.spineClassOf({ ...makeStudy('y', { studyDescription: 'MR KNEE' }), description: 'lumbar spine' }), 'no');
  assert.equal(classify('MR KNEE', [], { spineClass: 'yes' }), 'yes');
  assert.equal(page.app.anatomy.classifySpine(null), 'unknown');
});

test('without the Spine classifier every row shows Unknown and one warning is logged at load', async () => {
  const page = loadLibraryPage({ skip: ['js/app/anatomy.js'] });
  setStudies(page.app, [makeStudy('a', { studyDescription: 'CT L-SPINE' }), makeStudy('b', { studyDescription: 'MR KNEE' })]);
  await page.app.library.displayStudies();
  await page.app.library.displayStudies();
  assert.deepEqual(page.$$('.spine-badge').map((b) => [b.textContent, b.className]),
    [['Unknown', 'spine-badge spine-unknown'], ['Unknown', 'spine-badge spine-unknown']]);
  assert.equal(page.logs.warn.filter((line) => /Spine classifier/.test(line)).length, 1);
});

test('a row click expands at most one study; panels and the expanded study survive a re-sort', async () => {
  const page = loadLibraryPage();
  setStudies(page.app, [
    makeStudy('a', { studyDate: '20240101' }, [{ key: 'sa', description: 'Axial' }]),
    makeStudy('b', { studyDate: '20230101' }, [{ key: 'sb', description: 'Sagittal' }]),
  ]);
  await page.app.library.displayStudies();
  const expanded = () => page.$$('.series-row').filter((r) => !r.hidden).map((r) => r.dataset.studyUid);
  page.click(page.byData('.study-row', 'a').children[1]);
  assert.deepEqual(expanded(), ['a']);
  assert.equal(page.byData('.study-row', 'a').querySelector('.expand-mark').textContent, '▼');
  page.click(page.byData('.study-row', 'b').children[3]);
  assert.deepEqual(expanded(), ['b']);
  assert.equal(page.byData('.study-row', 'a').querySelector('.expand-mark').textContent, '▶');
  assert.equal(page.byData('.study-row', 'a').classList.contains('expanded'), false);
  assert.equal(page.byData('.study-row', 'b').classList.contains('expanded'), true);
  // A click in the comment cell opens the detail panel and leaves the series rows alone.
  page.click(page.byData('.comment-toggle', 'a'));
  assert.deepEqual(expanded(), ['b']);
  assert.equal(page.byData('.study-detail-row', 'a').hidden, false);
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Hide comments');
  page.click(page.byData('.comment-toggle', 'b', 'sb'));
  assert.equal(page.byData('.series-detail', 'b', 'sb').hidden, false);
  await sortBy(page, 'name');
  assert.deepEqual(page.studyUids(), ['a', 'b']);
  assert.deepEqual(expanded(), ['b']);
  assert.equal(page.byData('.study-detail-row', 'a').hidden, false);
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Hide comments');
  assert.equal(page.byData('.series-detail', 'b', 'sb').hidden, false);
  assert.equal(page.byData('.comment-toggle', 'b', 'sb').textContent, 'Hide comments');
  // Closing gives the count label back; the report toggle opens the same panel without a new label.
  page.click(page.byData('.comment-toggle', 'a'));
  assert.equal(page.byData('.study-detail-row', 'a').hidden, true);
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Add comment');
  page.click(page.byData('.report-toggle', 'a'));
  assert.equal(page.byData('.study-detail-row', 'a').hidden, false);
  assert.equal(page.byData('.report-toggle', 'a').textContent, 'Add report');
  // One panel, whoever opened it: the comment toggle reads "Hide comments" while it is open, at
  // once and after a re-render, and either toggle closes it.
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Hide comments');
  await sortBy(page, 'name');
  assert.equal(page.byData('.study-detail-row', 'a').hidden, false);
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Hide comments');
  assert.equal(page.byData('.report-toggle', 'a').textContent, 'Add report');
  page.click(page.byData('.comment-toggle', 'a'));
  assert.equal(page.byData('.study-detail-row', 'a').hidden, true);
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Add comment');
  page.click(page.byData('.comment-toggle', 'a'));
  assert.equal(page.byData('.study-detail-row', 'a').hidden, false);
  page.click(page.byData('.report-toggle', 'a'));
  assert.equal(page.byData('.study-detail-row', 'a').hidden, true);
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Add comment');
  await sortBy(page, 'name');
  assert.equal(page.byData('.study-detail-row', 'a').hidden, true);
  assert.equal(page.byData('.comment-toggle', 'a').textContent, 'Add comment');
});

test('a click on a series line opens the viewer on that study and series, but not from its comment toggle', async () => {
  const opened = [];
  const page = loadLibraryPage({ preset: { viewer: { openViewer: (study, series) => opened.push([study, series]) } } });
  setStudies(page.app, [makeStudy('1.2', {}, [{ key: '1.2.3|Axial "T1"', description: 'Axial "T1"' }, { key: '9', number: '' }])]);
  await page.app.library.displayStudies();
  page.click(page.byData('.series-line', '1.2', '1.2.3|Axial "T1"').querySelector('.series-name'));
  page.click(page.byData('.comment-toggle', '1.2', '9'));
  assert.deepEqual(opened, [['1.2', '1.2.3|Axial "T1"']]);
  assert.equal(page.byData('.series-line', '1.2', '9').querySelector('.series-name').textContent, 'Series ?');
});

test('the "may not display" mark follows what the page and, in the desktop program, the backend can decode', async () => {
  const cases = [
    { url: 'quillora://localhost/index.html', mode: 'auto', syntax: '1.2.840.10008.1.2.4.201', warn: null },
    { url: 'quillora://localhost/index.html', mode: 'js', syntax: '1.2.840.10008.1.2.4.201', warn: 'Unknown (1.2.840.10008.1.2.4.201) - may not display correctly' },
    { url: 'http://localhost:8080/', mode: 'auto', syntax: '1.2.840.10008.1.2.4.201', warn: 'Unknown (1.2.840.10008.1.2.4.201) - may not display correctly' },
    { url: 'quillora://localhost/index.html', mode: 'auto', syntax: '1.2.840.10008.1.2.5', warn: 'RLE Lossless - may not display correctly' },
    { url: 'http://localhost:8080/', mode: 'auto', syntax: '1.2.840.10008.1.2.4.90', warn: null },
    { url: 'http://localhost:8080/', mode: 'auto', syntax: '', warn: null },
  ];
  for (const c of cases) {
    const page = loadLibraryPage({ url: c.url });
    page.app.rendering = { getActiveDecodeMode: () => c.mode };
    setStudies(page.app, [makeStudy('s', {}, [{ key: 'k', transferSyntax: c.syntax }])]);
    await page.app.library.displayStudies();
    const mark = page.$('.series-warning');
    assert.equal(mark ? mark.getAttribute('title') : null, c.warn, JSON.stringify(c));
  }
});

test('typing saves once 500 ms after the last key; a failed save rolls back only an unchanged field', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let answer = () => ({ description: 'ok' });
  const page = loadLibraryPage({ notes: { saveStudyDescription: (uid, text) => answer(uid, text) } });
  setStudies(page.app, [makeStudy('u', { description: 'stored' })]);
  page.app.notesUi.loadNotesForStudies = async () => {};
  await page.app.library.displayStudies();
  const field = () => page.byData('.description-input', 'u');
  const type = (text) => typeInto(page, field(), text);
  const study = page.app.state.studies.get('u');
  assert.equal(field().value, 'stored');
  type('a');
  t.mock.timers.tick(300);
  type('ab');
  t.mock.timers.tick(300);
  type('abc');
  assert.equal(study.description, 'abc');
  t.mock.timers.tick(499);
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), []);
  t.mock.timers.tick(1);
  await settleAll();
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'abc']]);

  // Failure with the field unchanged: field and record return to the last stored text.
  answer = () => null;
  type('abcd');
  t.mock.timers.tick(500);
  await settleAll();
  assert.equal(field().value, 'abc');
  assert.equal(study.description, 'abc');
  assert.deepEqual(page.alerts, ['Failed to save study description. Please try again.']);

  // A rejection while the user typed on: the newer text stays, the alert still shows.
  let release;
  answer = () => new Promise((_resolve, reject) => { release = () => reject(new Error('database is locked')); });
  type('abcde');
  t.mock.timers.tick(500);
  type('abcdef');
  release();
  await settleAll();
  assert.equal(field().value, 'abcdef');
  assert.equal(study.description, 'abcdef');
  assert.equal(page.alerts.length, 2);
  assert.ok(page.logs.error.some((line) => line.startsWith('Failed to persist description change:') && /database is locked/.test(line)));
});

test('series descriptions save under their own key with the series call and alert', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const page = loadLibraryPage({ notes: { saveSeriesDescription: () => false } });
  setStudies(page.app, [makeStudy('u', {}, [{ key: 'a', noteDescription: 'old' }, { key: 'b' }])]);
  page.app.notesUi.loadNotesForStudies = async () => {};
  await page.app.library.displayStudies();
  const fieldA = page.byData('.description-input', 'u', 'a');
  const fieldB = page.byData('.description-input', 'u', 'b');
  fieldA.value = 'new a';
  fieldA.dispatchEvent(new page.window.Event('input'));
  t.mock.timers.tick(200);
  fieldB.value = 'new b';
  fieldB.dispatchEvent(new page.window.Event('input'));
  t.mock.timers.tick(500);
  await settleAll();
  assert.deepEqual(page.notes.callsOf('saveSeriesDescription'), [['u', 'a', 'new a'], ['u', 'b', 'new b']]);
  assert.equal(fieldA.value, 'old');
  assert.equal(fieldB.value, '');
  assert.deepEqual(page.alerts, Array(2).fill('Failed to save series description. Please try again.'));
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), []);
});

test('the study folder is the common leading run of the series folders', () => {
  const page = loadLibraryPage();
  const folder = (paths) => page.app.library.getStudyFolder(
    makeStudy('x', {}, paths.map((p, i) => ({ key: String(i), paths: p === null ? [] : [p] }))));
  const cases = [
    [[], null],
    [[null], null],
    [['file.dcm'], null],
    [['/one.dcm'], '/'],
    [['/data/study/s1/1.dcm'], '/data/study/s1'],
    [['/data/study/s1/1.dcm', '/data/study/s2/1.dcm'], '/data/study'],
    [['/data/study/s1/1.dcm', '/data/studyX/s2/1.dcm'], '/data'],
    [['/a/1.dcm', '/b/1.dcm'], '/'],
    [['C:\\\\dicom\\\\s1\\\\1.dcm', 'C:\\dicom\\s2\\1.dcm'], 'C:/dicom'],
    [['C:\\x\\1.dcm', 'D:\\y\\1.dcm'], 'C:/x'],
    [['//srv//a//1.dcm', '/srv/a/b/2.dcm'], '/srv/a'],
  ];
  for (const [paths, expected] of cases) assert.equal(folder(paths), expected, JSON.stringify(paths));
});

test('desktop right-clicks reveal the series file or the study folder; comment and report cells suppress the menu', async () => {
  const revealed = [];
  const runtime = { core: { invoke: async (command, args) => { revealed.push([command, args]); return null; } } };
  const page = loadLibraryPage({ runtime });
  setStudies(page.app, [makeStudy('s', {}, [
    { key: 'a', paths: ['/lib/s/a/1.dcm', '/lib/s/a/2.dcm'] },
    { key: 'b', paths: ['/lib/s/b/1.dcm'] },
    { key: 'c', paths: [] },
  ])]);
  await page.app.library.displayStudies();
  const menuItems = () => page.$$('.report-context-menu > *').map((e) => [e.className, e.textContent]);

  let event = page.rightClick(page.byData('.series-line', 's', 'a').querySelector('.series-name'));
  assert.equal(event.defaultPrevented, true);
  assert.deepEqual(menuItems(), [['report-context-item', 'Show in Files']]);
  page.click(page.$('.report-context-item'));
  await settleAll();
  assert.deepEqual(revealed, [['reveal_in_finder', { path: '/lib/s/a/1.dcm' }]]);
  assert.deepEqual(menuItems(), []);

  event = page.rightClick(page.byData('.study-row', 's').children[2]);
  assert.equal(event.defaultPrevented, true);
  page.click(page.$('.report-context-item'));
  await settleAll();
  assert.deepEqual(revealed[1], ['reveal_in_finder', { path: '/lib/s' }]);

  // A series without a file keeps the browser's menu; so does the rest of the table.
  event = page.rightClick(page.byData('.series-line', 's', 'c'));
  assert.equal(event.defaultPrevented, false);
  assert.deepEqual(menuItems(), []);
  event = page.rightClick(page.byData('.study-detail-row', 's').querySelector('h4'));
  assert.equal(event.defaultPrevented, false);
  for (const target of [page.byData('.study-row', 's').querySelector('.comments-cell'), page.byData('.comment-toggle', 's', 'a'),
    page.byData('.report-toggle', 's')]) {
    event = page.rightClick(target);
    assert.equal(event.defaultPrevented, true);
    assert.deepEqual(menuItems(), []);
  }

  // Outside the desktop program the table keeps the browser menu.
  const hosted = loadLibraryPage({ url: 'http://localhost:8080/' });
  setStudies(hosted.app, [makeStudy('s', {}, [{ key: 'a', paths: ['/lib/s/a/1.dcm'] }])]);
  await hosted.app.library.displayStudies();
  event = hosted.rightClick(hosted.byData('.series-line', 's', 'a'));
  assert.equal(event.defaultPrevented, false);
});

test('two overlapping renders both finish and the later notes remain', async () => {
  const answers = [];
  const page = loadLibraryPage({ notes: { loadNotes: () => new Promise((resolve) => answers.push(resolve)) } });
  setStudies(page.app, [makeStudy('s')]);
  const first = page.app.library.displayStudies();
  const second = page.app.library.displayStudies();
  await settleAll();
  answers[0]({ studies: { s: { comments: [{ id: 'c1', text: 'one', time: 1 }] } } });
  await settleAll();
  answers[1]({ studies: { s: { comments: [{ id: 'c1', text: 'one', time: 1 }, { id: 'c2', text: 'two', time: 2 }] } } });
  await Promise.all([first, second]);
  assert.equal(page.byData('.comment-toggle', 's').textContent, '2 comments');
  assert.equal(page.$$('#studiesBody .study-row').length, 1);
});

test('a re-render while a description save waits keeps the typed text and the stored text to fall back to', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const page = loadLibraryPage({
    notes: { loadNotes: () => ({ studies: { u: { description: 'stored' } } }), saveStudyDescription: () => null },
  });
  setStudies(page.app, [makeStudy('u')]);
  await page.app.library.displayStudies();
  const field = () => page.byData('.description-input', 'u');
  assert.equal(field().value, 'stored');
  field().value = 'typed';
  field().dispatchEvent(new page.window.Event('input'));
  await page.app.library.displayStudies();
  assert.equal(field().value, 'typed');
  t.mock.timers.tick(500);
  await settleAll();
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'typed']]);
  assert.equal(field().value, 'stored');
  assert.deepEqual(page.alerts, ['Failed to save study description. Please try again.']);
});

test('a failed notes load is logged and the table still shows the studies with the notes they hold', async () => {
  const page = loadLibraryPage({ notes: { loadNotes: () => Promise.reject(new Error('database is locked')) } });
  setStudies(page.app, [makeStudy('s', { patientName: 'Kept', comments: [{ id: 'c', text: 'in memory', time: 1 }] })]);
  await page.app.library.displayStudies();
  assert.equal(page.byData('.study-row', 's').children[1].textContent, 'Kept');
  assert.equal(page.byData('.comment-toggle', 's').textContent, '1 comment');
  assert.ok(page.logs.error.some((line) => line.startsWith('Failed to load notes:') && /database is locked/.test(line)));
});

test('a field\'s saves run one after another, so a slow older save never overwrites a newer text', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  // The store takes each write when its call answers; calls that overlapped could answer in any
  // order, here the newer first.
  let stored = 'stored';
  const waiting = [];
  const page = loadLibraryPage({
    notes: {
      saveStudyDescription: (uid, text) => new Promise((resolve) => waiting.push(() => { stored = text; resolve({ description: text }); })),
    },
  });
  setStudies(page.app, [makeStudy('u', { description: 'stored' })]);
  page.app.notesUi.loadNotesForStudies = async () => {};
  await page.app.library.displayStudies();
  const field = page.byData('.description-input', 'u');
  const type = (text) => typeInto(page, field, text);
  type('ab');
  t.mock.timers.tick(500);
  type('abc');
  t.mock.timers.tick(500);
  await settleAll();
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'ab']], 'the newer save waits for the older one');
  for (let i = 0; i < 3 && waiting.length > 0; i += 1) {
    waiting.pop()();
    await settleAll();
  }
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'ab'], ['u', 'abc']]);
  assert.equal(stored, 'abc');
  assert.deepEqual(page.alerts, []);
});

test('a re-render while a description save is on its way keeps showing the typed text', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  // The reload reads the store before the save has written it.
  let release;
  const page = loadLibraryPage({
    notes: {
      loadNotes: () => ({ studies: { u: { description: 'stored' } } }),
      saveStudyDescription: (uid, text) => new Promise((resolve) => { release = () => resolve({ description: text }); }),
    },
  });
  setStudies(page.app, [makeStudy('u')]);
  await page.app.library.displayStudies();
  const field = () => page.byData('.description-input', 'u');
  field().value = 'typed';
  field().dispatchEvent(new page.window.Event('input'));
  t.mock.timers.tick(500);
  await settleAll();
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'typed']]);
  await page.app.library.displayStudies();
  assert.equal(field().value, 'typed');
  assert.equal(page.app.state.studies.get('u').description, 'typed');
  release();
  await settleAll();
  assert.equal(field().value, 'typed');
  assert.deepEqual(page.alerts, []);
});

test('flushing before the window closes saves waiting descriptions at once and waits for every notes write', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const releases = [];
  const later = (value) => new Promise((resolve) => releases.push(() => resolve(value)));
  const page = loadLibraryPage({
    notes: {
      saveStudyDescription: (uid, text) => later({ description: text }),
      saveSeriesDescription: (uid, key, text) => later({ description: text }),
      addComment: (uid, payload) => later({ id: 'c', record_uuid: 'c', text: payload.text, time: payload.time }),
    },
  });
  setStudies(page.app, [makeStudy('u', {}, [{ key: 'k' }])]);
  page.app.notesUi.loadNotesForStudies = async () => {};
  await page.app.library.displayStudies();
  const type = (field, text) => typeInto(page, field, text);
  type(page.byData('.description-input', 'u'), 'last keystroke');
  type(page.byData('.description-input', 'u', 'k'), 'series text');
  page.byData('.comment-input', 'u').value = 'a comment';
  page.click(page.byData('.comment-add-btn', 'u'));
  t.mock.timers.tick(100);
  let flushed = false;
  const flushing = page.app.library.flushPendingSaves().then(() => { flushed = true; });
  await settleAll();
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'last keystroke']]);
  assert.deepEqual(page.notes.callsOf('saveSeriesDescription'), [['u', 'k', 'series text']]);
  assert.equal(flushed, false);
  // The comment, sent first, answers last.
  while (releases.length > 1) {
    releases.pop()();
    await settleAll();
  }
  assert.equal(flushed, false, 'the comment is still outstanding');
  releases.pop()();
  await flushing;
  assert.equal(flushed, true);
  t.mock.timers.tick(1000);
  await settleAll();
  assert.equal(page.notes.callsOf('saveStudyDescription').length, 1, 'the flushed save is not sent again');
  assert.deepEqual(page.alerts, []);
});

test('a re-render while the user types keeps an unsent comment and the caret in its field', async (t) => {
  // The typed description starts its save timer on the test's clock: a real one would fire into
  // the next case, whose page then answers this page's save.
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const page = loadLibraryPage();
  setStudies(page.app, [makeStudy('u', {}, [{ key: 'k' }])]);
  await page.app.library.displayStudies();
  page.click(page.byData('.comment-toggle', 'u'));
  page.click(page.byData('.comment-toggle', 'u', 'k'));
  page.byData('.comment-input', 'u').value = 'half a thought';
  page.byData('.comment-input', 'u', 'k').value = 'series draft';
  const field = page.byData('.description-input', 'u');
  field.value = 'typing here';
  field.dispatchEvent(new page.window.Event('input', { bubbles: true }));
  field.focus();
  field.setSelectionRange(6, 6);
  await page.app.library.displayStudies();
  const rebuilt = page.byData('.description-input', 'u');
  // Elements are compared by identity: a failing comparison of two elements would print them whole.
  assert.ok(rebuilt !== field, 'the table was rebuilt');
  assert.equal(page.byData('.comment-input', 'u').value, 'half a thought');
  assert.equal(page.byData('.comment-input', 'u', 'k').value, 'series draft');
  assert.ok(page.document.activeElement === rebuilt, 'the rebuilt description field has the focus');
  assert.deepEqual([rebuilt.selectionStart, rebuilt.selectionEnd], [6, 6]);

  page.byData('.comment-input', 'u', 'k').focus();
  await page.app.library.displayStudies();
  assert.ok(page.document.activeElement === page.byData('.comment-input', 'u', 'k'), 'the rebuilt series comment input has the focus');
  // The typed description is saved now, inside this test: its delayed save must not reach the
  // data layer of a test that runs after it.
  await page.app.library.flushPendingSaves();
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'typing here']]);
});

test('typing that reaches the page while it finishes its saves before closing is saved too', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const releases = [];
  const page = loadLibraryPage({
    notes: { saveStudyDescription: (uid, text) => new Promise((resolve) => releases.push(() => resolve({ description: text }))) },
  });
  setStudies(page.app, [makeStudy('u')]);
  page.app.notesUi.loadNotesForStudies = async () => {};
  await page.app.library.displayStudies();
  const field = page.byData('.description-input', 'u');
  const type = (text) => typeInto(page, field, text);
  await new Promise((r) => setImmediate(r)); const end = Date.now() + 700; while (Date.now() < end) await new Promise((r) => setImmediate(r));
  type('first');
  let flushed = false;
  const flushing = page.app.library.flushPendingSaves().then(() => { flushed = true; });
  await settleAll();
  type('first and late');
  releases.shift()();
  await settleAll();
  assert.equal(flushed, false);
  assert.deepEqual(page.notes.callsOf('saveStudyDescription'), [['u', 'first'], ['u', 'first and late']]);
  releases.shift()();
  await flushing;
  assert.equal(flushed, true);
});
