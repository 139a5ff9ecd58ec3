// Page start-up: waits for the debug settings, attaches the page's controls, the keyboard map and
// the drop handling, sets up the desktop bridge's events (menu events, the database warning, drag
// and drop), loads the library and shows the recovery banners. It publishes nothing.
(function (global) {
  'use strict';
  const app = global.KorvaleApp || {};
  const CONFIG = global.CONFIG;
  const document = global.document;
  const state = app.state;
  const dom = app.dom || {};
  const rendering = app.rendering;
  const tools = app.tools;
  const viewer = app.viewer;
  const sources = app.sources;

  const PRODUCT = 'quillora';
  const DESKTOP_SCRUB_DEBOUNCE_MS = CONFIG && CONFIG.deploymentMode === 'desktop' ? 75 : 0;
  const DB_WARNING_REASONS = new Set(['missing', 'truncated', 'bad-header', 'quick-check-failed', 'migration-record-refused']);
  const DB_WARNING_KEY_PREFIX = 'quillora-db-integrity-warning:';
  const DB_RECOVERY_TEXT = `${PRODUCT} preserved unreadable database files and prepared a clean library index. `
    + 'Your imaging files were not modified. If your library appears empty, select its folder again.';
  const TEXT_INPUT_TYPES = new Set([
    'text', 'search', 'email', 'url', 'tel', 'password', 'number', 'date', 'datetime-local', 'month', 'time', 'week',
  ]);
  const TOOL_KEYS = Object.freeze({ w: 'wl', p: 'pan', z: 'zoom', m: 'measure' });

  let dbNoticeShown = false;
  let pendingSliderIndex = null;
  let sliderTimer = null;

  const utils = app.utils;
  utils.needs('main', 'library', ['displayStudies', 'setLibraryFolderMessage', 'setLibraryFolderStatus', 'loadLibraryConfig',
    'saveLibraryFolderConfig', 'applyDesktopLibrarySnapshot', 'applyDesktopLibraryScan', 'updateDesktopScanMessage',
    'handleSortClick', 'refreshLibrary']);
  utils.needs('main', 'desktopLibrary', ['getConfig', 'loadStudies', 'loadCachedStudies', 'consumeCacheRepairNotice',
    'markScanFailed', 'canImportToManagedLibrary', 'runImport']);
  utils.needs('main', 'importPipeline', ['getLibraryPath', 'showIn']);
  utils.needs('main', 'importJobs', ['showIn']);
  utils.needs('main', 'helpViewer', ['openHelpViewer', 'closeHelpViewer']);
  utils.needs('main', 'reportsUi', ['closeReportViewer']);
  utils.needs('main', 'NotesAPI', ['loadRunningImportJobs', 'updateImportJob']);
  utils.needs('main', 'Instrumentation', ['trackAppOpen', 'showConsentDialog', 'trackStudiesImported']);
  utils.needs('main', 'KorvaleRuntimeCompat', ['waitForRuntime']);
  utils.needs('main', '_NotesInternals', ['useStudyModel']);

  const warn = (...parts) => rendering.logWarning(...parts);
  const errorText = (error, fallback) => utils.getErrorMessage(error, fallback);
  const isFunction = (value) => typeof value === 'function';

  function callLibrary(name, ...args) {
    return app.library[name](...args);
  }

  function displayStudies() {
    try {
      return Promise.resolve(callLibrary('displayStudies')).catch((error) => warn('Failed to display studies:', error));
    } catch (error) {
      warn('Failed to display studies:', error);
      return Promise.resolve();
    }
  }

  function setFolderMessage(message, tone) {
    callLibrary('setLibraryFolderMessage', message, tone);
  }

  function abortLibraryLoad() {
    const controller = state.libraryAbort;
    if (controller && isFunction(controller.abort)) controller.abort();
    state.libraryAbort = null;
  }

  function isAbort(error) {
    return Boolean(error) && (error.name === 'AbortError' || error.code === 20);
  }

  function trackStudiesImported(studies) {
    const count = studies instanceof Map ? studies.size : Object.keys(studies || {}).length;
    if (count > 0) Promise.resolve(global.Instrumentation.trackStudiesImported(count)).catch(() => {});
  }

  // ---- Help, report viewer.

  const openHelp = () => app.helpViewer.openHelpViewer();
  const closeHelp = () => app.helpViewer.closeHelpViewer();
  const closeReport = () => app.reportsUi.closeReportViewer();

  const isShown = (id) => {
    const element = document.getElementById(id);
    return Boolean(element) && !element.hidden;
  };

  // ---- Slice stepping.

  function dropPendingSliderLoad() {
    if (sliderTimer !== null) clearTimeout(sliderTimer);
    sliderTimer = null;
    pendingSliderIndex = null;
  }

  function loadSliceNow(index) {
    dropPendingSliderLoad();
    return viewer.loadSlice(index);
  }

  function flushPendingSliderLoad() {
    const index = pendingSliderIndex;
    dropPendingSliderLoad();
    if (index !== null) viewer.loadSlice(index);
  }

  function scheduleSliderLoad(index) {
    if (!Number.isInteger(index)) return;
    if (DESKTOP_SCRUB_DEBOUNCE_MS === 0) {
      loadSliceNow(index);
      return;
    }
    pendingSliderIndex = index;
    if (sliderTimer !== null) clearTimeout(sliderTimer);
    sliderTimer = setTimeout(flushPendingSliderLoad, DESKTOP_SCRUB_DEBOUNCE_MS);
  }

  function stepPrevious() {
    if (state.currentSliceIndex > 0) loadSliceNow(state.currentSliceIndex - 1);
  }

  function stepNext() {
    const series = state.currentSeries;
    if (series && state.currentSliceIndex < series.slices.length - 1) loadSliceNow(state.currentSliceIndex + 1);
  }

  function closeViewerNow() {
    dropPendingSliderLoad();
    viewer.closeViewer();
  }

  // ---- Keyboard map.

  function isTyping(element) {
    if (!element) return false;
    if (element.isContentEditable) return true;
    const tag = String(element.tagName || '').toUpperCase();
    if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
    if (tag === 'INPUT') return TEXT_INPUT_TYPES.has(String(element.type || 'text').toLowerCase());
    return false;
  }

  function onKeyDown(event) {
    const typing = isTyping(document.activeElement);
    const key = event.key;
    const plain = !event.ctrlKey && !event.metaKey && !event.altKey;
    if ((key === 'h' || key === 'H') && !typing && plain) {
      event.preventDefault();
      openHelp();
      return;
    }
    if (key === 'Escape' && isShown('helpViewer')) {
      closeHelp();
      return;
    }
    if (key === 'Escape' && isShown('reportViewer')) {
      closeReport();
      return;
    }
    if (!dom.viewerView || dom.viewerView.hidden) return;
    if ((key === 'Delete' || key === 'Backspace') && !typing && state.currentTool === 'measure') {
      event.preventDefault();
      if (event.shiftKey) tools.clearSliceMeasurements();
      else tools.deleteLastMeasurement();
      return;
    }
    if (!typing && plain && key && key.length === 1) {
      const lower = key.toLowerCase();
      if (TOOL_KEYS[lower]) {
        tools.setTool(TOOL_KEYS[lower]);
        return;
      }
      if (lower === 'r') {
        tools.resetView();
        return;
      }
    }
    // The arrows step slices from anywhere in the viewer (the slider included) but keep their caret
    // movement in text fields.
    if ((key === 'ArrowLeft' || key === 'ArrowUp') && !typing) {
      event.preventDefault();
      stepPrevious();
      return;
    }
    if ((key === 'ArrowRight' || key === 'ArrowDown') && !typing) {
      event.preventDefault();
      stepNext();
      return;
    }
    if (key === 'Escape') closeViewerNow();
  }

  // ---- Banners.

  function setBodyClass(name, on) {
    if (document.body) document.body.classList.toggle(name, on);
  }

  function hideImportRecoveryBanner() {
    const banner = document.getElementById('importRecoveryBanner');
    if (banner) banner.hidden = true;
    setBodyClass('import-recovery-warning-visible', false);
  }

  function showDbIntegrityWarning(payload) {
    if (!payload || typeof payload !== 'object' || !DB_WARNING_REASONS.has(payload.reason)) return false;
    const detectedAtMs = Number(payload.detectedAtMs);
    if (payload.detectedAtMs === null || payload.detectedAtMs === '' || !Number.isFinite(detectedAtMs)) return false;
    const key = `${DB_WARNING_KEY_PREFIX}${payload.reason}:${payload.detectedAtMs}`;
    try {
      const storage = global.sessionStorage;
      if (storage.getItem(key)) return false;
      storage.setItem(key, 'shown');
    } catch (_error) {
      // Without the window's storage the notice is shown anyway; it cannot be remembered.
    }
    dbNoticeShown = true;
    hideImportRecoveryBanner();
    const banner = document.getElementById('dbIntegrityBanner');
    const text = document.getElementById('dbIntegrityBannerText');
    if (text) text.textContent = DB_RECOVERY_TEXT;
    if (banner) banner.hidden = false;
    setBodyClass('db-integrity-warning-visible', true);
    console.warn(`Desktop database recovery notice: ${payload.reason}`);
    return true;
  }

  function importRecoveryText(count) {
    if (count > 0) {
      const label = count === 1 ? 'imaging file' : 'imaging files';
      return `A previous import was interrupted. ${PRODUCT} re-checked your library and indexed ${count} ${label} `
        + 'during the check. This count can include files added after the interruption. Your imaging files were not modified.';
    }
    return `A previous import was interrupted. ${PRODUCT} re-checked your library. Your imaging files were not modified.`;
  }

  function showImportRecoveryBanner(count) {
    const dbBanner = document.getElementById('dbIntegrityBanner');
    if (dbNoticeShown || (dbBanner && !dbBanner.hidden)) return false;
    const value = Number(count);
    const whole = Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
    const banner = document.getElementById('importRecoveryBanner');
    const text = document.getElementById('importRecoveryBannerText');
    if (text) text.textContent = importRecoveryText(whole);
    if (banner) banner.hidden = false;
    setBodyClass('import-recovery-warning-visible', true);
    return true;
  }

  function attachBannerButtons() {
    const dbDismiss = document.getElementById('dbIntegrityBannerDismiss');
    if (dbDismiss) {
      dbDismiss.addEventListener('click', () => {
        document.getElementById('dbIntegrityBanner').hidden = true;
        setBodyClass('db-integrity-warning-visible', false);
      });
    }
    const importDismiss = document.getElementById('importRecoveryBannerDismiss');
    if (importDismiss) importDismiss.addEventListener('click', hideImportRecoveryBanner);
  }

  // ---- Installing study maps.

  function installStudies(studies) {
    state.studies = studies instanceof Map ? studies : new Map(Object.entries(studies || {}));
  }

  // ---- Drops and samples.

  function setDropHighlight(on) {
    if (dom.folderZone) dom.folderZone.classList.toggle('dragover', on);
  }

  async function handleDesktopDrop(paths) {
    setDropHighlight(false);
    abortLibraryLoad();
    const list = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string' && p) : [];
    if (list.length === 0) return;
    const layer = app.desktopLibrary;
    if (layer.canImportToManagedLibrary()) {
      const controller = new AbortController();
      state.libraryAbort = controller;
      try {
        const result = await layer.runImport(list, { signal: controller.signal });
        let studies = result && result.updatedStudies;
        if (!studies) {
          studies = await layer.loadStudies(await app.importPipeline.getLibraryPath(), {});
        }
        if (studies) installStudies(studies);
        await displayStudies();
      } catch (error) {
        if (!isAbort(error) && !(error && error.name === 'ImportTooLargeError')) {
          warn('Desktop import failed:', error);
          global.alert(`Error: ${errorText(error, 'Import failed')}`);
        }
      } finally {
        if (state.libraryAbort === controller) state.libraryAbort = null;
      }
      return;
    }
    try {
      const studies = await sources.loadDroppedPaths(list);
      installStudies(studies);
      trackStudiesImported(studies);
      await displayStudies();
    } catch (error) {
      if (isAbort(error)) return;
      warn('Desktop drop failed:', error);
      global.alert(`Error: ${errorText(error, 'Failed to read the dropped folder')}`);
    }
  }

  async function handleBrowserDrop(event) {
    event.preventDefault();
    setDropHighlight(false);
    abortLibraryLoad();
    try {
      const items = event.dataTransfer ? event.dataTransfer.items : null;
      const studies = await sources.loadDroppedStudies(items);
      installStudies(studies);
      trackStudiesImported(studies);
      await displayStudies();
    } catch (error) {
      if (isAbort(error)) return;
      warn('Folder drop failed:', error);
      global.alert(`Error: ${errorText(error, 'Failed to read the dropped folder')}`);
    }
  }

  async function handleSampleLoad(samplePath, button) {
    abortLibraryLoad();
    const label = button ? button.textContent : '';
    try {
      const studies = await sources.loadSampleStudies(samplePath, button, label);
      installStudies(studies);
      await displayStudies();
    } catch (error) {
      if (isAbort(error)) return;
      global.alert(`Error loading sample: ${errorText(error, 'Unknown error')}`);
    }
  }

  // ---- Desktop bridge.

  function hasStartupBridge(runtime) {
    return Boolean(runtime) && runtime.fs && isFunction(runtime.fs.readFile)
      && runtime.path && isFunction(runtime.path.appDataDir) && isFunction(runtime.path.join);
  }

  function waitForStartupBridge() {
    return global.KorvaleRuntimeCompat.waitForRuntime({
      validator: hasStartupBridge,
      ready: [global.__KORVALE_RUNTIME_STORAGE_READY__, global.__KORVALE_RUNTIME_READY__],
    });
  }

  async function revealLibrary(runtime) {
    if (!state.managedLibrary) return;
    try {
      const path = await app.importPipeline.getLibraryPath();
      await runtime.core.invoke('reveal_in_finder', { path });
    } catch (error) {
      warn(`Failed to reveal library in ${app.utils.getRevealTargetName()}:`, error);
    }
  }

  function listenMenu(runtime, event, handler, name) {
    Promise.resolve()
      .then(() => runtime.event.listen(event, (message) => {
        try {
          const result = handler(message);
          if (result && isFunction(result.catch)) result.catch((error) => warn(`${name} failed:`, error));
        } catch (error) {
          warn(`${name} failed:`, error);
        }
      }))
      .catch((error) => warn(`Failed to register the ${name} menu handler:`, error));
  }

  async function setupDesktopBridge() {
    const runtime = await waitForStartupBridge();
    if (!runtime) {
      console.warn('Desktop runtime APIs unavailable at startup; continuing without native bridge.');
      return;
    }
    if (runtime.event && isFunction(runtime.event.listen)) {
      listenMenu(runtime, 'desktop://open-folder', () => callLibrary('saveLibraryFolderConfig'), 'open-folder');
      listenMenu(runtime, 'desktop://open-help', () => openHelp(), 'open-help');
      listenMenu(runtime, 'desktop://show-library-in-finder', () => revealLibrary(runtime), 'show-library-in-finder');
      Promise.resolve()
        .then(() => runtime.event.listen('desktop://db-integrity-warning', (message) => showDbIntegrityWarning(message && message.payload)))
        .catch((error) => warn('Failed to listen for the database warning:', error));
    }
    if (runtime.core && isFunction(runtime.core.invoke)) {
      try {
        showDbIntegrityWarning(await runtime.core.invoke('get_pending_db_warning'));
      } catch (error) {
        warn('Failed to read the pending database warning:', error);
      }
    }
    const webview = runtime.webview && isFunction(runtime.webview.getCurrentWebview) ? runtime.webview.getCurrentWebview() : null;
    if (!webview || !isFunction(webview.onDragDropEvent)) {
      console.warn('Desktop drag-drop API unavailable at startup; continuing without native drag events.');
      return;
    }
    try {
      await webview.onDragDropEvent((message) => {
        const payload = (message && message.payload) || {};
        if (payload.type === 'enter' || payload.type === 'over') setDropHighlight(true);
        else if (payload.type === 'drop') handleDesktopDrop(payload.paths);
        else if (payload.type === 'leave' || payload.type === 'cancel') setDropHighlight(false);
      });
    } catch (error) {
      warn('Failed to listen for drag and drop:', error);
    }
  }

  // ---- Library auto-load.

  function configuredFolder() {
    return state.libraryFolder || '';
  }

  async function finalizeInterruptedJobs(jobs) {
    const notes = global.NotesAPI;
    // The scan may have taken a while: only jobs that are still recorded as running are marked,
    // so a job that finished or failed in the meantime keeps its own outcome.
    const stillRunning = new Set((await loadRunningImportJobs()).map((job) => job && job.id));
    for (const job of jobs.filter((j) => stillRunning.has(j.id))) {
      try {
        await notes.updateImportJob(job.id, { completed_at: Date.now(), status: 'interrupted' });
      } catch (error) {
        warn(`Failed to finalize interrupted import recovery for job ${job.id}:`, error);
      }
    }
  }

  async function loadRunningImportJobs() {
    try {
      const jobs = await global.NotesAPI.loadRunningImportJobs();
      return Array.isArray(jobs) ? jobs : [];
    } catch (error) {
      warn('Failed to load running import jobs:', error);
      return [];
    }
  }

  const hasStudies = (studies) => Boolean(studies) && (studies instanceof Map ? studies.size > 0 : Object.keys(studies).length > 0);

  // The start-up's moments on the page's own clock (from the page's load), for the benchmarks.
  function markStartup(name) {
    try {
      if (global.performance && isFunction(global.performance.mark)) global.performance.mark(name);
    } catch (_error) {
      // A clock that cannot mark costs only the figure.
    }
  }

  async function initializeDesktopLibrary() {
    const layer = app.desktopLibrary;
    const pipeline = app.importPipeline;
    state.libraryLoading = 'Loading managed library...';
    try {
      const runtime = await waitForStartupBridge();
      if (!runtime || !runtime.fs || !runtime.path) throw new Error('Desktop runtime is not ready yet.');
      // The scan index is read while the configuration, the folder controls and the import jobs
      // are: it needs only the library folder, and the backend reads it on a connection of its
      // own, so the rows can be drawn as soon as the set-up is done instead of only starting then.
      // Its failure is met where it is awaited, below.
      const indexRead = pipeline.getLibraryPath().then((libraryFolder) => sources.loadStudiesFromDesktopScanCache([libraryFolder]));
      indexRead.catch(() => {});
      const config = await layer.getConfig();
      state.managedLibrary = Boolean(config && config.managedLibrary);
      await callLibrary('loadLibraryConfig');
      const folder = await pipeline.getLibraryPath();
      const interrupted = await loadRunningImportJobs();
      let indexed = 0;
      let cached = null;
      try {
        cached = await indexRead;
      } catch (error) {
        warn('Failed to adopt the desktop scan cache; trying the legacy snapshot:', error);
        cached = null;
      }
      // The rescan takes unchanged files from the studies adopted here instead of decoding the
      // index's metadata a second time; a legacy snapshot is no such index.
      const adopted = hasStudies(cached) ? cached : null;
      if (!hasStudies(cached)) cached = await layer.loadCachedStudies(folder);
      const notice = layer.consumeCacheRepairNotice();
      const showedCache = hasStudies(cached);
      if (showedCache) {
        callLibrary('applyDesktopLibrarySnapshot', folder, cached);
        setFolderMessage('Showing cached library while refreshing...', 'info');
      } else {
        const noticeText = notice && (typeof notice === 'string' ? notice : notice.message);
        setFolderMessage(noticeText || 'Loading managed library...', 'info');
      }
      await displayStudies();
      if (showedCache) markStartup('library-index-drawn');
      const label = showedCache ? 'Refreshing managed library...' : 'Loading managed library...';
      const scanned = await layer.loadStudies(folder, {
        onProgress: (report) => callLibrary('updateDesktopScanMessage', report, label),
        onCacheMissIndexed: () => { indexed += 1; },
        adopted,
      });
      markStartup('library-rescan-ended');
      if (hasStudies(scanned) || !showedCache) {
        callLibrary('applyDesktopLibraryScan', folder, scanned);
        if (interrupted.length > 0) {
          showImportRecoveryBanner(indexed);
          await finalizeInterruptedJobs(interrupted);
        }
      } else {
        await layer.markScanFailed(folder);
        setFolderMessage('Library refresh found no studies; keeping the previously indexed library.', 'warning');
      }
    } catch (error) {
      try {
        await layer.markScanFailed(configuredFolder());
      } catch (_ignored) {
        // Recording the failed scan is best effort; the failure itself is what the user sees.
      }
      state.libraryAvailable = Boolean(configuredFolder());
      setFolderMessage(errorText(error, 'Failed to auto-load desktop library.'), 'error');
      warn('Failed to auto-load desktop library:', error);
    } finally {
      state.libraryLoading = null;
      await displayStudies();
    }
  }

  async function initializePersonalLibrary() {
    const controller = new AbortController();
    state.libraryAbort = controller;
    const configLoad = Promise.resolve()
      .then(() => callLibrary('loadLibraryConfig'))
      .catch((error) => {
        state.libraryConfigReachable = false;
        callLibrary('setLibraryFolderStatus', '', '');
        warn('Failed to load library config:', error);
      });
    try {
      const result = await sources.loadStudiesFromApi('/api/library', { signal: controller.signal });
      if (state.libraryAbort === controller) state.libraryAbort = null;
      await configLoad;
      state.libraryAvailable = Boolean(result.available);
      if (result.folder) state.libraryFolder = result.folder;
      installStudies(result.studies);
      await displayStudies();
    } catch (error) {
      if (state.libraryAbort === controller) state.libraryAbort = null;
      await configLoad;
      if (!isAbort(error)) {
        warn('Failed to load the library:', error);
        await displayStudies();
      }
    }
  }

  function startLibraryAutoLoad() {
    if (CONFIG.deploymentMode === 'desktop') return initializeDesktopLibrary();
    return initializePersonalLibrary();
  }

  // ---- Demonstration data set.

  function pickDemonstrationSeries(studies) {
    let best = null;
    for (const [studyUid, study] of sources.mapEntries(studies)) {
      for (const [seriesUid, series] of sources.mapEntries(study.series)) {
        const candidate = { studyUid, seriesUid, slices: (series.slices || []).length, images: Number(study.imageCount) || 0 };
        if (!best || candidate.slices > best.slices
          || (candidate.slices === best.slices && (candidate.images > best.images
            || (candidate.images === best.images && (studyUid < best.studyUid
              || (studyUid === best.studyUid && seriesUid < best.seriesUid)))))) {
          best = candidate;
        }
      }
    }
    return best;
  }

  async function loadDemonstrationData() {
    const progress = dom.uploadProgress;
    if (progress) progress.hidden = false;
    if (dom.progressText) dom.progressText.textContent = 'Loading test data...';
    if (dom.progressDetail) dom.progressDetail.textContent = '';
    try {
      const result = await sources.loadStudiesFromApi('/api/test-data');
      installStudies(result.studies);
      if (progress) progress.hidden = true;
      await displayStudies();
      const best = pickDemonstrationSeries(state.studies);
      if (!best) return;
      // Step forward until a slice draws with a window of its own (leading blank or failing slices
      // are passed over), at most 50 steps.
      let pending = viewer.openViewer(best.studyUid, best.seriesUid);
      for (let step = 0; step < 50; step += 1) {
        if (pending) await pending;
        if (Number.isFinite(state.baseWindowLevel.center)) return;
        const series = state.currentSeries;
        if (!series || state.currentSliceIndex >= series.slices.length - 1) return;
        pending = viewer.loadSlice(state.currentSliceIndex + 1);
      }
    } catch (error) {
      if (progress) progress.hidden = true;
      global.alert(`Failed to load test data: ${errorText(error, 'Unknown error')}`);
    }
  }

  // ---- Controls.

  function onSortKey(event) {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    callLibrary('handleSortClick', event);
  }

  function attachViewerControls() {
    if (dom.backBtn) dom.backBtn.addEventListener('click', closeViewerNow);
    if (dom.slider) {
      dom.slider.addEventListener('input', () => scheduleSliderLoad(Number(dom.slider.value)));
      dom.slider.addEventListener('change', () => {
        const value = Number(dom.slider.value);
        if (!Number.isInteger(value)) return;
        pendingSliderIndex = value;
        flushPendingSliderLoad();
      });
    }
    if (dom.prevBtn) dom.prevBtn.addEventListener('click', stepPrevious);
    if (dom.nextBtn) dom.nextBtn.addEventListener('click', stepNext);
    if (dom.loadSampleCtBtn) dom.loadSampleCtBtn.addEventListener('click', () => handleSampleLoad('sample', dom.loadSampleCtBtn));
    if (dom.loadSampleMriBtn) dom.loadSampleMriBtn.addEventListener('click', () => handleSampleLoad('sample-mri', dom.loadSampleMriBtn));
    document.addEventListener('keydown', onKeyDown);
    // The whole viewport takes the pointer, not only the image's box: a wheel notch, a drag or a
    // measurement beside a small or shifted image acts as it would on the image.
    const viewport = dom.canvasContainer || dom.canvas;
    if (viewport) {
      viewport.addEventListener('mousedown', (event) => tools.onCanvasMouseDown(event));
      viewport.addEventListener('mousemove', (event) => tools.onCanvasMouseMove(event));
      viewport.addEventListener('mouseup', (event) => tools.onCanvasMouseUp(event));
      viewport.addEventListener('mouseleave', (event) => tools.onCanvasMouseUp(event));
      viewport.addEventListener('contextmenu', (event) => tools.onCanvasContextMenu(event));
      viewport.addEventListener('wheel', (event) => tools.onCanvasWheel(event, loadSliceNow), { passive: false });
    }
    for (const button of document.querySelectorAll('.tool-button[data-tool]')) {
      button.addEventListener('click', () => tools.setTool(button.getAttribute('data-tool')));
    }
    if (dom.resetViewBtn) dom.resetViewBtn.addEventListener('click', () => tools.resetView());
    const closeReportButton = document.getElementById('closeReportViewer');
    if (closeReportButton) closeReportButton.addEventListener('click', closeReport);
    const closeHelpButton = document.getElementById('closeHelpViewer');
    if (closeHelpButton) closeHelpButton.addEventListener('click', closeHelp);
    for (const button of document.querySelectorAll('[data-help-open]')) button.addEventListener('click', openHelp);
    if (dom.refreshLibraryBtn) dom.refreshLibraryBtn.addEventListener('click', () => callLibrary('refreshLibrary'));
    if (dom.saveLibraryFolderBtn) dom.saveLibraryFolderBtn.addEventListener('click', () => callLibrary('saveLibraryFolderConfig'));
    if (dom.libraryFolderInput) {
      dom.libraryFolderInput.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter') return;
        event.preventDefault();
        callLibrary('saveLibraryFolderConfig');
      });
    }
  }

  function attachBrowserDropZone() {
    const zone = dom.folderZone;
    if (!zone) return;
    zone.addEventListener('dragover', (event) => {
      event.preventDefault();
      setDropHighlight(true);
    });
    zone.addEventListener('dragleave', (event) => {
      event.preventDefault();
      setDropHighlight(false);
    });
    zone.addEventListener('drop', handleBrowserDrop);
  }

  function startUsageStatistics() {
    const instrumentation = global.Instrumentation;
    const appOpen = Promise.resolve().then(() => instrumentation.trackAppOpen());
    appOpen.catch(() => {});
    Promise.resolve().then(() => instrumentation.showConsentDialog(appOpen)).catch(() => {});
  }

  function markLibraryReady() {
    const clock = global.performance;
    if (clock && isFunction(clock.mark)) clock.mark('quillora:library-ready');
  }

  async function start() {
    const params = new URLSearchParams((global.location && global.location.search) || '');
    const testData = params.has('test');
    const noLibrary = params.has('nolib');
    try {
      await rendering.hydrateDebugSettings();
    } catch (error) {
      warn('Failed to resolve debug settings:', error);
    }
    if (dom.studiesTableHead) {
      dom.studiesTableHead.addEventListener('click', (event) => callLibrary('handleSortClick', event));
      dom.studiesTableHead.addEventListener('keydown', onSortKey);
    }
    if (CONFIG.deploymentMode === 'desktop') setupDesktopBridge().catch((error) => warn('Desktop bridge set-up failed:', error));
    else attachBrowserDropZone();
    attachViewerControls();
    attachBannerButtons();
    tools.setTool('wl');
    global.addEventListener('beforeunload', () => {
      // Only a signed-in account with cloud sync on runs an engine.
      const engine = app.syncEngine;
      if (!engine) return;
      try {
        engine.stop();
      } catch (_error) {
        // The page is going away; nothing is left to report to.
      }
    });
    startUsageStatistics();
    if (testData) loadDemonstrationData();
    else if (CONFIG.features.libraryAutoLoad && !noLibrary) {
      state.libraryStartup = startLibraryAutoLoad();
      // The library table as the start-up leaves it: the mark times the start from outside.
      state.libraryStartup.then(markLibraryReady, () => {});
    } else displayStudies();
  }

  // Every script has loaded: what each module takes from the others is there, or the page stops
  // here with an error that names what is missing.
  utils.checkWiring();
  // The data layer below reads the page's study model as the page holds it.
  global._NotesInternals.useStudyModel(() => state.studies);
  // The imports below the library view show what they do in it.
  app.importPipeline.showIn(app.library);
  app.importJobs.showIn(app.library);
  start().catch((error) => warn('Page start-up failed:', error));
})(typeof window !== 'undefined' ? window : globalThis);
