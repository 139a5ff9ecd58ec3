// The workers: the queue the walker fills, the per-file loops that read what the batches left
// (or the whole queue where there are no batches), the bound on whole reads of large files, and
// the first failure, which stops every loop.

// The loops' shared state lives in one object. Kept as plain variables of the scan, the web
// view's optimising compiler was seen to let a worker that had run many files read the end of
// the listing as not yet reached (a store from a finally block not seen by the loop that resumed
// after it), so a second scan in the same page waited forever after its last file.
function createLoops() {
  return {
    producerDone: false, batchesDone: false, failed: false, failure: null,
    workerWaiters: [], producerWaiters: [], batchWaiters: [], slow: [],
  };
}

const wakeWorkers = (run) => wakeAll(run.loops, 'workerWaiters');
const wakeProducers = (run) => wakeAll(run.loops, 'producerWaiters');
const wakeBatchers = (run) => wakeAll(run.loops, 'batchWaiters');

function fail(run, error) {
  const { loops } = run;
  if (!loops.failed) {
    loops.failed = true;
    loops.failure = error;
  }
  wakeWorkers(run);
  wakeProducers(run);
  wakeBatchers(run);
}

// At most two whole reads of large files at once; waiters are served in arrival order and a
// freed slot passes straight to the next waiter.
async function acquireLargeRead(run, size) {
  const reads = run.largeReads;
  if (!(size > DESKTOP_LARGE_FILE_THRESHOLD)) return () => {};
  if (reads.active < DESKTOP_MAX_CONCURRENT_LARGE_READS) reads.active += 1;
  else await new Promise((resolve) => reads.waiters.push(resolve));
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const next = reads.waiters.shift();
    if (next) next();
    else reads.active -= 1;
  };
}

async function readHeader(run, path, maxBytes) {
  const { rt } = run;
  if (!rt.core || typeof rt.core.invoke !== 'function') return null;
  try {
    const reply = await timed(run, ['headerReadMs', 'readFileMs'], () => rt.core.invoke('read_scan_header', { path, maxBytes }));
    const bytes = app.utils.normalizeBinaryResponse(reply);
    return bytes && bytes.length > 0 ? bytes : null;
  } catch (_error) {
    return null;
  }
}

async function readWhole(run, entry) {
  const release = await acquireLargeRead(run, finiteOrNull(entry.size) || 0);
  try {
    return await timed(run, ['fullReadMs', 'readFileMs'], () => run.sources.readSliceBuffer({ source: entry.source }, 'scan'));
  } finally {
    release();
  }
}

// The staged read itself is the study sources' own; the scan adds timing and bounds how many
// large files are read whole at once.
function createScanIo(run) {
  return {
    readHeader: (path, maxBytes) => readHeader(run, path, maxBytes),
    parse: (bytes, file) => timed(run, ['parseMs'], () => run.dicom.parseDicomMetadataDetailed(bytes, { fileSize: file && file.size })),
    readWhole: (entry) => readWhole(run, entry),
  };
}

async function processDesktopPathFile(run, entry) {
  const path = entry.source.path;
  if (run.sources.isSkippedFileName(entry.name)) {
    finishFile(run, path);
    return;
  }
  let meta;
  let why = null;
  try {
    meta = await run.sources.readDesktopScanMetadata(entry, run.count, {
      ...run.scanIo, explain: (reason, error) => { why = { reason, error }; },
    });
  } catch (error) {
    warn(`Skipping unreadable DICOM file during scan: ${entry.name}`);
    countNotListed(run, 'unreadable', error);
    finishFile(run, path);
    return;
  }
  await acceptMetadata(run, entry, meta, null, why);
}

async function enqueue(run, entry) {
  const { queue, loops } = run;
  queue.push(entry);
  run.progress.discovered += 1;
  emit(run, false, false, 'discovered');
  if (run.batchMode === 'off') wakeWorkers(run);
  else if (queue.length >= HEADER_BATCH_FILES) wakeBatchers(run);
  while (queue.length >= DESKTOP_PATH_QUEUE_HIGH_WATER_MARK && !loops.failed) {
    await new Promise((resolve) => loops.producerWaiters.push(resolve));
  }
}

// The per-file loops take what the batches left, and the queue itself when there are no
// batches.
function takeForFile(run) {
  const { queue, loops } = run;
  if (loops.slow.length > 0) {
    const entry = loops.slow.shift();
    if (loops.slow.length <= DESKTOP_PATH_QUEUE_LOW_WATER_MARK) wakeBatchers(run);
    return entry;
  }
  if (run.batchMode === 'off' && queue.length > 0) {
    const entry = queue.shift();
    if (queue.length <= DESKTOP_PATH_QUEUE_LOW_WATER_MARK) wakeProducers(run);
    return entry;
  }
  return null;
}

async function workerLoop(run) {
  const { loops } = run;
  try {
    for (;;) {
      let entry = takeForFile(run);
      while (!entry && !(loops.producerDone && loops.batchesDone) && !loops.failed) {
        await new Promise((resolve) => loops.workerWaiters.push(resolve));
        entry = takeForFile(run);
      }
      if (loops.failed || !entry) return;
      await processDesktopPathFile(run, entry);
      await maybeYield(run);
    }
  } catch (error) {
    fail(run, error);
  }
}
