// The library folder controls: loading the folder configuration, the chooser and the server's
// save, the refresh in both deployments, and desktop scans and snapshots applied to the view.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIBRARY_PATH, loadFolderPage, studyMap, lineOf, settleAll } = require('./helpers/library_folder_page.js');

const message = (page) => lineOf(page.byId('libraryFolderMessage'));
const uids = (page) => Array.from(page.app.state.studies.keys());

test('desktop configuration: managed shows the import link, unmanaged hides it; the folder comes from the layer', async () => {
  for (const managed of [true, false]) {
    const page = loadFolderPage({ managed, layer: { config: { folder: '/srv/dicom', managedLibrary: true } } });
    page.byId('libraryFolderConfig').hidden = false;
    await page.app.library.loadLibraryConfig();
    const input = page.byId('libraryFolderInput');
    assert.equal(input.readOnly, true);
    assert.equal(input.value, '/srv/dicom');
    assert.equal(page.byId('saveLibraryFolderBtn').textContent, 'Choose...');
    assert.equal(page.byId('chooseImportFolder').hidden, !managed);
    assert.equal(page.byId('libraryFolderConfig').hidden, managed);
    const title = page.document.querySelector('#folderZone .folder-zone-title').textContent;
    assert.equal(title, managed ? 'Drop a folder to import' : 'Drop a DICOM folder here');
    const { state } = page.app;
    assert.deepEqual([state.libraryFolder, state.libraryFolderResolved, state.libraryFolderSource, state.libraryConfigReachable],
      ['/srv/dicom', '/srv/dicom', 'local', true]);
  }
  const empty = loadFolderPage({ layer: { config: { folder: null, managedLibrary: true } } });
  await empty.app.library.loadLibraryConfig();
  assert.equal(empty.app.state.libraryFolder, '');
});

test('the import link runs the chooser, and a cancelled chooser only says so', async () => {
  const page = loadFolderPage({ layer: { pick: () => null } });
  page.app.state.studies = studyMap('1.1');
  await page.app.library.loadLibraryConfig();
  await page.app.library.loadLibraryConfig();
  page.click(page.byId('chooseImportFolder'));
  await settleAll();
  assert.equal(page.desktopLayer.callsOf('pickAndSetFolder').length, 1, 'the link is wired once');
  assert.deepEqual(message(page), { text: 'Library folder selection canceled.', className: 'library-folder-message info', hidden: false });
  assert.deepEqual(uids(page), ['1.1']);
  assert.equal(page.desktopLayer.callsOf('loadStudies').length + page.desktopLayer.callsOf('markScanFailed').length, 0);
  assert.equal(page.byId('studiesBody').children.length, 0, 'nothing was re-rendered');
  const button = page.byId('saveLibraryFolderBtn');
  assert.deepEqual([button.disabled, button.textContent], [false, 'Choose...']);
});

test('a managed import applies the live library as a scan of the managed folder', async () => {
  let page;
  let labelDuring = null;
  page = loadFolderPage({
    layer: {
      pick: () => {
        const button = page.byId('saveLibraryFolderBtn');
        labelDuring = [button.disabled, button.textContent];
        // The layer's import merges its studies into the live library before it answers.
        page.app.state.studies = studyMap('2.1', '2.2');
        return '/media/cd';
      },
    },
  });
  page.byId('saveLibraryFolderBtn').textContent = 'Choose...';
  await page.app.library.saveLibraryFolderConfig();
  assert.deepEqual(labelDuring, [true, 'Choosing...']);
  await settleAll();
  assert.deepEqual(message(page), { text: 'Import complete. Library updated.', className: 'library-folder-message success', hidden: false });
  assert.equal(page.app.state.libraryFolder, LIBRARY_PATH);
  assert.equal(page.app.state.libraryAvailable, true);
  assert.deepEqual(page.desktopLayer.callsOf('markScanComplete'), [[LIBRARY_PATH]]);
  assert.equal(page.desktopLayer.callsOf('loadStudies').length, 0, 'the imported studies are not scanned again');
  assert.deepEqual(page.studyUids().sort(), ['2.1', '2.2']);
  assert.equal(page.byId('libraryStatusStats').textContent, '2 studies');
  assert.equal(page.byId('libraryStatusTimestamp').textContent, 'Last updated just now');
  assert.deepEqual([page.byId('saveLibraryFolderBtn').disabled, page.byId('saveLibraryFolderBtn').textContent], [false, 'Choose...']);
});

test('without the import pipeline the chosen folder is scanned in place with progress messages', async () => {
  const progress = [];
  let page;
  const cases = [
    { studies: studyMap('3.1'), text: 'Library folder updated.', tone: 'success', mark: 'markScanComplete' },
    { studies: new Map(), text: 'No DICOM files found in /srv/<b>x</b>.', tone: 'warning', mark: 'markScanFailed' },
  ];
  for (const c of cases) {
    page = loadFolderPage({
      managed: false,
      pipeline: false,
      layer: {
        pick: () => '/srv/<b>x</b>',
        scan: (folder, options) => {
          options.onProgress({ discovered: 4, processed: 2, valid: 1 });
          progress.push(message(page).text);
          return c.studies;
        },
      },
    });
    await page.app.library.saveLibraryFolderConfig();
    await settleAll();
    assert.equal(page.byId('libraryFolderInput').value, '/srv/<b>x</b>');
    assert.deepEqual(page.desktopLayer.callsOf('loadStudies'), [['/srv/<b>x</b>']]);
    assert.deepEqual(message(page), { text: c.text, className: `library-folder-message ${c.tone}`, hidden: false });
    assert.deepEqual(page.desktopLayer.callsOf(c.mark), [['/srv/<b>x</b>']]);
    assert.equal(page.document.querySelectorAll('#libraryFolderMessage b, #emptyStateHint b').length, 0);
  }
  assert.deepEqual(progress, Array(2).fill('Scanning library folder... 2/4 files processed (1 viewable DICOM).'));
});

test('chooser failures show their message as an error, alerted where the line is hidden; the too-large refusal is not repeated', async () => {
  const tooLarge = Object.assign(new Error('Import stopped because the selected folder contains too many files.'), { name: 'ImportTooLargeError' });
  const aborted = Object.assign(new Error('Import aborted'), { name: 'AbortError' });
  const errorLine = (text) => ({ text, className: 'library-folder-message error', hidden: false });
  const cases = [
    { thrown: new Error('Permission denied: /media/cd'), managed: true, line: errorLine('Permission denied: /media/cd'), alerts: ['Error: Permission denied: /media/cd'] },
    { thrown: new Error('Permission denied: /media/cd'), managed: false, line: errorLine('Permission denied: /media/cd'), alerts: [] },
    { thrown: { stage: 'x' }, managed: true, line: errorLine('Failed to save library folder.'), alerts: ['Error: Failed to save library folder.'] },
    { thrown: aborted, managed: true, line: errorLine('Import aborted'), alerts: [] },
    { thrown: tooLarge, managed: true, line: { text: '', className: 'library-folder-message', hidden: true }, alerts: [] },
  ];
  for (const c of cases) {
    const page = loadFolderPage({ managed: c.managed, layer: { pick: () => { throw c.thrown; } } });
    page.app.library.setLibraryFolderMessage('earlier', 'info');
    await page.app.library.saveLibraryFolderConfig();
    assert.deepEqual(message(page), c.line);
    assert.deepEqual(page.alerts, c.alerts);
    assert.equal(page.byId('saveLibraryFolderBtn').disabled, false);
  }
});

test('two saves at once: the button keeps its label until the last one ends', async () => {
  const releases = [];
  const page = loadFolderPage({ layer: { pick: () => new Promise((resolve) => releases.push(() => resolve(null))) } });
  const button = page.byId('saveLibraryFolderBtn');
  button.textContent = 'Choose...';
  const first = page.app.library.saveLibraryFolderConfig();
  const second = page.app.library.saveLibraryFolderConfig();
  await settleAll();
  releases[0]();
  await first;
  assert.deepEqual([button.disabled, button.textContent], [true, 'Choosing...']);
  releases[1]();
  await second;
  assert.deepEqual([button.disabled, button.textContent], [false, 'Choose...']);
});

test('server configuration: editable input, the env override status, and load failures', async () => {
  const page = loadFolderPage({
    desktop: false,
    routes: { '/api/library/config': () => ({ body: { folder: '~/DICOMs', folderResolved: '/home/u/DICOMs', source: 'env' } }) },
  });
  await page.app.library.loadLibraryConfig();
  assert.equal(page.byId('libraryFolderInput').readOnly, false);
  assert.equal(page.byId('libraryFolderInput').value, '~/DICOMs');
  assert.equal(page.byId('saveLibraryFolderBtn').textContent, 'Save');
  assert.equal(page.byId('chooseImportFolder').hidden, true);
  assert.deepEqual(lineOf(page.byId('libraryFolderStatus')),
    { text: 'Currently overridden by DICOM_LIBRARY environment variable.', className: 'library-folder-status warning', hidden: false });
  assert.equal(page.app.state.libraryFolderResolved, '/home/u/DICOMs');
  page.server.routes['/api/library/config'] = () => ({ body: { folder: '/a', source: 'local' } });
  await page.app.library.loadLibraryConfig();
  assert.equal(page.byId('libraryFolderStatus').hidden, true);
  for (const [answer, error] of [[{ status: 503, body: {} }, 'Failed to load library config: 503'],
    [{ raw: '<html>' }, 'Library config response was not valid JSON']]) {
    page.server.routes['/api/library/config'] = () => answer;
    await assert.rejects(page.app.library.loadLibraryConfig(), { message: error });
  }
});

test('server save: empty input, the POST body, the answer\'s error, override and success', async () => {
  const payload = { folder: '/srv/new', folderResolved: '/srv/new', source: 'local', available: true,
    studies: [{ studyInstanceUid: '9.9', patientName: 'Server', series: [{ seriesInstanceUid: '9.9.1', sliceCount: 2 }] }] };
  const cases = [
    { typed: '   ', answer: null, line: ['Enter a folder path.', 'error'] },
    { typed: '/bad', answer: { status: 400, body: { error: 'Folder does not exist' } }, line: ['Folder does not exist', 'error'] },
    { typed: '/bad', answer: { status: 500, raw: 'oops' }, line: ['Failed to save library folder: 500', 'error'] },
    { typed: ' /srv/new ', answer: { body: payload }, line: ['Library folder updated.', 'success'], input: '/srv/new', studies: ['9.9'] },
    { typed: '/srv/typed', answer: { body: { ...payload, folder: '/env/folder', source: 'env', overridden: true } },
      line: ['Saved. Will take effect when the DICOM_LIBRARY environment variable is removed.', 'info'], input: '/srv/typed', studies: ['9.9'] },
  ];
  for (const c of cases) {
    const page = loadFolderPage({ desktop: false, routes: c.answer ? { '/api/library/config': () => c.answer } : {} });
    page.byId('libraryFolderInput').value = c.typed;
    await page.app.library.saveLibraryFolderConfig();
    assert.deepEqual([message(page).text, message(page).className], [c.line[0], `library-folder-message ${c.line[1]}`]);
    assert.deepEqual(page.byId('saveLibraryFolderBtn').textContent, 'Save');
    if (!c.answer) {
      assert.equal(page.server.requests.length, 0);
      continue;
    }
    assert.deepEqual(page.server.requests.map((r) => [r.url, r.options.method, r.options.body]),
      [['/api/library/config', 'POST', JSON.stringify({ folder: c.typed.trim() })]]);
    if (!c.studies) continue;
    assert.equal(page.byId('libraryFolderInput').value, c.input);
    assert.deepEqual(uids(page), c.studies);
    assert.equal(page.app.state.libraryAvailable, true);
    assert.deepEqual(page.studyUids(), c.studies);
    const slice = page.app.state.studies.get('9.9').series.get('9.9.1').slices[1];
    assert.equal(slice.source.apiBase, '/api/library');
  }
});

test('desktop refresh: managed folder, configured folder, or the missing-folder failure', async () => {
  const cases = [
    { managed: true, folder: '/old', scanned: LIBRARY_PATH },
    { managed: false, folder: '/srv/lib', scanned: '/srv/lib' },
  ];
  for (const c of cases) {
    const page = loadFolderPage({ managed: c.managed, layer: { scan: () => studyMap('5.1') } });
    const controller = new AbortController();
    page.app.state.libraryAbort = controller;
    page.app.state.libraryFolder = c.folder;
    await page.app.library.refreshLibrary();
    await settleAll();
    assert.equal(controller.signal.aborted, true);
    assert.equal(page.app.state.libraryAbort, null);
    assert.deepEqual(page.desktopLayer.callsOf('loadStudies'), [[c.scanned]]);
    assert.equal(page.app.state.libraryFolder, c.scanned);
    assert.deepEqual(page.studyUids(), ['5.1']);
    assert.equal(page.byId('refreshLibraryBtn').disabled, false);
  }
  const page = loadFolderPage({ managed: false });
  page.app.state.libraryAvailable = true;
  await page.app.library.refreshLibrary();
  assert.deepEqual(message(page), { text: 'Choose a library folder first.', className: 'library-folder-message error', hidden: false });
  assert.deepEqual(page.desktopLayer.callsOf('markScanFailed'), [['']]);
  assert.equal(page.app.state.libraryAvailable, false);
  assert.equal(page.byId('emptyStateHint').textContent, 'Drop a DICOM folder above to get started');
});

test('a failed desktop scan on refresh marks the scan failed and keeps the library available', async () => {
  const page = loadFolderPage({ managed: false, layer: { scan: () => { throw new Error('Folder vanished'); } } });
  page.app.state.libraryFolder = '/srv/lib';
  await page.app.library.refreshLibrary();
  assert.deepEqual(message(page), { text: 'Folder vanished', className: 'library-folder-message error', hidden: false });
  assert.deepEqual(page.desktopLayer.callsOf('markScanFailed'), [['/srv/lib']]);
  assert.equal(page.app.state.libraryAvailable, true);
  assert.equal(page.byId('refreshLibraryBtn').hidden, false);
});

test('server refresh: the answer replaces the library; failures alert', async () => {
  const page = loadFolderPage({
    desktop: false,
    routes: { '/api/library/refresh': () => ({ body: { folder: '/srv/x', available: true, studies: [{ studyInstanceUid: '7.7', series: [] }] } }) },
  });
  page.app.state.studies = studyMap('1');
  await page.app.library.refreshLibrary();
  assert.deepEqual(uids(page), ['7.7']);
  assert.equal(page.app.state.libraryFolder, '/srv/x');
  assert.equal(page.server.requests[0].options.method, 'POST');
  const failures = [[{ status: 502, body: { error: 'Library offline' } }, 'Failed to refresh library: Library offline'],
    [{ status: 500, raw: 'x' }, 'Failed to refresh library: Failed to refresh library: 500']];
  for (const [answer, alert] of failures) {
    page.server.routes['/api/library/refresh'] = () => answer;
    page.alerts.length = 0;
    await page.app.library.refreshLibrary();
    assert.deepEqual(page.alerts, [alert]);
    assert.deepEqual(uids(page), ['7.7']);
  }
});

test('desktop scans and snapshots: studies, folder, source and what each records', async () => {
  const page = loadFolderPage();
  const lib = page.app.library;
  const { state } = page.app;
  lib.setLibraryFolderMessage('Loading managed library...', 'info');
  assert.equal(lib.applyDesktopLibrarySnapshot('/lib', studyMap('1', '2')), true);
  assert.deepEqual([state.libraryFolder, state.libraryFolderResolved, state.libraryFolderSource, state.libraryAvailable], ['/lib', '/lib', 'local', true]);
  assert.equal(state.lastScan, undefined);
  assert.equal(message(page).text, 'Loading managed library...');
  assert.equal(lib.applyDesktopLibrarySnapshot('/lib', new Map()), false);
  await settleAll();
  assert.equal(page.desktopLayer.calls.filter((c) => c.name.startsWith('markScan')).length, 0, 'a snapshot records nothing');

  const before = Date.now();
  assert.equal(lib.applyDesktopLibraryScan('/lib', studyMap('3')), true);
  assert.ok(state.lastScan >= before);
  assert.equal(message(page).hidden, true);
  assert.equal(page.byId('libraryStatusStats').textContent, '1 study');
  // The managed library is empty until the first import: finding nothing there is a complete scan.
  assert.equal(lib.applyDesktopLibraryScan('/lib', new Map()), false);
  assert.equal(message(page).hidden, true);
  assert.equal(page.byId('libraryStatusFooter').hidden, true);
  await settleAll();
  assert.deepEqual(page.desktopLayer.calls.filter((c) => c.name.startsWith('markScan')).map((c) => [c.name, ...c.args]),
    [['markScanComplete', '/lib'], ['markScanComplete', '/lib']]);
});

test('an empty scan of a folder the user chose is recorded failed with a warning', async () => {
  const page = loadFolderPage({ managed: false });
  assert.equal(page.app.library.applyDesktopLibraryScan('/srv/x', new Map()), false);
  assert.deepEqual(message(page), { text: 'No DICOM files found in /srv/x.', className: 'library-folder-message warning', hidden: false });
  await settleAll();
  assert.deepEqual(page.desktopLayer.calls.filter((c) => c.name.startsWith('markScan')).map((c) => [c.name, ...c.args]),
    [['markScanFailed', '/srv/x']]);
});
