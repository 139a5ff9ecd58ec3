// The sync engine `_SyncEngine.SyncEngine`: in the hosted deployment it sends the outbox's pending
// changes to the sync service on a timer, applies what the service accepted, rejected or reports as
// changed elsewhere to the local notes document, and keeps the service's delta cursor. Only the
// account interface creates one, after sign-in; the desktop program never does.
(function (global) {
  'use strict';

  const DEFAULT_SYNC_URL = '/api/sync';
  const DEFAULT_INTERVAL_MS = 30000;
  const BACKOFF_MS = [30000, 60000, 120000, 300000];
  const wiring = global.KorvaleApp.utils;
  wiring.needs('syncEngine', '_SyncOutbox', ['readPendingChangesAsync', 'readRecordStateAsync', 'collapseChanges', 'markSynced',
    'markFailed', 'getCursor', 'setCursor', 'getDeviceId', 'dispatchSyncEvent', 'parseSeriesKey']);
  wiring.needs('syncEngine', '_NotesInternals', ['loadStore', 'saveStore', 'ensureStudy', 'ensureSeries']);

  function isFunction(value) {
    return typeof value === 'function';
  }

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  const listOf = (value) => (Array.isArray(value) ? value : []);
  const present = (value) => value !== null && value !== undefined;
  const sameId = (a, b) => present(a) && present(b) && String(a) === String(b);

  const outbox = () => global._SyncOutbox;
  const notes = () => global._NotesInternals;
  const dispatch = (type, detail) => outbox().dispatchSyncEvent(type, detail);

  function isoOf(value) {
    if (!present(value) || value === '') return null;
    const ms = typeof value === 'number' ? value : Number.isFinite(Number(value)) ? Number(value) : Date.parse(String(value));
    return Number.isFinite(ms) ? new Date(ms).toISOString() : null;
  }

  function parseSeriesKey(key) {
    return outbox().parseSeriesKey(String(key));
  }

  function entryIdsOf(change) {
    return Array.isArray(change._entry_ids) ? change._entry_ids : [change.id];
  }

  // ---- the local notes document -------------------------------------------------------------

  function eachComment(study, visit) {
    const lists = [study.comments];
    if (isPlainObject(study.series)) for (const series of Object.values(study.series)) if (series) lists.push(series.comments);
    for (const list of lists) {
      if (!Array.isArray(list)) continue;
      for (const comment of list) if (isPlainObject(comment)) visit(comment, list);
    }
  }

  const commentIs = (comment, key) => sameId(comment.record_uuid, key) || sameId(comment.id, key);

  // Where each comment lives, by record UUID and by id; built once per service answer.
  function buildCommentIndex(store) {
    const index = new Map();
    for (const [studyUid, study] of Object.entries(store.studies)) {
      if (!isPlainObject(study)) continue;
      eachComment(study, (comment) => {
        if (present(comment.record_uuid)) index.set(String(comment.record_uuid), studyUid);
        if (present(comment.id)) index.set(String(comment.id), studyUid);
      });
    }
    return index;
  }

  function findLocalComment(store, key, index) {
    const candidates = [];
    const hinted = index ? index.get(String(key)) : undefined;
    if (hinted !== undefined && isPlainObject(store.studies[hinted])) candidates.push(store.studies[hinted]);
    candidates.push(...Object.values(store.studies).filter(isPlainObject));
    for (const study of candidates) {
      let found = null;
      eachComment(study, (comment) => {
        if (!found && commentIs(comment, key)) found = comment;
      });
      if (found) return found;
    }
    return null;
  }

  function setLocalSyncVersion(tableName, key, version, index) {
    const lib = notes();
    const store = lib.loadStore();
    let changed = false;
    if (tableName === 'study_notes') {
      const study = store.studies[key];
      if (isPlainObject(study)) {
        study.sync_version = version;
        changed = true;
      }
    } else if (tableName === 'comments') {
      const comment = findLocalComment(store, key, index);
      if (comment) {
        comment.sync_version = version;
        changed = true;
      }
    } else if (tableName === 'series_notes') {
      const parts = parseSeriesKey(key);
      if (parts && isPlainObject(store.studies[parts[0]])) {
        lib.ensureSeries(lib.ensureStudy(store, parts[0]), parts[1]).sync_version = version;
        changed = true;
      }
    } else if (tableName === 'reports') {
      for (const study of Object.values(store.studies)) {
        const report = isPlainObject(study) && Array.isArray(study.reports)
          ? study.reports.find((r) => isPlainObject(r) && sameId(r.id, key)) : null;
        if (report) {
          report.sync_version = version;
          changed = true;
          break;
        }
      }
    }
    if (changed) lib.saveStore(store);
  }

  const isDeleted = (data) => present(data.deletedAt) || present(data.deleted_at);

  function removeComment(study, key) {
    const keep = (list) => (Array.isArray(list) ? list.filter((c) => !(isPlainObject(c) && commentIs(c, key))) : []);
    study.comments = keep(study.comments);
    if (isPlainObject(study.series)) {
      for (const series of Object.values(study.series)) if (isPlainObject(series)) series.comments = keep(series.comments);
    }
  }

  function applyComment(lib, store, key, data, version, index) {
    if (!present(data.study_uid) || data.study_uid === '') return false;
    const studyUid = String(data.study_uid);
    if (isDeleted(data)) {
      const study = store.studies[studyUid];
      if (!isPlainObject(study) || !findLocalComment({ studies: { [studyUid]: study } }, key, null)) return false;
      removeComment(lib.ensureStudy(store, studyUid), key);
      return true;
    }
    const study = lib.ensureStudy(store, studyUid);
    const existing = findLocalComment(store, key, index);
    if (existing) for (const other of Object.values(store.studies)) if (isPlainObject(other)) removeComment(other, key);
    const target = present(data.series_uid) && data.series_uid !== ''
      ? lib.ensureSeries(study, String(data.series_uid)).comments : study.comments;
    const now = Date.now();
    if (existing) {
      const createdAt = present(data.created_at) ? data.created_at : present(existing.created_at) ? existing.created_at
        : present(existing.time) ? existing.time : now;
      const comment = { ...existing, id: key, record_uuid: key, text: present(data.text) ? String(data.text) : '',
        created_at: createdAt, updated_at: present(data.updated_at) ? data.updated_at : now, time: createdAt,
        sync_version: version };
      delete comment.deletedAt;
      delete comment.deleted_at;
      target.push(comment);
    } else {
      const createdAt = present(data.created_at) ? data.created_at : now;
      target.push({ id: key, record_uuid: key, text: present(data.text) ? String(data.text) : '', time: createdAt,
        created_at: createdAt, updated_at: present(data.updated_at) ? data.updated_at : createdAt, sync_version: version });
    }
    return true;
  }

  function applyReport(store, key, data, version) {
    if (!present(data.study_uid) || data.study_uid === '') return false;
    const study = store.studies[String(data.study_uid)];
    if (!isPlainObject(study)) return false;
    if (!Array.isArray(study.reports)) study.reports = [];
    const report = study.reports.find((r) => isPlainObject(r) && sameId(r.id, key));
    if (isDeleted(data)) {
      if (!report) return false;
      report.deletedAt = isoOf(data.deletedAt || data.deleted_at) || data.deletedAt || data.deleted_at;
      report.sync_version = version;
      return true;
    }
    if (report) {
      if (present(data.name)) report.name = data.name;
      if (present(data.type)) report.type = data.type;
      if (present(data.size)) report.size = data.size;
      const added = isoOf(data.created_at);
      const updated = isoOf(data.updated_at);
      if (added) report.addedAt = added;
      if (updated) report.updatedAt = updated;
      report.sync_version = version;
      delete report.deletedAt;
      delete report.deleted_at;
      return true;
    }
    const nowIso = new Date(Date.now()).toISOString();
    study.reports.push({ id: key, name: data.name, type: data.type, size: present(data.size) ? data.size : 0,
      addedAt: isoOf(data.created_at) || nowIso, updatedAt: isoOf(data.updated_at) || nowIso, sync_version: version });
    return true;
  }

  // The service's copy of a record replaces the local one; only metadata is applied, report files
  // are not fetched.
  function applyServiceData(tableName, key, data, version, index) {
    const lib = notes();
    if (!isPlainObject(data) || !present(key)) return;
    const recordKey = String(key);
    const store = lib.loadStore();
    let changed = false;
    if (tableName === 'study_notes') {
      const study = lib.ensureStudy(store, recordKey);
      if (present(data.description)) study.description = String(data.description);
      study.sync_version = version;
      changed = true;
    } else if (tableName === 'series_notes') {
      const parts = parseSeriesKey(recordKey);
      if (parts && isDeleted(data)) {
        const study = store.studies[parts[0]];
        const series = isPlainObject(study) && isPlainObject(study.series) ? study.series[parts[1]] : null;
        if (isPlainObject(series)) {
          series.description = '';
          series.deletedAt = data.deletedAt || data.deleted_at;
          series.sync_version = version;
          changed = true;
        }
      } else if (parts) {
        const series = lib.ensureSeries(lib.ensureStudy(store, parts[0]), parts[1]);
        if (present(data.description)) series.description = String(data.description);
        if (present(data.updated_at)) series.updated_at = data.updated_at;
        series.sync_version = version;
        delete series.deletedAt;
        delete series.deleted_at;
        changed = true;
      }
    } else if (tableName === 'comments') {
      changed = applyComment(lib, store, recordKey, data, version, index);
    } else if (tableName === 'reports') {
      changed = applyReport(store, recordKey, data, version);
    }
    if (changed) lib.saveStore(store);
  }

  // ---- the engine ---------------------------------------------------------------------------

  class SyncEngine {
    constructor(options = {}) {
      this.syncUrl = options.syncUrl || DEFAULT_SYNC_URL;
      this.getAccessToken = isFunction(options.getAccessToken) ? options.getAccessToken : async () => null;
      this.onAuthRequired = isFunction(options.onAuthRequired) ? options.onAuthRequired : () => {};
      const interval = Number(options.intervalMs);
      this.intervalMs = Number.isFinite(interval) && interval > 0 ? interval : DEFAULT_INTERVAL_MS;
      this.running = false;
      this.inFlight = false;
      this.timer = null;
      this.consecutiveErrors = 0;
      this.retryAfterMs = null;
      // Raised by every start and stop, so a cycle that ends after a restart plans nothing.
      this.generation = 0;
    }

    isRunning() {
      return this.running;
    }

    start() {
      if (this.running) return;
      this.running = true;
      this.consecutiveErrors = 0;
      this.generation += 1;
      this.plan(this.intervalMs, this.generation);
    }

    stop() {
      this.running = false;
      this.generation += 1;
      if (this.timer !== null) global.clearTimeout(this.timer);
      this.timer = null;
    }

    plan(delay, generation) {
      this.timer = global.setTimeout(async () => {
        this.timer = null;
        if (!this.running || generation !== this.generation) return;
        await this.syncNow();
        if (this.running && generation === this.generation) this.plan(this.nextDelay(), generation);
      }, delay);
    }

    nextDelay() {
      if (this.retryAfterMs !== null) {
        const delay = this.retryAfterMs;
        this.retryAfterMs = null;
        return delay;
      }
      if (this.consecutiveErrors > 0) return BACKOFF_MS[Math.min(this.consecutiveErrors, BACKOFF_MS.length) - 1];
      return this.intervalMs;
    }

    async syncNow() {
      if (this.inFlight) return { skipped: true, reason: 'sync_in_progress' };
      this.inFlight = true;
      try {
        const result = await this.runCycle();
        this.consecutiveErrors = 0;
        this.retryAfterMs = null;
        if (!result.skipped) dispatch('sync:completed', result);
        return result;
      } catch (error) {
        this.consecutiveErrors += 1;
        const message = error && error.message ? error.message : String(error);
        console.warn('SyncEngine: sync failed:', message);
        dispatch('sync:error', { message, consecutiveErrors: this.consecutiveErrors });
        return { error: true, message };
      } finally {
        this.inFlight = false;
      }
    }

    async runCycle() {
      const box = outbox();
      const token = await this.getAccessToken();
      if (!token) {
        this.stop();
        dispatch('sync:auth-required');
        this.onAuthRequired();
        return { skipped: true, reason: 'no_access_token' };
      }
      dispatch('sync:started');
      const pending = await box.readPendingChangesAsync();
      const collapsed = box.collapseChanges(pending);
      const noops = collapsed.filter((change) => change._noop);
      for (const noop of noops) box.markSynced(noop._entry_ids, Date.now());
      const sent = collapsed.filter((change) => !change._noop);
      const changes = [];
      for (const change of sent) {
        let data = {};
        if (change.operation !== 'delete') {
          const state = await box.readRecordStateAsync(change.table_name, change.record_key);
          data = state || {};
        }
        changes.push({ operation_uuid: change.operation_uuid, table: change.table_name, key: change.record_key,
          operation: change.operation, base_sync_version: change.base_sync_version, data });
      }
      const body = { device_id: box.getDeviceId(), delta_cursor: box.getCursor(), changes };
      const answer = await this.send(token, body, sent, box);
      return this.applyAnswer(answer, sent, box, noops.length);
    }

    // The access token goes only to this page's own origin; a sync address elsewhere is refused
    // before anything is sent.
    checkOwnOrigin() {
      const location = global.location;
      if (!location || !location.href) return;
      let target;
      try {
        target = new URL(this.syncUrl, location.href);
      } catch (_error) {
        throw new Error('Sync URL is not valid');
      }
      if (target.origin !== new URL(location.href).origin) throw new Error("Sync URL is not on this page's origin");
    }

    async send(token, body, sent, box) {
      this.checkOwnOrigin();
      let response;
      try {
        response = await global.fetch(this.syncUrl, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
      } catch (error) {
        throw new Error(`Network error: ${(error && error.message) || 'fetch failed'}`);
      }
      if (response.ok) return response.json();
      let message;
      if (response.status === 401) {
        this.stop();
        this.onAuthRequired();
        message = 'Authentication required (401)';
      } else if (response.status === 403) {
        message = 'Device not registered (403)';
      } else if (response.status === 410) {
        box.setCursor(null);
        message = 'Cursor expired (410), reset for full resync';
      } else if (response.status === 429) {
        const header = response.headers && isFunction(response.headers.get) ? response.headers.get('Retry-After') : null;
        const text = header === null || header === undefined ? '' : String(header).trim();
        if (/^\d+$/.test(text)) this.retryAfterMs = Number(text) * 1000;
        message = 'Rate limited (429)';
      } else {
        message = `Sync request failed: ${response.status}`;
      }
      if (!/network error|rate limited \(429\)/i.test(message)) {
        for (const change of sent) box.markFailed(entryIdsOf(change), message);
      }
      throw new Error(message);
    }

    applyAnswer(answer, sent, box, noopsCleaned) {
      const reply = isPlainObject(answer) ? answer : {};
      const accepted = listOf(reply.accepted);
      const rejected = listOf(reply.rejected);
      const remoteChanges = listOf(reply.remote_changes);
      const byUuid = new Map(sent.map((change) => [String(change.operation_uuid), change]));
      const index = buildCommentIndex(notes().loadStore());
      const now = Date.now();
      for (const item of accepted) {
        const change = isPlainObject(item) ? byUuid.get(String(item.operation_uuid)) : undefined;
        if (!change) continue;
        setLocalSyncVersion(change.table_name, change.record_key, item.sync_version, index);
        box.markSynced(entryIdsOf(change), now);
      }
      for (const item of rejected) {
        const change = isPlainObject(item) ? byUuid.get(String(item.operation_uuid)) : undefined;
        if (!change) continue;
        applyServiceData(change.table_name, change.record_key, item.current_data, item.current_sync_version, index);
        box.markSynced(entryIdsOf(change), now);
      }
      for (const item of remoteChanges) {
        if (isPlainObject(item)) applyServiceData(item.table, item.key, item.data, item.sync_version, index);
      }
      if (Object.prototype.hasOwnProperty.call(reply, 'delta_cursor')) box.setCursor(reply.delta_cursor);
      return {
        accepted,
        acceptedCount: accepted.length,
        rejected,
        rejectedCount: rejected.length,
        remoteChanges,
        remoteChangeCount: remoteChanges.length,
        noopsCleaned,
      };
    }
  }

  global._SyncEngine = Object.freeze({ SyncEngine, BACKOFF_MS, applyServiceData });
})(typeof window !== 'undefined' ? window : globalThis);
