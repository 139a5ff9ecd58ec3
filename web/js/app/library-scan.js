// The desktop library scan (app.libraryScan): the files under one or more roots become a study map,
// with the persisted scan index read first (the prior index), header probes in batches, index hits
// taken without reading the file again, the folder walker and the workers that read what is new.
// The library layer (app.desktopLibrary) runs it one library operation at a time; the page's
// dropped-path road runs it too.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  app.utils.needs('libraryScan', 'scanChanges', ['heldFor', 'decodeReply', 'applyToHeld', 'markHeld', 'forget']);
  app.utils.needs('libraryScan', 'sources', ['noteDuplicatesIn', 'scanDroppedPathsWith', 'joinPathSegments', 'pageTurns', 'adoptedIndexOf',
    'saveDesktopScanCacheEntries']);
  app.utils.needs('libraryScan', 'scanIndexBatcher', ['createScanCacheBatcher']);
  app.utils.needs('libraryScan', 'NotesAPI', ['loadDesktopScanCachePage', 'pruneDesktopScanCacheEntries']);

  const SCANNER_VERSION = 1;
  const DESKTOP_MAX_SCAN_DEPTH = 20;
  const DESKTOP_PATH_SCAN_CONCURRENCY = 10;
  const DESKTOP_PATH_QUEUE_HIGH_WATER_MARK = 512;
  const DESKTOP_PATH_QUEUE_LOW_WATER_MARK = 256;
  const DESKTOP_LARGE_FILE_THRESHOLD = 10485760;
  const DESKTOP_MAX_CONCURRENT_LARGE_READS = 2;
  const SCAN_PROGRESS_UPDATE_INTERVAL = 200;
  const SCAN_YIELD_INTERVAL_MS = 16;
  // A page's rows arrive as one reply, decoded in one task of the page: 500 rows of a few hundred
  // bytes of metadata each keep that task short.
  const PRIOR_INDEX_PAGE_ROWS = 500;
  // Rows without their metadata are a path and three numbers: ten times as many make a short task.
  const PRIOR_INDEX_LEAN_PAGE_ROWS = 5000;
  // Two of the batcher's batches: one being saved while the next fills.
  const SCAN_ROWS_AHEAD_OF_SAVE = 2000;
  // First probes go to the backend in batches of this many files, this many batches at a time.
  const HEADER_BATCH_FILES = 128;
  const HEADER_BATCHES_IN_FLIGHT = 4;
  const HEADER_PROBE_BYTES = 65536;
  const TIMING_FIELDS = ['readDirMs', 'readFileMs', 'headerReadMs', 'fullReadMs', 'parseMs', 'finalizeMs'];
  const TIMING_COUNTS = ['headerReadCount', 'headerHitCount', 'headerShortCount', 'headerFallbackCount', 'headerRejectedCount'];

  const { baseName, isDicomDirName, statModifiedMs } = app.utils;
  const errorText = app.utils.getErrorMessage;

  function warn(text, ...details) {
    console.warn(text, ...details.map((d) => (typeof d === 'string' ? d : errorText(d, String(d)))));
  }

  const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

  // Why a file the scan found is not listed, in the words the library shows, most common first.
  // Files left out by name (the skip lists) and DICOMDIR files are left out on purpose and are not
  // counted; an index row that says "not an image" was read at an earlier scan and is not read again.
  const NOT_LISTED_REASONS = Object.freeze({
    notDicom: 'non-DICOM',
    noImage: 'DICOM without an image',
    noStudy: 'image without a Study Instance UID',
    unparsed: 'DICOM whose header could not be parsed',
    unreadable: 'unreadable',
    earlier: 'not an image when last read',
  });

  // Why DICOM metadata is not listed (the renderable rule's parts).
  function whyNotRenderable(meta) {
    if (!(meta.hasPixelData === true && meta.rows > 0 && meta.cols > 0)) return 'noImage';
    return 'noStudy';
  }
  const joinPathSegments = (parent, child) => app.sources.joinPathSegments(parent, child);

  // One scan-index row, or the reason none can be made. The stored metadata text of an index hit
  // is passed through as it is, so a hit costs no second serialisation.
  // Why no row can be made for the entry, or null when one can.
  function rowProblem(entry) {
    if (!entry || !entry.source || entry.source.kind !== 'path') return 'path source unavailable';
    const path = entry.source.path;
    if (typeof path !== 'string' || !path) return 'file path unavailable';
    if (typeof entry.rootPath !== 'string' || !entry.rootPath) return 'library root unavailable';
    if (finiteOrNull(entry.size) === null) return 'finite file size unavailable';
    return null;
  }

  function createDesktopScanCacheEntry(entry, meta, renderable, storedMetaJson = null) {
    const problem = rowProblem(entry);
    if (problem) return { reason: problem };
    const path = entry.source.path;
    let metaJson = null;
    if (renderable) {
      if (typeof storedMetaJson === 'string' && storedMetaJson) {
        metaJson = storedMetaJson;
      } else {
        try {
          metaJson = JSON.stringify(meta);
          if (typeof metaJson !== 'string') metaJson = null;
        } catch (error) {
          warn('Failed to serialize desktop scan cache metadata:', error);
          metaJson = null;
        }
      }
    }
    return {
      entry: {
        path,
        rootPath: entry.rootPath,
        size: entry.size,
        modifiedMs: finiteOrNull(entry.modifiedMs),
        renderable: Boolean(renderable),
        metaJson,
      },
    };
  }

  function manifestFileEntry(item, firstRoot) {
    const path = item && typeof item.path === 'string' ? item.path : '';
    if (!path) return null;
    const name = item && typeof item.name === 'string' && item.name ? item.name : baseName(path);
    let rootPath = item && typeof item.rootPath === 'string' ? item.rootPath
      : (item && typeof item.root_path === 'string' ? item.root_path : '');
    if (!rootPath) rootPath = firstRoot;
    const modified = item && item.modifiedMs !== undefined && item.modifiedMs !== null ? item.modifiedMs : item && item.modified_ms;
    return { name, source: { kind: 'path', path }, rootPath, size: finiteOrNull(item.size), modifiedMs: finiteOrNull(modified) };
  }

  const PACKED_MANIFEST_MAGIC = 'QSM1';
  // Paths decoded per part of the packed listing: one part is one task of the page.
  const PACKED_MANIFEST_PART_BYTES = 1 << 18;
  const DICOMDIR_PATH = /(^|[\\/])dicomdir$/i;

  // The listing as the scan reads it: `count` files, each file's name (for the DICOMDIR order) and
  // its `DesktopScanFileEntry`, and the roots the files were found under. A JSON list is read
  // leniently, entry by entry; the packed reply (sizes, times and roots as columns, the paths as one
  // UTF-8 block) is decoded a part at a time, giving the page its turn between parts, because a
  // large library's listing as one JSON text could only be decoded whole, in one long task.
  function jsonManifest(list, firstRoot) {
    return {
      count: list.length,
      isDicomDir(i) {
        const item = list[i];
        const name = item && typeof item.name === 'string' && item.name ? item.name : baseName(item && item.path);
        return isDicomDirName(name);
      },
      pathAt(i) {
        const item = list[i];
        return item && typeof item.path === 'string' ? item.path : '';
      },
      entry(i) {
        const entry = manifestFileEntry(list[i], firstRoot);
        list[i] = undefined;
        return entry;
      },
      roots() {
        const found = [];
        const known = new Set();
        for (const item of list) {
          const root = item && (typeof item.rootPath === 'string' ? item.rootPath : (typeof item.root_path === 'string' ? item.root_path : ''));
          if (root && !known.has(root)) {
            known.add(root);
            found.push(root);
          }
        }
        return found;
      },
    };
  }

  async function packedManifest(bytes, firstRoot, giveTurn) {
    if (bytes.byteOffset % 8 !== 0) bytes = bytes.slice();
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (bytes.length < 16 || String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) !== PACKED_MANIFEST_MAGIC) {
      throw new Error('read_scan_manifest returned an unexpected result');
    }
    const count = view.getUint32(4, true);
    const rootCount = view.getUint32(8, true);
    const pathBytes = view.getUint32(12, true);
    const decoder = new TextDecoder('utf-8');
    const rootTexts = [];
    let at = 16;
    for (let i = 0; i < rootCount; i += 1) {
      const length = view.getUint32(at, true);
      rootTexts.push(decoder.decode(bytes.subarray(at + 4, at + 4 + length)));
      at += 4 + length;
    }
    at = Math.ceil(at / 8) * 8;
    const pathsAt = at + count * 21;
    if (pathsAt + pathBytes !== bytes.length) throw new Error('read_scan_manifest returned an unexpected result');
    const sizes = new Float64Array(bytes.buffer, bytes.byteOffset + at, count);
    const times = new Float64Array(bytes.buffer, bytes.byteOffset + at + count * 8, count);
    const rootIndex = new Uint32Array(bytes.buffer, bytes.byteOffset + at + count * 16, count);
    const flags = bytes.subarray(at + count * 20, at + count * 21);
    const paths = new Array(count);
    let next = 0;
    let cursor = pathsAt;
    const end = pathsAt + pathBytes;
    while (cursor < end && next < count) {
      let cut = Math.min(end, cursor + PACKED_MANIFEST_PART_BYTES);
      if (cut < end) {
        const zero = bytes.indexOf(0, cut - 1);
        if (zero < 0 || zero >= end) throw new Error('read_scan_manifest returned an unexpected result');
        cut = zero + 1;
      }
      const part = decoder.decode(bytes.subarray(cursor, cut - 1)).split('\0');
      for (const path of part) paths[next++] = path;
      cursor = cut;
      await giveTurn();
    }
    if (next !== count) throw new Error('read_scan_manifest returned an unexpected result');
    return {
      count,
      isDicomDir: (i) => DICOMDIR_PATH.test(paths[i]) && !(flags[i] & 1),
      pathAt: (i) => paths[i] || '',
      entry(i) {
        const path = paths[i];
        paths[i] = undefined;
        if (!path) return null;
        const cut = path.lastIndexOf('/');
        const name = flags[i] & 1 ? path : path.slice(cut + 1);
        const size = sizes[i];
        const time = times[i];
        return {
          name,
          source: { kind: 'path', path },
          rootPath: rootTexts[rootIndex[i]] || firstRoot,
          size: Number.isFinite(size) ? size : null,
          modifiedMs: Number.isFinite(time) ? time : null,
        };
      },
      roots() {
        const used = new Set(rootIndex);
        return rootTexts.filter((root, i) => root && used.has(i));
      },
    };
  }

  // Whether path `a` sorts at or before `b` as the index orders its keys: by the bytes of their
  // UTF-8 text, which is the order of their code points. Texts compare by UTF-16 units, which
  // differ from it only where a surrogate (a code point above U+FFFF) meets U+E000 to U+FFFF.
  function pathAtMost(a, b) {
    const n = Math.min(a.length, b.length);
    let i = 0;
    while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i += 1;
    if (i === n) return a.length <= b.length;
    const rank = (unit) => (unit >= 0xd800 && unit <= 0xdfff ? unit + 0x2000 : (unit >= 0xe000 ? unit - 0x800 : unit));
    return rank(a.charCodeAt(i)) < rank(b.charCodeAt(i));
  }

  async function normalizeRoot(rt, root) {
    if (!rt.path || typeof rt.path.normalize !== 'function') return root;
    try {
      const normalized = await rt.path.normalize(root);
      return typeof normalized === 'string' && normalized ? normalized : root;
    } catch (error) {
      warn('Failed to normalize desktop path:', error);
      return root;
    }
  }

  function toHit(row, lean = false) {
    return {
      size: finiteOrNull(row.size),
      modifiedMs: finiteOrNull(row.modified_ms),
      renderable: Boolean(row.renderable),
      metaJson: row.renderable && typeof row.meta_json === 'string' && row.meta_json ? row.meta_json : null,
      meta: null,
      lean,
    };
  }

  async function loadStudiesFromDesktopPaths(paths, options = {}) {
    const {
      maxDepth = DESKTOP_MAX_SCAN_DEPTH, onProgress = null, onCacheMissIndexed = null, captureTiming = false,
      headerBatch = true, adopted = null,
    } = options || {};
    const rt = global.__RUNTIME__;
    const fs = rt && rt.fs;
    if (!fs || typeof fs.readDir !== 'function') throw new Error('Desktop file APIs unavailable');
    const sources = app.sources;
    const dicom = app.dicom;
    const notes = global.NotesAPI;

    const clock = captureTiming
      ? () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now())
      : null;
    const progress = { discovered: 0, processed: 0, valid: 0, cacheRowsUnpersistable: 0, notListed: 0, currentPath: '' };
    const notListed = new Map();
    function countNotListed(reason, error = null) {
      progress.notListed += 1;
      const known = notListed.get(reason);
      if (known) known.count += 1;
      else notListed.set(reason, { count: 1, example: error ? errorText(error, '') : '' });
    }
    const notListedReasons = () => Object.keys(NOT_LISTED_REASONS).filter((key) => notListed.has(key)).map((key) => {
      const { count, example } = notListed.get(key);
      const shown = { reason: NOT_LISTED_REASONS[key], count };
      // The first failure's own words, for the reasons where they say more than the reason does.
      if (example && (key === 'unparsed' || key === 'unreadable')) shown.example = example;
      return shown;
    });
    if (captureTiming) {
      for (const field of TIMING_FIELDS) progress[field] = 0;
      for (const field of TIMING_COUNTS) progress[field] = 0;
    }
    const count = (field) => { if (captureTiming) progress[field] += 1; };
    async function timed(fields, task) {
      if (!clock) return task();
      const start = clock();
      try {
        return await task();
      } finally {
        const spent = clock() - start;
        for (const field of fields) progress[field] += spent;
      }
    }

    // A report per 200 files discovered or processed, plus the first processed file and the moment
    // the processed count catches up; the rules are taken at the count that just moved, so a long
    // listing before the first file finishes does not send a report per file.
    function emit(force = false, complete = false, moved = null) {
      if (typeof onProgress !== 'function') return;
      const { discovered, processed } = progress;
      const due = force || discovered === 0
        || (moved === 'discovered' && discovered % SCAN_PROGRESS_UPDATE_INTERVAL === 0)
        || (moved === 'processed' && (processed === 1 || processed % SCAN_PROGRESS_UPDATE_INTERVAL === 0
          || processed === discovered));
      if (!due) return;
      try {
        onProgress({ ...progress, complete });
      } catch (error) {
        warn('Desktop path scan progress callback failed:', error);
      }
    }

    const given = (Array.isArray(paths) ? paths : [paths]).filter((p) => typeof p === 'string' && p);
    const roots = [];
    for (const root of given) roots.push(await normalizeRoot(rt, root));
    const firstRoot = roots[0] || '';

    // The page's turn is a posted task, not a zero-delay timer: a timer set from within a timer
    // (as each yield after the first is) waits at least 4 ms, so a scan that yields every 16 ms
    // stood idle a fifth of its time.
    const turns = sources.pageTurns(0);
    let lastYield = Date.now();
    async function maybeYield() {
      if (Date.now() - lastYield < SCAN_YIELD_INTERVAL_MS) return;
      await turns.pause();
      lastYield = Date.now();
    }

    // The prior index of the page's roots is read while the backend lists them: both are waits on
    // the backend, and the listing's roots are the page's own unless one is reached through a link.
    // `arrival`, when given, is told of every page as it lands: the rows come in path order, so
    // the listing (in the same order) can be met with them while later pages are still read.
    async function loadPrior(loadRoots, arrival = null) {
      const found = arrival ? arrival.map : new Map();
      if (loadRoots.length === 0) return found;
      // In pages, so that no single reply of a large index holds the page while it is decoded.
      // With the index's studies already in the page, the rows come without their metadata.
      const lean = Boolean(adoptedIndex);
      const limit = lean ? PRIOR_INDEX_LEAN_PAGE_ROWS : PRIOR_INDEX_PAGE_ROWS;
      let afterPath = '';
      for (;;) {
        const rows = await notes.loadDesktopScanCachePage(loadRoots, {
          scannerVersion: SCANNER_VERSION, afterPath, limit, withMeta: !lean,
        });
        const page = Array.isArray(rows) ? rows : [];
        for (const row of page) {
          if (row && typeof row.path === 'string' && row.path) {
            found.set(row.path, toHit(row, lean));
            afterPath = row.path;
          }
        }
        if (page.length < limit) break;
        if (arrival) arrival.landed(afterPath);
      }
      return found;
    }
    // A rescan of a study map that holds exactly the index's images (app.scanChanges) asks the
    // backend for what differs from the index and keeps the map's slices of every unchanged file:
    // no index row and no listed file that is unchanged reaches the page.
    const scanChanges = app.scanChanges;
    const heldIndex = scanChanges.heldFor(adopted, given);
    let changes = null;
    if (heldIndex && rt.core && typeof rt.core.invoke === 'function') {
      await timed(['readDirMs'], async () => {
        try {
          const reply = await rt.core.invoke('read_scan_manifest', {
            roots, maxDepth, packed: true, changes: { reread: heldIndex.reread },
          });
          const bytes = app.utils.normalizeBinaryResponse(reply);
          if (!bytes) throw new Error('read_scan_manifest returned an unexpected result');
          const found = scanChanges.decodeReply(bytes);
          // An empty listing is walked through the bridge, as it is without the index.
          if (found.listed > 0) changes = found;
        } catch (error) {
          warn('Desktop scan index comparison unavailable; comparing the listing with the whole index:', error);
        }
      });
    }
    // Paths of files read again whose rows the index holds, until their rows are handed on; the
    // rest of them are pruned with the rows of files that are gone.
    const hadRows = new Set();
    // Files left out as duplicates of files already in the map; a rescan reads them again.
    const duplicates = new Set();
    // A rescan of the studies the page adopted from the index at start-up takes each unchanged
    // file's slices from them, by path, instead of reading and parsing its stored metadata again.
    const adoptedIndex = !changes && adopted instanceof Map ? sources.adoptedIndexOf(adopted) : null;
    const adoptedByPath = adoptedIndex ? new Map() : null;
    const seriesLinks = new Map();
    const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
    const arrival = {
      map: new Map(),
      through: null,
      done: false,
      waiters: [],
      landed(path) {
        this.through = path;
        const waiting = this.waiters;
        this.waiters = [];
        for (const resolve of waiting) resolve();
      },
      finish() {
        this.done = true;
        this.landed(this.through);
      },
      // Until the rows up to `path` have landed, or all of them.
      async cover(path) {
        while (!this.done && (this.through === null || !pathAtMost(path, this.through))) {
          await new Promise((resolve) => this.waiters.push(resolve));
        }
      },
    };
    const priorOfRoots = changes ? null : settle(loadPrior(roots, arrival));
    if (priorOfRoots) priorOfRoots.then(() => arrival.finish());
    else arrival.finish();

    let manifest = null;
    if (changes) manifest = await packedManifest(changes.listing, firstRoot, maybeYield);
    else await timed(['readDirMs'], async () => {
      try {
        if (!rt.core || typeof rt.core.invoke !== 'function') throw new Error('read_scan_manifest is unavailable');
        const reply = await rt.core.invoke('read_scan_manifest', { roots, maxDepth, packed: true });
        if (Array.isArray(reply)) {
          manifest = reply.length > 0 ? jsonManifest(reply, firstRoot) : null;
        } else {
          const bytes = app.utils.normalizeBinaryResponse(reply);
          if (!bytes) throw new Error('read_scan_manifest returned an unexpected result');
          const packed = await packedManifest(bytes, firstRoot, maybeYield);
          manifest = packed.count > 0 ? packed : null;
        }
      } catch (error) {
        warn('Desktop scan manifest unavailable, falling back to fs.readDir walk:', error);
        manifest = null;
      }
    });

    if (adoptedByPath) {
      let seen = 0;
      for (const study of adopted.values()) {
        const studyMeta = adoptedIndex.studyMeta.get(study);
        if (!studyMeta || !(study.series instanceof Map)) continue;
        for (const series of study.series.values()) {
          for (const slice of series.slices || []) {
            const path = slice && slice.source && slice.source.kind === 'path' ? slice.source.path : '';
            if (!path) continue;
            const known = adoptedByPath.get(path);
            if (known) known.slices.push(slice);
            else adoptedByPath.set(path, { study, studyMeta, series, slices: [slice] });
            if ((++seen & 4095) === 0) await maybeYield();
          }
        }
      }
    }

    // Rows carry the listing's root, the backend's canonical form of a root; where that differs
    // from the page's form (a root reached through a link), the index is loaded and pruned under
    // both, so neither rescans nor stale rows follow from the difference.
    const indexRoots = roots.slice();
    const listedRoots = [];
    if (manifest) {
      const known = new Set(indexRoots);
      for (const root of changes ? changes.roots : manifest.roots()) {
        if (!known.has(root)) {
          known.add(root);
          indexRoots.push(root);
          listedRoots.push(root);
        }
      }
    }

    // With the listing's roots the page's own, the listing meets the index rows as they land; a
    // root reached through a link, or a walk, waits for all of them.
    const meetAsTheyLand = Boolean(manifest) && listedRoots.length === 0 && !changes;
    let prior = new Map();
    let priorHadRows = false;
    async function settlePrior() {
      const loaded = [await priorOfRoots];
      if (listedRoots.length > 0 && !loaded[0].error) loaded.push(await settle(loadPrior(listedRoots)));
      const failedLoad = loaded.find((outcome) => outcome.error);
      if (failedLoad) {
        // Files already met as index hits were hits; for the rest, and for the prune, the index
        // counts as not read.
        warn('Desktop scan cache load failed:', failedLoad.error);
        prior.clear();
      } else {
        prior = loaded[0].value;
        if (loaded[1]) for (const [path, hit] of loaded[1].value) prior.set(path, hit);
      }
      priorHadRows = prior.size > 0;
    }
    if (meetAsTheyLand) prior = arrival.map;
    else if (!changes) await settlePrior();
    let hitCount = 0;
    const reading = [];
    if (changes) {
      for (let i = 0; i < manifest.count; i += 1) {
        const path = manifest.pathAt(i);
        reading.push(path);
        if (changes.hadRow(i)) hadRows.add(path);
      }
      priorHadRows = changes.unchangedRenderable + changes.unchangedOther + changes.gone.length + hadRows.size > 0;
    }

    const pruneCutoff = Date.now();

    const batcher = app.scanIndexBatcher.createScanCacheBatcher((entries) => app.sources.saveDesktopScanCacheEntries(entries));

    const studies = new Map();
    const queue = [];
    const seenPaths = new Set();
    const visited = new Set();
    // The loops' shared state lives in one object. Kept as plain variables of this function, the
    // web view's optimising compiler was seen to let a worker that had run many files read the
    // end of the listing as not yet reached (a store from a finally block not seen by the loop that
    // resumed after it), so a second scan in the same page waited forever after its last file.
    const loops = {
      producerDone: false, batchesDone: false, failed: false, failure: null,
      workerWaiters: [], producerWaiters: [], batchWaiters: [], slow: [],
    };

    const wakeWorkers = () => {
      const waiting = loops.workerWaiters;
      loops.workerWaiters = [];
      for (const resolve of waiting) resolve();
    };
    const wakeProducers = () => {
      const waiting = loops.producerWaiters;
      loops.producerWaiters = [];
      for (const resolve of waiting) resolve();
    };
    const wakeBatchers = () => {
      const waiting = loops.batchWaiters;
      loops.batchWaiters = [];
      for (const resolve of waiting) resolve();
    };
    const fail = (error) => {
      if (!loops.failed) {
        loops.failed = true;
        loops.failure = error;
      }
      wakeWorkers();
      wakeProducers();
      wakeBatchers();
    };

    // At most two whole reads of large files at once; waiters are served in arrival order and a
    // freed slot passes straight to the next waiter.
    let largeReadsActive = 0;
    const largeReadWaiters = [];
    async function acquireLargeRead(size) {
      if (!(size > DESKTOP_LARGE_FILE_THRESHOLD)) return () => {};
      if (largeReadsActive < DESKTOP_MAX_CONCURRENT_LARGE_READS) largeReadsActive += 1;
      else await new Promise((resolve) => largeReadWaiters.push(resolve));
      let released = false;
      return () => {
        if (released) return;
        released = true;
        const next = largeReadWaiters.shift();
        if (next) next();
        else largeReadsActive -= 1;
      };
    }

    async function readHeader(path, maxBytes) {
      if (!rt.core || typeof rt.core.invoke !== 'function') return null;
      try {
        const reply = await timed(['headerReadMs', 'readFileMs'], () => rt.core.invoke('read_scan_header', { path, maxBytes }));
        const bytes = app.utils.normalizeBinaryResponse(reply);
        return bytes && bytes.length > 0 ? bytes : null;
      } catch (_error) {
        return null;
      }
    }

    const parse = (bytes, file) => timed(['parseMs'], () => dicom.parseDicomMetadataDetailed(bytes, { fileSize: file && file.size }));

    // The staged read itself is the study sources' own; the scan adds timing and bounds how many
    // large files are read whole at once.
    const scanIo = {
      readHeader,
      parse,
      readWhole: async (entry) => {
        const release = await acquireLargeRead(finiteOrNull(entry.size) || 0);
        try {
          return await timed(['fullReadMs', 'readFileMs'], () => sources.readSliceBuffer({ source: entry.source }, 'scan'));
        } finally {
          release();
        }
      },
    };
    const readDesktopScanMetadata = (entry, explain) => sources.readDesktopScanMetadata(entry, count, { ...scanIo, explain });

    // Rows handed to the batcher whose step has not run yet. The scan goes on while a flush is
    // saved, instead of holding every header read behind it; it waits only once this many rows
    // are ahead of the save, so the batcher's back-pressure still bounds what is held.
    const handing = { rows: 0, waiters: [], drained: [] };
    const handed = () => {
      handing.rows -= 1;
      if (handing.rows < SCAN_ROWS_AHEAD_OF_SAVE) {
        const waiting = handing.waiters;
        handing.waiters = [];
        for (const resolve of waiting) resolve();
      }
      if (handing.rows === 0) {
        const waiting = handing.drained;
        handing.drained = [];
        for (const resolve of waiting) resolve();
      }
    };
    const handedMiss = () => {
      try {
        if (typeof onCacheMissIndexed === 'function') onCacheMissIndexed();
      } catch (error) {
        fail(error);
      }
      handed();
    };
    const allHanded = () => (handing.rows === 0 ? Promise.resolve() : new Promise((resolve) => handing.drained.push(resolve)));

    async function hand(entry, meta, renderable, storedMetaJson, isMiss) {
      const made = createDesktopScanCacheEntry(entry, meta, renderable, storedMetaJson);
      if (!made.entry) {
        progress.cacheRowsUnpersistable += 1;
        warn(`Desktop scan could not create a durable cache row (${made.reason}); the prior index will be preserved for retry.`);
        return;
      }
      const known = prior.get(made.entry.path);
      if (known) known.kept = true;
      hadRows.delete(made.entry.path);
      handing.rows += 1;
      batcher.add(made.entry).then(isMiss ? handedMiss : handed, (error) => {
        fail(error);
        handed();
      });
      while (handing.rows >= SCAN_ROWS_AHEAD_OF_SAVE) await new Promise((resolve) => handing.waiters.push(resolve));
    }

    function finishFile(path) {
      progress.processed += 1;
      progress.currentPath = path;
      emit(false, false, 'processed');
    }

    // A file read in this scan, with its metadata (or none) and, when at hand, their JSON text.
    // `why`: why the read gave no metadata, when it gave none.
    async function acceptMetadata(entry, meta, metaJson = null, why = null) {
      const path = entry.source.path;
      const renderable = sources.isRenderableImageMetadata(meta);
      if (renderable) {
        progress.valid += 1;
        sources.addDesktopPathSliceToStudies(studies, meta, path);
      } else if (meta) {
        countNotListed(whyNotRenderable(meta));
      } else {
        countNotListed(why && why.reason === 'unparsed' ? 'unparsed' : 'notDicom', why && why.error);
      }
      await hand(entry, meta, renderable, metaJson, true);
      finishFile(path);
    }

    async function processDesktopPathFile(entry) {
      const path = entry.source.path;
      if (sources.isSkippedFileName(entry.name)) {
        finishFile(path);
        return;
      }
      let meta;
      let why = null;
      try {
        meta = await readDesktopScanMetadata(entry, (reason, error) => { why = { reason, error }; });
      } catch (error) {
        warn(`Skipping unreadable DICOM file during scan: ${entry.name}`);
        countNotListed('unreadable', error);
        finishFile(path);
        return;
      }
      await acceptMetadata(entry, meta, null, why);
    }

    // First probes in batches: the backend reads many files a call, each probe cut where its
    // Pixel Data begins, and header workers parse them with the page's own parse. What a batch
    // does not settle (a probe refused or not read, a header that needs a larger probe or the whole
    // file, a cut that the parse does not confirm) goes to the per-file staged read. 'unknown'
    // until the first batch answers; 'off' where the backend has no batch read.
    const batches = app.headerBatch;
    let batchMode = headerBatch !== false && rt.core && typeof rt.core.invoke === 'function' ? 'unknown' : 'off';
    let parsePool = null;
    const takeParsePool = () => {
      // The pool's own threshold: a scan of no more first reads parses them on the page's thread.
      if (!parsePool) parsePool = batches.createParsePool();
      return parsePool;
    };
    // The header workers before the pool is asked for a batch; otherwise the pool starts them
    // itself once it has been asked for more files than the threshold.
    const startParseWorkers = () => {
      void takeParsePool().ready();
    };
    let acceptTail = Promise.resolve();

    function toPerFile(entries) {
      for (const entry of entries) loops.slow.push(entry);
      wakeWorkers();
    }

    // Equal to the per-file read's first probe: a cut probe counts only when the parse reached
    // the Pixel Data exactly at the cut, since the parse reads nothing past it.
    function settleProbe(record, parsed, bytes) {
      if (!parsed || record.probeLength === 0) return null;
      let meta = null;
      if (typeof parsed.metaJson === 'string') {
        try {
          meta = JSON.parse(parsed.metaJson);
        } catch (_error) {
          return null;
        }
      }
      if (record.length < record.probeLength && !(meta && parsed.pixelDataOffset === record.length)) return null;
      const head = new Uint8Array(bytes.buffer, record.offset, record.length);
      const error = parsed.error === null || parsed.error === undefined ? null : new Error(parsed.error);
      const verdict = sources.judgeHeaderProbe({ meta, error }, record.probeLength, sources.hasDicmMagic(head), HEADER_PROBE_BYTES);
      if (verdict === 'more') return null;
      count('headerReadCount');
      count(verdict === 'hit' ? 'headerHitCount' : (verdict === 'short' ? 'headerShortCount' : 'headerRejectedCount'));
      return verdict === 'hit' ? { meta, metaJson: parsed.metaJson } : { meta: null, metaJson: null, why: { reason: verdict } };
    }

    // One settled record or null per entry; null for the whole batch when the call failed.
    async function readBatch(chunk) {
      let bytes;
      let records;
      try {
        const paths = chunk.map((entry) => entry.source.path);
        const reply = await timed(['headerReadMs', 'readFileMs'],
          () => rt.core.invoke('read_scan_headers', { paths, maxBytes: HEADER_PROBE_BYTES }));
        bytes = app.utils.normalizeBinaryResponse(reply);
        records = batches.decodeReply(bytes, chunk.length);
      } catch (error) {
        if (batchMode === 'unknown') {
          batchMode = 'off';
          warn('Desktop batch header reads unavailable, reading headers one file at a time:', error);
          wakeWorkers();
          wakeBatchers();
        } else {
          warn('Desktop batch header read failed; reading its files one at a time:', error);
        }
        return null;
      }
      batchMode = 'on';
      const files = [];
      const index = [];
      records.forEach((record, i) => {
        if (record.status !== batches.STATUS_READ || sources.isSkippedFileName(chunk[i].name)) return;
        files.push({ offset: record.offset, length: record.length, fileSize: chunk[i].size });
        index.push(i);
      });
      takeParsePool();
      const parsed = files.length > 0 ? await timed(['parseMs'], () => parsePool.parse(bytes.buffer, files)) : [];
      const settled = new Array(chunk.length).fill(null);
      index.forEach((i, k) => { settled[i] = settleProbe(records[i], parsed[k], bytes); });
      return settled;
    }

    async function processBatch(chunk) {
      // Batches hand their files on in the order they were taken, so that files reach the study
      // map in listing order.
      const previous = acceptTail;
      let release;
      acceptTail = new Promise((resolve) => { release = resolve; });
      try {
        const settled = await readBatch(chunk);
        await previous;
        const later = [];
        for (let i = 0; i < chunk.length; i += 1) {
          if (loops.failed) return;
          const result = settled ? settled[i] : null;
          if (result) await acceptMetadata(chunk[i], result.meta, result.metaJson, result.why);
          else later.push(chunk[i]);
          // The files of one batch, and of the batches that answered with it, are taken in without
          // a turn of the event loop in between: the page gets its turn here.
          await maybeYield();
        }
        if (later.length > 0) toPerFile(later);
      } finally {
        release();
      }
    }

    async function batchLoop() {
      try {
        for (;;) {
          while (batchMode !== 'off' && !loops.failed && !loops.producerDone
            && (queue.length < HEADER_BATCH_FILES || loops.slow.length >= DESKTOP_PATH_QUEUE_HIGH_WATER_MARK)) {
            await new Promise((resolve) => loops.batchWaiters.push(resolve));
          }
          if (loops.failed || batchMode === 'off' || queue.length === 0) return;
          const chunk = queue.splice(0, HEADER_BATCH_FILES);
          if (queue.length <= DESKTOP_PATH_QUEUE_LOW_WATER_MARK) wakeProducers();
          await processBatch(chunk);
          await maybeYield();
        }
      } catch (error) {
        fail(error);
      }
    }

    function getDesktopScanCacheHit(entry) {
      const hit = prior.get(entry.source.path);
      if (!hit) return null;
      if (hit.size !== finiteOrNull(entry.size) || hit.modifiedMs !== finiteOrNull(entry.modifiedMs)) return null;
      if (hit.renderable && hit.lean) {
        // A row without its metadata is a hit only where the adopted studies hold the file; any
        // other is read again, as a row whose metadata do not parse is.
        if (!hit.adopted) {
          const from = adoptedByPath.get(entry.source.path);
          if (!from) return null;
          hit.adopted = from;
          const bounded = adoptedIndex.rewrites.get(entry.source.path);
          if (bounded) {
            hit.meta = bounded;
            hit.rewrite = true;
          }
        }
        return hit;
      }
      if (hit.renderable) {
        if (!hit.meta) {
          if (!hit.metaJson) return null;
          try {
            hit.meta = JSON.parse(hit.metaJson);
          } catch (_error) {
            return null;
          }
          if (!hit.meta || typeof hit.meta !== 'object') {
            hit.meta = null;
            return null;
          }
          // A row kept from before frame counts were bounded is bounded by its file's size, and
          // written again in that form.
          const bounded = dicom.boundFrameCountToFileSize(hit.meta, hit.size);
          if (bounded !== hit.meta) {
            hit.meta = bounded;
            hit.rewrite = true;
          }
          // Only a row written again needs the text, and it is made anew then: a large index
          // would otherwise be held twice, as text and as records, for the rest of the scan.
          hit.metaJson = null;
        }
      }
      return hit;
    }

    // Answers a promise only when the row has to be written again; an ordinary hit is finished at
    // once, so that a long run of hits costs no turn of the event loop per file.
    function handleCacheHit(entry, hit) {
      const path = entry.source.path;
      progress.discovered += 1;
      emit(false, false, 'discovered');
      const renderable = hit.renderable && Boolean(hit.meta || hit.adopted);
      if (renderable) {
        progress.valid += 1;
        if (hit.adopted) sources.addAdoptedSlices(studies, hit.adopted, seriesLinks);
        else sources.addDesktopPathSliceToStudies(studies, hit.meta, path);
      } else {
        countNotListed('earlier');
      }
      // A row whose metadata had to be corrected is written again.
      if (renderable && hit.rewrite) {
        return hand(entry, hit.meta, renderable, null, false).then(() => finishFile(path));
      }
      // The row stays as it is: same path, size, time and metadata. Rewriting it would send the
      // whole index back to the database on every rescan; the prune below keeps it by its path.
      const problem = rowProblem(entry);
      if (!problem) {
        hit.kept = true;
        hitCount += 1;
      } else {
        progress.cacheRowsUnpersistable += 1;
        warn(`Desktop scan could not create a durable cache row (${problem}); the prior index will be preserved for retry.`);
      }
      finishFile(path);
      return null;
    }

    // Files the backend found unchanged against their rows: counted as index hits are, without
    // an entry or a row of their own; reported at every 200 files as hits one by one would be.
    function countUnchanged(images, others) {
      progress.valid += images;
      if (others > 0) {
        progress.notListed += others;
        const known = notListed.get('earlier');
        if (known) known.count += others;
        else notListed.set('earlier', { count: others, example: '' });
      }
      hitCount += images + others;
      let left = images + others;
      while (left > 0) {
        const step = Math.min(left, SCAN_PROGRESS_UPDATE_INTERVAL - (progress.discovered % SCAN_PROGRESS_UPDATE_INTERVAL));
        progress.discovered += step;
        progress.processed += step;
        left -= step;
        emit(false, false, 'processed');
      }
    }

    function countSkipped(entry) {
      progress.discovered += 1;
      emit(false, false, 'discovered');
      finishFile(entry.source.path);
    }

    async function enqueue(entry) {
      queue.push(entry);
      progress.discovered += 1;
      emit(false, false, 'discovered');
      if (batchMode === 'off') wakeWorkers();
      else if (queue.length >= HEADER_BATCH_FILES) wakeBatchers();
      while (queue.length >= DESKTOP_PATH_QUEUE_HIGH_WATER_MARK && !loops.failed) {
        await new Promise((resolve) => loops.producerWaiters.push(resolve));
      }
    }

    async function processDesktopPathDicomDirFile(entry) {
      const path = entry.source.path;
      progress.discovered += 1;
      emit(false, false, 'discovered');
      try {
        const bytes = await timed(['fullReadMs', 'readFileMs'], () => sources.readSliceBuffer({ source: entry.source }, 'scan'));
        const result = (await timed(['parseMs'], () => dicom.parseDicomDirectoryDetailed(bytes, path))) || {};
        if (result.error || !Array.isArray(result.entries) || result.entries.length === 0) {
          warn(`Skipping unreadable DICOMDIR during scan: ${path}`);
        }
      } catch (_error) {
        warn(`Skipping unreadable DICOMDIR during scan: ${path}`);
      }
      finishFile(path);
    }

    // The common route of a file found by the listing or the walk: a promise while the file
    // waits (queued, or its row written again), null when it was settled at once.
    function offerFile(entry) {
      if (sources.isSkippedFileName(entry.name)) {
        countSkipped(entry);
        return null;
      }
      const hit = getDesktopScanCacheHit(entry);
      return hit ? handleCacheHit(entry, hit) : enqueue(entry);
    }

    async function manifestPass() {
      const listing = manifest;
      manifest = null;
      // A first scan of a large library reads every file it lists: the header workers start loading
      // now, while the first batches are read and parsed here.
      const indexEmpty = prior.size === 0 && (!meetAsTheyLand || arrival.done);
      if (indexEmpty && batchMode !== 'off' && listing.count > batches.WORKERS_AFTER_FILES) startParseWorkers();
      const dicomDirs = [];
      for (let i = 0; i < listing.count; i += 1) {
        if (listing.isDicomDir(i)) dicomDirs.push(i);
        if ((i & 4095) === 4095) await maybeYield();
      }
      const first = dicomDirs.length > 0 ? new Set(dicomDirs) : null;
      // A promise only when the file waits.
      const take = (i) => {
        const entry = listing.entry(i);
        if (!entry || seenPaths.has(entry.source.path)) return null;
        seenPaths.add(entry.source.path);
        return isDicomDirName(entry.name) ? processDesktopPathDicomDirFile(entry) : offerFile(entry);
      };
      for (const i of dicomDirs) {
        if (loops.failed) return;
        await take(i);
        await maybeYield();
      }
      for (let i = 0; i < listing.count; i += 1) {
        if (loops.failed) return;
        if (first && first.has(i)) continue;
        if (meetAsTheyLand && !arrival.done) await arrival.cover(listing.pathAt(i));
        const waiting = take(i);
        if (waiting) await waiting;
        // Index hits finish without a wait, so a long run of them gives the page its turn here.
        if (Date.now() - lastYield >= SCAN_YIELD_INTERVAL_MS) await maybeYield();
      }
    }

    async function enrichDesktopScanFileEntry(entry) {
      if (typeof fs.stat !== 'function') return entry;
      try {
        const status = await fs.stat(entry.source.path);
        const size = status ? (finiteOrNull(status.size) !== null ? status.size : finiteOrNull(status.len)) : null;
        entry.size = size;
        entry.modifiedMs = statModifiedMs(status);
      } catch (_error) {
        // Without a status the file is still read; its row then cannot be made and the scan
        // reports the incomplete index instead of pruning what it could not confirm.
      }
      return entry;
    }

    async function walk() {
      const stack = [];
      for (let i = roots.length - 1; i >= 0; i -= 1) stack.push({ path: roots[i], depth: 0, root: roots[i] });
      while (stack.length > 0 && !loops.failed) {
        const folder = stack.pop();
        if (visited.has(folder.path)) {
          warn('Skipping already-visited desktop scan path:', folder.path);
          continue;
        }
        visited.add(folder.path);
        let listing = null;
        let readError = null;
        await timed(['readDirMs'], async () => {
          try {
            listing = await fs.readDir(folder.path);
          } catch (error) {
            readError = error || new Error(`Failed to access path: ${folder.path}`);
          }
        });
        if (readError) {
          const found = await sources.resolveDesktopPathSource(fs, folder.path, readError);
          for (const file of found) {
            const entry = { name: file.name, source: file.source, rootPath: folder.root, size: null, modifiedMs: null };
            if (seenPaths.has(entry.source.path)) continue;
            seenPaths.add(entry.source.path);
            if (sources.isSkippedFileName(entry.name)) {
              countSkipped(entry);
              continue;
            }
            await enrichDesktopScanFileEntry(entry);
            await enqueue(entry);
          }
          await maybeYield();
          continue;
        }
        const items = Array.isArray(listing) ? listing.filter((item) => item && typeof item.name === 'string' && item.name) : [];
        for (const item of items) {
          if (loops.failed) return;
          if (!item.isFile || item.isSymlink || !isDicomDirName(item.name)) continue;
          const path = joinPathSegments(folder.path, item.name);
          if (seenPaths.has(path)) continue;
          seenPaths.add(path);
          await processDesktopPathDicomDirFile({ name: item.name, source: { kind: 'path', path }, rootPath: folder.root });
        }
        for (const item of items) {
          if (loops.failed) return;
          const child = joinPathSegments(folder.path, item.name);
          if (item.isSymlink) {
            warn('Skipping symlink during desktop scan:', child);
          } else if (item.isDirectory) {
            if (sources.isSkippedFolderName(item.name)) continue;
            if (folder.depth >= maxDepth) {
              warn('Skipping path beyond desktop scan depth limit:', child);
              continue;
            }
            stack.push({ path: child, depth: folder.depth + 1, root: folder.root });
          } else if (item.isFile && !isDicomDirName(item.name)) {
            if (seenPaths.has(child)) continue;
            seenPaths.add(child);
            const entry = { name: item.name, source: { kind: 'path', path: child }, rootPath: folder.root, size: null, modifiedMs: null };
            if (sources.isSkippedFileName(entry.name)) {
              countSkipped(entry);
              continue;
            }
            await enrichDesktopScanFileEntry(entry);
            await offerFile(entry);
          }
        }
        await maybeYield();
      }
    }

    // The per-file loops take what the batches left, and the queue itself when there are no
    // batches.
    function takeForFile() {
      if (loops.slow.length > 0) {
        const entry = loops.slow.shift();
        if (loops.slow.length <= DESKTOP_PATH_QUEUE_LOW_WATER_MARK) wakeBatchers();
        return entry;
      }
      if (batchMode === 'off' && queue.length > 0) {
        const entry = queue.shift();
        if (queue.length <= DESKTOP_PATH_QUEUE_LOW_WATER_MARK) wakeProducers();
        return entry;
      }
      return null;
    }

    async function workerLoop() {
      try {
        for (;;) {
          let entry = takeForFile();
          while (!entry && !(loops.producerDone && loops.batchesDone) && !loops.failed) {
            await new Promise((resolve) => loops.workerWaiters.push(resolve));
            entry = takeForFile();
          }
          if (loops.failed || !entry) return;
          await processDesktopPathFile(entry);
          await maybeYield();
        }
      } catch (error) {
        fail(error);
      }
    }

    const stopNoting = sources.noteDuplicatesIn(duplicates);
    const workers = [];
    const batchLoops = [];
    if (batchMode === 'off') loops.batchesDone = true;
    else for (let i = 0; i < HEADER_BATCHES_IN_FLIGHT; i += 1) batchLoops.push(batchLoop());
    for (let i = 0; i < DESKTOP_PATH_SCAN_CONCURRENCY; i += 1) workers.push(workerLoop());
    emit(true);
    if (changes) countUnchanged(changes.unchangedRenderable, changes.unchangedOther);
    try {
      if (manifest) await manifestPass();
      else await walk();
    } catch (error) {
      fail(error);
    }
    loops.producerDone = true;
    wakeWorkers();
    wakeBatchers();
    try {
      await Promise.all(batchLoops);
      loops.batchesDone = true;
      wakeWorkers();
      await Promise.all(workers);
    } finally {
      stopNoting();
      if (parsePool) parsePool.close();
    }
    await allHanded();
    if (meetAsTheyLand) await settlePrior();

    if (loops.failed) {
      // Rows of this scan may have been saved: the map shown until now no longer holds the index.
      scanChanges.forget(adopted);
      try {
        await batcher.finish();
      } catch (error) {
        warn('Desktop scan could not save its accepted cache rows:', error);
      }
      throw loops.failure instanceof Error ? loops.failure : new Error(errorText(loops.failure, 'Desktop scan failed'));
    }

    const stats = await batcher.finish();
    const missing = (Number(stats && stats.unsavedRows) || 0) + progress.cacheRowsUnpersistable;
    if (missing > 0) {
      scanChanges.forget(adopted);
      const reason = stats && stats.failureReason ? ` Reason: ${stats.failureReason}` : '';
      throw new Error(`Desktop scan-cache persistence was incomplete for ${missing} imaging ${missing === 1 ? 'file' : 'files'}; `
        + `the prior index was preserved for retry.${reason}`);
    }
    if ((Number(stats && stats.savedRows) || 0) > 0 || hitCount > 0) {
      try {
        if (hitCount > 0) {
          // Index hits were not rewritten, so the rows to drop are named: every prior row that
          // was neither a hit nor written again by this scan (a file gone, or no longer readable).
          // Walked in parts with the page's turn between them: a large index in one go held
          // the page for tens of milliseconds at the end of every rescan.
          const gone = [];
          let seen = 0;
          for (const [path, row] of prior) {
            if (!row.kept) gone.push(path);
            if ((++seen & 4095) === 0) await maybeYield();
          }
          if (changes) {
            for (const path of changes.gone) gone.push(path);
            for (const path of hadRows) gone.push(path);
          }
          if (gone.length > 0) {
            await notes.pruneDesktopScanCacheEntries(indexRoots, { scannerVersion: SCANNER_VERSION, paths: gone });
          }
        } else {
          await notes.pruneDesktopScanCacheEntries(indexRoots, { scannerVersion: SCANNER_VERSION, beforeUpdatedAt: pruneCutoff });
        }
      } catch (error) {
        // Stale rows only cost their space until the next complete scan prunes them.
        warn('Desktop scan cache prune failed:', error);
      }
    } else if (priorHadRows) {
      warn('Desktop scan returned no cache rows; preserving the previously populated scan cache.');
    }
    // A study at a time, with the page's turn between them once the budget is spent: the slices
    // of a large library sorted in one go held the page for tens of milliseconds.
    await timed(['finalizeMs'], async () => {
      for (const study of studies.values()) {
        sources.finalizeStudy(study);
        await maybeYield();
      }
    });
    let result = studies;
    let files = null;
    if (changes) {
      const drop = new Set(changes.gone);
      for (const path of reading) drop.add(path);
      for (const path of heldIndex.reread) drop.add(path);
      const restore = sources.noteDuplicatesIn(duplicates);
      let applied;
      try {
        applied = await scanChanges.applyToHeld(adopted, heldIndex, studies, drop, maybeYield);
      } finally {
        restore();
      }
      // The held map must have held every unchanged image file and nothing else; where it did not
      // (rows written meanwhile by something else), the whole index is compared here instead.
      if (heldIndex.files - applied.droppedFiles !== changes.unchangedRenderable) {
        warn('Desktop scan index and the library shown differ; rescanning against the whole index.');
        scanChanges.forget(adopted);
        return loadStudiesFromDesktopPaths(paths, { ...options, adopted: null });
      }
      result = applied.studies;
      files = applied.files;
    }
    scanChanges.markHeld(result, { roots: given, reread: Array.from(duplicates), files });
    progress.currentPath = '';
    progress.notListedReasons = notListedReasons();
    emit(true, true);
    return result;
  }


  app.libraryScan = {
    DESKTOP_PATH_QUEUE_HIGH_WATER_MARK,
    DESKTOP_PATH_QUEUE_LOW_WATER_MARK,
    DESKTOP_LARGE_FILE_THRESHOLD,
    DESKTOP_MAX_CONCURRENT_LARGE_READS,
    SCAN_YIELD_INTERVAL_MS,
    createDesktopScanCacheEntry,
    loadStudiesFromDesktopPaths,
  };
  app.sources.scanDroppedPathsWith(loadStudiesFromDesktopPaths);
})(typeof window !== 'undefined' ? window : globalThis);
