'use strict';
// One page start-up in mode "desktop" with the library modules stubbed, run in a process of its
// own (the page lives in the process's globals): `node startup_scenario.js <name>` prints what the
// start-up did as JSON. Scenarios: "nolib", "empty-rescan", "one-indexed", "dismissed-notice",
// "indexed" (a filled scan index, and a rescan whose listing answers only once the test lets it),
// "indexed-early" (the same, with the library configuration held until the test lets it answer).
const { loadImagePage, createFakeDesktop, settleAll } = require('./image_page.js');

async function run(name) {
  const desktop = createFakeDesktop();
  const warning = name === 'dismissed-notice' ? { reason: 'truncated', quarantineDirName: 'q', detectedAtMs: 1700000000000 } : null;
  const baseInvoke = desktop.runtime.core.invoke;
  desktop.runtime.core.invoke = async (command, args) => {
    if (command === 'get_pending_db_warning') return warning;
    return baseInvoke(command, args);
  };
  desktop.runtime.path.appDataDir = async () => '/data';
  desktop.runtime.event = { async listen() { return async () => {}; } };
  desktop.runtime.webview = { getCurrentWebview: () => ({ label: 'main', async onDragDropEvent() {} }) };

  const record = [];
  let releaseScan = () => {};
  const indexedName = name === 'indexed' || name === 'indexed-early';
  const gated = name === 'dismissed-notice' || indexedName;
  let releaseConfig = () => {};
  const configGate = name === 'indexed-early' ? new Promise((resolve) => { releaseConfig = resolve; }) : Promise.resolve();
  const scanGate = gated ? new Promise((resolve) => { releaseScan = resolve; }) : Promise.resolve();
  // The index of "indexed": two files of one study, stored as the scan stores them.
  const indexMeta = (sop, instanceNumber) => ({ studyInstanceUid: 'IDX', seriesInstanceUid: 'IDX.1', sopInstanceUid: sop,
    seriesDescription: 'AX', instanceNumber, patientName: 'Doe^Jane' });
  const indexRows = indexedName ? [1, 2].map((i) => ({ path: `/data/library/f${i}.dcm`, root_path: '/data/library',
    size: 1000, modified_ms: 1, scanner_version: 1, renderable: 1, meta_json: JSON.stringify(indexMeta(`IDX.1.${i}`, i)) })) : [];
  const cachedStudies = new Map([['CACHED', { studyInstanceUid: 'CACHED', series: new Map() }]]);
  const preset = {
    library: {
      displayStudies: async () => record.push('displayStudies'),
      loadLibraryConfig: async () => record.push('loadLibraryConfig'),
      applyDesktopLibrarySnapshot: (folder, studies) => {
        record.push(`snapshot ${folder} ${[...studies.keys()].join(',')}`);
        const study = studies.get('IDX');
        if (study) record.push(`rows ${[...study.series.values()].flatMap((se) => se.slices).map((sl) => sl.source.path).join(',')}`);
      },
      applyDesktopLibraryScan: (folder, studies) => record.push(`scan ${folder} ${studies.size}`),
      setLibraryFolderMessage: (message, tone) => record.push(`message ${tone}: ${message}`),
      updateDesktopScanMessage: () => {},
      saveLibraryFolderConfig: () => {},
      handleSortClick: () => {},
      setLibraryFolderStatus: () => record.push('folder status'),
      refreshLibrary: () => record.push('refresh'),
    },
    desktopLibrary: {
      async getConfig() {
        record.push('config asked');
        await configGate;
        record.push('config answered');
        return { folder: '', managedLibrary: true };
      },
      loadCachedStudies: async () => (name === 'empty-rescan' ? cachedStudies : null),
      consumeCacheRepairNotice: () => null,
      async loadStudies(folder, options) {
        record.push('loadStudies');
        // The rescan's listing is asked for here; its reply is the gate.
        if (indexedName) {
          record.push(`listing asked${options.adopted instanceof Map ? `, adopted ${[...options.adopted.keys()].join(',')}` : ''}`);
        }
        await scanGate;
        if (indexedName) record.push('listing answered');
        if (name === 'one-indexed' || name === 'dismissed-notice') options.onCacheMissIndexed();
        return name === 'empty-rescan' ? new Map() : new Map([['S', { studyInstanceUid: 'S', series: new Map() }]]);
      },
      markScanFailed: async (folder) => record.push(`failed ${folder}`),
      canImportToManagedLibrary: () => false,
      runImport: async () => record.push('import'),
    },
    importPipeline: { getLibraryPath: async () => '/data/library', showIn: () => {} },
    importJobs: { showIn: () => {} },
    helpViewer: { openHelpViewer: () => record.push('help open'), closeHelpViewer: () => record.push('help close') },
    reportsUi: { closeReportViewer: () => record.push('report close') },
  };
  const globals = {
    NotesAPI: {
      async loadDesktopScanCachePage(roots, { afterPath }) {
        record.push(`index page ${roots.join(',')} after "${afterPath}"`);
        return afterPath ? [] : indexRows;
      },
      saveDesktopScanCacheEntries: async () => 0,
      authenticatedFetch: () => Promise.reject(new Error('the desktop start-up fetches nothing')),
      loadRunningImportJobs: async () => (name === 'one-indexed' || name === 'dismissed-notice' ? [{ id: 'job', status: 'running' }] : []),
      updateImportJob: async (id, changes) => record.push(`job ${id} ${changes.status}`),
    },
    Instrumentation: { trackAppOpen: async () => {}, showConsentDialog: async () => {}, trackStudiesImported: () => {} },
  };
  const url = name === 'nolib' ? 'quillora://localhost/index.html?nolib' : undefined;
  const { app } = loadImagePage({ url, runtime: desktop.runtime, preset, globals,
    compat: { waitForRuntime: async () => globalThis.__RUNTIME__ }, scripts: ['js/app/main.js'] });
  await settleAll(30);
  const banners = () => ({
    db: !document.getElementById('dbIntegrityBanner').hidden,
    import: !document.getElementById('importRecoveryBanner').hidden,
    importText: document.getElementById('importRecoveryBannerText').textContent,
  });
  const out = { before: banners() };
  if (name === 'dismissed-notice') {
    document.getElementById('dbIntegrityBannerDismiss').click();
    out.dismissed = banners();
    releaseScan();
    await settleAll(30);
  }
  if (name === 'indexed-early') {
    out.configHeld = record.slice();
    releaseConfig();
    await settleAll(30);
  }
  if (indexedName) {
    out.beforeReply = record.slice();
    releaseScan();
    await settleAll(30);
  }
  out.after = banners();
  out.record = record;
  out.studies = [...app.state.studies.keys()];
  process.stdout.write(JSON.stringify(out));
}

run(process.argv[2]).then(() => process.exit(0), (error) => {
  process.stderr.write(String(error && error.stack || error));
  process.exit(1);
});
