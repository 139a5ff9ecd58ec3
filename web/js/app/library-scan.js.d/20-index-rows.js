// Scan-index rows: the row a file read in this scan leaves in the index, the record a stored row
// becomes when the prior index is read, and why a file is not listed.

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
