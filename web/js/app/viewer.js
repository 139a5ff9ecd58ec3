// The viewer view and its slice scheduler. Only the newest slice request is worked on, a few
// decoded frames are kept, neighbours are decoded ahead (on desktop a few at once, further in the
// direction of the last step) while no foreground request waits, and every result of another
// series or a closed viewer is dropped before it reaches the cache, the canvas or the panels. A
// slice that a faster wheel or key has already stepped past is still drawn when its decode ends,
// so the image keeps moving while the steps outrun the decoder.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  const dicom = app.dicom;
  const sources = app.sources;
  const rendering = app.rendering;
  const tools = app.tools;
  const state = app.state;
  utils.needs('viewer', 'sources', ['readDesktopRenderHeaderDataSet']);
  utils.needs('viewer', 'rendering', ['decodeDesktopPathWithHeader', 'drawOverWith']);
  utils.needs('viewer', 'desktopDecode', ['prioritizeFrame']);
  utils.needs('viewer', 'dicom', ['disposeJpeg2000Worker']);
  utils.needs('viewer', 'tools', ['setSliceLoader', 'noteFrameShown', 'updateCalibrationWarning', 'drawMeasurements']);

  const DESKTOP = Boolean(global.CONFIG) && global.CONFIG.deploymentMode === 'desktop';
  const VIEWER_PRELOAD_RADIUS = DESKTOP ? 1 : 3;
  // On desktop the preloads read ahead further in the direction of the last step and overlap: a
  // backend reply that lands just after a frame was drawn waits for the web view's next frame, so
  // one neighbour decoded at a time would hold scrolling at the display's rate, or below it. The
  // page decodes one slice at a time on its own thread, where overlapping would gain nothing.
  const VIEWER_PRELOAD_AHEAD = DESKTOP ? 4 : VIEWER_PRELOAD_RADIUS;
  const VIEWER_PRELOADS_IN_FLIGHT = DESKTOP ? 3 : 1;
  const VIEWER_PRELOAD_REACH = Math.max(VIEWER_PRELOAD_RADIUS, VIEWER_PRELOAD_AHEAD);
  const JPEG2000_CLOSE_REASON = 'Viewer closed before JPEG 2000 decode completed.';

  let loadGeneration = 0;
  let activeLoadRequestId = 0;
  const inFlightLoads = new Map();
  // Keys of read-ahead decodes that a foreground load has joined: they are the slice a step is
  // waiting for, and run to their end like a foreground decode.
  const joinedByLoad = new Set();
  const sharedPathDataSets = new Map();
  let foregroundLoadTask = null;
  let pendingForegroundLoad = null;
  let preloadsRunning = 0;
  let pendingPreloads = [];
  let preloadContext = null;
  // +1 or -1: the way the last step went, which the preloads read ahead in.
  let stepDirection = 1;

  const dom = () => app.dom || {};
  const isDesktop = () => Boolean(global.CONFIG) && global.CONFIG.deploymentMode === 'desktop';
  const keyOf = (slice, index) => sources.getSliceCacheKey(slice, index);

  function isStale(generation, requestId, series) {
    if (generation !== loadGeneration) return true;
    if (requestId !== undefined && requestId !== null && requestId !== activeLoadRequestId) return true;
    if (series !== undefined && series !== null && series !== state.currentSeries) return true;
    return false;
  }

  // A decode outlives the request that started it while its slice can still be shown: the slice on
  // screen, or one within the preload reach of it. A step onto a slice whose preload is running
  // thus joins that decode instead of throwing its result away; what reaches the canvas is still
  // decided by the request id of the load that draws.
  function decodeIsStale(generation, series, index) {
    if (generation !== loadGeneration) return true;
    if (series !== undefined && series !== null && series !== state.currentSeries) return true;
    const reach = rendering.isViewerPreloadEnabled() ? VIEWER_PRELOAD_REACH : 0;
    return !Number.isInteger(index) || Math.abs(index - state.currentSliceIndex) > reach;
  }

  function trace(event, slice, index, extra = {}, series = null) {
    if (!rendering.isDecodeTraceActive()) return;
    const source = (slice && slice.source) || {};
    const owner = series || state.currentSeries;
    rendering.emitDesktopDecodeTrace(event, {
      path: typeof source.path === 'string' ? source.path : null,
      sourceKind: source.kind || null,
      frameIndex: (slice && slice.frameIndex) || 0,
      sliceIndex: Number.isInteger(index) ? index : null,
      seriesInstanceUid: owner ? owner.seriesInstanceUid || null : null,
      ...extra,
    });
  }

  // ---- Panels.

  // Every write below is skipped when it would not change what is shown: scrolling writes the
  // counter, the slider, the buttons and the panel once per step, and an unchanged write still
  // costs a style recalculation, a layout or a repaint of its part of the view.
  function setHidden(element, hidden) {
    if (element && element.hidden !== hidden) element.hidden = hidden;
  }

  function setText(element, text) {
    if (element && element.textContent !== text) element.textContent = text;
  }

  function showLoading() {
    setHidden(dom().imageLoading, false);
  }

  function hideLoading() {
    setHidden(dom().imageLoading, true);
  }

  function updateSliceInfo() {
    const series = state.currentSeries;
    const count = series ? series.slices.length : 0;
    const index = state.currentSliceIndex;
    const { sliceInfo, slider, prevBtn, nextBtn } = dom();
    setText(sliceInfo, `${index + 1} / ${count}`);
    const value = String(index);
    if (slider && slider.value !== value) slider.value = value;
    if (prevBtn && prevBtn.disabled !== (index <= 0)) prevBtn.disabled = index <= 0;
    if (nextBtn && nextBtn.disabled !== (index >= count - 1)) nextBtn.disabled = index >= count - 1;
  }

  const hasValue = (value) => value !== undefined && value !== null && value !== '' && value !== 0;

  // The panel's rows as [label, value, class] with null for the divider.
  function sliceMetadataRows(info, slice, index, totalSlices) {
    const sliceText = `${index + 1} / ${totalSlices}`;
    if (info && info.error) {
      return [['Slice', sliceText, ''], ['Status', 'Decode Error', 'metadata-error'],
        ['Format', (info.tsInfo && info.tsInfo.name) || 'Unknown', '']];
    }
    const location = slice && typeof slice.sliceLocation === 'number' && Number.isFinite(slice.sliceLocation)
      ? `${slice.sliceLocation.toFixed(2)} mm` : '- mm';
    const rows = [
      ['Slice', sliceText, ''],
      ['Modality', (info && info.modality) || '-', ''],
      ['Size', `${info ? info.cols : '-'} x ${info ? info.rows : '-'}`, ''],
      ['Location', location, ''],
    ];
    // The window/level shows once, in the toolbar's readout, which follows every drag; a second
    // copy here would hold the slice's first value and contradict it.
    if (!info || info.isBlank) return rows;
    if (info.modality !== 'MR' || !info.mrMetadata) return rows;
    const mr = info.mrMetadata;
    rows.push(null);
    if (hasValue(mr.protocolName)) rows.push(['Protocol', String(mr.protocolName), '']);
    if (hasValue(mr.sequenceName)) rows.push(['Sequence', String(mr.sequenceName), '']);
    if (hasValue(mr.repetitionTime)) rows.push(['TR', `${Number(mr.repetitionTime).toFixed(1)} ms`, '']);
    if (hasValue(mr.echoTime)) rows.push(['TE', `${Number(mr.echoTime).toFixed(1)} ms`, '']);
    if (hasValue(mr.flipAngle)) rows.push(['Flip Angle', `${mr.flipAngle}\u00b0`, '']);
    if (hasValue(mr.magneticFieldStrength)) rows.push(['Field', `${mr.magneticFieldStrength}T`, '']);
    return rows;
  }

  function buildMetadataRow(label, value, className) {
    const row = global.document.createElement('div');
    row.className = 'metadata-row';
    const name = global.document.createElement('span');
    name.className = 'metadata-label';
    name.textContent = label;
    const text = global.document.createElement('span');
    text.className = `metadata-value${className ? ` ${className}` : ''}`;
    text.textContent = value;
    row.append(name, text);
    return row;
  }

  // The rows built last, with their value nodes, so that a step within a series (same rows, new
  // values) only changes the texts that differ.
  let shownMetadata = null;

  // Every text of the panel comes from a file, so it is set as text and never as markup.
  function updateSliceMetadata(info, slice, index, totalSlices) {
    const { metadataContent } = dom();
    if (!metadataContent) return;
    const rows = sliceMetadataRows(info, slice, index, totalSlices);
    const shape = rows.map((row) => (row ? `${row[0]}\u0000${row[2]}` : '-')).join('\u0001');
    if (shownMetadata && shownMetadata.container === metadataContent && shownMetadata.shape === shape
      && shownMetadata.nodes.every((node) => !node || node.isConnected)) {
      rows.forEach((row, i) => {
        if (row) setText(shownMetadata.nodes[i], row[1]);
      });
      return;
    }
    const nodes = [];
    const built = rows.map((row) => {
      if (!row) {
        const divider = global.document.createElement('hr');
        divider.className = 'metadata-divider';
        nodes.push(null);
        return divider;
      }
      const element = buildMetadataRow(row[0], row[1], row[2]);
      nodes.push(element.lastChild);
      return element;
    });
    metadataContent.replaceChildren(...built);
    shownMetadata = { container: metadataContent, shape, nodes };
  }

  // What the viewer showed of the previous series or study goes before anything of the next one
  // is shown: the canvas is blanked and the panel, the window/level readout, the badge and the
  // measurements are emptied (the tools' reset), so no image or readout of one series ever stands
  // under another's header while the next frame is decoded.
  function clearShownSeries() {
    rendering.clearImageCanvas();
    const { metadataContent } = dom();
    if (metadataContent) metadataContent.replaceChildren();
    shownMetadata = null;
    tools.resetViewForNewSeries();
  }

  // ---- Generations and requests.

  function resolveRequest(request, value) {
    if (request && typeof request.resolve === 'function') {
      const resolve = request.resolve;
      request.resolve = null;
      resolve(value);
    }
  }

  function beginLoadGeneration() {
    loadGeneration += 1;
    activeLoadRequestId += 1;
    inFlightLoads.clear();
    joinedByLoad.clear();
    sharedPathDataSets.clear();
    if (pendingForegroundLoad) {
      resolveRequest(pendingForegroundLoad, null);
      pendingForegroundLoad = null;
    }
    pendingPreloads = [];
    preloadContext = null;
    stepDirection = 1;
  }

  function createForegroundRequest(index, generation, requestId, series) {
    const request = { index, generation, requestId, series, promise: null, resolve: null };
    request.promise = new Promise((resolve) => {
      request.resolve = resolve;
    });
    return request;
  }

  // ---- Getting a decoded slice.

  function seriesSharesPath(series, path, slice) {
    if (!series || !Array.isArray(series.slices)) return false;
    return series.slices.some((other) => other !== slice && other && other.source && other.source.kind === 'path'
      && other.source.path === path);
  }

  async function getSharedPathDataSet(slice, index, purpose, generation, options) {
    const path = slice.source.path;
    const series = options.series || state.currentSeries;
    // The shared parse serves every frame of the file, so it lives as long as its generation and
    // series; each frame's own decode tests its own liveness after it.
    const isStaleForShare = () => generation !== loadGeneration || series !== state.currentSeries;
    const remembered = sharedPathDataSets.get(path);
    if (remembered) {
      trace('shared-dataset-hit', slice, null, { purpose, generation });
      return remembered;
    }
    trace('shared-dataset-miss', slice, null, { purpose, generation });
    const promise = (async () => {
      const buffer = await sources.readSliceBuffer(slice, purpose);
      if (isStaleForShare()) return null;
      const bytes = await dicom.toDicomByteArray(buffer);
      if (isStaleForShare()) return null;
      return dicom.parseDicomFileDataSet(bytes);
    })();
    sharedPathDataSets.clear();
    sharedPathDataSets.set(path, promise);
    let dataSet;
    try {
      dataSet = await promise;
    } catch (error) {
      if (sharedPathDataSets.get(path) === promise) sharedPathDataSets.delete(path);
      trace('shared-dataset-error', slice, null, { purpose, generation, errorMessage: utils.getErrorMessage(error) });
      throw error;
    }
    if (!dataSet || isStaleForShare()) {
      if (sharedPathDataSets.get(path) === promise) sharedPathDataSets.delete(path);
      trace('shared-dataset-stale', slice, null, { purpose, generation });
      return null;
    }
    if (sharedPathDataSets.get(path) === promise) {
      sharedPathDataSets.set(path, Promise.resolve(dataSet));
      trace('shared-dataset-store', slice, null, { purpose, generation });
    }
    return dataSet;
  }

  function storeDecoded(key, decoded, slice, index, details) {
    // A read-ahead frame that could be kept only by letting the frame on screen go is not kept:
    // the frame on screen is the one every window/level drag draws again.
    const series = state.currentSeries;
    const shown = series && series.slices[state.currentSliceIndex];
    const shownKey = shown ? keyOf(shown, state.currentSliceIndex) : null;
    if (details.purpose === 'preload' && shownKey && shownKey !== key && !state.sliceCache.keeps(shownKey, decoded)) {
      trace('slice-decode-not-cached', slice, index, { ...details, decodeError: null }, series);
      // Nobody waits for it unless a step has joined it (that load lets it go once drawn).
      if (!joinedByLoad.has(key)) state.frames.release(decoded);
      return;
    }
    state.sliceCache.set(key, decoded);
    trace('slice-cache-store', slice, index, { ...details, rows: decoded.rows, cols: decoded.cols, cachedKind: 'decoded' });
  }

  // A foreground decode runs to its end while its series is shown, however far the steps have gone
  // on meanwhile: its frame is the newest the viewer can show next. Read-ahead decodes end early
  // once their slice is out of reach.
  function decodeSlice(slice, index, key, purpose, generation, options) {
    const series = options.series || state.currentSeries;
    const seriesGone = () => generation !== loadGeneration || series !== state.currentSeries;
    const stale = purpose === 'load'
      ? seriesGone
      : () => (joinedByLoad.has(key) ? seriesGone() : decodeIsStale(generation, series, index));
    return runDecode(slice, index, key, purpose, generation, options, stale);
  }

  async function runDecode(slice, index, key, purpose, generation, options, stale) {
    const { requestId, series } = options;
    const details = { cacheKey: key, purpose, generation, requestId };
    const mode = rendering.getActiveDecodeMode();
    const source = slice.source || {};
    const path = source.kind === 'path' ? source.path : null;
    const frameIndex = slice.frameIndex || 0;

    if (isDesktop() && source.kind === 'path' && mode !== 'js') {
      trace('header-decode-attempt', slice, index, details, series);
      // The study model's copy of the header when the scan kept one; the file's own otherwise.
      const known = dicom.toRenderHeader(slice.renderHeader);
      const header = known || await sources.readDesktopRenderHeaderDataSet(slice);
      if (stale()) return null;
      if (header) {
        try {
          const decoded = await rendering.decodeDesktopPathWithHeader(header, frameIndex, slice, { urgent: purpose === 'load' });
          if (stale()) {
            state.frames.release(decoded);
            return null;
          }
          trace('header-decode-success', slice, index, {
            ...details, rows: decoded ? decoded.rows : null, cols: decoded ? decoded.cols : null,
            decodeError: Boolean(decoded && decoded.error),
          }, series);
          if (decoded && !decoded.error) storeDecoded(key, decoded, slice, index, details);
          return decoded;
        } catch (error) {
          if (mode === 'native') throw error;
          if (stale()) return null;
          rendering.logWarning(`Desktop header decode fell back to full file read for ${path}:`, error);
          trace('header-decode-fallback', slice, index, { ...details, errorMessage: utils.getErrorMessage(error) }, series);
        }
      } else if (mode === 'native') {
        trace('header-decode-header-miss', slice, index, details, series);
        throw utils.createStagedError('decode', `Forced native decode could not read the DICOM header for ${path}.`);
      } else {
        trace('header-decode-skip-to-js', slice, index, details, series);
      }
    }

    if (mode === 'native') {
      throw utils.createStagedError('decode', `Forced native decode did not complete for ${path || 'slice'}.`);
    }

    let dataSet;
    if (source.kind === 'path' && (frameIndex > 0 || seriesSharesPath(series || state.currentSeries, path, slice))) {
      trace('js-source-shared-dataset', slice, index, details, series);
      dataSet = await getSharedPathDataSet(slice, index, purpose, generation, options);
    } else {
      trace('js-source-full-read', slice, index, details, series);
      const buffer = await sources.readSliceBuffer(slice, purpose);
      if (stale()) return null;
      const bytes = await dicom.toDicomByteArray(buffer);
      if (stale()) return null;
      dataSet = await dicom.parseDicomFileDataSet(bytes);
    }
    if (stale() || !dataSet) return null;
    const decoded = rendering.refuseOversizeFrame(dataSet) || await rendering.decodeWithFallback(dataSet, frameIndex, slice);
    if (stale()) {
      state.frames.release(decoded);
      return null;
    }
    if (decoded && !decoded.error) {
      storeDecoded(key, decoded, slice, index, details);
    } else {
      trace('slice-decode-not-cached', slice, index, { ...details, decodeError: decoded ? decoded.errorMessage || true : null }, series);
    }
    return decoded || null;
  }

  function prioritizeOnScreen(slice) {
    const source = slice.source || {};
    if (isDesktop() && source.kind === 'path') {
      app.desktopDecode.prioritizeFrame(source.path, slice.frameIndex || 0);
    }
  }

  function getDecodedSlice(slice, index, purpose, generation, options = {}) {
    const { requestId, series } = options;
    if (isStale(generation, requestId, series)) return Promise.resolve(null);
    const key = keyOf(slice, index);
    const details = { cacheKey: key, purpose, generation, requestId };
    const cached = state.sliceCache.get(key);
    if (cached) {
      trace('slice-cache-hit', slice, index, details, series);
      return Promise.resolve(cached);
    }
    const running = inFlightLoads.get(key);
    if (running) {
      trace('slice-inflight-join', slice, index, details, series);
      // A read-ahead decode the step now waits for: its backend call, if still waiting for a
      // place, goes before the other read-ahead calls.
      if (purpose === 'load') {
        prioritizeOnScreen(slice);
        joinedByLoad.add(key);
      }
      return running;
    }
    // The entry leaves the table before anyone awaiting this promise resumes, so a joined waiter
    // whose decode went stale and ended empty starts a fresh decode on its retry.
    const promise = decodeSlice(slice, index, key, purpose, generation, options).finally(() => {
      if (inFlightLoads.get(key) === promise) {
        inFlightLoads.delete(key);
        joinedByLoad.delete(key);
      }
    });
    inFlightLoads.set(key, promise);
    return promise;
  }

  // ---- Foreground loads.

  function unknownFailure(details) {
    return { error: true, errorMessage: 'Image decode failed', errorDetails: details, stage: 'decode' };
  }

  const windowLevelOverride = () => (state.windowLevel.center !== null && state.windowLevel.width !== null
    ? state.windowLevel : null);

  // A load overtaken by newer steps while it decoded: its frame is drawn all the same, when it is
  // one (a failure is shown only for the slice the user stays on), while the counter already shows
  // where the steps have got to. The newest request then loads next.
  async function drawPassedSlice(decoded, slice, index, generation, requestId, series) {
    if (!decoded || decoded.error || generation !== loadGeneration || series !== state.currentSeries) return;
    const info = rendering.renderPixels(decoded, windowLevelOverride());
    const drawn = await info.drawn;
    // A frame the cache did not keep goes back once drawn.
    state.frames.release(decoded);
    if (!drawn || generation !== loadGeneration || series !== state.currentSeries) return;
    tools.updateWLDisplay();
    updateSliceMetadata(info, slice, index, series.slices.length);
    trace('slice-load-rendered', slice, index, {
      generation, requestId, renderError: Boolean(info && info.error), isBlank: Boolean(info && info.isBlank),
      rows: info ? info.rows : null, cols: info ? info.cols : null, overtaken: true,
    }, series);
  }

  async function performSliceLoad(request) {
    const { index, generation, requestId, series } = request;
    if (series !== state.currentSeries || !series || index < 0 || index >= series.slices.length) return;
    const slice = series.slices[index];
    const options = { requestId, series };
    pendingPreloads = [];
    state.currentSliceIndex = index;
    updateSliceInfo();
    showLoading();
    trace('slice-load-start', slice, index, { generation, requestId }, series);
    try {
      // A frame whose samples were handed back (let go by the cache between its decode and now) is
      // decoded again, like one whose decode went stale.
      const usable = (value) => (value && !state.frames.isReleased(value) ? value : null);
      let decoded = usable(await getDecodedSlice(slice, index, 'load', generation, options));
      if (!decoded && !isStale(generation, requestId, series)) {
        decoded = usable(await getDecodedSlice(slice, index, 'load', generation, options));
      }
      if (isStale(generation, requestId, series)) {
        await drawPassedSlice(decoded, slice, index, generation, requestId, series);
        return;
      }
      const override = windowLevelOverride();
      let info;
      if (!decoded) info = rendering.renderDecodeError(unknownFailure('Unknown decode error'));
      else if (decoded.error) info = rendering.renderDecodeError(decoded);
      else info = rendering.renderPixels(decoded, override);
      // A large frame reaches the canvas band by band; the panels follow once it is there. One
      // superseded first (a window/level drag, another series) leaves them to the newer drawing.
      const drawn = info.drawn ? await info.drawn : true;
      if (decoded) state.frames.release(decoded);
      if (!drawn && isStale(generation, requestId, series)) return;
      tools.updateWLDisplay();
      updateSliceMetadata(info, slice, index, series.slices.length);
      trace('slice-load-rendered', slice, index, {
        generation, requestId, renderError: Boolean(info && info.error), isBlank: Boolean(info && info.isBlank),
        rows: info ? info.rows : null, cols: info ? info.cols : null,
      }, series);
      if (isStale(generation, requestId, series)) return;
      preloadNearbySlices(series.slices, index, generation, requestId, series);
    } catch (error) {
      rendering.logError('Error loading slice:', error);
      trace('slice-load-exception', slice, index, { generation, requestId, errorMessage: utils.getErrorMessage(error) }, series);
      if (!isStale(generation, requestId, series)) {
        const failure = unknownFailure(utils.getErrorMessage(error, 'Unknown decode error'));
        failure.stage = (error && error.stage) || 'decode';
        const info = rendering.renderDecodeError(failure);
        tools.updateWLDisplay();
        updateSliceMetadata(info, slice, index, series.slices.length);
      }
    } finally {
      if (requestId === activeLoadRequestId) hideLoading();
    }
  }

  function drainForegroundLoads() {
    if (foregroundLoadTask) return foregroundLoadTask;
    const task = (async () => {
      while (pendingForegroundLoad) {
        const request = pendingForegroundLoad;
        pendingForegroundLoad = null;
        try {
          await performSliceLoad(request);
        } catch (error) {
          rendering.logError('Error loading slice:', error);
        } finally {
          resolveRequest(request, null);
        }
      }
    })();
    foregroundLoadTask = task;
    task.finally(() => {
      if (foregroundLoadTask === task) foregroundLoadTask = null;
      if (pendingForegroundLoad) drainForegroundLoads();
    });
    return task;
  }

  function loadSlice(index) {
    const series = state.currentSeries;
    if (!series || !Number.isInteger(index) || index < 0 || index >= series.slices.length) return null;
    const currentIndex = state.currentSliceIndex;
    const currentSlice = series.slices[currentIndex];
    const currentKey = currentSlice ? keyOf(currentSlice, currentIndex) : null;
    const slice = series.slices[index];
    const key = keyOf(slice, index);

    if (state.isDragging && state.currentTool === 'wl' && currentKey && state.sliceCache.has(currentKey)) {
      trace('slice-load-blocked-during-wl-drag', currentSlice, currentIndex,
        { requestedIndex: index, requestedCacheKey: key, currentCacheKey: currentKey }, series);
      return null;
    }
    if (index === currentIndex && state.sliceCache.has(key)) {
      hideLoading();
      trace('slice-load-skip-cached-current', slice, index, { cacheKey: key }, series);
      return null;
    }
    if (index === currentIndex && inFlightLoads.has(key)) {
      trace('slice-load-join-inflight', slice, index, { cacheKey: key }, series);
      return inFlightLoads.get(key);
    }

    if (index !== currentIndex) stepDirection = index > currentIndex ? 1 : -1;
    state.currentSliceIndex = index;
    updateSliceInfo();
    showLoading();
    pendingPreloads = [];
    if (pendingForegroundLoad && pendingForegroundLoad.index === index && pendingForegroundLoad.series === series) {
      return pendingForegroundLoad.promise;
    }
    if (pendingForegroundLoad) {
      resolveRequest(pendingForegroundLoad, null);
      pendingForegroundLoad = null;
    }
    activeLoadRequestId += 1;
    const request = createForegroundRequest(index, loadGeneration, activeLoadRequestId, series);
    pendingForegroundLoad = request;
    trace('slice-load-queued', slice, index, { generation: loadGeneration, requestId: activeLoadRequestId }, series);
    drainForegroundLoads();
    return request.promise;
  }

  // ---- Preloading.

  // The neighbours to decode ahead, nearest first, the way of the last step before the other:
  // VIEWER_PRELOAD_AHEAD slices that way, VIEWER_PRELOAD_RADIUS the other.
  function preloadCandidates(count, index) {
    const list = [];
    const reach = Math.max(VIEWER_PRELOAD_AHEAD, VIEWER_PRELOAD_RADIUS);
    for (let distance = 1; distance <= reach; distance += 1) {
      if (distance <= VIEWER_PRELOAD_AHEAD) list.push(index + stepDirection * distance);
      if (distance <= VIEWER_PRELOAD_RADIUS) list.push(index - stepDirection * distance);
    }
    return list.filter((i) => i >= 0 && i < count);
  }

  function preloadNearbySlices(slices, index, generation, requestId, series) {
    if (!rendering.isViewerPreloadEnabled()) {
      pendingPreloads = [];
      return;
    }
    if (isStale(generation, requestId, series)) return;
    const list = [];
    // The slice on screen has just been loaded; a failed one is decoded again only on request.
    for (const i of preloadCandidates(slices.length, index)) {
      const key = keyOf(slices[i], i);
      if (!key || state.sliceCache.has(key) || inFlightLoads.has(key)) continue;
      list.push({ slice: slices[i], index: i });
    }
    // Frames too large for the cache's bytes to hold some beside the one on screen are read ahead
    // only as far as they fit (a neighbour is taken to be as large as the frame shown): one
    // decoded only to be let go would cost its whole size in the page for nothing.
    list.length = Math.min(list.length, state.sliceCache.roomBeside(keyOf(slices[index], index)));
    pendingPreloads = list;
    preloadContext = list.length ? { generation, requestId, series } : null;
    drainPendingPreloads();
  }

  function preloadMayContinue() {
    const context = preloadContext;
    return Boolean(context) && pendingPreloads.length > 0 && !pendingForegroundLoad
      && !isStale(context.generation, context.requestId, context.series);
  }

  // Starts preloads while fewer than VIEWER_PRELOADS_IN_FLIGHT run and the planning load is live
  // with no foreground request waiting; each one that settles starts the next.
  function drainPendingPreloads() {
    if (!rendering.isViewerPreloadEnabled()) {
      pendingPreloads = [];
      return;
    }
    while (preloadsRunning < VIEWER_PRELOADS_IN_FLIGHT && preloadMayContinue()) {
      const context = preloadContext;
      const { slice, index } = pendingPreloads.shift();
      preloadsRunning += 1;
      getDecodedSlice(slice, index, 'preload', context.generation,
        { requestId: context.requestId, series: context.series })
        .catch(() => {
          // A slice that fails to preload is decoded again when the user steps onto it.
        })
        .finally(() => {
          preloadsRunning -= 1;
          drainPendingPreloads();
        });
    }
  }

  // ---- Opening, selecting and closing.

  function buildSeriesList(study) {
    const { seriesList } = dom();
    if (!seriesList) return;
    seriesList.replaceChildren();
    for (const [key, series] of sources.mapEntries(study.series)) {
      const item = global.document.createElement('div');
      item.className = 'series-item';
      item.setAttribute('data-series-uid', key);
      const name = global.document.createElement('div');
      name.className = 'series-name';
      name.textContent = series.seriesDescription || `Series ${series.seriesNumber || '?'}`;
      const count = global.document.createElement('div');
      count.className = 'series-count';
      count.textContent = `${(series.slices || []).length} slices`;
      item.append(name, count);
      item.addEventListener('click', () => selectSeries(key));
      seriesList.appendChild(item);
    }
  }

  // Where the library was scrolled when the viewer opened over it: hiding the library leaves the
  // page nothing to scroll, so coming back would start at its top.
  let libraryScrollTop = null;

  const pageScroller = () => (global.document && (global.document.scrollingElement || global.document.documentElement)) || null;

  function openViewer(studyUid, initialSeriesUid = null) {
    const study = sources.mapGet(state.studies, studyUid);
    if (!study) return null;
    // The previous study's series and image leave before the new header is written.
    beginLoadGeneration();
    state.currentStudy = study;
    state.currentSeries = null;
    state.currentSliceIndex = 0;
    state.sliceCache.clear();
    clearShownSeries();
    hideLoading();
    updateSliceInfo();
    const { studyTitle, libraryView, viewerView } = dom();
    if (studyTitle) studyTitle.textContent = `${study.patientName || 'Unknown'} - ${study.studyDescription || 'Study'}`;
    buildSeriesList(study);
    const scroller = pageScroller();
    if (libraryView && !libraryView.hidden && scroller) libraryScrollTop = scroller.scrollTop;
    if (libraryView) libraryView.hidden = true;
    if (viewerView) viewerView.hidden = false;
    if (global.document && global.document.body) global.document.body.classList.add('viewer-page');
    const keys = sources.mapEntries(study.series).map(([key]) => key);
    const chosen = initialSeriesUid !== null && keys.includes(initialSeriesUid) ? initialSeriesUid : keys[0];
    return chosen !== undefined ? selectSeries(chosen) : null;
  }

  function selectSeries(seriesUid) {
    const study = state.currentStudy;
    const series = study ? sources.mapGet(study.series, seriesUid) : null;
    if (!series) return null;
    beginLoadGeneration();
    state.currentSeries = series;
    state.sliceCache.clear();
    state.currentSliceIndex = 0;
    clearShownSeries();
    const { seriesList, slider } = dom();
    if (seriesList) {
      for (const item of seriesList.querySelectorAll('.series-item')) {
        item.classList.toggle('active', item.getAttribute('data-series-uid') === seriesUid);
      }
    }
    if (slider) {
      slider.min = '0';
      slider.max = String(Math.max(0, series.slices.length - 1));
      slider.value = '0';
    }
    updateSliceInfo();
    return loadSlice(0);
  }

  function closeViewer() {
    beginLoadGeneration();
    dicom.disposeJpeg2000Worker(JPEG2000_CLOSE_REASON);
    const { viewerView, libraryView, canvas, measurementCanvas } = dom();
    if (viewerView) viewerView.hidden = true;
    if (libraryView) libraryView.hidden = false;
    if (global.document && global.document.body) global.document.body.classList.remove('viewer-page');
    const scroller = pageScroller();
    if (scroller && libraryScrollTop !== null) scroller.scrollTop = libraryScrollTop;
    libraryScrollTop = null;
    state.currentStudy = null;
    state.currentSeries = null;
    state.currentSliceIndex = 0;
    state.sliceCache.clear();
    state.measurements.clear();
    state.activeMeasurement = null;
    state.pixelSpacing = null;
    hideLoading();
    if (canvas) canvas.style.transform = '';
    if (measurementCanvas) measurementCanvas.style.transform = '';
  }

  // Test and diagnostics view of the scheduler; nothing in the page writes through it.
  function getSchedulerState() {
    return {
      loadGeneration,
      activeLoadRequestId,
      inFlightKeys: Array.from(inFlightLoads.keys()),
      sharedPaths: Array.from(sharedPathDataSets.keys()),
      foregroundRunning: Boolean(foregroundLoadTask),
      pendingForegroundIndex: pendingForegroundLoad ? pendingForegroundLoad.index : null,
      preloadRunning: preloadsRunning > 0,
      pendingPreloadIndexes: pendingPreloads.map((entry) => entry.index),
    };
  }

  tools.setSliceLoader(loadSlice);
  rendering.drawOverWith({
    noteFrameShown: tools.noteFrameShown,
    updateCalibrationWarning: tools.updateCalibrationWarning,
    drawMeasurements: tools.drawMeasurements,
  });

  app.viewer = {
    VIEWER_PRELOAD_RADIUS,
    VIEWER_PRELOAD_AHEAD,
    VIEWER_PRELOADS_IN_FLIGHT,
    openViewer,
    selectSeries,
    loadSlice,
    closeViewer,
    updateSliceInfo,
    updateSliceMetadata,
    getSchedulerState,
  };
})(typeof window !== 'undefined' ? window : globalThis);
