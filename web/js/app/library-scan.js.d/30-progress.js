// A scan's progress: the counts its reports carry, why files are not listed, the timing it keeps
// when asked to, and the page's turn between its steps.

function createProgress(captureTiming) {
  const progress = { discovered: 0, processed: 0, valid: 0, cacheRowsUnpersistable: 0, notListed: 0, currentPath: '' };
  if (captureTiming) {
    for (const field of TIMING_FIELDS) progress[field] = 0;
    for (const field of TIMING_COUNTS) progress[field] = 0;
  }
  return progress;
}

function countNotListed(run, reason, error = null) {
  run.progress.notListed += 1;
  const known = run.notListed.get(reason);
  if (known) known.count += 1;
  else run.notListed.set(reason, { count: 1, example: error ? errorText(error, '') : '' });
}

function notListedReasons(run) {
  return Object.keys(NOT_LISTED_REASONS).filter((key) => run.notListed.has(key)).map((key) => {
    const { count, example } = run.notListed.get(key);
    const shown = { reason: NOT_LISTED_REASONS[key], count };
    // The first failure's own words, for the reasons where they say more than the reason does.
    if (example && (key === 'unparsed' || key === 'unreadable')) shown.example = example;
    return shown;
  });
}

function count(run, field) {
  if (run.captureTiming) run.progress[field] += 1;
}

async function timed(run, fields, task) {
  if (!run.clock) return task();
  const start = run.clock();
  try {
    return await task();
  } finally {
    const spent = run.clock() - start;
    for (const field of fields) run.progress[field] += spent;
  }
}

// A report per 200 files discovered or processed, plus the first processed file and the moment
// the processed count catches up; the rules are taken at the count that just moved, so a long
// listing before the first file finishes does not send a report per file.
function emit(run, force = false, complete = false, moved = null) {
  if (typeof run.onProgress !== 'function') return;
  const { discovered, processed } = run.progress;
  const due = force || discovered === 0
    || (moved === 'discovered' && discovered % SCAN_PROGRESS_UPDATE_INTERVAL === 0)
    || (moved === 'processed' && (processed === 1 || processed % SCAN_PROGRESS_UPDATE_INTERVAL === 0
      || processed === discovered));
  if (!due) return;
  try {
    run.onProgress({ ...run.progress, complete });
  } catch (error) {
    warn('Desktop path scan progress callback failed:', error);
  }
}

function finishFile(run, path) {
  run.progress.processed += 1;
  run.progress.currentPath = path;
  emit(run, false, false, 'processed');
}

// The page's turn is a posted task, not a zero-delay timer: a timer set from within a timer
// (as each yield after the first is) waits at least 4 ms, so a scan that yields every 16 ms
// stood idle a fifth of its time.
// Whether the scan has held the page for its interval; a loop that checks this first costs no wait
// per step while it is not.
const turnDue = (run) => Date.now() - run.lastYield >= SCAN_YIELD_INTERVAL_MS;

async function maybeYield(run) {
  if (!turnDue(run)) return;
  await run.turns.pause();
  run.lastYield = Date.now();
}
