// One scan from start to end: its scan-run object, the steps in their order, and what the end
// does with the index (the rows saved, the rows pruned) and with a rescan held against it.

// Everything one call knows, in one object that every piece is handed.
function createScanRun(paths, options) {
  const {
    maxDepth = DESKTOP_MAX_SCAN_DEPTH, onProgress = null, onCacheMissIndexed = null, captureTiming = false,
    headerBatch = true, adopted = null,
  } = options || {};
  const rt = global.__RUNTIME__;
  const fs = rt && rt.fs;
  if (!fs || typeof fs.readDir !== 'function') throw new Error('Desktop file APIs unavailable');
  const run = {
    paths, options, maxDepth, onProgress, onCacheMissIndexed, captureTiming, adopted,
    rt, fs, sources: app.sources, dicom: app.dicom, notes: global.NotesAPI, scanChanges: app.scanChanges, batches: app.headerBatch,
    clock: captureTiming
      ? () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now())
      : null,
    progress: createProgress(captureTiming),
    // Why files are not listed: per reason, how many and the first failure's words.
    notListed: new Map(),
    count: null,
    given: (Array.isArray(paths) ? paths : [paths]).filter((p) => typeof p === 'string' && p),
    roots: [],
    firstRoot: '',
    turns: null,
    lastYield: 0,
    giveTurn: null,
    // The rescan held against the index, and what the backend found different from it.
    heldIndex: null,
    changes: null,
    // Paths of files read again whose rows the index holds, until their rows are handed on; the
    // rest of them are pruned with the rows of files that are gone.
    hadRows: new Set(),
    // Files left out as duplicates of files already in the map; a rescan reads them again.
    duplicates: new Set(),
    adoptedIndex: null,
    adoptedByPath: null,
    seriesLinks: new Map(),
    arrival: createArrival(),
    priorOfRoots: null,
    manifest: null,
    indexRoots: [],
    listedRoots: [],
    meetAsTheyLand: false,
    prior: new Map(),
    priorHadRows: false,
    hitCount: 0,
    // The listed paths of a rescan held against the index: every one of them is read again.
    reading: [],
    pruneCutoff: 0,
    batcher: null,
    studies: new Map(),
    queue: [],
    seenPaths: new Set(),
    visited: new Set(),
    loops: createLoops(),
    largeReads: { active: 0, waiters: [] },
    handing: { rows: 0, waiters: [], drained: [] },
    scanIo: null,
    batchMode: initialBatchMode(rt, headerBatch),
    parsePool: null,
    acceptTail: Promise.resolve(),
  };
  run.count = (field) => count(run, field);
  run.giveTurn = () => maybeYield(run);
  run.scanIo = createScanIo(run);
  return run;
}

// The walk or the listing feeds the queue while the batches and the workers read it; done when
// every file is settled and every row handed on.
async function readEveryFile(run) {
  const { loops } = run;
  const stopNoting = run.sources.noteDuplicatesIn(run.duplicates);
  const workers = [];
  const batchLoops = [];
  if (run.batchMode === 'off') loops.batchesDone = true;
  else for (let i = 0; i < HEADER_BATCHES_IN_FLIGHT; i += 1) batchLoops.push(batchLoop(run));
  for (let i = 0; i < DESKTOP_PATH_SCAN_CONCURRENCY; i += 1) workers.push(workerLoop(run));
  emit(run, true);
  if (run.changes) countUnchanged(run, run.changes.unchangedRenderable, run.changes.unchangedOther);
  try {
    if (run.manifest) await manifestPass(run);
    else await walk(run);
  } catch (error) {
    fail(run, error);
  }
  loops.producerDone = true;
  wakeWorkers(run);
  wakeBatchers(run);
  try {
    await Promise.all(batchLoops);
    loops.batchesDone = true;
    wakeWorkers(run);
    await Promise.all(workers);
  } finally {
    stopNoting();
    if (run.parsePool) run.parsePool.close();
  }
  await allHanded(run);
  if (run.meetAsTheyLand) await settlePrior(run);
}

async function pruneIndex(run) {
  const { prior, changes, notes } = run;
  if (run.hitCount > 0) {
    // Index hits were not rewritten, so the rows to drop are named: every prior row that
    // was neither a hit nor written again by this scan (a file gone, or no longer readable).
    // Walked in parts with the page's turn between them: a large index in one go held
    // the page for tens of milliseconds at the end of every rescan.
    const gone = [];
    let seen = 0;
    for (const [path, row] of prior) {
      if (!row.kept) gone.push(path);
      if ((++seen & 4095) === 0) await maybeYield(run);
    }
    if (changes) {
      for (const path of changes.gone) gone.push(path);
      for (const path of run.hadRows) gone.push(path);
    }
    if (gone.length > 0) {
      await notes.pruneDesktopScanCacheEntries(run.indexRoots, { scannerVersion: SCANNER_VERSION, paths: gone });
    }
  } else {
    await notes.pruneDesktopScanCacheEntries(run.indexRoots, { scannerVersion: SCANNER_VERSION, beforeUpdatedAt: run.pruneCutoff });
  }
}

async function loadStudiesFromDesktopPaths(paths, options = {}) {
  const run = createScanRun(paths, options);
  const { sources, scanChanges, adopted } = run;
  for (const root of run.given) run.roots.push(await normalizeRoot(run.rt, root));
  run.firstRoot = run.roots[0] || '';
  run.turns = sources.pageTurns(0);
  run.lastYield = Date.now();

  run.heldIndex = scanChanges.heldFor(adopted, run.given);
  await compareWithIndex(run);
  run.adoptedIndex = !run.changes && adopted instanceof Map ? sources.adoptedIndexOf(adopted) : null;
  run.adoptedByPath = run.adoptedIndex ? new Map() : null;
  run.priorOfRoots = run.changes ? null : settle(loadPrior(run, run.roots, run.arrival));
  if (run.priorOfRoots) run.priorOfRoots.then(() => run.arrival.finish());
  else run.arrival.finish();
  await readListing(run);
  await indexAdoptedSlices(run);
  listIndexRoots(run);
  await takePrior(run);

  run.pruneCutoff = Date.now();
  run.batcher = app.scanIndexBatcher.createScanCacheBatcher((entries) => app.sources.saveDesktopScanCacheEntries(entries));
  await readEveryFile(run);

  const { loops, progress, batcher, studies, changes, heldIndex } = run;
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
  if ((Number(stats && stats.savedRows) || 0) > 0 || run.hitCount > 0) {
    try {
      await pruneIndex(run);
    } catch (error) {
      // Stale rows only cost their space until the next complete scan prunes them.
      warn('Desktop scan cache prune failed:', error);
    }
  } else if (run.priorHadRows) {
    warn('Desktop scan returned no cache rows; preserving the previously populated scan cache.');
  }
  // A study at a time, with the page's turn between them once the budget is spent: the slices
  // of a large library sorted in one go held the page for tens of milliseconds.
  await timed(run, ['finalizeMs'], async () => {
    for (const study of studies.values()) {
      sources.finalizeStudy(study);
      await maybeYield(run);
    }
  });
  let result = studies;
  let files = null;
  if (changes) {
    const drop = new Set(changes.gone);
    for (const path of run.reading) drop.add(path);
    for (const path of heldIndex.reread) drop.add(path);
    const restore = sources.noteDuplicatesIn(run.duplicates);
    let applied;
    try {
      applied = await scanChanges.applyToHeld(adopted, heldIndex, studies, drop, run.giveTurn);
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
  scanChanges.markHeld(result, { roots: run.given, reread: Array.from(run.duplicates), files });
  progress.currentPath = '';
  progress.notListedReasons = notListedReasons(run);
  emit(run, true, true);
  return result;
}
