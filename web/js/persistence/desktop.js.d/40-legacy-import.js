// ---- one-time imports ---------------------------------------------------------------------

const LOCALSTORAGE_FLAG = 'localstorage_migrated';
const LEGACY_STORE_FLAG = 'legacy_desktop_browser_store_migrated';
const NOTES_KEY = 'korvale-notes-v3';
const COMMENTS_KEY = 'korvale-comments';
const LIBRARY_CONFIG_STORAGE_KEY = 'korvale-library-config';
const LEGACY_REPORT_DB = 'korvale-reports';
const LEGACY_REPORT_STORE = 'reports';

const MIGRATION_NOT_READY = 'Desktop migration runtime is not ready. Quit and reopen the app if this persists.';

function emptyBatch() {
  return { studyNotes: [], seriesNotes: [], comments: [], reports: [], appConfig: [] };
}

function batchIsEmpty(batch) {
  return Object.values(batch).every((rows) => rows.length === 0);
}

function trimmedText(value) {
  return textOf(value).trim();
}

function commentRows(list, studyUid, seriesUid, now, batch) {
  if (!Array.isArray(list)) return;
  for (const comment of list) {
    if (!isPlainObject(comment)) continue;
    const text = trimmedText(comment.text);
    if (!text) continue;
    batch.comments.push({ studyUid, seriesUid, text, time: parseInteger(comment.time, now) });
  }
}

function studyHasNotes(study) {
  if (!isPlainObject(study)) return false;
  if (trimmedText(study.description)) return true;
  if (Array.isArray(study.comments) && study.comments.length > 0) return true;
  if (Array.isArray(study.reports) && study.reports.length > 0) return true;
  const series = isPlainObject(study.series) ? Object.values(study.series) : [];
  return series.some((entry) => isPlainObject(entry)
    && (trimmedText(entry.description) || (Array.isArray(entry.comments) && entry.comments.length > 0)));
}

async function fileExistsForImport(filePath) {
  const { fs } = internals.getDesktopRuntimeApis();
  if (!fs || !isFunction(fs.exists)) return true;
  try {
    return Boolean(await fs.exists(filePath));
  } catch (_error) {
    return false;
  }
}

// A `NotesStore` as batch rows: descriptions, comments and the reports whose files still exist.
async function addNotesDocumentRows(store, batch) {
  const now = Date.now();
  const studies = isPlainObject(store) && isPlainObject(store.studies) ? store.studies : {};
  for (const [studyUid, study] of Object.entries(studies)) {
    if (!studyHasNotes(study)) continue;
    const description = trimmedText(study.description);
    if (description) batch.studyNotes.push({ studyUid, description, updatedAt: now });
    commentRows(study.comments, studyUid, '', now, batch);
    const series = isPlainObject(study.series) ? study.series : {};
    for (const [seriesKey, entry] of Object.entries(series)) {
      if (!isPlainObject(entry)) continue;
      const seriesDescription = trimmedText(entry.description);
      if (seriesDescription) {
        batch.seriesNotes.push({ studyUid, seriesUid: seriesKey, description: seriesDescription, updatedAt: now });
      }
      commentRows(entry.comments, studyUid, seriesKey, now, batch);
    }
    const reports = Array.isArray(study.reports) ? study.reports : [];
    for (const report of reports) {
      if (!isPlainObject(report)) continue;
      const hasId = report.id !== null && report.id !== undefined && report.id !== '';
      if (!hasId || !isNonEmptyText(report.filePath)) continue;
      if (!(await fileExistsForImport(report.filePath))) continue;
      batch.reports.push({
        id: String(report.id),
        studyUid,
        name: report.name ? String(report.name) : 'report',
        type: report.type ? String(report.type) : 'pdf',
        size: parseInteger(report.size, 0),
        filePath: report.filePath,
        addedAt: parseInteger(report.addedAt, now),
        updatedAt: parseInteger(report.updatedAt, now),
      });
    }
  }
}

// The version-2 payload: `comments` maps study UID to {description, study: [...], series}.
function addVersion2PayloadRows(payload, batch) {
  const now = Date.now();
  const entries = isPlainObject(payload) && isPlainObject(payload.comments) ? payload.comments : {};
  for (const [studyUid, entry] of Object.entries(entries)) {
    if (!isPlainObject(entry)) continue;
    const description = trimmedText(entry.description);
    if (description) batch.studyNotes.push({ studyUid, description, updatedAt: now });
    commentRows(entry.study, studyUid, '', now, batch);
    const series = isPlainObject(entry.series) ? entry.series : {};
    for (const [seriesKey, value] of Object.entries(series)) {
      if (Array.isArray(value)) {
        commentRows(value, studyUid, seriesKey, now, batch);
      } else if (isPlainObject(value)) {
        const seriesDescription = trimmedText(value.description);
        if (seriesDescription) {
          batch.seriesNotes.push({ studyUid, seriesUid: seriesKey, description: seriesDescription, updatedAt: now });
        }
        commentRows(value.comments, studyUid, seriesKey, now, batch);
      }
    }
  }
}

function configHasContent(config) {
  return Boolean(config.folder || config.lastScan);
}

function addConfigRow(config, batch) {
  if (!configHasContent(config)) return;
  batch.appConfig.push({ key: LIBRARY_CONFIG_KEY, value: JSON.stringify(config), updatedAt: Date.now() });
}

async function applyDesktopMigrationBatch(batch) {
  if (batchIsEmpty(batch)) return true;
  return invokeCommand('apply_desktop_migration', { db: DB, batch }, MIGRATION_NOT_READY);
}

function readWebStorage(key) {
  try {
    const storage = global.localStorage;
    return storage ? storage.getItem(key) : null;
  } catch (_error) {
    return null;
  }
}

// Opens the old report object database as it is: one that does not exist is not created (the
// upgrade is aborted), and every failure means there are no old files.
function openLegacyReportDatabase() {
  return new Promise((resolve) => {
    const factory = global.indexedDB;
    if (!factory || !isFunction(factory.open)) return resolve(null);
    let request;
    try {
      request = factory.open(LEGACY_REPORT_DB);
    } catch (_error) {
      return resolve(null);
    }
    let upgrading = false;
    request.onupgradeneeded = () => {
      upgrading = true;
      try {
        request.transaction.abort();
      } catch (_error) {
        // The error handler below answers.
      }
    };
    request.onerror = () => resolve(null);
    request.onsuccess = () => {
      const database = request.result;
      if (upgrading || !database.objectStoreNames.contains(LEGACY_REPORT_STORE)) {
        database.close();
        resolve(null);
      } else {
        resolve(database);
      }
    };
  });
}

function readLegacyReportRecord(database, reportId) {
  return new Promise((resolve, reject) => {
    const request = database.transaction(LEGACY_REPORT_STORE, 'readonly').objectStore(LEGACY_REPORT_STORE).get(reportId);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function fileFromBlob(blob, name) {
  if (isFunction(global.File)) return new global.File([blob], name, { type: blob.type || '' });
  return Object.assign(blob, { name });
}

// Stores the report files of the version-2 payload from the old object database. Returns how
// many failed.
async function migrateLegacyReportBlobs(db, payload) {
  const database = await openLegacyReportDatabase();
  if (!database) return 0;
  let failures = 0;
  try {
    const entries = isPlainObject(payload.comments) ? payload.comments : {};
    for (const [studyUid, entry] of Object.entries(entries)) {
      const reports = isPlainObject(entry) && Array.isArray(entry.reports) ? entry.reports : [];
      for (const report of reports) {
        if (!isPlainObject(report) || report.id === null || report.id === undefined || report.id === '') continue;
        try {
          const record = await readLegacyReportRecord(database, report.id);
          const blob = record && record.blob;
          if (!blob) continue;
          await storeDesktopReportWithDb(db, studyUid, fileFromBlob(blob, report.name || 'report'), report);
        } catch (error) {
          failures += 1;
          console.warn(`DesktopBackend: failed to migrate legacy report blob ${report.id} for ${studyUid}:`, error);
        }
      }
    }
  } finally {
    database.close();
  }
  return failures;
}

async function migrateDesktopLocalStorage(db) {
  if ((await readConfigValue(db, LOCALSTORAGE_FLAG)) === '1') return;
  const store = internals.normalizeStore(parseJsonOr(readWebStorage(NOTES_KEY), null));
  const payload = parseJsonOr(readWebStorage(COMMENTS_KEY), null);
  const config = normalizeDesktopLibraryConfig(parseJsonOr(readWebStorage(LIBRARY_CONFIG_STORAGE_KEY), {}));
  const hasPayload = isPlainObject(payload) && isPlainObject(payload.comments);
  const hasStudyNotes = Object.values(store.studies).some(studyHasNotes);
  if (!hasStudyNotes && !hasPayload && !configHasContent(config)) {
    await writeConfigValue(db, LOCALSTORAGE_FLAG, '1');
    return;
  }
  const batch = emptyBatch();
  await addNotesDocumentRows(store, batch);
  if (hasPayload) addVersion2PayloadRows(payload, batch);
  addConfigRow(config, batch);
  await applyDesktopMigrationBatch(batch);
  if (hasPayload) {
    const failures = await migrateLegacyReportBlobs(db, payload);
    if (failures > 0) {
      console.warn(`DesktopBackend: deferred completion of legacy localStorage migration after ${failures} legacy report blob failure(s).`);
      return;
    }
  }
  await writeConfigValue(db, LOCALSTORAGE_FLAG, '1');
}

function storeTime(store) {
  for (const value of [store && store.modifiedMs, store && store.modified_ms]) {
    const time = value === null ? 0 : Number(value);
    if (value !== undefined && Number.isFinite(time)) return time;
  }
  return -1;
}

async function migrateLegacyDesktopBrowserStores(db) {
  if ((await readConfigValue(db, LEGACY_STORE_FLAG)) === '1') return;
  const answer = await invokeCommand('load_legacy_desktop_browser_stores', undefined, MIGRATION_NOT_READY);
  const stores = (Array.isArray(answer) ? answer : []).filter(isPlainObject);
  stores.sort((a, b) => storeTime(a) - storeTime(b) || textOf(a.sourcePath).localeCompare(textOf(b.sourcePath)));
  if (stores.length > 0) {
    const batch = emptyBatch();
    for (const store of stores) {
      await addNotesDocumentRows(internals.normalizeStore(parseJsonOr(store.notesJson, null)), batch);
      addConfigRow(normalizeDesktopLibraryConfig(parseJsonOr(store.libraryConfigJson, {})), batch);
    }
    await applyDesktopMigrationBatch(batch);
  }
  await writeConfigValue(db, LEGACY_STORE_FLAG, '1');
}
