// ---- notes (DesktopBackend) ---------------------------------------------------------------

// Study UIDs per select of `loadNotes`: well below SQLite's smallest limit on bound values (999
// in older builds), so a library of any size loads in statements that SQLite accepts.
const NOTES_UIDS_PER_SELECT = 500;
// Chunks whose four selects are in flight at once; the plugin runs them one after another anyway,
// so more would only queue requests in the web view.
const NOTES_CHUNKS_IN_FLIGHT = 1;

// Only an id of decimal digits alone can be an old integer row id; a record UUID that merely
// begins with digits never reaches a row by its number.
function legacyRowId(commentId) {
  const text = textOf(commentId);
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : null;
}

function missing(value) {
  return value === null || value === undefined;
}

function chunked(list, size) {
  const chunks = [];
  for (let i = 0; i < list.length; i += size) chunks.push(list.slice(i, i + size));
  return chunks;
}

// Runs `fn` over the items with at most `limit` calls pending; results keep the items' order.
async function mapWithConcurrency(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next;
      next += 1;
      results[index] = await fn(items[index]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

function selectNotesChunk(db, uids) {
  const inList = `study_uid IN (${placeholders(uids.length)})`;
  return Promise.all([
    db.select(`SELECT study_uid, description FROM study_notes WHERE ${inList}`, uids),
    db.select(`SELECT study_uid, series_uid, description FROM series_notes WHERE ${inList}`, uids),
    db.select('SELECT id, record_uuid, study_uid, series_uid, text, time, created_at, updated_at, deleted_at '
      + `FROM comments WHERE ${inList} ORDER BY time ASC, id ASC`, uids),
    db.select('SELECT id, study_uid, name, type, size, content_hash, added_at, updated_at, deleted_at, file_path '
      + `FROM reports WHERE ${inList} AND file_path IS NOT NULL ORDER BY added_at ASC, id ASC`, uids),
  ]);
}

function compareBy(...keys) {
  return (a, b) => {
    for (const key of keys) {
      const x = a[key];
      const y = b[key];
      if (x === y) continue;
      if (typeof x === 'number' && typeof y === 'number') return x - y;
      if (x === null || x === undefined) return -1;
      if (y === null || y === undefined) return 1;
      return String(x) < String(y) ? -1 : 1;
    }
    return 0;
  };
}

function concatRows(results, index, order) {
  const rows = [];
  for (const result of results) {
    if (Array.isArray(result[index])) for (const row of result[index]) rows.push(row);
  }
  // One select orders its rows itself; rows of several selects are put in the same order.
  if (order && results.length > 1) rows.sort(order);
  return rows;
}

async function loadNotes(studyUids) {
  const uids = Array.from(new Set((Array.isArray(studyUids) ? studyUids : []).filter(Boolean).map(String)));
  const store = internals.createEmptyStore();
  if (uids.length === 0) return store;
  const db = await readyDb();
  // Replies that arrive together and the next requests they start could otherwise run in one
  // long stretch; the loop gets a turn before a chunk is sent once the budget is used.
  const maybeYield = createYielder();
  const results = await mapWithConcurrency(chunked(uids, NOTES_UIDS_PER_SELECT), NOTES_CHUNKS_IN_FLIGHT,
    async (chunk) => {
      await maybeYield();
      return selectNotesChunk(db, chunk);
    });
  const study = (uid) => internals.ensureStudy(store, uid);
  // The clock is read every 256 rows; only a stretch over the budget gives the loop a turn.
  let counter = 0;
  const due = () => {
    counter += 1;
    return (counter & 255) === 0;
  };

  for (const row of concatRows(results, 0)) {
    study(row.study_uid).description = textOf(row.description);
    if (due()) await maybeYield();
  }
  for (const row of concatRows(results, 1)) {
    internals.ensureSeries(study(row.study_uid), row.series_uid).description = textOf(row.description);
    if (due()) await maybeYield();
  }
  for (const row of concatRows(results, 2, compareBy('time', 'id'))) {
    if (due()) await maybeYield();
    if (!missing(row.deleted_at)) continue;
    const entry = study(row.study_uid);
    const list = row.series_uid ? internals.ensureSeries(entry, row.series_uid).comments : entry.comments;
    list.push({
      id: missing(row.record_uuid) ? row.id : row.record_uuid,
      record_uuid: missing(row.record_uuid) ? null : row.record_uuid,
      text: row.text,
      time: row.time,
      created_at: missing(row.created_at) ? row.time : row.created_at,
      updated_at: missing(row.updated_at) ? row.time : row.updated_at,
      deletedAt: null,
    });
  }
  for (const row of concatRows(results, 3, compareBy('added_at', 'id'))) {
    if (due()) await maybeYield();
    if (!missing(row.deleted_at)) continue;
    study(row.study_uid).reports.push({
      id: row.id,
      name: row.name,
      type: row.type,
      size: row.size,
      contentHash: missing(row.content_hash) ? null : row.content_hash,
      filePath: row.file_path,
      addedAt: row.added_at,
      updatedAt: row.updated_at,
      deletedAt: null,
    });
    reportPaths.set(String(row.id), row.file_path);
  }
  return store;
}

async function saveStudyDescription(studyUid, text) {
  if (!studyUid) return null;
  const description = trimmedText(text);
  const db = await readyDb();
  if (description) {
    await db.execute(
      'INSERT INTO study_notes (study_uid, description, updated_at) VALUES (?, ?, ?) '
        + 'ON CONFLICT(study_uid) DO UPDATE SET description = excluded.description, updated_at = excluded.updated_at',
      [String(studyUid), description, Date.now()],
    );
  } else {
    await db.execute('DELETE FROM study_notes WHERE study_uid = ?', [String(studyUid)]);
  }
  return { description, comments: [], series: {}, reports: [] };
}

async function saveSeriesDescription(studyUid, seriesKey, text) {
  if (!studyUid || !seriesKey) return null;
  const description = trimmedText(text);
  const db = await readyDb();
  if (description) {
    await db.execute(
      'INSERT INTO series_notes (study_uid, series_uid, description, updated_at) VALUES (?, ?, ?, ?) '
        + 'ON CONFLICT(study_uid, series_uid) DO UPDATE SET description = excluded.description, updated_at = excluded.updated_at',
      [String(studyUid), String(seriesKey), description, Date.now()],
    );
  } else {
    await db.execute('DELETE FROM series_notes WHERE study_uid = ? AND series_uid = ?', [String(studyUid), String(seriesKey)]);
  }
  return { description, comments: [] };
}

async function addComment(studyUid, payload) {
  if (!studyUid) return null;
  const data = isPlainObject(payload) ? payload : {};
  const db = await readyDb();
  const text = trimmedText(data.text);
  if (!text) return null;
  const seriesUid = data.seriesUid ? String(data.seriesUid) : '';
  const time = parseInteger(data.time, Date.now());
  const recordUuid = isNonEmptyText(data.record_uuid) ? data.record_uuid : randomUuid();
  const result = await db.execute(
    'INSERT INTO comments (study_uid, series_uid, text, time, record_uuid, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)',
    [String(studyUid), seriesUid, text, time, recordUuid, time, time],
  );
  const legacyId = result && !missing(result.lastInsertId) ? result.lastInsertId : null;
  return { id: recordUuid, record_uuid: recordUuid, text, time, created_at: time, updated_at: time, legacy_id: legacyId };
}

async function updateComment(studyUid, commentId, payload) {
  if (!studyUid || missing(commentId)) return null;
  const data = isPlainObject(payload) ? payload : {};
  const db = await readyDb();
  const text = trimmedText(data.text);
  if (!text) return null;
  const time = parseInteger(data.time, Date.now());
  const key = String(commentId);
  let result = await db.execute('UPDATE comments SET text = ?, time = ?, updated_at = ? WHERE record_uuid = ? AND study_uid = ?',
    [text, time, time, key, String(studyUid)]);
  const rowId = legacyRowId(commentId);
  if (!(result && result.rowsAffected > 0) && rowId !== null) {
    result = await db.execute('UPDATE comments SET text = ?, time = ?, updated_at = ? WHERE id = ? AND study_uid = ?',
      [text, time, time, rowId, String(studyUid)]);
  }
  if (!(result && result.rowsAffected > 0)) return null;
  return { id: key, record_uuid: key, text, time, updated_at: time };
}

async function deleteComment(studyUid, commentId) {
  if (!studyUid || missing(commentId)) return false;
  const db = await readyDb();
  const key = String(commentId);
  const now = Date.now();
  let result = await db.execute('UPDATE comments SET deleted_at = ?, updated_at = ? WHERE record_uuid = ? AND study_uid = ?',
    [now, now, key, String(studyUid)]);
  const rowId = legacyRowId(commentId);
  if (!(result && result.rowsAffected > 0) && rowId !== null) {
    result = await db.execute(
      'UPDATE comments SET deleted_at = ?, updated_at = ?, record_uuid = COALESCE(record_uuid, ?) WHERE id = ? AND study_uid = ?',
      [now, now, key, rowId, String(studyUid)]);
  }
  return Boolean(result && result.rowsAffected > 0);
}

async function uploadReport(studyUid, file, metadata) {
  const meta = isPlainObject(metadata) ? metadata : {};
  if (!studyUid || !file || missing(meta.id) || meta.id === '') return null;
  try {
    const db = await readyDb();
    return await storeDesktopReportWithDb(db, studyUid, file, meta);
  } catch (error) {
    // Rejected, not answered with null: the reason (a full disk) is what the user's alert says.
    console.warn('DesktopBackend: failed to upload report:', error);
    throw error;
  }
}

async function deleteReport(studyUid, reportId) {
  if (!studyUid || missing(reportId)) return false;
  const id = String(reportId);
  try {
    const db = await readyDb();
    const rows = await db.select('SELECT file_path FROM reports WHERE id = ? AND study_uid = ?', [id, String(studyUid)]);
    if (!Array.isArray(rows) || rows.length === 0) {
      reportPaths.delete(id);
      return true;
    }
    await db.execute('DELETE FROM reports WHERE id = ? AND study_uid = ?', [id, String(studyUid)]);
    reportPaths.delete(id);
    const apis = internals.getDesktopRuntimeApis();
    const filePath = rows[0].file_path;
    if (apis.fs && isFunction(apis.fs.exists) && isFunction(apis.fs.remove) && isNonEmptyText(filePath)) {
      try {
        const folder = apis.path && isFunction(apis.path.join) ? await reportFolder(apis, studyUid) : null;
        if (await fileStillReferenced(db, filePath)) {
          console.warn('DesktopBackend: report file is still used by another report and is kept:', filePath);
        } else {
          await removeReportFile(apis.fs, folder, filePath);
        }
      } catch (error) {
        console.warn('DesktopBackend: failed to remove orphaned report file:', error);
      }
    }
    return true;
  } catch (error) {
    console.warn('DesktopBackend: failed to delete report:', error);
    throw error;
  }
}

async function migrate(payload) {
  await readyDb();
  const batch = emptyBatch();
  addVersion2PayloadRows(payload, batch);
  if (batchIsEmpty(batch)) return false;
  await applyDesktopMigrationBatch(batch);
  return true;
}

function getReportFileUrl(reportId) {
  const { core } = internals.getDesktopRuntimeApis();
  if (missing(reportId) || !core || !isFunction(core.convertFileSrc)) return '';
  const filePath = reportPaths.get(String(reportId));
  return filePath ? core.convertFileSrc(filePath) : '';
}

function getReportFilePath(reportId) {
  if (missing(reportId)) return '';
  return reportPaths.get(String(reportId)) || '';
}

const DesktopBackend = Object.freeze({
  loadNotes,
  saveStudyDescription,
  saveSeriesDescription,
  addComment,
  updateComment,
  deleteComment,
  uploadReport,
  deleteReport,
  migrate,
  getReportFileUrl,
  getReportFilePath,
});
