// Index hits: a listed file whose prior row has its size and time is taken from the row (or from
// the adopted studies) without being read again, and its row is kept as it stands.

function getDesktopScanCacheHit(run, entry) {
  const hit = run.prior.get(entry.source.path);
  if (!hit) return null;
  if (hit.size !== finiteOrNull(entry.size) || hit.modifiedMs !== finiteOrNull(entry.modifiedMs)) return null;
  if (hit.renderable && hit.lean) {
    // A row without its metadata is a hit only where the adopted studies hold the file; any
    // other is read again, as a row whose metadata do not parse is.
    if (!hit.adopted) {
      const from = run.adoptedByPath.get(entry.source.path);
      if (!from) return null;
      hit.adopted = from;
      const bounded = run.adoptedIndex.rewrites.get(entry.source.path);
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
      const bounded = run.dicom.boundFrameCountToFileSize(hit.meta, hit.size);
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
function handleCacheHit(run, entry, hit) {
  const { progress, sources } = run;
  const path = entry.source.path;
  progress.discovered += 1;
  emit(run, false, false, 'discovered');
  const renderable = hit.renderable && Boolean(hit.meta || hit.adopted);
  if (renderable) {
    progress.valid += 1;
    if (hit.adopted) sources.addAdoptedSlices(run.studies, hit.adopted, run.seriesLinks);
    else sources.addDesktopPathSliceToStudies(run.studies, hit.meta, path);
  } else {
    countNotListed(run, 'earlier');
  }
  // A row whose metadata had to be corrected is written again.
  if (renderable && hit.rewrite) {
    const waiting = hand(run, entry, hit.meta, renderable, null, false);
    if (waiting) return waiting.then(() => finishFile(run, path));
    finishFile(run, path);
    return null;
  }
  // The row stays as it is: same path, size, time and metadata. Rewriting it would send the
  // whole index back to the database on every rescan; the prune keeps it by its path.
  const problem = rowProblem(entry);
  if (!problem) {
    hit.kept = true;
    run.hitCount += 1;
  } else {
    progress.cacheRowsUnpersistable += 1;
    warn(`Desktop scan could not create a durable cache row (${problem}); the prior index will be preserved for retry.`);
  }
  finishFile(run, path);
  return null;
}

// Files the backend found unchanged against their rows: counted as index hits are, without
// an entry or a row of their own; reported at every 200 files as hits one by one would be.
function countUnchanged(run, images, others) {
  const { progress, notListed } = run;
  progress.valid += images;
  if (others > 0) {
    progress.notListed += others;
    const known = notListed.get('earlier');
    if (known) known.count += others;
    else notListed.set('earlier', { count: others, example: '' });
  }
  run.hitCount += images + others;
  let left = images + others;
  while (left > 0) {
    const step = Math.min(left, SCAN_PROGRESS_UPDATE_INTERVAL - (progress.discovered % SCAN_PROGRESS_UPDATE_INTERVAL));
    progress.discovered += step;
    progress.processed += step;
    left -= step;
    emit(run, false, false, 'processed');
  }
}
