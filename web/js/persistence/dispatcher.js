// The data-layer facade `NotesAPI`: the one object through which the page reads and writes its
// notes in every deployment mode. Each call picks its backend anew: the desktop backend in the
// desktop program, the server backend where a notes server is on (falling back to the local one
// while the server cannot be reached), the local backend otherwise. With cloud sync on, every
// successful change is also queued in the sync outbox. Loaded last of the data layer.
(function (global) {
  'use strict';

  const internals = global._NotesInternals;
  const server = global._NotesServer;
  const desktop = global._NotesDesktop;
  const LocalBackend = internals.LocalBackend;
  const ServerBackend = server.ServerBackend;
  const DesktopBackend = desktop.DesktopBackend;

  function deploymentMode() {
    const config = global.CONFIG;
    return config ? config.deploymentMode : 'personal';
  }

  function backendKind() {
    const mode = deploymentMode();
    if (mode === 'desktop') return 'desktop';
    const config = global.CONFIG;
    const features = config && config.features;
    const serverOn = features && typeof features === 'object'
      ? features.notesServer === true
      : mode === 'personal' || mode === 'cloud';
    return serverOn ? 'server' : 'local';
  }

  // Runs the call on the chosen backend. A server that has just been found unreachable is answered
  // for by the local backend; a server that answered with an error status is not, so that the two
  // stores never diverge.
  async function withFallback(name, args) {
    const kind = backendKind();
    if (kind === 'desktop') return DesktopBackend[name](...args);
    if (kind === 'local') return LocalBackend[name](...args);
    const result = await ServerBackend[name](...args);
    if ((result === null || result === false) && !server.serverAvailable) return LocalBackend[name](...args);
    return result;
  }

  function immediate(name, args) {
    const kind = backendKind();
    const backend = kind === 'desktop' ? DesktopBackend : kind === 'server' ? ServerBackend : LocalBackend;
    return backend[name](...args);
  }

  // ---- sync queueing (hosted cloud mode only) -----------------------------------------------

  function cloudSyncQueue() {
    const config = global.CONFIG;
    const outbox = global._SyncOutbox;
    if (!config || !config.features || config.features.cloudSync !== true) return null;
    return outbox && typeof outbox.enqueueChange === 'function' ? outbox : null;
  }

  // The study model keeps its studies in a Map; records built elsewhere may use plain objects.
  function isMapLike(value) {
    return Boolean(value) && typeof value.get === 'function' && typeof value.values === 'function';
  }

  function lookup(container, key) {
    if (!container || key === null || key === undefined) return null;
    if (isMapLike(container)) return container.get(key) || null;
    return typeof container === 'object' && Object.prototype.hasOwnProperty.call(container, key) ? container[key] : null;
  }

  const studyRecord = (studyUid) => lookup(internals.studyModel(), studyUid);

  function seriesRecord(studyUid, seriesKey) {
    const study = studyRecord(studyUid);
    return study ? lookup(study.series, seriesKey) : null;
  }

  function commentRecord(studyUid, commentId) {
    const study = studyRecord(studyUid);
    if (!study) return null;
    const wanted = internals.normalizeCommentId(commentId);
    if (wanted === null) return null;
    const matches = (c) => c && typeof c === 'object'
      && (internals.normalizeCommentId(c.record_uuid) === wanted || internals.normalizeCommentId(c.id) === wanted);
    const lists = [study.comments];
    const series = isMapLike(study.series) ? Array.from(study.series.values())
      : study.series && typeof study.series === 'object' ? Object.values(study.series) : [];
    for (const entry of series) lists.push(entry && entry.comments);
    for (const list of lists) {
      const found = Array.isArray(list) ? list.find(matches) : null;
      if (found) return found;
    }
    return null;
  }

  function reportRecord(studyUid, reportId) {
    const study = studyRecord(studyUid);
    const wanted = internals.normalizeReportId(reportId);
    if (!study || wanted === null || !Array.isArray(study.reports)) return null;
    return study.reports.find((r) => r && internals.normalizeReportId(r.id) === wanted) || null;
  }

  function syncVersion(record) {
    const value = record ? Number(record.sync_version) : NaN;
    return Number.isFinite(value) ? value : 0;
  }

  function firstPresent(...values) {
    for (const value of values) {
      if (value !== null && value !== undefined && value !== '') return value;
    }
    return null;
  }

  function queue(table, recordKey, operation, baseVersion) {
    const outbox = cloudSyncQueue();
    if (!outbox || recordKey === null || recordKey === undefined) return;
    outbox.enqueueChange(table, String(recordKey), operation, baseVersion);
  }

  const pick = (value, key) => (value && typeof value === 'object' ? value[key] : undefined);

  // ---- the facade ---------------------------------------------------------------------------

  const NotesAPI = {
    isEnabled() {
      return true;
    },

    loadNotes(studyUids) {
      return withFallback('loadNotes', [studyUids]);
    },

    async saveStudyDescription(studyUid, text) {
      const base = syncVersion(studyRecord(studyUid));
      const result = await withFallback('saveStudyDescription', [studyUid, text]);
      if (result) queue('study_notes', studyUid, 'update', base);
      return result;
    },

    async saveSeriesDescription(studyUid, seriesKey, text) {
      const base = syncVersion(seriesRecord(studyUid, seriesKey));
      const result = await withFallback('saveSeriesDescription', [studyUid, seriesKey, text]);
      if (result) queue('series_notes', JSON.stringify([String(studyUid), String(seriesKey)]), 'update', base);
      return result;
    },

    async addComment(studyUid, payload) {
      const result = await withFallback('addComment', [studyUid, payload]);
      queue('comments', firstPresent(pick(result, 'record_uuid'), pick(result, 'id')), 'insert', 0);
      return result;
    },

    async updateComment(studyUid, commentId, payload) {
      const record = commentRecord(studyUid, commentId);
      const base = syncVersion(record);
      const result = await withFallback('updateComment', [studyUid, commentId, payload]);
      if (result) {
        queue('comments', firstPresent(pick(result, 'record_uuid'), pick(result, 'id'), pick(record, 'record_uuid'),
          pick(record, 'id'), commentId), 'update', base);
      }
      return result;
    },

    async deleteComment(studyUid, commentId) {
      const record = commentRecord(studyUid, commentId);
      const base = syncVersion(record);
      const result = await withFallback('deleteComment', [studyUid, commentId]);
      if (result) queue('comments', firstPresent(pick(record, 'record_uuid'), pick(record, 'id'), commentId), 'delete', base);
      return result;
    },

    async uploadReport(studyUid, file, metadata) {
      const result = await withFallback('uploadReport', [studyUid, file, metadata]);
      if (result) queue('reports', firstPresent(pick(result, 'id'), pick(metadata, 'id')), 'insert', 0);
      return result;
    },

    async deleteReport(studyUid, reportId) {
      const record = reportRecord(studyUid, reportId);
      const base = syncVersion(record);
      const result = await withFallback('deleteReport', [studyUid, reportId]);
      if (result) queue('reports', firstPresent(pick(record, 'id'), reportId), 'delete', base);
      return result;
    },

    migrate(payload) {
      return withFallback('migrate', [payload]);
    },

    getReportFileUrl(reportId) {
      return immediate('getReportFileUrl', [reportId]);
    },

    getReportFilePath(reportId) {
      return immediate('getReportFilePath', [reportId]);
    },

    authenticatedFetch(url, options) {
      return server.authenticatedFetch(url, options);
    },

    // The desktop program's own stores, offered unchanged in every mode.
    loadDesktopLibraryConfig: desktop.loadDesktopLibraryConfig,
    saveDesktopLibraryConfig: desktop.saveDesktopLibraryConfig,
    loadDesktopScanCache: desktop.loadDesktopScanCache,
    loadDesktopScanCachePage: desktop.loadDesktopScanCachePage,
    saveDesktopScanCacheEntries: desktop.saveDesktopScanCacheEntries,
    pruneDesktopScanCacheEntries: desktop.pruneDesktopScanCacheEntries,
    saveImportJob: desktop.saveImportJob,
    updateImportJob: desktop.updateImportJob,
    loadRunningImportJobs: desktop.loadRunningImportJobs,
  };

  global.NotesAPI = Object.freeze(NotesAPI);
})(typeof window !== 'undefined' ? window : globalThis);
