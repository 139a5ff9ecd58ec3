// The desktop library layer (app.desktopLibrary) between the page's start-up and library view and
// the layers that do the work: one library operation at a time, the library configuration, the old
// snapshot, library scans with their timing report, imports run as import jobs, and the folder
// chooser.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const notesDesktop = global._NotesDesktop;
  if (!notesDesktop || typeof notesDesktop.normalizeDesktopLibraryConfig !== 'function') {
    throw new Error('Desktop library config normalizer is unavailable.');
  }
  const normalizeConfig = notesDesktop.normalizeDesktopLibraryConfig;

  const LEGACY_LIBRARY_CONFIG_KEY = 'korvale-library-config';
  const SCAN_TIMING_KEY = 'korvale-debug-scan-timing';
  const SNAPSHOT_VERSION = 1;
  const SNAPSHOT_FILENAME = 'desktop-library-cache.json';
  const REPORTS_FOLDER = 'reports';
  const SCAN_TIMING_FILENAME = 'scan-timing.json';
  const REPAIR_MESSAGE = 'Library cache repaired. Re-scanning managed library...';

  const errorText = app.utils.getErrorMessage;
  const { createScanCacheBatcher } = app.scanIndexBatcher;

  function warn(text, ...details) {
    console.warn(text, ...details.map((d) => (typeof d === 'string' ? d : errorText(d, String(d)))));
  }

  app.utils.needs('desktopLibrary', 'NotesAPI', ['loadDesktopLibraryConfig', 'saveDesktopLibraryConfig']);
  const isFunction = (value) => typeof value === 'function';
  const notes = () => global.NotesAPI;

  const state = () => (app.state = app.state || {});

  // ---- One library operation at a time.

  let operationChain = Promise.resolve();

  function runExclusiveLibraryOperation(task) {
    const run = operationChain.then(() => task());
    operationChain = run.then(() => undefined, () => undefined);
    return run;
  }

  // ---- Configuration.

  function readLocalConfig() {
    try {
      const text = global.localStorage ? global.localStorage.getItem(LEGACY_LIBRARY_CONFIG_KEY) : null;
      return normalizeConfig(text ? JSON.parse(text) : {});
    } catch (_error) {
      return normalizeConfig({});
    }
  }

  function writeLocalConfig(config) {
    try {
      if (global.localStorage) global.localStorage.setItem(LEGACY_LIBRARY_CONFIG_KEY, JSON.stringify(config));
    } catch (_error) {
      // Local storage is only the fallback copy; the database holds the configuration.
    }
  }

  const hasContent = (config) => Boolean(config && (config.folder || config.lastScan));

  async function getConfig() {
    let stored = null;
    try {
      stored = normalizeConfig(await notes().loadDesktopLibraryConfig());
    } catch (error) {
      warn('DesktopLibrary: failed to load config:', error);
      stored = null;
    }
    if (hasContent(stored)) {
      writeLocalConfig(stored);
      return stored;
    }
    const local = readLocalConfig();
    if (hasContent(local)) {
      try {
        await notes().saveDesktopLibraryConfig(local);
      } catch (error) {
        warn('DesktopLibrary: failed to repair native config from local fallback:', error);
      }
      return local;
    }
    return stored || normalizeConfig({});
  }

  async function saveConfig(config) {
    const normalized = normalizeConfig(config);
    writeLocalConfig(normalized);
    try {
      return normalizeConfig(await notes().saveDesktopLibraryConfig(normalized));
    } catch (error) {
      warn('DesktopLibrary: failed to save native config, keeping local fallback:', error);
      return normalized;
    }
  }

  async function setFolder(path) {
    const config = await getConfig();
    const folder = path || null;
    if (folder !== config.folder || folder === null) config.lastScan = null;
    config.folder = folder;
    return saveConfig(config);
  }

  async function markScan(folderPath, lastScan) {
    const config = await getConfig();
    config.folder = folderPath || config.folder || null;
    config.lastScan = lastScan;
    return saveConfig(config);
  }

  const markScanComplete = (folderPath) => markScan(folderPath, Date.now());
  const markScanFailed = (folderPath) => markScan(folderPath, null);

  function isScanTimingEnabled() {
    try {
      const search = (global.location && global.location.search) || '';
      const params = new URLSearchParams(search);
      if (params.has('scanTiming')) {
        const value = String(params.get('scanTiming') || '').toLowerCase();
        return !['0', 'false', 'off', 'no'].includes(value);
      }
      const stored = global.localStorage ? global.localStorage.getItem(SCAN_TIMING_KEY) : null;
      return stored === '1' || stored === 'true';
    } catch (_error) {
      return false;
    }
  }

  // ---- Runtime and paths.

  function getRuntime() {
    const rt = global.__RUNTIME__;
    if (rt && rt.dialog && isFunction(rt.dialog.open) && rt.fs && isFunction(rt.fs.readDir) && rt.path && isFunction(rt.path.join)) {
      return rt;
    }
    throw new Error('Desktop runtime is not ready. Quit and reopen the app if this persists.');
  }

  async function getSnapshotPath() {
    const rt = getRuntime();
    return rt.path.join(await rt.path.appDataDir(), SNAPSHOT_FILENAME);
  }

  // The import pipeline is the one module this layer works without: a page without it keeps a
  // library folder of its own choosing in place of the managed library.
  function getManagedLibraryPath() {
    const pipeline = app.importPipeline;
    return pipeline && isFunction(pipeline.getLibraryPath) ? pipeline.getLibraryPath() : null;
  }

  function generateImportJobId() {
    return `import-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
  }

  function canImportToManagedLibrary() {
    const pipeline = app.importPipeline;
    return Boolean(pipeline) && isFunction(pipeline.getLibraryPath) && isFunction(pipeline.importFromPaths)
      && isFunction(app.desktopLibrary && app.desktopLibrary.runImport);
  }

  async function scanFolder(folderPath) {
    getRuntime();
    return app.sources.collectPathSources(folderPath);
  }

  // ---- The old library snapshot (read once, never written).

  let repairNotice = null;

  function consumeCacheRepairNotice() {
    const notice = repairNotice;
    repairNotice = null;
    return notice;
  }

  function comparablePath(path) {
    let value = String(path || '').replace(/\\/g, '/');
    while (value.length > 1 && value.endsWith('/')) value = value.slice(0, -1);
    return value;
  }

  // "/lib/../etc" begins with "/lib/" yet names a file outside it, so a path with a "." or ".."
  // segment is never inside.
  function isInsideFolder(path, folder) {
    const p = comparablePath(path);
    const f = comparablePath(folder);
    if (!f) return false;
    if (p.split('/').some((segment) => segment === '..' || segment === '.')) return false;
    return p === f || p.startsWith(f.endsWith('/') ? f : `${f}/`);
  }

  const isObject = (value) => Boolean(value) && typeof value === 'object';
  const entriesOf = (map) => (map instanceof Map ? Array.from(map.entries()) : Object.entries(map || {}));

  // The snapshot's records become the page's study map: studies and series keyed in Maps. Every
  // slice must be a file inside the folder; anything else stops the whole snapshot.
  function snapshotStudies(snapshot, folderPath) {
    const studies = new Map();
    for (const [studyUid, study] of entriesOf(snapshot.studies)) {
      if (!isObject(study)) return { studies: null };
      const series = new Map();
      for (const [seriesKey, record] of entriesOf(study.series)) {
        if (!isObject(record)) return { studies: null };
        const slices = Array.isArray(record.slices) ? record.slices : [];
        for (const slice of slices) {
          const source = isObject(slice) && isObject(slice.source) ? slice.source : null;
          const kind = source && typeof source.kind === 'string' ? source.kind : '';
          const path = source && typeof source.path === 'string' ? source.path : '';
          if (kind !== 'path' || !isInsideFolder(path, folderPath)) {
            return { studies: null, offending: { studyUid, sourceKind: kind, path } };
          }
        }
        series.set(seriesKey, { ...record, slices });
      }
      studies.set(studyUid, { ...study, series });
    }
    return { studies };
  }

  async function loadCachedStudies(folderPath) {
    repairNotice = null;
    if (!folderPath) return null;
    let rt;
    let bytes;
    try {
      rt = getRuntime();
      bytes = await rt.fs.readFile(await getSnapshotPath());
    } catch (_error) {
      return null;
    }
    try {
      const text = typeof bytes === 'string' ? bytes : new TextDecoder('utf-8').decode(bytes);
      const snapshot = JSON.parse(text);
      if (!isObject(snapshot) || snapshot.version !== SNAPSHOT_VERSION || snapshot.folder !== folderPath || !isObject(snapshot.studies)) {
        return null;
      }
      const { studies, offending } = snapshotStudies(snapshot, folderPath);
      if (offending) {
        repairNotice = {
          reason: 'out-of-root-sources', message: REPAIR_MESSAGE, folderPath, count: 1, sample: [offending],
        };
        warn('DesktopLibrary: cached library snapshot references files outside its folder:',
          JSON.stringify({ folderPath, count: 1, sample: [offending] }));
        return null;
      }
      return studies;
    } catch (error) {
      warn('DesktopLibrary: failed to read cached library snapshot:', error);
      return null;
    }
  }

  function saveCachedStudies() {
    return false;
  }

  // ---- Library scans and the timing report.

  const roundMs = (value) => Math.round(Number(value) || 0);
  const countOf = (value) => Number(value) || 0;

  function buildScanTimingReport(totalMs, last) {
    return {
      totalMs: roundMs(totalMs),
      readDirMs: roundMs(last.readDirMs),
      readFileMs: roundMs(last.readFileMs),
      headerReadMs: roundMs(last.headerReadMs),
      fullReadMs: roundMs(last.fullReadMs),
      parseMs: roundMs(last.parseMs),
      finalizeMs: roundMs(last.finalizeMs),
      headerReadCount: countOf(last.headerReadCount),
      headerHitCount: countOf(last.headerHitCount),
      headerShortCount: countOf(last.headerShortCount),
      headerFallbackCount: countOf(last.headerFallbackCount),
      headerRejectedCount: countOf(last.headerRejectedCount),
      discovered: countOf(last.discovered),
      valid: countOf(last.valid),
    };
  }

  async function writeScanTimingReport(report) {
    const rt = global.__RUNTIME__;
    if (!rt || !rt.fs || !rt.path) throw new Error('Desktop runtime is not ready. Quit and reopen the app if this persists.');
    const folder = await rt.path.join(await rt.path.appDataDir(), REPORTS_FOLDER);
    await rt.fs.mkdir(folder, { recursive: true });
    const file = await rt.path.join(folder, SCAN_TIMING_FILENAME);
    await rt.fs.writeFile(file, `${JSON.stringify(report, null, 2)}\n`);
  }

  const clock = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());

  function loadStudies(folderPath, options = {}) {
    return runExclusiveLibraryOperation(async () => {
      getRuntime();
      const timing = isScanTimingEnabled();
      const started = timing ? clock() : 0;
      const settings = options && typeof options === 'object' ? options : {};
      const callerProgress = settings.onProgress;
      let last = null;
      const studies = await app.libraryScan.loadStudiesFromDesktopPaths(folderPath, {
        ...settings,
        captureTiming: timing,
        onProgress: (report) => {
          if (timing) last = report;
          if (isFunction(callerProgress)) callerProgress(report);
        },
      });
      if (timing && last) {
        try {
          await writeScanTimingReport(buildScanTimingReport(clock() - started, last));
        } catch (error) {
          warn('DesktopLibrary: failed to write scan timing report:', error);
        }
      }
      return studies;
    });
  }

  // ---- Imports, each one an import job.

  function runImport(paths, { signal } = {}) {
    return runExclusiveLibraryOperation(() => app.importJobs.runImportJob(paths, {
      signal, id: generateImportJobId(), createScanCacheBatcher, markScanComplete,
    }));
  }

  // ---- The folder chooser.

  function firstChoice(choice) {
    const value = Array.isArray(choice) ? choice[0] : choice;
    return typeof value === 'string' && value ? value : null;
  }

  async function pickAndSetFolder() {
    const rt = getRuntime();
    const pipeline = app.importPipeline;
    if (pipeline && isFunction(pipeline.importFromPaths)) {
      // recursive: the shell grants the chosen folder and everything below it, which the import
      // listing requires.
      const folder = firstChoice(await rt.dialog.open({ directory: true, recursive: true, title: 'Import DICOM Folder into Library' }));
      if (!folder) return null;
      const s = state();
      const controller = new AbortController();
      s.libraryAbort = controller;
      try {
        await runImport([folder], { signal: controller.signal });
      } finally {
        if (s.libraryAbort === controller) s.libraryAbort = null;
      }
      return folder;
    }
    const folder = firstChoice(await rt.dialog.open({ directory: true, title: 'Choose DICOM Library Folder' }));
    if (!folder) return null;
    await setFolder(folder);
    return folder;
  }

  const DesktopLibrary = {
    SCAN_CACHE_BATCH_SIZE: app.scanIndexBatcher.SCAN_CACHE_BATCH_SIZE,
    SCAN_CACHE_BUSY_RETRY_DELAYS_MS: app.scanIndexBatcher.SCAN_CACHE_BUSY_RETRY_DELAYS_MS,
    LEGACY_LIBRARY_CONFIG_KEY,
    SCAN_TIMING_KEY,
    SNAPSHOT_VERSION,
    SNAPSHOT_FILENAME,
    canImportToManagedLibrary,
    consumeCacheRepairNotice,
    getRuntime,
    getConfig,
    saveConfig,
    setFolder,
    markScanComplete,
    markScanFailed,
    isScanTimingEnabled,
    loadCachedStudies,
    saveCachedStudies,
    getSnapshotPath,
    loadStudies,
    writeScanTimingReport,
    createScanCacheBatcher,
    isDesktopDatabaseBusyError: app.scanIndexBatcher.isDesktopDatabaseBusyError,
    runExclusiveLibraryOperation,
    runImport,
    pickAndSetFolder,
    generateImportJobId,
    getManagedLibraryPath,
    scanFolder,
  };
  app.desktopLibrary = Object.assign(app.desktopLibrary || {}, DesktopLibrary);
})(typeof window !== 'undefined' ? window : globalThis);
