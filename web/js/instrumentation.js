// Usage statistics: two numbers counted on this machine (app opens and imported studies), kept
// with a random installation id and the user's consent decision in one record. In the desktop
// program the record is row 1 of `instrumentation` in "viewer.db"; in a browser it is one
// web-storage entry. Nothing leaves the machine unless the user has decided to share. Publishes
// `Instrumentation` and starts itself when it loads.
(function (global) {
  'use strict';

  const DB = 'sqlite:viewer.db';
  const STORAGE_KEY = 'korvale-instrumentation-v1';
  const SAVE_INTERVAL_MS = 30000;
  const UPLOAD_DELAY_MS = 5000;
  // The product's web service; the page's connection policy admits this origin and no other.
  const WEB_SERVICE_ORIGIN = 'https://api.quillora.invalid';
  const UPLOAD_PATH = '/api/stats';
  const APP_SCHEME = 'quillora:';
  const APP_LOCAL_HOST_NAME = 'quillora.localhost';
  const SQL_NOT_READY = 'Desktop SQL runtime is not ready';
  const NOT_AVAILABLE_TEXT = 'Usage stats are not available.';

  const SELECT_ROW = 'SELECT version, revision, installation_id, first_seen, sessions, studies_imported, '
    + 'share_enabled, consent_decision_at FROM instrumentation WHERE id = 1';
  const UPSERT_ROW = 'INSERT INTO instrumentation (id, version, revision, installation_id, first_seen, '
    + 'sessions, studies_imported, share_enabled, consent_decision_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?) '
    + 'ON CONFLICT(id) DO UPDATE SET version = excluded.version, revision = excluded.revision, '
    + 'installation_id = excluded.installation_id, first_seen = excluded.first_seen, '
    + 'sessions = excluded.sessions, studies_imported = excluded.studies_imported, '
    + 'share_enabled = excluded.share_enabled, consent_decision_at = excluded.consent_decision_at';

  const isFunction = (value) => typeof value === 'function';
  const warn = (...args) => {
    if (global.console && isFunction(global.console.warn)) global.console.warn(...args);
  };

  // ---- module state ---------------------------------------------------------------------------

  let stats = null; // the record while on; null while off (or still starting)
  let dirty = false;
  let uploadTimer = null;
  let databaseOpen = null; // the one shared load of "sqlite:viewer.db"
  let inDatabase = false;
  let started = false;
  // Writes go out one after another, so that an older snapshot can never land after a newer one.
  let writeChain = Promise.resolve();

  // ---- helpers --------------------------------------------------------------------------------

  function featureEnabled() {
    try {
      const config = global.CONFIG;
      return Boolean(config && config.features && config.features.instrumentation === true);
    } catch (_error) {
      return false;
    }
  }

  function isDesktopRuntime() {
    if (typeof global.__RUNTIME__ !== 'undefined') return true;
    try {
      const location = global.location;
      const protocol = String((location && location.protocol) || '').toLowerCase();
      const hostname = String((location && location.hostname) || '').toLowerCase();
      return protocol === APP_SCHEME || hostname === APP_LOCAL_HOST_NAME;
    } catch (_error) {
      return false;
    }
  }

  function nowIso() {
    return new Date().toISOString();
  }

  function randomBytes(count) {
    const bytes = new Uint8Array(count);
    const crypto = global.crypto;
    if (crypto && isFunction(crypto.getRandomValues)) {
      crypto.getRandomValues(bytes);
    } else {
      for (let i = 0; i < count; i += 1) bytes[i] = Math.floor(Math.random() * 256);
    }
    return bytes;
  }

  function generateUUID() {
    const crypto = global.crypto;
    if (crypto && isFunction(crypto.randomUUID)) return crypto.randomUUID();
    const bytes = randomBytes(16);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  const isNonEmptyText = (value) => typeof value === 'string' && value.length > 0;
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

  function hasEffectiveConsent(record) {
    return Boolean(record) && record.shareEnabled === true && record.consentDecisionAt !== null;
  }

  // Brings a loaded value to the current record shape. Anything that is not a plain record (none,
  // a number, a list) starts a new installation; a record keeps every field that is sound.
  function migrateStats(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) {
      return {
        version: 1,
        revision: 0,
        installationId: generateUUID(),
        firstSeen: nowIso(),
        sessions: 0,
        studiesImported: 0,
        shareEnabled: false,
        consentDecisionAt: null,
      };
    }
    const record = {
      version: 1,
      revision: isFiniteNumber(value.revision) ? value.revision : 0,
      installationId: isNonEmptyText(value.installationId) ? value.installationId : generateUUID(),
      firstSeen: isNonEmptyText(value.firstSeen) ? value.firstSeen : nowIso(),
      sessions: isFiniteNumber(value.sessions) ? value.sessions : 0,
      studiesImported: isFiniteNumber(value.studiesImported) ? value.studiesImported : 0,
      shareEnabled: typeof value.shareEnabled === 'boolean' ? value.shareEnabled : false,
      consentDecisionAt: isNonEmptyText(value.consentDecisionAt) ? value.consentDecisionAt : null,
    };
    for (const key of Object.keys(value)) {
      if (!(key in record) && key !== 'lastSeen') record[key] = value[key];
    }
    return record;
  }

  // ---- storage --------------------------------------------------------------------------------

  function readStorage() {
    try {
      return global.localStorage || null;
    } catch (_error) {
      return null;
    }
  }

  // The runtime bridge's own script loads before this one in every page.
  async function waitForBridge() {
    const hasSqlLoad = (runtime) => Boolean(runtime && runtime.sql && isFunction(runtime.sql.load));
    return global.KorvaleRuntimeCompat.waitForRuntime({
      validator: hasSqlLoad,
      ready: [global.__KORVALE_RUNTIME_STORAGE_READY__, global.__KORVALE_RUNTIME_READY__],
    });
  }

  // The module's own open of the library database; the SQL plugin applies pending migrations at
  // whichever load comes first. A failed load is forgotten so that a later call may try again.
  function openDatabase() {
    if (!databaseOpen) {
      databaseOpen = (async () => {
        const runtime = await waitForBridge();
        if (!runtime || !runtime.sql || !isFunction(runtime.sql.load)) throw new Error(SQL_NOT_READY);
        return runtime.sql.load(DB);
      })();
      databaseOpen.catch(() => {
        databaseOpen = null;
      });
    }
    return databaseOpen;
  }

  async function loadFromDatabase(db) {
    const rows = await db.select(SELECT_ROW, []);
    const row = Array.isArray(rows) && rows.length > 0 ? rows[0] : null;
    if (!row) return null;
    return {
      version: row.version,
      revision: row.revision,
      installationId: row.installation_id,
      firstSeen: row.first_seen,
      sessions: row.sessions,
      studiesImported: row.studies_imported,
      shareEnabled: row.share_enabled === 1,
      consentDecisionAt: row.consent_decision_at || null,
    };
  }

  function loadFromStorage() {
    const storage = readStorage();
    let text = null;
    try {
      text = storage ? storage.getItem(STORAGE_KEY) : null;
    } catch (error) {
      warn('Instrumentation: failed to load from localStorage:', error);
      return null;
    }
    if (text === null || text === undefined) return null;
    try {
      return JSON.parse(text);
    } catch (error) {
      warn('Instrumentation: failed to load from localStorage:', error);
      return null;
    }
  }

  function writeToStorage(record) {
    try {
      const storage = readStorage();
      if (!storage) throw new Error('Web storage is not available');
      storage.setItem(STORAGE_KEY, JSON.stringify(record));
    } catch (error) {
      warn('Instrumentation: failed to save to localStorage:', error);
    }
  }

  async function writeToDatabase(record) {
    try {
      const db = await openDatabase();
      await db.execute(UPSERT_ROW, [
        record.version,
        record.revision,
        record.installationId,
        record.firstSeen,
        record.sessions,
        record.studiesImported,
        record.shareEnabled ? 1 : 0,
        record.consentDecisionAt,
      ]);
    } catch (error) {
      warn('Instrumentation: failed to save to desktop SQL:', error);
    }
  }

  // Saves the record as it stands now. The dirty flag is cleared when the snapshot is taken, so a
  // change made while the write is still on its way marks the record dirty again.
  function saveStats({ scheduleUpload: schedule = true } = {}) {
    if (!stats) return Promise.resolve();
    stats.revision += 1;
    const snapshot = { ...stats };
    dirty = false;
    const write = writeChain.then(() => (inDatabase ? writeToDatabase(snapshot) : writeToStorage(snapshot)));
    writeChain = write;
    return write.then(() => {
      if (schedule) scheduleUpload();
    });
  }

  function flush() {
    return dirty ? saveStats() : Promise.resolve();
  }

  // ---- upload ---------------------------------------------------------------------------------

  function cancelUpload() {
    if (uploadTimer !== null) {
      clearTimeout(uploadTimer);
      uploadTimer = null;
    }
  }

  function scheduleUpload() {
    if (!hasEffectiveConsent(stats)) return;
    cancelUpload();
    uploadTimer = setTimeout(() => {
      uploadTimer = null;
      sendUpload();
    }, UPLOAD_DELAY_MS);
  }

  // One POST of the counts; the first-use time, the switch and the decision time stay here. The
  // answer and any failure are of no use to the page, so neither is looked at.
  function sendUpload() {
    if (!hasEffectiveConsent(stats) || !isFunction(global.fetch)) return;
    const body = JSON.stringify({
      version: stats.version,
      revision: stats.revision,
      installationId: stats.installationId,
      sessions: stats.sessions,
      studiesImported: stats.studiesImported,
    });
    try {
      Promise.resolve(global.fetch(WEB_SERVICE_ORIGIN + UPLOAD_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body,
      })).catch(() => {});
    } catch (_error) {
      // Upload failures are silent by design.
    }
  }

  // ---- start-up -------------------------------------------------------------------------------

  function onUnload() {
    if (!stats || !dirty || inDatabase) return;
    stats.revision += 1;
    writeToStorage(stats);
    dirty = false;
  }

  async function init() {
    if (!featureEnabled()) return;
    let db = null;
    if (isDesktopRuntime()) {
      try {
        db = await openDatabase();
      } catch (error) {
        warn('Instrumentation: desktop SQL not available, disabling instrumentation:', error);
        return;
      }
      inDatabase = true;
    }
    let loaded = null;
    if (inDatabase) {
      try {
        loaded = await loadFromDatabase(db);
      } catch (error) {
        // Staying off keeps the stored row: a new record would replace its id and counts.
        warn('Instrumentation: failed to load from desktop SQL:', error);
        return;
      }
    } else {
      loaded = loadFromStorage();
    }
    stats = migrateStats(loaded);
    setInterval(() => {
      if (dirty) saveStats();
    }, SAVE_INTERVAL_MS);
    // In the desktop program a database write cannot be awaited while the page unloads, and a
    // second copy in web storage would go stale; the periodic save bounds what a close can lose.
    if (!inDatabase && isFunction(global.addEventListener)) {
      global.addEventListener('pagehide', onUnload);
      global.addEventListener('beforeunload', onUnload);
    }
  }

  const ready = init().catch((error) => {
    warn('Instrumentation: start-up failed:', error);
    stats = null;
  }).then(() => {
    started = true;
  });

  // ---- operations -----------------------------------------------------------------------------

  async function trackAppOpen() {
    await ready;
    if (!stats) return;
    stats.sessions += 1;
    dirty = true;
    await flush();
  }

  async function trackStudiesImported(count) {
    await ready;
    if (!stats || !Number.isSafeInteger(count) || count <= 0) return;
    stats.studiesImported += count;
    dirty = true;
    await flush();
  }

  function getStats() {
    return stats ? { ...stats } : null;
  }

  // Only the value true turns sharing on, so that no stray value ever counts as consent.
  async function recordConsentDecision(enabled) {
    await ready;
    if (!stats) return;
    stats.shareEnabled = enabled === true;
    stats.consentDecisionAt = nowIso();
    dirty = true;
    cancelUpload();
    await saveStats({ scheduleUpload: false });
    if (stats.shareEnabled) sendUpload();
  }

  async function setShareEnabled(enabled) {
    await ready;
    if (!stats) return;
    const next = enabled === true;
    if (stats.shareEnabled === next) return;
    const wasEffective = hasEffectiveConsent(stats);
    stats.shareEnabled = next;
    dirty = true;
    if (!wasEffective && hasEffectiveConsent(stats)) {
      cancelUpload();
      await saveStats({ scheduleUpload: false });
      sendUpload();
      return;
    }
    if (!next) cancelUpload();
    await saveStats();
  }

  // ---- consent dialog -------------------------------------------------------------------------

  function byId(id) {
    const doc = global.document;
    return doc && isFunction(doc.getElementById) ? doc.getElementById(id) : null;
  }

  function setText(id, text) {
    const element = byId(id);
    if (element) element.textContent = text;
  }

  const boundDialogs = new WeakSet();

  function bindConsentButtons(dialog) {
    if (boundDialogs.has(dialog)) return;
    boundDialogs.add(dialog);
    const share = byId('usageStatsConsentShare');
    const decline = byId('usageStatsConsentDecline');
    const setDisabled = (disabled) => {
      if (share) share.disabled = disabled;
      if (decline) decline.disabled = disabled;
    };
    const decide = async (enabled) => {
      setDisabled(true);
      try {
        await recordConsentDecision(enabled);
        if (dialog.open) dialog.close(enabled ? 'share' : 'decline');
      } catch (error) {
        warn('Instrumentation: failed to record the consent decision:', error);
      } finally {
        setDisabled(false);
      }
    };
    if (share) share.addEventListener('click', () => decide(true));
    if (decline) decline.addEventListener('click', () => decide(false));
  }

  // Shown once the app open has been counted, so the numbers in it are this start's; closing it
  // without a button records nothing and it comes back at the next start.
  async function showConsentDialog(appOpen) {
    if (!featureEnabled()) return;
    const dialog = byId('usageStatsConsentDialog');
    if (!dialog || !isFunction(dialog.showModal)) return;
    bindConsentButtons(dialog);
    try {
      await ready;
      await appOpen;
    } catch (_error) {
      return;
    }
    if (!stats || stats.consentDecisionAt !== null) return;
    const installId = typeof stats.installationId === 'string' ? stats.installationId.slice(0, 8) : '';
    setText('usageStatsConsentInstallId', installId || 'Unknown');
    setText('usageStatsConsentSessions', String(stats.sessions));
    setText('usageStatsConsentStudiesImported', String(stats.studiesImported));
    if (!dialog.open) dialog.showModal();
  }

  // ---- statistics panel -----------------------------------------------------------------------

  function formatFirstSeen(text) {
    if (!isNonEmptyText(text)) return 'Unknown';
    const date = new Date(text);
    if (Number.isNaN(date.getTime())) return text;
    try {
      return date.toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
    } catch (_error) {
      return text;
    }
  }

  // Every value goes in as plain text: the stored first-use time is outside input.
  function renderStatsPanel(container) {
    if (!container) return;
    if (!started) {
      // Still loading the record: draw the panel once it is known, instead of calling it missing.
      container.textContent = '';
      ready.then(() => renderStatsPanel(container));
      return;
    }
    if (!stats) {
      container.textContent = NOT_AVAILABLE_TEXT;
      return;
    }
    const doc = container.ownerDocument || global.document;
    container.textContent = '';

    const table = doc.createElement('table');
    table.className = 'help-stats-table';
    const body = doc.createElement('tbody');
    const rows = [
      ['Using since', formatFirstSeen(stats.firstSeen)],
      ['Sessions', String(stats.sessions)],
      ['Studies imported', String(stats.studiesImported)],
    ];
    for (const [label, value] of rows) {
      const row = doc.createElement('tr');
      const labelCell = doc.createElement('td');
      labelCell.textContent = label;
      const valueCell = doc.createElement('td');
      valueCell.textContent = value;
      row.appendChild(labelCell);
      row.appendChild(valueCell);
      body.appendChild(row);
    }
    table.appendChild(body);
    container.appendChild(table);

    const label = doc.createElement('label');
    label.className = 'help-stats-share-label';
    const toggle = doc.createElement('input');
    toggle.type = 'checkbox';
    toggle.id = 'statsShareToggle';
    toggle.checked = hasEffectiveConsent(stats);
    label.appendChild(toggle);
    label.appendChild(doc.createTextNode(' Share anonymous usage stats'));
    container.appendChild(label);

    const disclosure = doc.createElement('p');
    disclosure.className = 'help-stats-disclosure';
    disclosure.textContent = 'Anonymous usage stats (app opens and studies imported) are shared with marrowfen Health '
      + 'to help improve the app. No medical images, patient data, file paths, or study contents are ever included. '
      + 'Uncheck to stop sharing.';
    container.appendChild(disclosure);

    toggle.addEventListener('change', () => {
      const value = toggle.checked;
      const change = stats && stats.consentDecisionAt === null ? recordConsentDecision(value) : setShareEnabled(value);
      change.catch((error) => warn('Instrumentation: failed to change sharing:', error));
    });
  }

  global.Instrumentation = Object.freeze({
    ready,
    trackAppOpen,
    trackStudiesImported,
    getStats,
    recordConsentDecision,
    setShareEnabled,
    renderStatsPanel,
    showConsentDialog,
    migrateStats,
  });
})(typeof window !== 'undefined' ? window : globalThis);
