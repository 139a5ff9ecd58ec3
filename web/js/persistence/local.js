// The local notes backend and the notes-document routines the other data-layer modules share.
// The local backend keeps one `NotesStore` in web storage; it serves the deployments without a
// notes server and stands in when the server cannot be reached. Publishes `_NotesInternals`.
(function (global) {
  'use strict';

  const STORAGE_KEY = 'korvale-notes-v3';

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function createEmptyStore() {
    return { studies: {} };
  }

  function clone(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function getStorage() {
    try {
      return global.localStorage || null;
    } catch (_error) {
      // Some embedders throw on the mere access when storage is switched off.
      return null;
    }
  }

  // A stored document that is not an object with a `studies` object counts as empty.
  function normalizeStore(value) {
    if (!isPlainObject(value) || !isPlainObject(value.studies)) return createEmptyStore();
    return value;
  }

  function loadStore() {
    const storage = getStorage();
    if (!storage) return createEmptyStore();
    try {
      const text = storage.getItem(STORAGE_KEY);
      if (text === null || text === undefined) return createEmptyStore();
      return normalizeStore(JSON.parse(text));
    } catch (error) {
      console.warn('LocalBackend: failed to load:', error);
      return createEmptyStore();
    }
  }

  function saveStore(store) {
    const storage = getStorage();
    try {
      if (!storage) throw new Error('Web storage is not available');
      storage.setItem(STORAGE_KEY, JSON.stringify(normalizeStore(store)));
    } catch (error) {
      console.warn('LocalBackend: failed to save:', error);
    }
  }

  // Gets the entry, creating it when missing and putting right any field of the wrong type, so
  // callers can push to its lists without checking first.
  function ensureStudy(store, studyUid) {
    if (!isPlainObject(store.studies)) store.studies = {};
    let study = store.studies[studyUid];
    if (!isPlainObject(study)) {
      study = { description: '', comments: [], series: {}, reports: [] };
      store.studies[studyUid] = study;
    }
    if (typeof study.description !== 'string') study.description = '';
    if (!Array.isArray(study.comments)) study.comments = [];
    if (!isPlainObject(study.series)) study.series = {};
    if (!Array.isArray(study.reports)) study.reports = [];
    return study;
  }

  function ensureSeries(study, seriesKey) {
    if (!isPlainObject(study.series)) study.series = {};
    let series = study.series[seriesKey];
    if (!isPlainObject(series)) {
      series = { description: '', comments: [] };
      study.series[seriesKey] = series;
    }
    if (typeof series.description !== 'string') series.description = '';
    if (!Array.isArray(series.comments)) series.comments = [];
    return series;
  }

  // Ids compare as numbers when they read as one (12, "12" and "12.0" are the same comment), else
  // as text. A blank text is not the number 0: it names no comment.
  function normalizeCommentId(value) {
    if (value === null || value === undefined) return null;
    if (typeof value === 'string' && value.trim() === '') return value;
    const numeric = Number(value);
    return Number.isNaN(numeric) ? String(value) : numeric;
  }

  function normalizeReportId(value) {
    return value === null || value === undefined ? null : String(value);
  }

  function sameCommentId(a, b) {
    const left = normalizeCommentId(a);
    return left !== null && left === normalizeCommentId(b);
  }

  function commentMatches(comment, commentId) {
    if (!isPlainObject(comment)) return false;
    return sameCommentId(comment.id, commentId) || sameCommentId(comment.record_uuid, commentId);
  }

  // The comment with this id (or record UUID) in the study's own list, then in each series' list.
  function findCommentById(study, commentId) {
    if (!isPlainObject(study) || normalizeCommentId(commentId) === null) return null;
    const lists = [study.comments];
    if (isPlainObject(study.series)) {
      for (const series of Object.values(study.series)) {
        if (isPlainObject(series)) lists.push(series.comments);
      }
    }
    for (const list of lists) {
      if (!Array.isArray(list)) continue;
      const found = list.find((comment) => commentMatches(comment, commentId));
      if (found) return found;
    }
    return null;
  }

  // The first study, in key order, holding a report with this id.
  function findReportMetadata(store, reportId) {
    const wanted = normalizeReportId(reportId);
    if (wanted === null || !store || !isPlainObject(store.studies)) return null;
    for (const [studyUid, study] of Object.entries(store.studies)) {
      if (!isPlainObject(study) || !Array.isArray(study.reports)) continue;
      const report = study.reports.find((r) => isPlainObject(r) && normalizeReportId(r.id) === wanted);
      if (report) return { studyUid, study, report };
    }
    return null;
  }

  // Every run of characters outside [A-Za-z0-9._-] becomes one "_"; no separator can survive.
  function sanitizeFilenamePart(value) {
    const text = value === null || value === undefined ? '' : String(value);
    const safe = text.replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^_+|_+$/g, '');
    return safe || 'report';
  }

  function getDesktopRuntimeApis() {
    const runtime = global.__RUNTIME__;
    const area = (name) => (runtime && isPlainObjectOrFunction(runtime[name]) ? runtime[name] : null);
    return { fs: area('fs'), path: area('path'), core: area('core') };
  }

  function isPlainObjectOrFunction(value) {
    return value !== null && (typeof value === 'object' || typeof value === 'function');
  }

  // Local ids are the current millisecond in decimal; more ids in the same millisecond get "-1",
  // "-2", ... so that two comments added at once never share an id.
  let lastIdMs = -1;
  let sameMsCount = 0;
  function createCommentId() {
    const now = Date.now();
    if (now === lastIdMs) {
      sameMsCount += 1;
      return `${now}-${sameMsCount}`;
    }
    lastIdMs = now;
    sameMsCount = 0;
    return String(now);
  }

  function hasText(value) {
    return value !== null && value !== undefined && value !== '';
  }

  function withoutDeleted(list) {
    return Array.isArray(list) ? list.filter((item) => !(isPlainObject(item) && item.deletedAt)) : [];
  }

  const LocalBackend = {
    loadNotes(studyUids) {
      const wanted = Array.isArray(studyUids) ? studyUids.filter(Boolean) : [];
      const result = createEmptyStore();
      if (wanted.length === 0) return result;
      const stored = loadStore();
      for (const studyUid of wanted) {
        if (!Object.prototype.hasOwnProperty.call(stored.studies, studyUid)) continue;
        const copy = ensureStudy({ studies: { [studyUid]: clone(stored.studies[studyUid]) } }, studyUid);
        for (const seriesKey of Object.keys(copy.series)) ensureSeries(copy, seriesKey);
        copy.comments = withoutDeleted(copy.comments);
        copy.reports = withoutDeleted(copy.reports);
        result.studies[studyUid] = copy;
      }
      return result;
    },

    saveStudyDescription(studyUid, text) {
      if (!studyUid) return null;
      const store = loadStore();
      const study = ensureStudy(store, studyUid);
      study.description = text === undefined || text === null ? '' : text;
      saveStore(store);
      return clone(study);
    },

    saveSeriesDescription(studyUid, seriesKey, text) {
      if (!studyUid || !seriesKey) return null;
      const store = loadStore();
      const series = ensureSeries(ensureStudy(store, studyUid), seriesKey);
      series.description = text === undefined || text === null ? '' : text;
      saveStore(store);
      return clone(series);
    },

    addComment(studyUid, payload) {
      if (!studyUid) return null;
      const data = isPlainObject(payload) ? payload : {};
      const store = loadStore();
      const study = ensureStudy(store, studyUid);
      const comment = {
        id: createCommentId(),
        text: String(data.text === undefined || data.text === null ? '' : data.text).trim(),
        time: hasText(data.time) ? data.time : Date.now(),
      };
      const list = data.seriesUid ? ensureSeries(study, data.seriesUid).comments : study.comments;
      list.push(comment);
      saveStore(store);
      return clone(comment);
    },

    updateComment(studyUid, commentId, payload) {
      if (!studyUid || commentId === null || commentId === undefined) return null;
      const store = loadStore();
      if (!isPlainObject(store.studies[studyUid])) return null;
      const study = ensureStudy(store, studyUid);
      const comment = findCommentById(study, commentId);
      if (!comment) return null;
      const data = isPlainObject(payload) ? payload : {};
      comment.text = String(data.text === undefined || data.text === null ? '' : data.text).trim();
      // The edit time is the time of this call; the payload's own time is not used here.
      comment.time = Date.now();
      saveStore(store);
      return clone(comment);
    },

    deleteComment(studyUid, commentId) {
      if (!studyUid || commentId === null || commentId === undefined) return false;
      const store = loadStore();
      if (!isPlainObject(store.studies[studyUid])) return true;
      const study = ensureStudy(store, studyUid);
      const keep = (list) => list.filter((comment) => !commentMatches(comment, commentId));
      study.comments = keep(study.comments);
      for (const seriesKey of Object.keys(study.series)) {
        const series = ensureSeries(study, seriesKey);
        series.comments = keep(series.comments);
      }
      saveStore(store);
      return true;
    },

    // Report files are not kept in web storage: the interface holds them for the page's life.
    uploadReport() {
      return null;
    },
    deleteReport() {
      return true;
    },
    migrate() {
      return null;
    },
    getReportFileUrl() {
      return '';
    },
    getReportFilePath() {
      return '';
    },
  };

  // The page's study model, handed over as the page starts (`useStudyModel`): the data layer reads
  // records and their sync versions from it and never reaches up into the page's modules.
  let readStudyModel = () => null;

  function useStudyModel(read) {
    readStudyModel = read;
  }

  const studyModel = () => readStudyModel();

  global._NotesInternals = Object.freeze({
    STORAGE_KEY,
    LocalBackend,
    createEmptyStore,
    clone,
    loadStore,
    saveStore,
    normalizeStore,
    ensureStudy,
    ensureSeries,
    findCommentById,
    findReportMetadata,
    normalizeCommentId,
    normalizeReportId,
    createCommentId,
    sanitizeFilenamePart,
    getDesktopRuntimeApis,
    isPlainObject,
    useStudyModel,
    studyModel,
  });
})(typeof window !== 'undefined' ? window : globalThis);
