// The sync outbox `_SyncOutbox`: every successful change of a description, comment or report is
// kept here until the sync engine has handed it to the hosted sync service, together with the
// service's delta cursor and this device's registration id. Browser modes keep both in web storage.
// The desktop program keeps them in the library database behind an in-memory working copy that is
// authoritative for the page; database writes are started without waiting, and a failure there is
// only logged. Loaded after the server backend and before the desktop backend.
(function (global) {
  'use strict';

  const OUTBOX_KEY = 'korvale-sync-outbox';
  const STATE_KEY = 'korvale-sync-state';
  const LEGACY_DEVICE_KEY = 'korvale-device-id';
  const WEB_STORAGE_KEYS = [OUTBOX_KEY, STATE_KEY, LEGACY_DEVICE_KEY];
  const TABLES = ['study_notes', 'series_notes', 'comments', 'reports'];

  const internals = global._NotesInternals;

  function isFunction(value) {
    return typeof value === 'function';
  }

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isDesktopMode() {
    const config = global.CONFIG;
    if (config) return config.deploymentMode === 'desktop';
    return typeof global.__RUNTIME__ !== 'undefined';
  }

  function randomUuid() {
    const crypto = global.crypto;
    if (crypto && isFunction(crypto.randomUUID)) return crypto.randomUUID();
    const bytes = new Uint8Array(16);
    if (crypto && isFunction(crypto.getRandomValues)) crypto.getRandomValues(bytes);
    else for (let i = 0; i < 16; i += 1) bytes[i] = Math.floor(Math.random() * 256);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  function getStorage() {
    try {
      return global.localStorage || null;
    } catch (_error) {
      return null;
    }
  }

  function readJson(key, fallback, failureLine) {
    const storage = getStorage();
    if (!storage) return fallback;
    try {
      const text = storage.getItem(key);
      if (text === null || text === undefined) return fallback;
      return JSON.parse(text);
    } catch (error) {
      console.warn(failureLine, error);
      return fallback;
    }
  }

  function writeJson(key, value) {
    const storage = getStorage();
    try {
      if (!storage) throw new Error('Web storage is not available');
      storage.setItem(key, JSON.stringify(value));
    } catch (error) {
      console.warn('SyncOutbox: failed to save', key, error);
    }
  }

  function readStoredOutbox() {
    const list = readJson(OUTBOX_KEY, [], 'SyncOutbox: failed to load localStorage outbox:');
    return Array.isArray(list) ? list.filter(isPlainObject) : [];
  }

  function readStoredState() {
    const state = readJson(STATE_KEY, {}, 'SyncOutbox: failed to load localStorage sync state:');
    return isPlainObject(state) ? state : {};
  }

  function readLegacyDeviceId() {
    const storage = getStorage();
    try {
      const value = storage ? storage.getItem(LEGACY_DEVICE_KEY) : null;
      return value === null || value === undefined || value === '' ? null : value;
    } catch (_error) {
      return null;
    }
  }

  const textOrNull = (value) => (value === null || value === undefined ? null : String(value));
  const createdAtOf = (entry) => (Number.isFinite(Number(entry && entry.created_at)) ? Number(entry.created_at) : 0);
  const byCreatedAt = (a, b) => createdAtOf(a) - createdAtOf(b);

  function integerOr(value, fallback) {
    const number = Number(value);
    return value !== null && value !== undefined && value !== '' && Number.isFinite(number) ? Math.trunc(number) : fallback;
  }

  // ---- desktop working copy and database ----------------------------------------------------

  const desktop = { hydrated: false, entries: [], state: new Map() };
  let connection = null;
  let connecting = null;
  let hydrating = null;

  // The desktop backend's connection (its script loads after this one, before any call).
  const openConnection = () => global._NotesDesktop.getDesktopDb();

  // One connection for the page; concurrent callers share one attempt, and a failed attempt is
  // tried again by the next caller.
  function getConnection() {
    if (connection) return Promise.resolve(connection);
    if (!connecting) {
      connecting = (async () => {
        try {
          const db = await openConnection();
          if (db) connection = db;
          return db || null;
        } catch (error) {
          console.warn('SyncOutbox: failed to open desktop SQLite:', error);
          return null;
        } finally {
          connecting = null;
        }
      })();
    }
    return connecting;
  }

  const scrubPlan = { microtask: false, timer: false };

  // Older page versions wrote these keys; whatever lands there again is already in the database,
  // so it is removed now and once more after any code running in this turn had its chance. Until
  // hydration has moved their content into the tables they are the only copy, so they stay.
  function scrubWebStorage() {
    if (!desktop.hydrated) return;
    const storage = getStorage();
    const remove = () => {
      if (!storage) return;
      for (const key of WEB_STORAGE_KEYS) {
        try {
          storage.removeItem(key);
        } catch (_error) {
          // Nothing more can be done about storage that refuses removal.
        }
      }
    };
    remove();
    if (!scrubPlan.microtask) {
      scrubPlan.microtask = true;
      Promise.resolve().then(() => {
        scrubPlan.microtask = false;
        remove();
      });
    }
    if (!scrubPlan.timer && isFunction(global.setTimeout)) {
      scrubPlan.timer = true;
      global.setTimeout(() => {
        scrubPlan.timer = false;
        remove();
      }, 0);
    }
  }

  // Moves the sync state and outbox that older page versions kept in web storage into the tables.
  // A key or operation already in the database is left as it is, so the device id the schema
  // created wins. The web-storage copies are removed only once every row is in.
  async function migrateWebStorage(db) {
    const state = readStoredState();
    const legacyDevice = readLegacyDeviceId();
    if (!Object.prototype.hasOwnProperty.call(state, 'device_id') && legacyDevice !== null) state.device_id = legacyDevice;
    const now = Date.now();
    for (const [key, value] of Object.entries(state)) {
      await db.execute('INSERT OR IGNORE INTO sync_state (key, value, updated_at) VALUES (?, ?, ?)',
        [key, textOrNull(value), now]);
    }
    for (const entry of readStoredOutbox()) {
      const recordKey = textOrNull(entry.record_key);
      if (!entry.table_name || !entry.operation || recordKey === null || recordKey.trim() === '') {
        console.warn('SyncOutbox: dropping unusable localStorage outbox entry');
        continue;
      }
      await db.execute(
        'INSERT OR IGNORE INTO sync_outbox (operation_uuid, table_name, record_key, operation, base_sync_version, created_at) '
          + 'VALUES (?, ?, ?, ?, ?, ?)',
        [entry.operation_uuid ? String(entry.operation_uuid) : randomUuid(), String(entry.table_name), recordKey,
          String(entry.operation), integerOr(entry.base_sync_version, 0), integerOr(entry.created_at, now)],
      );
    }
    const storage = getStorage();
    if (storage) for (const key of WEB_STORAGE_KEYS) storage.removeItem(key);
  }

  async function runHydration() {
    const db = await getConnection();
    if (!db) return false;
    await migrateWebStorage(db);
    const stateRows = await db.select('SELECT key, value FROM sync_state', []);
    const outboxRows = await db.select(
      'SELECT id, operation_uuid, table_name, record_key, operation, base_sync_version, created_at, synced_at, attempts, '
        + 'last_error FROM sync_outbox ORDER BY created_at', []);
    for (const row of Array.isArray(stateRows) ? stateRows : []) {
      if (!desktop.state.has(row.key)) desktop.state.set(row.key, textOrNull(row.value));
    }
    const known = new Set(desktop.entries.map((entry) => entry.operation_uuid));
    for (const row of Array.isArray(outboxRows) ? outboxRows : []) {
      if (known.has(row.operation_uuid)) continue;
      known.add(row.operation_uuid);
      desktop.entries.push({
        id: String(row.id),
        operation_uuid: row.operation_uuid,
        table_name: row.table_name,
        record_key: textOrNull(row.record_key),
        operation: row.operation,
        base_sync_version: integerOr(row.base_sync_version, 0),
        created_at: integerOr(row.created_at, 0),
        synced_at: row.synced_at === undefined ? null : row.synced_at,
        attempts: integerOr(row.attempts, 0),
        last_error: row.last_error === undefined ? null : row.last_error,
      });
    }
    desktop.entries.sort(byCreatedAt);
    desktop.hydrated = true;
    scrubWebStorage();
    return true;
  }

  // Once per page; while the database cannot be opened the flag stays false and the next call
  // tries again.
  function hydrateFromSqlite() {
    if (!isDesktopMode() || desktop.hydrated) return Promise.resolve(desktop.hydrated);
    if (!hydrating) {
      hydrating = runHydration()
        .catch((error) => {
          console.warn('SyncOutbox: failed to hydrate desktop sync state:', error);
          return false;
        })
        .finally(() => {
          hydrating = null;
        });
    }
    return hydrating;
  }

  // Runs one database write behind the working copy: hydrate first, so that rows already stored
  // are merged before this one is written.
  function writeBehind(failureLine, write) {
    (async () => {
      const db = await getConnection();
      if (!db) return;
      await hydrateFromSqlite();
      await write(db);
    })().catch((error) => console.warn(failureLine, error));
  }

  // ---- entries ------------------------------------------------------------------------------

  function dispatchSyncEvent(type, detail) {
    try {
      const Custom = global.CustomEvent;
      if (!isFunction(global.dispatchEvent) || !isFunction(Custom)) return;
      global.dispatchEvent(detail === undefined ? new Custom(type) : new Custom(type, { detail }));
    } catch (error) {
      console.warn('SyncOutbox: failed to dispatch', type, error);
    }
  }

  function enqueueChange(tableName, recordKey, operation, baseSyncVersion) {
    const key = recordKey === null || recordKey === undefined ? '' : String(recordKey).trim();
    if (!key) {
      console.warn(`SyncOutbox: refusing to enqueue ${tableName} ${operation} with empty record key`);
      return null;
    }
    const entry = {
      id: randomUuid(),
      operation_uuid: randomUuid(),
      table_name: tableName,
      record_key: key,
      operation,
      base_sync_version: integerOr(baseSyncVersion, 0),
      created_at: Date.now(),
      synced_at: null,
      attempts: 0,
      last_error: null,
    };
    if (isDesktopMode()) {
      desktop.entries.push(entry);
      scrubWebStorage();
      writeBehind('SyncOutbox: failed to persist desktop outbox entry:', (db) => db.execute(
        'INSERT OR IGNORE INTO sync_outbox (operation_uuid, table_name, record_key, operation, base_sync_version, created_at) '
          + 'VALUES (?, ?, ?, ?, ?, ?)',
        [entry.operation_uuid, entry.table_name, entry.record_key, entry.operation, entry.base_sync_version, entry.created_at],
      ));
    } else {
      const list = readStoredOutbox();
      list.push(entry);
      writeJson(OUTBOX_KEY, list);
    }
    dispatchSyncEvent('sync:pending', { tableName, recordKey: key, operation });
    return { ...entry };
  }

  function currentEntries() {
    return isDesktopMode() ? desktop.entries : readStoredOutbox();
  }

  function readPendingChanges() {
    return currentEntries()
      .filter((entry) => entry.synced_at === null || entry.synced_at === undefined)
      .map((entry) => ({ ...entry }))
      .sort(byCreatedAt);
  }

  async function readPendingChangesAsync() {
    if (isDesktopMode()) await hydrateFromSqlite();
    return readPendingChanges();
  }

  // earlier operation -> next operation -> folded operation; null is a no-op (the record was
  // created and removed again before the service ever saw it).
  const MERGE = {
    insert: { insert: 'insert', update: 'insert', delete: null },
    update: { insert: 'insert', update: 'update', delete: 'delete' },
    delete: { insert: 'update', update: 'update', delete: 'delete' },
  };

  function collapseChanges(entries) {
    const groups = new Map();
    for (const entry of Array.isArray(entries) ? entries : []) {
      if (!isPlainObject(entry)) continue;
      const groupKey = JSON.stringify([entry.table_name, entry.record_key]);
      if (!groups.has(groupKey)) groups.set(groupKey, []);
      groups.get(groupKey).push(entry);
    }
    const collapsed = [];
    for (const group of groups.values()) {
      if (group.length === 1) {
        collapsed.push(group[0]);
        continue;
      }
      const ids = group.map((entry) => entry.id);
      let operation = group[0].operation;
      let noop = false;
      for (const next of group.slice(1)) {
        const row = MERGE[operation];
        const folded = row ? row[next.operation] : next.operation;
        if (folded === null) {
          noop = true;
          break;
        }
        operation = folded === undefined ? next.operation : folded;
      }
      if (noop) {
        collapsed.push({ _noop: true, _entry_ids: ids, table_name: group[0].table_name, record_key: group[0].record_key });
        continue;
      }
      const last = group[group.length - 1];
      const base = Math.min(...group.map((entry) => integerOr(entry.base_sync_version, 0)));
      collapsed.push({ ...last, operation, base_sync_version: base, _entry_ids: ids });
    }
    return collapsed;
  }

  function idSet(entryIds) {
    return new Set((Array.isArray(entryIds) ? entryIds : [entryIds]).filter((id) => id !== null && id !== undefined)
      .map(String));
  }

  function markSynced(entryIds, _syncedAt) {
    const ids = idSet(entryIds);
    if (ids.size === 0) return;
    if (isDesktopMode()) {
      const removed = desktop.entries.filter((entry) => ids.has(String(entry.id)));
      desktop.entries = desktop.entries.filter((entry) => !ids.has(String(entry.id)));
      const uuids = removed.map((entry) => entry.operation_uuid);
      if (uuids.length === 0) return;
      writeBehind('SyncOutbox: failed to delete synced desktop outbox rows:', (db) => db.execute(
        `DELETE FROM sync_outbox WHERE operation_uuid IN (${uuids.map(() => '?').join(', ')})`, uuids));
      return;
    }
    writeJson(OUTBOX_KEY, readStoredOutbox().filter((entry) => !ids.has(String(entry.id))));
  }

  function markFailed(entryIds, message) {
    const ids = idSet(entryIds);
    if (ids.size === 0) return;
    const lastError = textOrNull(message);
    const bump = (entry) => {
      entry.attempts = integerOr(entry.attempts, 0) + 1;
      entry.last_error = lastError;
    };
    if (isDesktopMode()) {
      const failed = desktop.entries.filter((entry) => ids.has(String(entry.id)));
      failed.forEach(bump);
      if (failed.length === 0) return;
      const rows = failed.map((entry) => [entry.attempts, entry.last_error, entry.operation_uuid]);
      writeBehind('SyncOutbox: failed to persist desktop outbox error state:', async (db) => {
        for (const values of rows) {
          await db.execute('UPDATE sync_outbox SET attempts = ?, last_error = ? WHERE operation_uuid = ?', values);
        }
      });
      return;
    }
    const list = readStoredOutbox();
    list.filter((entry) => ids.has(String(entry.id))).forEach(bump);
    writeJson(OUTBOX_KEY, list);
  }

  // ---- sync state ---------------------------------------------------------------------------

  function readState(key) {
    if (isDesktopMode()) {
      if (desktop.state.has(key)) return desktop.state.get(key);
      if (desktop.hydrated) return null;
      const stored = readStoredState()[key];
      if (stored !== undefined && stored !== null && stored !== '') return String(stored);
      return key === 'device_id' ? readLegacyDeviceId() : null;
    }
    const value = readStoredState()[key];
    return value === undefined || value === null || value === '' ? null : value;
  }

  function writeState(key, value) {
    const stored = textOrNull(value);
    if (isDesktopMode()) {
      desktop.state.set(key, stored);
      scrubWebStorage();
      writeBehind('SyncOutbox: failed to persist desktop sync state:', (db) => db.execute(
        'INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES (?, ?, ?)', [key, stored, Date.now()]));
      return;
    }
    const state = readStoredState();
    state[key] = stored;
    writeJson(STATE_KEY, state);
  }

  // ---- record state sent with a change ------------------------------------------------------

  function toMs(value) {
    if (value === null || value === undefined || value === '') return 0;
    if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
    const number = Number(value);
    if (Number.isFinite(number)) return number;
    const parsed = Date.parse(String(value));
    return Number.isFinite(parsed) ? parsed : 0;
  }

  const orNull = (...values) => {
    for (const value of values) if (value !== null && value !== undefined && value !== '') return value;
    return null;
  };

  function parseSeriesKey(recordKey) {
    try {
      const parsed = JSON.parse(recordKey);
      if (!Array.isArray(parsed) || parsed.length !== 2) return null;
      const [studyUid, seriesUid] = parsed.map((part) => (part === null || part === undefined ? '' : String(part)));
      return studyUid && seriesUid ? [studyUid, seriesUid] : null;
    } catch (_error) {
      return null;
    }
  }

  function isMapLike(value) {
    return Boolean(value) && isFunction(value.get) && isFunction(value.values) && isFunction(value.entries);
  }

  function entriesOf(container) {
    if (isMapLike(container)) return Array.from(container.entries());
    return isPlainObject(container) ? Object.entries(container) : [];
  }

  function lookup(container, key) {
    if (isMapLike(container)) return container.get(key) || null;
    return isPlainObject(container) && Object.prototype.hasOwnProperty.call(container, key) ? container[key] : null;
  }

  // The two places a record may be found in a browser mode: the local notes document, then the
  // page's study model.
  function recordSources() {
    const sources = [];
    const store = internals.loadStore();
    if (store && isPlainObject(store.studies)) sources.push(store.studies);
    const modelStudies = internals.studyModel();
    if (modelStudies && typeof modelStudies === 'object' && !sources.includes(modelStudies)) sources.push(modelStudies);
    return sources;
  }

  const sameId = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);

  function findComment(studies, recordKey) {
    for (const [studyUid, study] of entriesOf(studies)) {
      if (!study || typeof study !== 'object') continue;
      const lists = [[null, study.comments]];
      for (const [seriesUid, series] of entriesOf(study.series)) lists.push([seriesUid, series && series.comments]);
      for (const [seriesUid, list] of lists) {
        if (!Array.isArray(list)) continue;
        const comment = list.find((c) => isPlainObject(c) && (sameId(c.record_uuid, recordKey) || sameId(c.id, recordKey)));
        if (comment) return { studyUid, seriesUid, comment };
      }
    }
    return null;
  }

  function commentState(studyUid, seriesUid, comment) {
    return {
      study_uid: studyUid,
      series_uid: seriesUid === null || seriesUid === undefined || seriesUid === '' ? null : seriesUid,
      text: comment.text === null || comment.text === undefined ? '' : String(comment.text),
      created_at: toMs(orNull(comment.created_at, comment.time)),
      updated_at: toMs(orNull(comment.updated_at, comment.time)),
      deleted_at: orNull(comment.deleted_at, comment.deletedAt),
    };
  }

  function reportState(studyUid, report) {
    return {
      study_uid: studyUid,
      name: report.name,
      type: report.type,
      size: integerOr(report.size, 0),
      content_hash: orNull(report.content_hash, report.contentHash),
      created_at: toMs(orNull(report.addedAt, report.added_at, report.created_at)),
      updated_at: toMs(orNull(report.updatedAt, report.updated_at)),
      deleted_at: orNull(report.deletedAt, report.deleted_at),
    };
  }

  function readStateFrom(studies, tableName, recordKey) {
    const key = String(recordKey);
    if (tableName === 'study_notes') {
      const study = lookup(studies, key);
      if (!study || typeof study !== 'object') return null;
      return { description: study.description === null || study.description === undefined ? '' : String(study.description) };
    }
    if (tableName === 'series_notes') {
      const parts = parseSeriesKey(key);
      if (!parts) return null;
      const study = lookup(studies, parts[0]);
      const series = study && typeof study === 'object' ? lookup(study.series, parts[1]) : null;
      if (!series || typeof series !== 'object') return null;
      return {
        study_uid: parts[0],
        series_uid: parts[1],
        description: series.description === null || series.description === undefined ? '' : String(series.description),
        updated_at: toMs(orNull(series.updated_at, series.updatedAt)),
        deleted_at: orNull(series.deleted_at, series.deletedAt),
      };
    }
    if (tableName === 'comments') {
      const found = findComment(studies, key);
      return found ? commentState(found.studyUid, found.seriesUid, found.comment) : null;
    }
    if (tableName === 'reports') {
      for (const [studyUid, study] of entriesOf(studies)) {
        const reports = study && Array.isArray(study.reports) ? study.reports : [];
        const report = reports.find((r) => isPlainObject(r) && sameId(r.id, key));
        if (report) return reportState(studyUid, report);
      }
    }
    return null;
  }

  function readRecordState(tableName, recordKey) {
    if (!TABLES.includes(tableName) || recordKey === null || recordKey === undefined) return null;
    for (const studies of recordSources()) {
      const state = readStateFrom(studies, tableName, recordKey);
      if (state) return state;
    }
    return null;
  }

  async function readDesktopRecordState(db, tableName, recordKey) {
    const first = (rows) => (Array.isArray(rows) && rows.length > 0 ? rows[0] : null);
    if (tableName === 'study_notes') {
      const row = first(await db.select('SELECT description FROM study_notes WHERE study_uid = ?', [recordKey]));
      return row ? { description: row.description === null || row.description === undefined ? '' : row.description } : null;
    }
    if (tableName === 'series_notes') {
      const parts = parseSeriesKey(recordKey);
      if (!parts) return null;
      const row = first(await db.select(
        'SELECT description, updated_at, deleted_at FROM series_notes WHERE study_uid = ? AND series_uid = ?', parts));
      return row ? {
        study_uid: parts[0],
        series_uid: parts[1],
        description: row.description === null || row.description === undefined ? '' : row.description,
        updated_at: toMs(row.updated_at),
        deleted_at: orNull(row.deleted_at),
      } : null;
    }
    if (tableName === 'comments') {
      const row = first(await db.select(
        'SELECT study_uid, series_uid, text, time, created_at, updated_at, deleted_at FROM comments WHERE record_uuid = ?',
        [recordKey]));
      return row ? commentState(row.study_uid, row.series_uid, row) : null;
    }
    if (tableName === 'reports') {
      const row = first(await db.select(
        'SELECT study_uid, name, type, size, content_hash, added_at, updated_at, deleted_at FROM reports WHERE id = ?',
        [recordKey]));
      return row ? reportState(row.study_uid, row) : null;
    }
    return null;
  }

  async function readRecordStateAsync(tableName, recordKey) {
    if (!TABLES.includes(tableName) || recordKey === null || recordKey === undefined) return null;
    if (isDesktopMode()) {
      const db = await getConnection();
      if (db) return readDesktopRecordState(db, tableName, String(recordKey));
    }
    return readRecordState(tableName, recordKey);
  }

  global._SyncOutbox = Object.freeze({
    OUTBOX_KEY,
    STATE_KEY,
    LEGACY_DEVICE_KEY,
    enqueueChange,
    readPendingChanges,
    readPendingChangesAsync,
    collapseChanges,
    markSynced,
    markFailed,
    readRecordState,
    readRecordStateAsync,
    getCursor: () => readState('delta_cursor'),
    setCursor: (cursor) => writeState('delta_cursor', cursor),
    getDeviceId: () => readState('device_id'),
    setDeviceId: (deviceId) => writeState('device_id', deviceId),
    hydrateFromSqlite,
    dispatchSyncEvent,
    parseSeriesKey,
    toMs,
  });

  // The desktop backend loads after this script; waiting one timer turn lets the connection come
  // from it (with its retry window) rather than straight from the bridge.
  if (isDesktopMode() && isFunction(global.setTimeout)) global.setTimeout(() => hydrateFromSqlite(), 0);
})(typeof window !== 'undefined' ? window : globalThis);
