// A file read in this scan: its slice into the study map, its row handed to the index batcher.
// Rows handed to the batcher whose step has not run yet are counted (run.handing). The scan goes
// on while a flush is saved, instead of holding every header read behind it; it waits only once
// this many rows are ahead of the save, so the batcher's back-pressure still bounds what is held.

function handed(run) {
  const { handing } = run;
  handing.rows -= 1;
  if (handing.rows < SCAN_ROWS_AHEAD_OF_SAVE) wakeAll(handing, 'waiters');
  if (handing.rows === 0) wakeAll(handing, 'drained');
}

function handedMiss(run) {
  try {
    if (typeof run.onCacheMissIndexed === 'function') run.onCacheMissIndexed();
  } catch (error) {
    fail(run, error);
  }
  handed(run);
}

const allHanded = (run) => (run.handing.rows === 0 ? Promise.resolve() : new Promise((resolve) => run.handing.drained.push(resolve)));

async function untilCaughtUp(run) {
  const { handing } = run;
  while (handing.rows >= SCAN_ROWS_AHEAD_OF_SAVE) await new Promise((resolve) => handing.waiters.push(resolve));
}

// Hands the file's row to the batcher. Answers a promise only while that many rows are ahead of
// the save, settled once it has caught up: a run of files taken in costs no turn of the event
// loop each.
function hand(run, entry, meta, renderable, storedMetaJson, isMiss) {
  const { handing } = run;
  const made = createDesktopScanCacheEntry(entry, meta, renderable, storedMetaJson);
  if (!made.entry) {
    run.progress.cacheRowsUnpersistable += 1;
    warn(`Desktop scan could not create a durable cache row (${made.reason}); the prior index will be preserved for retry.`);
    return null;
  }
  const known = run.prior.get(made.entry.path);
  if (known) known.kept = true;
  run.hadRows.delete(made.entry.path);
  handing.rows += 1;
  run.batcher.add(made.entry).then(isMiss ? () => handedMiss(run) : () => handed(run), (error) => {
    fail(run, error);
    handed(run);
  });
  return handing.rows >= SCAN_ROWS_AHEAD_OF_SAVE ? untilCaughtUp(run) : null;
}

// A file read in this scan, with its metadata (or none) and, when at hand, their JSON text.
// `why`: why the read gave no metadata, when it gave none. Answers a promise only when the row
// waits for the batcher (see hand).
function acceptMetadata(run, entry, meta, metaJson = null, why = null) {
  const { sources } = run;
  const path = entry.source.path;
  const renderable = sources.isRenderableImageMetadata(meta);
  if (renderable) {
    run.progress.valid += 1;
    sources.addDesktopPathSliceToStudies(run.studies, meta, path);
  } else if (meta) {
    countNotListed(run, whyNotRenderable(meta));
  } else {
    countNotListed(run, why && why.reason === 'unparsed' ? 'unparsed' : 'notDicom', why && why.error);
  }
  const waiting = hand(run, entry, meta, renderable, metaJson, true);
  if (waiting) return waiting.then(() => finishFile(run, path));
  finishFile(run, path);
  return null;
}
