// Notes of the library's studies: merges the stored notes into the study records before every
// render of the library view, migrates notes an older browser build left in web storage (hosted
// modes only), and supplies the comment time format and the ids of comments not yet stored.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  app.utils.needs('notesUi', 'NotesAPI', ['isEnabled', 'loadNotes', 'uploadReport', 'migrate']);

  const MIGRATED_FLAG_KEY = 'korvale-migrated';
  const LEGACY_NOTES_KEY = 'korvale-comments';
  const LEGACY_REPORTS_DB = 'korvale-reports';
  const LEGACY_REPORTS_STORE = 'reports';

  const isMapLike = (value) => Boolean(value) && typeof value.get === 'function' && typeof value.keys === 'function';

  function lookup(container, key) {
    if (!container || typeof container !== 'object') return null;
    if (isMapLike(container)) return container.get(key) || null;
    return Object.prototype.hasOwnProperty.call(container, key) ? container[key] : null;
  }

  function keysOf(container) {
    if (!container || typeof container !== 'object') return [];
    return isMapLike(container) ? Array.from(container.keys()) : Object.keys(container);
  }

  function generateLocalCommentId() {
    return `local-${app.utils.generateUUID()}`;
  }

  const isLocalCommentId = (id) => typeof id === 'string' && id.startsWith('local-');

  function formatTimestamp(date) {
    return new Date(date).toLocaleString('en-US', {
      month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit', hour12: true,
    });
  }

  // Loaded comments without an id still need one so that the list's buttons can address them; a
  // local id also keeps them from ever being sent for editing or deletion.
  function withLocalIds(comments) {
    return comments.map((comment) => {
      if (!comment || typeof comment !== 'object') return comment;
      if (comment.id === null || comment.id === undefined || comment.id === '') {
        return { ...comment, id: generateLocalCommentId() };
      }
      return comment;
    });
  }

  // A comment whose first save is still on its way (it has only a local id) stays in the list that
  // a reload brings, unless the reload already holds it (same text and time), so it neither
  // vanishes from the page nor shows twice.
  function withUnsavedComments(previous, loaded) {
    if (!Array.isArray(previous)) return loaded;
    const unsaved = previous.filter((comment) => comment && typeof comment === 'object' && isLocalCommentId(comment.id)
      && !loaded.some((other) => other && other.text === comment.text && other.time === comment.time));
    return unsaved.length > 0 ? loaded.concat(unsaved) : loaded;
  }

  async function loadNotesForStudies() {
    const studies = app.state.studies;
    const uids = keysOf(studies);
    if (uids.length === 0) return;
    const store = await global.NotesAPI.loadNotes(uids);
    const entries = store && store.studies && typeof store.studies === 'object' ? store.studies : {};
    for (const uid of Object.keys(entries)) {
      const study = lookup(studies, uid);
      const entry = entries[uid];
      if (!study || !entry || typeof entry !== 'object') continue;
      if (entry.description !== undefined) study.description = entry.description == null ? '' : String(entry.description);
      if (Array.isArray(entry.comments)) study.comments = withUnsavedComments(study.comments, withLocalIds(entry.comments));
      if (Array.isArray(entry.reports)) study.reports = entry.reports.slice();
      const seriesEntries = entry.series && typeof entry.series === 'object' ? entry.series : {};
      for (const key of Object.keys(seriesEntries)) {
        const series = lookup(study.series, key);
        const seriesEntry = seriesEntries[key];
        if (!series || !seriesEntry || typeof seriesEntry !== 'object') continue;
        if (seriesEntry.description !== undefined) {
          series.description = seriesEntry.description == null ? '' : String(seriesEntry.description);
        }
        if (Array.isArray(seriesEntry.comments)) {
          series.comments = withUnsavedComments(series.comments, withLocalIds(seriesEntry.comments));
        }
      }
    }
  }

  function readStorage() {
    try {
      const storage = global.localStorage;
      if (!storage) return null;
      storage.getItem(MIGRATED_FLAG_KEY);
      return storage;
    } catch (_error) {
      return null;
    }
  }

  // The object database of the older build, or null when there is none to read from. Opening it
  // must not create it: an upgrade event means it did not exist, so the open is abandoned.
  function openLegacyReportsDb() {
    const factory = global.indexedDB;
    if (!factory || typeof factory.open !== 'function') return Promise.resolve(null);
    return new Promise((resolve) => {
      let request;
      try {
        request = factory.open(LEGACY_REPORTS_DB, 1);
      } catch (_error) {
        resolve(null);
        return;
      }
      let created = false;
      request.onupgradeneeded = () => {
        created = true;
        try {
          request.transaction.abort();
        } catch (_error) {
          // The open fails by itself below.
        }
      };
      request.onsuccess = () => {
        const db = request.result;
        if (created || !db.objectStoreNames.contains(LEGACY_REPORTS_STORE)) {
          db.close();
          resolve(null);
          return;
        }
        resolve(db);
      };
      request.onerror = () => resolve(null);
      request.onblocked = () => resolve(null);
    });
  }

  function readLegacyReport(db, id) {
    return new Promise((resolve) => {
      try {
        const request = db.transaction(LEGACY_REPORTS_STORE, 'readonly').objectStore(LEGACY_REPORTS_STORE).get(id);
        request.onsuccess = () => resolve(request.result || null);
        request.onerror = () => resolve(null);
      } catch (_error) {
        resolve(null);
      }
    });
  }

  async function migrateLegacyReports(payload) {
    const db = await openLegacyReportsDb();
    if (!db) return true;
    const tasks = [];
    try {
      const studies = payload.studies && typeof payload.studies === 'object' ? payload.studies : {};
      for (const studyUid of Object.keys(studies)) {
        const reports = studies[studyUid] && Array.isArray(studies[studyUid].reports) ? studies[studyUid].reports : [];
        for (const report of reports) {
          if (!report || !report.id) continue;
          tasks.push((async () => {
            const record = await readLegacyReport(db, report.id);
            if (!record || !record.blob) return;
            const blob = record.blob;
            const file = new global.File([blob], report.name || 'report', { type: blob.type || '' });
            const stored = await global.NotesAPI.uploadReport(studyUid, file, report);
            if (!stored) throw new Error(`Failed to migrate legacy report ${report.id}`);
          })());
        }
      }
    } finally {
      db.close();
    }
    if (tasks.length === 0) return true;
    const results = await Promise.allSettled(tasks);
    let ok = true;
    for (const result of results) {
      if (result.status === 'rejected') {
        ok = false;
        console.warn(app.utils.getErrorMessage(result.reason));
      }
    }
    return ok;
  }

  async function migrateIfNeeded() {
    const config = global.CONFIG;
    if (!global.NotesAPI.isEnabled()) return;
    if (!config || !config.features || config.features.notesServer !== true) return;
    const storage = readStorage();
    if (!storage || storage.getItem(MIGRATED_FLAG_KEY)) return;
    const raw = storage.getItem(LEGACY_NOTES_KEY);
    if (raw === null || raw === undefined) {
      storage.setItem(MIGRATED_FLAG_KEY, '1');
      return;
    }
    let payload;
    try {
      payload = JSON.parse(raw);
    } catch (error) {
      console.warn('Failed to parse legacy notes for migration:', error);
      return;
    }
    const migrated = await global.NotesAPI.migrate(payload);
    if (!migrated) return;
    if (payload && payload.version === 2 && payload.studies && typeof payload.studies === 'object') {
      const allStored = await migrateLegacyReports(payload);
      if (!allStored) return;
    }
    storage.setItem(MIGRATED_FLAG_KEY, '1');
  }

  // Writes of the user's notes still on their way to the data layer. The window waits for them
  // before it closes, so a comment or report saved just before the user quits is not cut off.
  const outstandingSaves = new Set();

  function trackSave(promise) {
    const settled = Promise.resolve(promise).then(() => {}, () => {});
    outstandingSaves.add(settled);
    settled.then(() => outstandingSaves.delete(settled));
    return promise;
  }

  // Resolves once every tracked write has settled, including writes started while waiting.
  async function whenSaved() {
    while (outstandingSaves.size > 0) await Promise.all(Array.from(outstandingSaves));
  }

  app.notesUi = {
    loadNotesForStudies,
    trackSave,
    whenSaved,
    migrateIfNeeded,
    formatTimestamp,
    generateLocalCommentId,
    isLocalCommentId,
  };
})(typeof window !== 'undefined' ? window : globalThis);
