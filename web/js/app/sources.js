// The study model and the routes that build it: studies, series and slices from parsed headers
// (series keys, one slice per frame, de-duplication, order, merging), the decoded-frame cache key
// of a slice, how a slice's bytes are read, and the study sources (a browser folder drop, desktop
// paths scanned in place, the built-in samples, a server's studies, the persisted scan index).
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  const dicom = app.dicom;
  utils.needs('sources', 'scanChanges', ['markHeld']);
  utils.needs('sources', 'rendering', ['logWarning']);
  utils.needs('sources', 'NotesAPI', ['authenticatedFetch', 'loadDesktopScanCachePage', 'saveDesktopScanCacheEntries']);
  utils.needs('sources', '_NotesDesktop', ['usePageTurn']);

  const DESKTOP_MAX_SCAN_DEPTH = 20;
  const DEFAULT_SCAN_CONCURRENCY = 100;
  const DESKTOP_PATH_SCAN_CONCURRENCY = 10;
  const DESKTOP_PATH_READ_ATTEMPTS = 3;
  const DESKTOP_PATH_READ_RETRY_DELAY_MS = 50;
  const DESKTOP_SCAN_HEADER_READ_SIZES = Object.freeze([65536, 262144]);
  const SAMPLE_FETCH_BATCH_SIZE = 20;
  const SCAN_PROGRESS_UPDATE_INTERVAL = 200;
  const SCANNER_VERSION = 1;
  const DESKTOP_SCAN_TRUNCATION_ERROR_PATTERNS = Object.freeze([
    'buffer overrun', 'attempt to read past end of buffer', 'missing required meta header attribute 0002,0010',
  ]);

  const SKIPPED_EXTENSIONS = new Set([
    '.bmp', '.chm', '.config', '.css', '.dll', '.dylib', '.eot', '.exe', '.gif', '.h', '.htm', '.html', '.ico',
    '.icns', '.inf', '.ini', '.jar', '.jpeg', '.jpg', '.js', '.md', '.mht', '.ocx', '.pak', '.pdf', '.plist',
    '.png', '.properties', '.ttf', '.txt', '.xml', '.xz',
  ]);
  const SKIPPED_FILE_NAMES = new Set(['.ds_store', 'thumbs.db']);
  const SKIPPED_FOLDER_NAMES = new Set([
    '$recycle.bin', '__macosx', 'catapult', 'ddv', 'libraries', 'reviewer', 'system volume information',
  ]);

  const log = (...parts) => app.rendering.logWarning(...parts);

  const { delay, baseName } = utils;

  function runtime() {
    return global.__RUNTIME__ || null;
  }

  // ---- Map access: the live study map is a Map; records built elsewhere may be plain objects.

  function mapGet(map, key) {
    if (!map) return undefined;
    return map instanceof Map ? map.get(key) : map[key];
  }

  function mapHas(map, key) {
    if (!map) return false;
    return map instanceof Map ? map.has(key) : Object.prototype.hasOwnProperty.call(map, key);
  }

  function mapSet(map, key, value) {
    if (map instanceof Map) map.set(key, value);
    else map[key] = value;
  }

  function mapDelete(map, key) {
    if (map instanceof Map) map.delete(key);
    else delete map[key];
  }

  function mapEntries(map) {
    if (!map) return [];
    return map instanceof Map ? Array.from(map.entries()) : Object.entries(map);
  }

  function mapKeys(map) {
    if (!map) return [];
    return map instanceof Map ? Array.from(map.keys()) : Object.keys(map);
  }

  // ---- Keys.

  function getSliceDedupKey(slice) {
    if (!slice || !slice.sopInstanceUid) return null;
    return `${slice.sopInstanceUid}|${slice.frameIndex || 0}`;
  }

  // Ids of blob and handle objects, from one counter; the weak map lets an id die with its object.
  const cacheSourceIds = new WeakMap();
  let nextCacheSourceId = 1;

  function getCacheSourceId(object) {
    if (!object || (typeof object !== 'object' && typeof object !== 'function')) return null;
    let id = cacheSourceIds.get(object);
    if (id === undefined) {
      id = nextCacheSourceId;
      nextCacheSourceId += 1;
      cacheSourceIds.set(object, id);
    }
    return id;
  }

  function getSliceCacheKey(slice, fallbackKey = null) {
    const frame = (slice && slice.frameIndex) || 0;
    const fallback = fallbackKey === null || fallbackKey === undefined ? 'unknown' : fallbackKey;
    if (slice && slice.sopInstanceUid) return `sop:${slice.sopInstanceUid}:${frame}`;
    const source = (slice && slice.source) || {};
    switch (source.kind) {
      case 'path':
        return `path:${source.path}:${frame}`;
      case 'api':
        return `api:${source.apiBase}|${source.studyId}|${source.seriesId}|${source.sliceIndex}|${frame}`;
      case 'blob': {
        const id = getCacheSourceId(source.blob);
        return `blob:${id === null ? fallback : id}:${frame}`;
      }
      case 'handle': {
        const id = getCacheSourceId(source.handle);
        return `handle:${id === null ? fallback : id}:${frame}`;
      }
      default:
        return `slice:${fallback}:${frame}`;
    }
  }

  // ---- Building the study map.

  function resolveSeriesKey(seriesMap, bareUid, description) {
    const joined = `${bareUid}|${description}`;
    const existing = mapGet(seriesMap, bareUid);
    if (existing) {
      if (existing.seriesDescription === description) return bareUid;
      const movedKey = `${bareUid}|${existing.seriesDescription || ''}`;
      existing.seriesInstanceUid = movedKey;
      mapDelete(seriesMap, bareUid);
      mapSet(seriesMap, movedKey, existing);
      return joined;
    }
    if (mapHas(seriesMap, joined)) return joined;
    const prefix = `${bareUid}|`;
    if (mapKeys(seriesMap).some((key) => key.startsWith(prefix))) return joined;
    return bareUid;
  }

  // The files of one series mostly carry equal render headers (modality, syntax, window, spacing),
  // and the study model only reads them: a header equal to one of the last few kept is taken as
  // that one, so a library of 100,000 files holds a header per series, not per file, and the
  // collector has that much less of the page's heap to visit.
  const RECENT_RENDER_HEADERS = 8;
  const recentRenderHeaders = [];

  // Equal field for field: a header's texts by their values (`withTexts`), anything else by
  // identity.
  function sameFields(a, b, withTexts) {
    let keys = 0;
    for (const key in a) {
      if (withTexts && key === 'texts' ? !sameFields(a.texts, b.texts, false) : a[key] !== b[key]) return false;
      keys += 1;
    }
    for (const _key in b) keys -= 1;
    return keys === 0;
  }

  function sharedRenderHeader(header) {
    if (!header) return header;
    for (let i = 0; i < recentRenderHeaders.length; i += 1) {
      const known = recentRenderHeaders[i];
      if (known === header || sameFields(known, header, true)) return known;
    }
    if (recentRenderHeaders.length >= RECENT_RENDER_HEADERS) recentRenderHeaders.pop();
    recentRenderHeaders.unshift(header);
    return header;
  }

  function expandFrameSlices(meta, source) {
    // A count kept by an older record is taken only when it is one; the parse bounds it.
    const stated = Number(meta && meta.numberOfFrames);
    const frames = Number.isSafeInteger(stated) && stated > 0 ? stated : 1;
    // One header record for all frames of the file: the viewer draws backend frames with it.
    const renderHeader = meta && source && source.kind === 'path' ? sharedRenderHeader(dicom.toRenderHeader(meta.renderHeader)) : null;
    const slices = [];
    for (let i = 0; i < frames; i += 1) {
      const slice = {
        source,
        frameIndex: i,
        sopInstanceUid: (meta && meta.sopInstanceUid) || '',
        instanceNumber: meta ? meta.instanceNumber : undefined,
        // No location when the file has none (records kept from before say nothing either way).
        sliceLocation: meta && meta.hasSliceLocation !== false ? meta.sliceLocation : null,
      };
      if (renderHeader) slice.renderHeader = renderHeader;
      slices.push(slice);
    }
    return slices;
  }

  function ensureSeenKeys(series) {
    if (!(series.seenSliceKeys instanceof Set)) {
      series.seenSliceKeys = new Set();
      for (const slice of series.slices) {
        const key = getSliceDedupKey(slice);
        if (key) series.seenSliceKeys.add(key);
      }
    }
    return series.seenSliceKeys;
  }

  // While set, the paths of files whose slices were left out as duplicates of slices already in
  // their series: a library scan keeps them apart, since such a file has nothing of its own in the
  // map that a later rescan could keep.
  let duplicateSink = null;
  function noteDuplicatesIn(paths) {
    const previous = duplicateSink;
    duplicateSink = paths;
    return () => { duplicateSink = previous; };
  }

  function appendSlices(series, slices) {
    const seen = ensureSeenKeys(series);
    for (const slice of slices) {
      const key = getSliceDedupKey(slice);
      if (key && seen.has(key)) {
        if (duplicateSink && slice.source && slice.source.kind === 'path') duplicateSink.add(slice.source.path);
        continue;
      }
      if (key) seen.add(key);
      series.slices.push(slice);
    }
  }

  function addSliceToStudies(studies, meta, source) {
    const studyUid = meta.studyInstanceUid;
    const bareSeriesUid = meta.seriesInstanceUid || 'default';
    let study = mapGet(studies, studyUid);
    if (!study) {
      study = { ...meta, series: new Map(), seriesCount: 0, imageCount: 0, comments: [], reports: [] };
      mapSet(studies, studyUid, study);
    }
    const description = meta.seriesDescription || '';
    const key = resolveSeriesKey(study.series, bareSeriesUid, description);
    let series = mapGet(study.series, key);
    if (!series) {
      series = {
        seriesInstanceUid: key,
        seriesDescription: meta.seriesDescription,
        seriesNumber: meta.seriesNumber,
        transferSyntax: meta.transferSyntax,
        slices: [],
        comments: [],
        seenSliceKeys: new Set(),
      };
      mapSet(study.series, key, series);
    }
    if (!series.transferSyntax && meta.transferSyntax) series.transferSyntax = meta.transferSyntax;
    appendSlices(series, expandFrameSlices(meta, source));
  }

  function addDesktopPathSliceToStudies(studies, meta, path) {
    if (!studies || !meta || !meta.studyInstanceUid || !path) return;
    addSliceToStudies(studies, meta, { kind: 'path', path });
  }

  // A file's slices from a study map already built from the scan index, added to `studies` as
  // addSliceToStudies adds them from the file's metadata, but without the metadata: a rescan of an
  // unchanged library meets every file this way, and makes no text or record per file. `from` is
  // the file's place in the old map ({study, studyMeta: the metadata its study was made from,
  // series, slices}); `links` (one per scan) ties each old series to its series in `studies`.
  function addAdoptedSlices(studies, from, links) {
    const { studyMeta } = from;
    const studyUid = studyMeta.studyInstanceUid;
    let study = mapGet(studies, studyUid);
    if (!study) {
      study = { ...studyMeta, series: new Map(), seriesCount: 0, imageCount: 0, comments: [], reports: [] };
      mapSet(studies, studyUid, study);
    }
    const old = from.series;
    const description = old.seriesDescription || '';
    let link = links.get(old);
    if (!link || link.study !== study || link.series.seriesDescription !== description
      || mapGet(study.series, link.series.seriesInstanceUid) !== link.series) {
      const bare = link ? link.bare : String(old.seriesInstanceUid).split('|')[0];
      const key = resolveSeriesKey(study.series, bare, description);
      let series = mapGet(study.series, key);
      if (!series) {
        // Its slice keys are made only once a file read in this scan joins it (ensureSeenKeys).
        series = {
          seriesInstanceUid: key,
          seriesDescription: old.seriesDescription,
          seriesNumber: old.seriesNumber,
          transferSyntax: old.transferSyntax,
          slices: [],
          comments: [],
          seenSliceKeys: null,
        };
        mapSet(study.series, key, series);
      } else if (!series.transferSyntax && old.transferSyntax) {
        series.transferSyntax = old.transferSyntax;
      }
      link = { study, series, bare };
      links.set(old, link);
    }
    const { series } = link;
    if (series.seenSliceKeys instanceof Set) appendSlices(series, from.slices);
    else for (const slice of from.slices) series.slices.push(slice);
  }

  // What a study map adopted from the scan index knows beyond its slices: the metadata each study
  // was made from, and the files whose stored metadata claimed more frames than their size holds
  // (with the bounded metadata, for the rescan to write again).
  const adoptedIndexes = new WeakMap();
  function adoptedIndexOf(studies) {
    return (studies && adoptedIndexes.get(studies)) || null;
  }

  const sortNumber = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

  function compareSlices(a, b) {
    return (sortNumber(a.instanceNumber) - sortNumber(b.instanceNumber))
      || (sortNumber(a.sliceLocation) - sortNumber(b.sliceLocation))
      || (sortNumber(a.frameIndex) - sortNumber(b.frameIndex));
  }

  function finalizeStudy(study) {
    let imageCount = 0;
    const seriesEntries = mapEntries(study.series);
    for (const [, series] of seriesEntries) {
      // Array sort is stable, so full ties keep their order of arrival.
      series.slices.sort(compareSlices);
      delete series.seenSliceKeys;
      imageCount += series.slices.length;
    }
    study.seriesCount = seriesEntries.length;
    study.imageCount = imageCount;
    return study;
  }

  function finalizeStudies(studies) {
    for (const [, study] of mapEntries(studies)) finalizeStudy(study);
    return studies;
  }

  const MERGE_SKIPPED_FIELDS = new Set(['series', 'comments', 'reports']);

  function mergeStudies(targetStudies, incomingStudies) {
    const target = targetStudies || new Map();
    for (const [uid, incoming] of mapEntries(incomingStudies)) {
      const existing = mapGet(target, uid);
      if (!existing) {
        mapSet(target, uid, incoming);
        continue;
      }
      for (const [field, value] of Object.entries(incoming)) {
        if (MERGE_SKIPPED_FIELDS.has(field)) continue;
        const current = existing[field];
        if ((current === undefined || current === null || current === '') && value) existing[field] = value;
      }
      if (!existing.series) existing.series = new Map();
      for (const [key, series] of mapEntries(incoming.series)) {
        const bareUid = String(series.seriesInstanceUid || key).split('|')[0];
        const targetKey = resolveSeriesKey(existing.series, bareUid, series.seriesDescription || '');
        const found = mapGet(existing.series, targetKey);
        if (!found) {
          series.seriesInstanceUid = targetKey;
          mapSet(existing.series, targetKey, series);
          continue;
        }
        appendSlices(found, series.slices || []);
        if (!found.transferSyntax && series.transferSyntax) found.transferSyntax = series.transferSyntax;
      }
    }
    return finalizeStudies(target);
  }

  // ---- Reading a slice's bytes.

  async function withRetries(task, { attempts = 1, retryDelayMs = 0, onRetry } = {}) {
    let lastError;
    for (let attempt = 1; attempt <= attempts; attempt += 1) {
      try {
        return await task(attempt);
      } catch (error) {
        lastError = error;
        if (attempt >= attempts) break;
        if (typeof onRetry === 'function') onRetry(error, attempt + 1);
        if (retryDelayMs > 0) await delay(retryDelayMs * attempt);
      }
    }
    throw lastError;
  }

  function formatHttpStatus(response) {
    if (!response) return 'request failed';
    const code = response.status;
    const text = response.statusText;
    if (code && text) return `${code} ${text}`;
    if (code) return `HTTP ${code}`;
    if (text) return text;
    return 'request failed';
  }

  function dataLayerFetch() {
    const notes = global.NotesAPI;
    return notes.authenticatedFetch.bind(notes);
  }

  async function readDesktopPath(path) {
    const rt = runtime();
    if (!rt || !rt.fs || typeof rt.fs.readFile !== 'function') throw new Error('Desktop file APIs unavailable');
    return withRetries(() => rt.fs.readFile(path), {
      attempts: DESKTOP_PATH_READ_ATTEMPTS,
      retryDelayMs: DESKTOP_PATH_READ_RETRY_DELAY_MS,
      onRetry: (error, next) => log(`Retrying desktop file read (${next}/${DESKTOP_PATH_READ_ATTEMPTS}) for ${path}:`, error),
    });
  }

  async function readSliceBuffer(slice, purpose = 'load') {
    const source = (slice && slice.source) || {};
    switch (source.kind) {
      case 'handle': {
        const file = await source.handle.getFile();
        return new Uint8Array(await file.arrayBuffer());
      }
      case 'blob':
        return source.bytes instanceof Uint8Array ? source.bytes : new Uint8Array(await source.blob.arrayBuffer());
      case 'api': {
        const url = `${source.apiBase}/dicom/${encodeURIComponent(source.studyId)}/${encodeURIComponent(source.seriesId)}/${source.sliceIndex}`;
        const response = await dataLayerFetch()(url);
        if (!response.ok) throw new Error(`Failed to ${purpose} slice: ${response.status}`);
        return new Uint8Array(await response.arrayBuffer());
      }
      case 'path':
        return readDesktopPath(source.path);
      default:
        throw new Error(`Unknown source kind: ${source.kind}`);
    }
  }

  async function readScanHeaderBytes(path, maxBytes) {
    const rt = runtime();
    if (!rt || !rt.core || typeof rt.core.invoke !== 'function') return null;
    try {
      return utils.normalizeBinaryResponse(await rt.core.invoke('read_scan_header', { path, maxBytes }));
    } catch (_error) {
      return null;
    }
  }

  // The viewer's header: 64 KiB, and 256 KiB only when the first read came back full but did not
  // parse. A failure is not an error here: the decode road then reads the whole file.
  async function readDesktopRenderHeaderDataSet(slice) {
    const path = slice && slice.source && slice.source.path;
    if (!path) return null;
    for (const size of DESKTOP_SCAN_HEADER_READ_SIZES) {
      const bytes = await readScanHeaderBytes(path, size);
      if (!bytes) return null;
      try {
        return await dicom.parseDicomHeaderDataSet(bytes);
      } catch (_error) {
        if (bytes.length < size) return null;
      }
    }
    return null;
  }

  function isRenderableImageMetadata(meta) {
    return dicom.isRenderableImageMetadata(meta);
  }

  // ---- Skip lists and paths.

  function isSkippedFileName(name) {
    const lower = String(name || '').toLowerCase();
    if (SKIPPED_FILE_NAMES.has(lower)) return true;
    const dot = lower.lastIndexOf('.');
    return dot > 0 && SKIPPED_EXTENSIONS.has(lower.slice(dot));
  }

  function isSkippedFolderName(name) {
    const lower = String(name || '').toLowerCase();
    return SKIPPED_FOLDER_NAMES.has(lower) || lower.endsWith('.app');
  }

  // Folder and file names of the usual desktop file systems compare without case only where the
  // file system does so itself; on Linux two paths that differ in case are two different files.
  function pathsIgnoreCase() {
    const platform = utils.detectPlatformName();
    return platform === 'macOS' || platform === 'Windows';
  }

  function normalizeRootText(text) {
    let value = String(text || '').replace(/\\/g, '/');
    while (value.length > 1 && value.endsWith('/')) value = value.slice(0, -1);
    return pathsIgnoreCase() ? value.toLowerCase() : value;
  }

  function isPathInsideScanRoot(path, root) {
    const normalizedRoot = normalizeRootText(root);
    if (!normalizedRoot) return false;
    const normalizedPath = normalizeRootText(path);
    if (normalizedPath === normalizedRoot) return true;
    const prefix = normalizedRoot.endsWith('/') ? normalizedRoot : `${normalizedRoot}/`;
    return normalizedPath.startsWith(prefix);
  }

  // isPathInsideScanRoot against each of `roots`, with the roots normalised and the platform asked
  // once: the adoption of the scan index asks it of every row.
  function scanRootTest(roots) {
    const ignoreCase = pathsIgnoreCase();
    const normalize = (text) => {
      let value = String(text || '');
      if (value.includes('\\')) value = value.replace(/\\/g, '/');
      while (value.length > 1 && value.endsWith('/')) value = value.slice(0, -1);
      return ignoreCase ? value.toLowerCase() : value;
    };
    const known = roots.map(normalize).filter(Boolean).map((root) => ({ root, prefix: root.endsWith('/') ? root : `${root}/` }));
    return (path) => {
      if (known.length === 0) return false;
      const value = normalize(path);
      return known.some(({ root, prefix }) => value === root || value.startsWith(prefix));
    };
  }

  function joinPathSegments(parent, child) {
    const base = String(parent || '');
    const separator = base.includes('\\') ? '\\' : '/';
    if (!base) return String(child);
    return base.endsWith(separator) ? `${base}${child}` : `${base}${separator}${child}`;
  }

  async function joinPath(rt, parent, child) {
    if (rt && rt.path && typeof rt.path.join === 'function') {
      try {
        return await rt.path.join(parent, child);
      } catch (_error) {
        // The bridge's join failing leaves the plain join, which gives the same answer for the
        // absolute paths a listing holds.
      }
    }
    return joinPathSegments(parent, child);
  }

  async function normalizeDesktopPath(rt, path) {
    if (!rt || !rt.path || typeof rt.path.normalize !== 'function') return path;
    try {
      return await rt.path.normalize(path);
    } catch (error) {
      log('Failed to normalize desktop path:', error);
      return path;
    }
  }

  async function resolveDesktopPathSource(fs, path, readError) {
    if (!fs || typeof fs.stat !== 'function') return [{ name: baseName(path), source: { kind: 'path', path } }];
    let status = null;
    try {
      status = await fs.stat(path);
    } catch (_error) {
      status = null;
    }
    if (status && status.isFile) return [{ name: baseName(path), source: { kind: 'path', path } }];
    if (status && status.isDirectory) throw new Error(`Failed to read directory: ${path}`);
    if (readError instanceof Error) throw readError;
    throw new Error(`Failed to access path: ${path}`);
  }

  async function collectPathSources(path, { depth = 0, maxDepth = DESKTOP_MAX_SCAN_DEPTH, visited = new Set() } = {}) {
    const rt = runtime();
    const fs = rt && rt.fs;
    if (!fs || typeof fs.readDir !== 'function') throw new Error('Desktop file APIs unavailable');
    const normalized = await normalizeDesktopPath(rt, path);
    const visitKey = pathsIgnoreCase() ? String(normalized).toLowerCase() : String(normalized);
    if (visited.has(visitKey)) {
      log('Skipping already-visited desktop scan path:', normalized);
      return [];
    }
    visited.add(visitKey);
    let entries;
    try {
      entries = await fs.readDir(normalized);
    } catch (error) {
      return resolveDesktopPathSource(fs, normalized, error);
    }
    const found = [];
    for (const entry of entries || []) {
      const name = entry && entry.name;
      if (!name) continue;
      const child = await joinPath(rt, normalized, name);
      if (entry.isSymlink) {
        log('Skipping symlink during desktop scan:', child);
      } else if (entry.isDirectory) {
        if (isSkippedFolderName(name)) continue;
        if (depth >= maxDepth) {
          log('Skipping path beyond desktop scan depth limit:', child);
          continue;
        }
        found.push(...await collectPathSources(child, { depth: depth + 1, maxDepth, visited }));
      } else if (!isSkippedFileName(name)) {
        found.push({ name, source: { kind: 'path', path: child } });
      }
    }
    return found;
  }

  // ---- Progress overlay.

  function overlay() {
    const d = app.dom || {};
    return d;
  }

  function showProgress(text, detail = '', percent = 0) {
    const { uploadProgress, progressText, progressDetail, progressFill } = overlay();
    if (uploadProgress) uploadProgress.hidden = false;
    if (progressText) progressText.textContent = text;
    if (progressDetail) progressDetail.textContent = detail;
    if (progressFill) {
      progressFill.style.animation = '';
      progressFill.style.width = `${percent}%`;
    }
  }

  function setProgress(text, detail, percent) {
    const { progressText, progressDetail, progressFill } = overlay();
    if (progressText && text !== null) progressText.textContent = text;
    if (progressDetail && detail !== null) progressDetail.textContent = detail;
    if (progressFill && percent !== null) progressFill.style.width = `${percent}%`;
  }

  function showPulsingProgress(text, detail) {
    showProgress(text, detail, 100);
    const { progressFill } = overlay();
    if (progressFill) progressFill.style.animation = 'progress-pulse 1.5s ease-in-out infinite';
  }

  function hideProgress() {
    const { uploadProgress, progressFill } = overlay();
    if (uploadProgress) uploadProgress.hidden = true;
    if (progressFill) progressFill.style.animation = '';
  }

  // ---- Browser folder drop.

  async function getAllFileHandles(dirHandle) {
    const handles = [];
    for await (const entry of dirHandle.values()) {
      if (entry.kind === 'file') handles.push(entry);
      else if (entry.kind === 'directory') handles.push(...await getAllFileHandles(entry));
    }
    return handles;
  }

  async function processFilesFromSources(files) {
    const studies = new Map();
    const total = files.length;
    const batchSize = files.some((file) => file.source && file.source.kind === 'path')
      ? DESKTOP_PATH_SCAN_CONCURRENCY : DEFAULT_SCAN_CONCURRENCY;
    let processed = 0;
    let viewable = 0;
    const report = () => {
      const percent = total ? Math.round((processed / total) * 100) : 100;
      setProgress(`Scanning... ${percent}%`, `${processed}/${total} files (${viewable} viewable DICOM)`, percent);
    };
    for (let at = 0; at < total; at += batchSize) {
      await Promise.all(files.slice(at, at + batchSize).map(async (file) => {
        try {
          const bytes = await readSliceBuffer({ source: file.source }, 'scan');
          const { meta, error } = await dicom.parseDicomMetadataDetailed(bytes, { fileSize: bytes.length });
          if (error) throw error;
          if (isRenderableImageMetadata(meta)) {
            viewable += 1;
            addSliceToStudies(studies, meta, file.source);
          }
        } catch (_error) {
          log(`Skipping unreadable DICOM file during scan: ${file.name}`);
        }
        processed += 1;
        if (processed % SCAN_PROGRESS_UPDATE_INTERVAL === 0 || processed === total) report();
      }));
    }
    return finalizeStudies(studies);
  }

  function processFiles(fileHandles) {
    return processFilesFromSources(fileHandles.map((handle) => ({ name: handle.name, source: { kind: 'handle', handle } })));
  }

  async function loadDroppedStudies(items) {
    showProgress('Reading folder...', '', 0);
    try {
      const first = items && items[0];
      if (!first || typeof first.getAsFileSystemHandle !== 'function') {
        throw new Error('Please use Chrome or Edge for folder drop support');
      }
      const handle = await first.getAsFileSystemHandle();
      if (!handle || handle.kind !== 'directory') throw new Error('Please drop a folder, not a file');
      setProgress('Finding files...', null, null);
      const fileHandles = await getAllFileHandles(handle);
      setProgress(`Found ${fileHandles.length} files`, null, null);
      if (fileHandles.length === 0) throw new Error('No files found');
      return await processFiles(fileHandles);
    } finally {
      hideProgress();
    }
  }

  // ---- Desktop paths scanned in place.

  function looksLikeDicomMeta(meta) {
    return utils.hasLikelyDicomMetadata(meta);
  }

  function hasDicmMagic(bytes) {
    return bytes.length >= 132 && bytes[128] === 0x44 && bytes[129] === 0x49 && bytes[130] === 0x43 && bytes[131] === 0x4d;
  }

  function isTruncationFailure(error) {
    const text = utils.getErrorMessage(error, '').toLowerCase();
    return DESKTOP_SCAN_TRUNCATION_ERROR_PATTERNS.some((pattern) => text.includes(pattern));
  }

  // What one header probe of `size` bytes settles, from its parse ({meta, error}), the length the
  // probe came back with and whether its bytes 128 to 131 spell "DICM": 'hit' (the answer is the
  // metadata, renderable or not), 'short' (the whole file was seen and is no DICOM header),
  // 'rejected' (not DICOM), or 'more' (a larger probe, after the last one the whole file, decides).
  function judgeHeaderProbe({ meta, error } = {}, length, dicm, size) {
    const full = length >= size;
    if (meta) return full && looksLikeDicomMeta(meta) && !isRenderableImageMetadata(meta) ? 'more' : 'hit';
    if (!full) return 'short';
    return dicm || isTruncationFailure(error) ? 'more' : 'rejected';
  }

  // The staged metadata read of the desktop scan: header probes first, the whole file only when
  // the probes cannot settle it. `counters` is an object of counts or a function given each count's
  // name; `io` may replace the header read, the parse and the whole-file read (the library scan
  // times them and bounds its large reads), and `io.explain(why, error)` hears why a file gave no
  // metadata: 'short' or 'rejected' (not DICOM), 'unparsed' (read whole, and its header did not parse).
  async function readDesktopScanMetadata(entry, counters = {}, io = {}) {
    const count = typeof counters === 'function'
      ? counters : (name) => { counters[name] = (counters[name] || 0) + 1; };
    const readHeader = io.readHeader || readScanHeaderBytes;
    // The file's size bounds the frame count of encapsulated data that a prefix cannot count.
    const parse = io.parse || ((bytes, file) => dicom.parseDicomMetadataDetailed(bytes, { fileSize: file.size }));
    const readWhole = io.readWhole || ((e) => readSliceBuffer({ source: e.source }, 'scan'));
    const path = entry.source.path;
    for (let i = 0; i < DESKTOP_SCAN_HEADER_READ_SIZES.length; i += 1) {
      const size = DESKTOP_SCAN_HEADER_READ_SIZES[i];
      const last = i === DESKTOP_SCAN_HEADER_READ_SIZES.length - 1;
      const bytes = await readHeader(path, size);
      if (!bytes) break;
      count('headerReadCount');
      const parsed = (await parse(bytes, entry)) || {};
      const verdict = judgeHeaderProbe(parsed, bytes.length, hasDicmMagic(bytes), size);
      if (verdict === 'hit') {
        count('headerHitCount');
        return parsed.meta;
      }
      if (verdict === 'short') {
        count('headerShortCount');
        if (io.explain) io.explain('short', parsed.error);
        return null;
      }
      if (verdict === 'rejected') {
        count('headerRejectedCount');
        if (io.explain) io.explain('rejected', parsed.error);
        return null;
      }
      if (last) {
        count('headerFallbackCount');
        break;
      }
    }
    const bytes = await readWhole(entry);
    const { meta, error } = (await parse(bytes, { ...entry, size: bytes ? bytes.length : entry.size })) || {};
    if (!meta && io.explain) io.explain('unparsed', error);
    return meta || null;
  }

  function manifestEntries(reply, firstRoot) {
    if (!Array.isArray(reply)) return null;
    const entries = [];
    for (const item of reply) {
      const path = item && typeof item.path === 'string' ? item.path : '';
      if (!path) continue;
      entries.push({
        name: item && typeof item.name === 'string' && item.name ? item.name : baseName(path),
        source: { kind: 'path', path },
        rootPath: (item && (item.rootPath || item.root_path)) || firstRoot,
      });
    }
    return entries;
  }

  async function listDesktopRoots(rt, roots, maxDepth) {
    if (rt.core && typeof rt.core.invoke === 'function') {
      try {
        const reply = await rt.core.invoke('read_scan_manifest', { roots, maxDepth });
        const entries = manifestEntries(reply, roots[0] || '');
        if (entries && entries.length > 0) return entries;
        if (!entries) log('Desktop scan manifest unavailable, falling back to fs.readDir walk:', 'not a list');
      } catch (error) {
        log('Desktop scan manifest unavailable, falling back to fs.readDir walk:', error);
      }
    }
    const visited = new Set();
    const found = [];
    for (const root of roots) {
      for (const file of await collectPathSources(root, { depth: 0, maxDepth, visited })) {
        found.push({ ...file, rootPath: root });
      }
    }
    return found;
  }

  // Scans desktop paths where they lie, without the scan index: the listing, the staged header
  // reads and the page's parse. The library scan with its persisted index (app.libraryScan) takes
  // over as soon as the page offers it.
  async function scanDesktopPathsInPlace(paths, { maxDepth = DESKTOP_MAX_SCAN_DEPTH, onProgress = null } = {}) {
    const rt = runtime();
    if (!rt || !rt.fs || typeof rt.fs.readDir !== 'function') throw new Error('Desktop file APIs unavailable');
    const given = (Array.isArray(paths) ? paths : [paths]).filter((p) => typeof p === 'string' && p);
    const roots = [];
    for (const root of given) roots.push(await normalizeDesktopPath(rt, root));
    const progress = { discovered: 0, processed: 0, valid: 0, cacheRowsUnpersistable: 0, currentPath: '', complete: false };
    const emit = (complete = false) => {
      if (typeof onProgress !== 'function') return;
      try {
        onProgress({ ...progress, complete });
      } catch (error) {
        log('Desktop path scan progress callback failed:', error);
      }
    };
    emit();
    const entries = await listDesktopRoots(rt, roots, maxDepth);
    const studies = new Map();
    const queue = [];
    const seen = new Set();
    for (const entry of entries) {
      if (seen.has(entry.source.path)) continue;
      seen.add(entry.source.path);
      progress.discovered += 1;
      // A DICOMDIR adds no slices: every image it names is read from its own file.
      if (isSkippedFileName(entry.name) || entry.name.toLowerCase() === 'dicomdir') {
        progress.processed += 1;
      } else {
        queue.push(entry);
      }
    }
    emit();
    const worker = async () => {
      while (queue.length > 0) {
        const entry = queue.shift();
        try {
          const meta = await readDesktopScanMetadata(entry);
          if (isRenderableImageMetadata(meta)) {
            progress.valid += 1;
            addDesktopPathSliceToStudies(studies, meta, entry.source.path);
          }
        } catch (_error) {
          log(`Skipping unreadable DICOM file during scan: ${entry.name}`);
        }
        progress.processed += 1;
        progress.currentPath = entry.source.path;
        if (progress.processed === 1 || progress.processed % SCAN_PROGRESS_UPDATE_INTERVAL === 0
          || progress.processed === progress.discovered) {
          emit();
        }
      }
    };
    await Promise.all(Array.from({ length: DESKTOP_PATH_SCAN_CONCURRENCY }, worker));
    finalizeStudies(studies);
    progress.currentPath = '';
    emit(true);
    return studies;
  }

  // Dropped paths are scanned by the library scan with its persisted index, which hands its scan
  // over as it loads (after this script); until then they are scanned in place.
  let scanDroppedPaths = scanDesktopPathsInPlace;

  function scanDroppedPathsWith(scan) {
    scanDroppedPaths = scan;
  }

  async function loadDroppedPaths(paths) {
    showPulsingProgress('Scanning desktop folder...', '0 files processed (0 viewable DICOM)');
    try {
      let last = null;
      const onProgress = (report) => {
        last = report;
        setProgress(null, `${report.processed}/${report.discovered} files processed (${report.valid} viewable DICOM)`, null);
      };
      const studies = await scanDroppedPaths(paths, { onProgress });
      if (!last || !last.discovered) throw new Error('No files found');
      return studies;
    } finally {
      hideProgress();
    }
  }

  // ---- Built-in samples.

  // A sample's source, whose blob is made from the file's bytes when something first asks for it.
  // A sample file's bytes stay in the page, and every view of the slice reads them in place.
  // Making a blob would hand them to the web view's blob store in another process (copied three
  // times over two processes, about as much as the download), and every view would copy them back
  // whole: for the CT sample 94 MiB more in that process and half a megabyte for the page to collect
  // at every step. A blob is made only when one is asked for.
  function sampleBlobSource(bytes) {
    let blob = null;
    return {
      kind: 'blob',
      bytes,
      get blob() {
        if (blob === null) blob = new Blob([bytes]);
        return blob;
      },
    };
  }

  // A new turn of the page's event loop, as soon as the page has had it: a message the window posts
  // to itself, and from there a zero-delay timer. Nested zero-delay timers are held back 4 ms each,
  // and a message channel's ports take a round trip through another process of the web view, 10 ms
  // and more. The timer is set from the message's task, so it is never a nested one; without it,
  // the web view ran two or three posted messages before it served a timer that was due, so the
  // page's own timers (and what they draw) waited two or three turns of work instead of one.
  let nextTurn = null;
  function makeNextTurn() {
    if (typeof global.postMessage !== 'function' || typeof global.addEventListener !== 'function') {
      return () => new Promise((resolve) => setTimeout(resolve, 0));
    }
    const token = `quillora-turn-${Math.random().toString(36).slice(2)}-${Date.now()}`;
    const waiting = [];
    global.addEventListener('message', (event) => {
      if (event.data !== token) return;
      event.stopImmediatePropagation();
      const resume = waiting.shift();
      if (resume) setTimeout(resume, 0);
    }, true);
    return () => new Promise((resolve) => {
      waiting.push(resolve);
      global.postMessage(token, '*');
    });
  }

  // One turn of the page's event loop, as soon as it can be had.
  function pageTurn() {
    if (!nextTurn) nextTurn = makeNextTurn();
    return nextTurn();
  }

  // Work split into turns: `pause()` gives the page a turn (input, drawing, the replies that have
  // arrived) once the current one has run for `budgetMs`; `due()` says whether it would.
  function pageTurns(budgetMs = 8) {
    const clock = global.performance && typeof global.performance.now === 'function'
      ? () => global.performance.now() : () => Date.now();
    if (!nextTurn) nextTurn = makeNextTurn();
    let started = clock();
    return {
      due: () => clock() - started >= budgetMs,
      async pause() {
        if (clock() - started < budgetMs) return;
        await nextTurn();
        started = clock();
      },
    };
  }

  async function loadSampleStudies(samplePath, button, buttonLabel) {
    const label = buttonLabel !== undefined ? buttonLabel : button && button.textContent;
    if (button) {
      button.disabled = true;
      button.textContent = 'Loading...';
    }
    showProgress('Loading sample scan...', '', 0);
    try {
      const manifestPath = `${samplePath}/manifest.json`;
      let response = null;
      try {
        response = await global.fetch(manifestPath);
      } catch (_error) {
        response = null;
      }
      if (!response || !response.ok) {
        throw new Error(`Unable to load sample manifest from ${manifestPath} (${formatHttpStatus(response)}).`);
      }
      let names;
      try {
        names = await response.json();
      } catch (_error) {
        names = null;
      }
      if (!Array.isArray(names) || names.some((name) => typeof name !== 'string' || name === '')) {
        throw new Error('Sample manifest is invalid.');
      }
      const total = names.length;
      const steps = Math.max(1, 2 * total);
      let downloaded = 0;
      let parsed = 0;
      const studies = new Map();
      const turns = pageTurns();
      setProgress('Downloading DICOM files...', `0/${total} files`, 0);
      for (let at = 0; at < total; at += SAMPLE_FETCH_BATCH_SIZE) {
        const batch = names.slice(at, at + SAMPLE_FETCH_BATCH_SIZE);
        const files = await Promise.all(batch.map(async (name) => {
          const filePath = `${samplePath}/${name}`;
          let file = null;
          try {
            file = await global.fetch(filePath);
          } catch (_error) {
            file = null;
          }
          if (!file || !file.ok) throw new Error(`Unable to download ${filePath} (${formatHttpStatus(file)}).`);
          // The bytes are parsed where they are: reading a fetched blob back costs the web view a
          // round trip per file, which made the sample sets slow to open.
          const bytes = new Uint8Array(await file.arrayBuffer());
          downloaded += 1;
          setProgress('Downloading DICOM files...', `${downloaded}/${total} files`,
            Math.round(((downloaded + parsed) / steps) * 100));
          return bytes;
        }));
        for (const bytes of files) {
          await turns.pause();
          const meta = await dicom.parseDicomMetadata(bytes);
          parsed += 1;
          setProgress('Processing DICOM files...', `Processing ${parsed}/${total}`, Math.round(((downloaded + parsed) / steps) * 100));
          if (isRenderableImageMetadata(meta)) addSliceToStudies(studies, meta, sampleBlobSource(bytes));
        }
      }
      return finalizeStudies(studies);
    } finally {
      hideProgress();
      if (button) {
        button.textContent = label;
        button.disabled = false;
      }
    }
  }

  // ---- Server studies.

  function normalizeStudiesPayload(payload, apiBase) {
    const list = Array.isArray(payload) ? payload : (payload && Array.isArray(payload.studies) ? payload.studies : []);
    const studies = new Map();
    for (const item of list) {
      if (!item || !item.studyInstanceUid) continue;
      const series = new Map();
      for (const entry of Array.isArray(item.series) ? item.series : []) {
        if (!entry) continue;
        const count = Math.max(0, Number(entry.sliceCount) || 0);
        const slices = [];
        for (let i = 0; i < count; i += 1) {
          slices.push({
            instanceNumber: i + 1,
            sliceLocation: 0,
            source: { kind: 'api', apiBase, studyId: item.studyInstanceUid, seriesId: entry.seriesInstanceUid, sliceIndex: i },
          });
        }
        series.set(entry.seriesInstanceUid, {
          seriesInstanceUid: entry.seriesInstanceUid,
          seriesDescription: entry.seriesDescription,
          seriesNumber: entry.seriesNumber,
          modality: entry.modality,
          comments: [],
          slices,
        });
      }
      studies.set(item.studyInstanceUid, {
        patientName: item.patientName,
        studyDate: item.studyDate,
        studyDescription: item.studyDescription,
        studyInstanceUid: item.studyInstanceUid,
        modality: item.modality,
        seriesCount: item.seriesCount,
        imageCount: item.imageCount,
        spineClass: item.spineClass,
        comments: [],
        reports: [],
        series,
      });
    }
    if (Array.isArray(payload)) return { studies, available: true, folder: '' };
    return {
      studies,
      available: Boolean(payload && payload.available),
      folder: (payload && payload.folder) || '',
    };
  }

  async function loadStudiesFromApi(apiBase, options = {}) {
    const response = await dataLayerFetch()(`${apiBase}/studies`, options);
    if (!response.ok) throw new Error(`Failed to load studies: ${response.status}`);
    return normalizeStudiesPayload(await response.json(), apiBase);
  }

  // ---- Adopting the persisted scan index.

  // The packed page of "read_scan_index_page": rows read, the last path read, the image rows'
  // paths and sizes, and their metadata as the text of one JSON array.
  function decodeIndexPage(bytes) {
    const bad = () => new Error('read_scan_index_page returned an unexpected result');
    if (!(bytes instanceof Uint8Array) || bytes.length < 32
      || String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) !== 'QSI1') throw bad();
    if (bytes.byteOffset % 8 !== 0) bytes = bytes.slice();
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const word = (at) => view.getUint32(at, true);
    const [read, count, lastBytes, pathBytes, metaBytes] = [word(4), word(8), word(12), word(16), word(20)];
    if (32 + count * 8 + lastBytes + pathBytes + metaBytes !== bytes.length) throw bad();
    const decoder = new TextDecoder('utf-8');
    let at = 32 + count * 8;
    const last = decoder.decode(bytes.subarray(at, at + lastBytes));
    at += lastBytes;
    const paths = count === 0 ? [] : decoder.decode(bytes.subarray(at, at + pathBytes - 1)).split('\0');
    if (paths.length !== count) throw bad();
    at += pathBytes;
    return { read, last, paths, sizes: new Float64Array(bytes.buffer, bytes.byteOffset + 32, count), metas: decoder.decode(bytes.subarray(at)) };
  }

  async function loadStudiesFromDesktopScanCache(rootPaths, { pageSize = 1000 } = {}) {
    const notes = global.NotesAPI;
    const studies = new Map();
    const adopted = { studyMeta: new WeakMap(), rewrites: new Map() };
    const roots = (Array.isArray(rootPaths) ? rootPaths : [rootPaths]).filter((root) => typeof root === 'string' && root);
    const insideRoots = scanRootTest(roots);
    const reread = [];
    const duplicates = new Set();
    const stopNoting = noteDuplicatesIn(duplicates);
    // One image row: its path, size and metadata (a record, or the text as stored).
    function takeRow(path, size, stored) {
      if (!insideRoots(path)) return;
      let meta = stored;
      if (typeof stored === 'string') {
        try {
          meta = JSON.parse(stored);
        } catch (error) {
          log('Skipping malformed desktop scan cache row:', path, error);
          reread.push(path);
          return;
        }
      }
      if (!meta || !meta.studyInstanceUid) {
        reread.push(path);
        return;
      }
      const bounded = dicom.boundFrameCountToFileSize(meta, size);
      if (bounded !== meta) {
        adopted.rewrites.set(path, bounded);
        reread.push(path);
      }
      const isNewStudy = !mapHas(studies, bounded.studyInstanceUid);
      addDesktopPathSliceToStudies(studies, bounded, path);
      if (isNewStudy) {
        const study = mapGet(studies, bounded.studyInstanceUid);
        if (study) adopted.studyMeta.set(study, bounded);
      }
    }
    // A page from the data layer: its rows as records, each row's metadata a text of its own.
    const dataLayerPage = async (afterPath) => {
      const rows = await notes.loadDesktopScanCachePage(roots, { scannerVersion: SCANNER_VERSION, afterPath, limit: pageSize });
      const page = Array.isArray(rows) ? rows : [];
      return {
        read: page.length,
        last: page.length > 0 ? page[page.length - 1].path : afterPath,
        take() {
          for (const row of page) {
            if (row.renderable && typeof row.meta_json === 'string' && row.meta_json) takeRow(row.path, Number(row.size), row.meta_json);
          }
        },
      };
    };
    // A page from the backend, packed: the image rows' metadata are one text, parsed at once. A
    // page whose text does not parse (a stored metadata text that is not JSON) is read again from
    // the data layer, row by row.
    const rt = global.__RUNTIME__;
    let packed = Boolean(rt && rt.core && typeof rt.core.invoke === 'function');
    const packedPage = async (afterPath) => {
      const bytes = utils.normalizeBinaryResponse(await rt.core.invoke('read_scan_index_page', { roots, afterPath, limit: pageSize }));
      const page = decodeIndexPage(bytes);
      return {
        read: page.read,
        last: page.read > 0 ? page.last : afterPath,
        take() {
          let metas;
          try {
            metas = JSON.parse(page.metas);
          } catch (_error) {
            return dataLayerPage(afterPath).then((again) => again.take());
          }
          for (let i = 0; i < page.paths.length; i += 1) takeRow(page.paths[i], page.sizes[i], metas[i]);
          return null;
        },
      };
    };
    const pageAfter = (afterPath) => (packed ? packedPage(afterPath) : dataLayerPage(afterPath));
    try {
      let first;
      try {
        first = await pageAfter('');
      } catch (error) {
        if (!packed) throw error;
        // A backend without the packed page: the data layer's pages for the whole load.
        packed = false;
        first = await pageAfter('');
      }
      // The next page is asked for as soon as a page arrives, so its round trip runs while this
      // one is taken in rather than after it.
      let next = Promise.resolve(first);
      for (;;) {
        const page = await next;
        next = null;
        if (page.read === 0) break;
        if (page.read >= pageSize) {
          next = pageAfter(page.last);
          // Its failure is this load's, met when it is awaited; until then it is not unhandled.
          next.catch(() => {});
        }
        const retaken = page.take();
        if (retaken) await retaken;
        if (!next) break;
      }
    } finally {
      stopNoting();
    }
    for (const path of duplicates) reread.push(path);
    adoptedIndexes.set(studies, adopted);
    finalizeStudies(studies);
    // The map holds the index's images but for the rows it could not take as they are, which a
    // rescan reads again (a row whose frames had to be bounded is then written again too).
    return app.scanChanges.markHeld(studies, { roots: roots.slice(), reread });
  }

  function saveDesktopScanCacheEntries(entries, options = {}) {
    return global.NotesAPI.saveDesktopScanCacheEntries(entries, SCANNER_VERSION, options);
  }

  app.sources = Object.assign(app.sources || {}, {
    DESKTOP_MAX_SCAN_DEPTH,
    DEFAULT_SCAN_CONCURRENCY,
    DESKTOP_PATH_SCAN_CONCURRENCY,
    DESKTOP_PATH_READ_ATTEMPTS,
    DESKTOP_PATH_READ_RETRY_DELAY_MS,
    DESKTOP_SCAN_HEADER_READ_SIZES,
    SAMPLE_FETCH_BATCH_SIZE,
    SCAN_PROGRESS_UPDATE_INTERVAL,
    DESKTOP_SCAN_TRUNCATION_ERROR_PATTERNS,
    mapGet,
    mapEntries,
    addSliceToStudies,
    addDesktopPathSliceToStudies,
    resolveSeriesKey,
    mergeStudies,
    finalizeStudies,
    finalizeStudy,
    compareSlices,
    expandFrameSlices,
    getSliceDedupKey,
    getSliceCacheKey,
    getCacheSourceId,
    withRetries,
    formatHttpStatus,
    readSliceBuffer,
    readDesktopRenderHeaderDataSet,
    readDesktopScanMetadata,
    judgeHeaderProbe,
    hasDicmMagic,
    isRenderableImageMetadata,
    isSkippedFileName,
    isSkippedFolderName,
    isPathInsideScanRoot,
    joinPathSegments,
    resolveDesktopPathSource,
    collectPathSources,
    getAllFileHandles,
    processFiles,
    processFilesFromSources,
    loadDroppedStudies,
    scanDesktopPathsInPlace,
    loadDroppedPaths,
    scanDroppedPathsWith,
    loadSampleStudies,
    normalizeStudiesPayload,
    loadStudiesFromApi,
    loadStudiesFromDesktopScanCache,
    addAdoptedSlices,
    adoptedIndexOf,
    noteDuplicatesIn,
    pageTurn,
    pageTurns,
    saveDesktopScanCacheEntries,
  });
  // The data layer below builds long results too; its turns are these.
  global._NotesDesktop.usePageTurn(pageTurn);
})(typeof window !== 'undefined' ? window : globalThis);
