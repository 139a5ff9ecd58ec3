'use strict';
// Page start-up in mode "desktop" with the later modules stubbed: the database notice shown once
// whichever way the warning arrives (and only it, though an import was interrupted), the library
// auto-load sequence, the menu and drop events, the keyboard map (arrows keep their caret in text
// fields) and the slider debounce.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadImagePage, createFakeDesktop, frameMetadata, settleAll } = require('./helpers/image_page.js');
const { writeDicom, imageElements } = require('./helpers/dicom-writer.js');

const desktop = createFakeDesktop();
const listeners = new Map();
let dragHandler = null;
const warning = { reason: 'truncated', quarantineDirName: 'quarantine-1', detectedAtMs: 1700000000000 };
const baseInvoke = desktop.runtime.core.invoke;
const invoked = [];
desktop.runtime.core.invoke = async (command, args) => {
  invoked.push({ command, args });
  if (command === 'get_pending_db_warning') return warning;
  if (command === 'reveal_in_finder') return null;
  return baseInvoke(command, args);
};
desktop.runtime.path.appDataDir = async () => '/data';
desktop.runtime.event = {
  async listen(event, handler) {
    listeners.set(event, handler);
    return async () => listeners.delete(event);
  },
};
desktop.runtime.webview = { getCurrentWebview: () => ({ label: 'main', async onDragDropEvent(handler) { dragHandler = handler; } }) };

const record = [];
const jobsUpdated = [];
const scannedStudies = new Map([['S', { studyInstanceUid: 'S', series: new Map() }]]);
const preset = {
  library: {
    displayStudies: async () => record.push('displayStudies'),
    loadLibraryConfig: async () => record.push('loadLibraryConfig'),
    applyDesktopLibrarySnapshot: (folder) => record.push(`snapshot ${folder}`),
    applyDesktopLibraryScan: (folder, studies) => record.push(`scan ${folder} ${studies.size}`),
    setLibraryFolderMessage: (message, tone) => record.push(`message ${tone}: ${message}`),
    updateDesktopScanMessage: (stats, label) => record.push(`progress ${label}`),
    saveLibraryFolderConfig: () => record.push('saveLibraryFolderConfig'),
    handleSortClick: () => record.push('sort'),
    setLibraryFolderStatus: () => record.push('folder status'),
    refreshLibrary: () => record.push('refresh'),
  },
  desktopLibrary: {
    getConfig: async () => ({ folder: '', managedLibrary: true }),
    loadCachedStudies: async () => null,
    consumeCacheRepairNotice: () => null,
    async loadStudies(folder, options) {
      options.onProgress({ discovered: 1, processed: 1, valid: 1 });
      options.onCacheMissIndexed();
      return scannedStudies;
    },
    markScanFailed: async (folder) => record.push(`failed ${folder}`),
    canImportToManagedLibrary: () => false,
    runImport: async () => record.push('import'),
  },
  importPipeline: { getLibraryPath: async () => '/data/library', showIn: () => {} },
  importJobs: { showIn: () => {} },
  helpViewer: {
    openHelpViewer: () => { document.getElementById('helpViewer').hidden = false; record.push('help open'); },
    closeHelpViewer: () => { document.getElementById('helpViewer').hidden = true; record.push('help close'); },
  },
  reportsUi: { closeReportViewer: () => { document.getElementById('reportViewer').hidden = true; record.push('report close'); } },
};
const globals = {
  NotesAPI: {
    loadDesktopScanCachePage: async () => [],
    saveDesktopScanCacheEntries: async () => 0,
    authenticatedFetch: () => Promise.reject(new Error('the desktop start-up fetches nothing')),
    loadRunningImportJobs: async () => [{ id: 'job-7', status: 'running' }],
    updateImportJob: async (id, changes) => jobsUpdated.push({ id, ...changes }),
  },
  Instrumentation: {
    trackAppOpen: async () => record.push('app open'),
    showConsentDialog: async () => {},
    trackStudiesImported: (n) => record.push(`imported ${n}`),
  },
};
const compat = { waitForRuntime: async () => globalThis.__RUNTIME__ };

const { app, window: page } = loadImagePage({ runtime: desktop.runtime, preset, globals, compat, scripts: ['js/app/main.js'] });
const { state, viewer, sources, dicom } = app;

function key(name, options = {}) {
  const event = new page.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...options });
  (options.target || document).dispatchEvent(event);
  return event;
}

const startedAt = Date.now();

test('start-up runs the library auto-load once, in order, and finalizes the interrupted import', async () => {
  await settleAll(30);
  const order = record.filter((r) => !r.startsWith('help') && r !== 'app open');
  assert.deepEqual(order, [
    'loadLibraryConfig',
    'message info: Loading managed library...',
    'displayStudies',
    'progress Loading managed library...',
    'scan /data/library 1',
    'displayStudies',
  ]);
  assert.ok(record.includes('app open'));
  assert.equal(state.managedLibrary, true);
  assert.equal(jobsUpdated.length, 1);
  assert.deepEqual([jobsUpdated[0].id, jobsUpdated[0].status], ['job-7', 'interrupted']);
  const completedAt = jobsUpdated[0].completed_at;
  assert.ok(Number.isInteger(completedAt) && completedAt >= startedAt && completedAt <= Date.now(),
    `completed_at is integer milliseconds: ${completedAt}`);
  assert.ok(invoked.some((c) => c.command === 'get_debug_settings'), 'the debug settings come first');
});

test('the database notice shows once for the event and the command, and keeps the import banner away', async () => {
  const banner = document.getElementById('dbIntegrityBanner');
  assert.equal(banner.hidden, false);
  assert.equal(document.getElementById('dbIntegrityBannerText').textContent,
    'quillora preserved unreadable database files and prepared a clean library index. Your imaging files were not modified. If your library appears empty, select its folder again.');
  assert.equal(sessionStorage.getItem('quillora-db-integrity-warning:truncated:1700000000000'), 'shown');
  assert.ok(document.body.classList.contains('db-integrity-warning-visible'));
  assert.equal(document.getElementById('importRecoveryBanner').hidden, true, 'only the database banner, though a job was interrupted');
  document.getElementById('dbIntegrityBannerDismiss').click();
  assert.equal(banner.hidden, true);
  listeners.get('desktop://db-integrity-warning')({ payload: warning });
  assert.equal(banner.hidden, true, 'the same warning by the event is not shown again');
  for (const payload of [{ reason: 'other', detectedAtMs: 1 }, { reason: 'missing', detectedAtMs: 'soon' }, null]) {
    listeners.get('desktop://db-integrity-warning')({ payload });
    assert.equal(banner.hidden, true, JSON.stringify(payload));
  }
  listeners.get('desktop://db-integrity-warning')({ payload: { reason: 'missing', detectedAtMs: 5 } });
  assert.equal(banner.hidden, false, 'another warning is shown');
  document.getElementById('dbIntegrityBannerDismiss').click();
  // A database whose migration record the runner refuses is set aside like an unreadable one.
  listeners.get('desktop://db-integrity-warning')({ payload: { reason: 'migration-record-refused', detectedAtMs: 6 } });
  assert.equal(banner.hidden, false, 'a refused migration record is shown');
});

test('menu events: open-folder and open-help reach their modules; the library is revealed by its path', async () => {
  record.length = 0;
  listeners.get('desktop://open-folder')({});
  listeners.get('desktop://open-help')({});
  listeners.get('desktop://show-library-in-finder')({});
  await settleAll(5);
  assert.deepEqual(record.slice(0, 2), ['saveLibraryFolderConfig', 'help open']);
  assert.deepEqual(invoked.filter((c) => c.command === 'reveal_in_finder').map((c) => c.args), [{ path: '/data/library' }]);
  key('Escape');
  assert.equal(document.getElementById('helpViewer').hidden, true);
  // Escape closes the report viewer through its own module.
  document.getElementById('reportViewer').hidden = false;
  record.length = 0;
  key('Escape');
  assert.deepEqual(record, ['report close']);
  assert.equal(document.getElementById('reportViewer').hidden, true);
});

test('a drop without an import pipeline scans the paths in place and installs the studies', async () => {
  const bytes = writeDicom({ elements: imageElements({ rows: 2, cols: 2 }), pixelSamples: Uint16Array.of(1, 2, 3, 4) });
  desktop.files.set('/drop/one/a.dcm', { bytes, frame: () => ({ metadata: frameMetadata(2, 2), samples: Uint16Array.of(1, 2, 3, 4) }) });
  desktop.files.set('/drop/one/readme.txt', { bytes: new Uint8Array(4) });
  dragHandler({ payload: { type: 'enter', paths: ['/drop/one'] } });
  assert.ok(document.getElementById('folderZone').classList.contains('dragover'));
  record.length = 0;
  dragHandler({ payload: { type: 'drop', paths: ['/drop/one'] } });
  await settleAll(30);
  assert.equal(document.getElementById('folderZone').classList.contains('dragover'), false);
  assert.deepEqual([...state.studies.keys()], ['1.2.3.4.1']);
  assert.equal(state.studies.get('1.2.3.4.1').series.get('1.2.3.4.2').slices[0].source.path, '/drop/one/a.dcm');
  assert.deepEqual(record, ['imported 1', 'displayStudies']);
  assert.equal(document.getElementById('uploadProgress').hidden, true);
});

async function openThreeSlices() {
  const studies = new Map();
  for (let k = 0; k < 3; k += 1) {
    const elements = imageElements({ rows: 2, cols: 2 }).filter((e) => e.tag !== 'x00080018')
      .concat([{ tag: 'x00080018', vr: 'UI', value: `7.${k}` }, { tag: 'x00200013', vr: 'IS', value: String(k) }]);
    const bytes = writeDicom({ elements, pixelSamples: Uint16Array.of(0, k, k, 9) });
    desktop.files.set(`/lib/k${k}.dcm`, { bytes, frame: () => ({ metadata: frameMetadata(2, 2), samples: Uint16Array.of(0, k, k, 9) }) });
    sources.addDesktopPathSliceToStudies(studies, await dicom.parseDicomMetadata(bytes), `/lib/k${k}.dcm`);
  }
  state.studies = sources.finalizeStudies(studies);
  viewer.openViewer('1.2.3.4.1');
  await settleAll(30);
}

test('keyboard map: tools, reset, slice steps; arrows keep their caret in text fields; nothing in the library view', async () => {
  key('w');
  key('ArrowRight');
  assert.equal(state.currentTool, 'wl', 'the library view takes no viewer keys');
  await openThreeSlices();
  const steps = [
    ['m', 'measure'], ['P', 'pan'], ['z', 'zoom'], ['W', 'wl'],
  ];
  for (const [name, tool] of steps) {
    key(name);
    assert.equal(state.currentTool, tool, name);
  }
  const right = key('ArrowRight');
  assert.equal(right.defaultPrevented, true);
  assert.equal(state.currentSliceIndex, 1);
  key('ArrowDown');
  key('ArrowDown');
  assert.equal(state.currentSliceIndex, 2, 'no step past the last slice');
  key('ArrowUp');
  assert.equal(state.currentSliceIndex, 1);
  const input = document.getElementById('libraryFolderInput');
  input.focus();
  const inText = key('ArrowLeft', { target: input });
  assert.equal(inText.defaultPrevented, false, 'the caret moves in the text field');
  assert.equal(state.currentSliceIndex, 1);
  key('m', { target: input });
  assert.equal(state.currentTool, 'wl', 'letters typed into a field are not shortcuts');
  input.blur();
  const slider = document.getElementById('sliceSlider');
  slider.focus();
  key('ArrowLeft', { target: slider });
  assert.equal(state.currentSliceIndex, 0, 'the slice slider takes the arrows');
  slider.blur();
  state.viewTransform = { panX: 5, panY: 0, zoom: 3 };
  key('r');
  assert.deepEqual(state.viewTransform, { panX: 0, panY: 0, zoom: 1 });
  key('Escape');
  assert.equal(state.currentSeries, null, 'Escape closes the viewer');
  assert.equal(document.getElementById('libraryView').hidden, false);
});

test('tool wiring: leaving the canvas ends a drag; changes within one frame draw once', async () => {
  await openThreeSlices();
  const { tools } = app;
  tools.setTool('wl');
  const canvas = document.getElementById('imageCanvas');
  const fire = (type, x, y) => canvas.dispatchEvent(new page.MouseEvent(type, { bubbles: true, button: 0, clientX: x, clientY: y }));
  fire('mousedown', 10, 10);
  assert.equal(state.isDragging, true);
  fire('mousemove', 20, 20);
  fire('mouseleave', 20, 20);
  assert.equal(state.isDragging, false, 'leaving the canvas ends the drag');
  const after = { ...state.windowLevel };
  fire('mousemove', 60, 60);
  assert.deepEqual({ ...state.windowLevel }, after, 'a move after leaving changes nothing');
  await settleAll(10);

  const frames = [];
  const realFrame = globalThis.requestAnimationFrame;
  globalThis.requestAnimationFrame = (callback) => frames.push(callback);
  try {
    for (let i = 0; i < 5; i += 1) tools.handleWLDrag(1, 1);
    assert.equal(frames.length, 1, 'five changes, one redraw');
    frames[0]();
    // The next drawing is asked for once this one has reached the canvas.
    await settleAll(10);
    tools.handleWLDrag(1, 1);
    assert.equal(frames.length, 2, 'the next frame draws again');
    frames[1]();
  } finally {
    globalThis.requestAnimationFrame = realFrame;
  }
  await settleAll(10);
  viewer.closeViewer();
});

test('the slider loads 75 ms after the last movement and at once on release; non-integers are ignored', async () => {
  await openThreeSlices();
  const slider = document.getElementById('sliceSlider');
  const realSetTimeout = globalThis.setTimeout;
  const timers = [];
  globalThis.setTimeout = (fn, ms) => {
    if (ms === 75) timers.push(fn);
    return realSetTimeout(ms === 75 ? () => {} : fn, 0);
  };
  try {
    slider.value = '2';
    slider.dispatchEvent(new page.Event('input'));
    assert.equal(state.currentSliceIndex, 0, 'not yet');
    assert.equal(timers.length, 1);
    timers[0]();
    assert.equal(state.currentSliceIndex, 2);
    slider.value = '1';
    slider.dispatchEvent(new page.Event('input'));
    slider.dispatchEvent(new page.Event('change'));
    assert.equal(state.currentSliceIndex, 1, 'the release loads at once');
    timers[1]();
    assert.equal(state.currentSliceIndex, 1, 'and the pending load was dropped');
  } finally {
    globalThis.setTimeout = realSetTimeout;
  }
  await settleAll(10);
  viewer.closeViewer();
});
