// The desktop data backend: everything the page keeps in the library database "viewer.db" in the
// desktop program, reached only through the host bridge's SQL plugin and file-system plugin.
// It opens the database once per page, tells the backend it is initialised, moves older storage in
// once, and keeps the descriptions, comments and report files (`DesktopBackend`), the library
// configuration, the scan index and the import-job log. Publishes `_NotesDesktop`.
(function (global) {
  'use strict';

  const internals = global._NotesInternals;
  const DB = 'sqlite:viewer.db';
  const LIBRARY_CONFIG_KEY = 'desktop_library_config';
  const LOCALSTORAGE_FLAG = 'localstorage_migrated';
  const LEGACY_STORE_FLAG = 'legacy_desktop_browser_store_migrated';
  const NOTES_KEY = 'korvale-notes-v3';
  const COMMENTS_KEY = 'korvale-comments';
  const LIBRARY_CONFIG_STORAGE_KEY = 'korvale-library-config';
  const LEGACY_REPORT_DB = 'korvale-reports';
  const LEGACY_REPORT_STORE = 'reports';
  const DEFAULT_SCANNER_VERSION = 1;
  // Rows per insert statement (2048 bound values). A statement is written as bytes (below), which
  // costs the page little per row, so large statements mean few calls without a long task.
  const SCAN_ROWS_PER_STATEMENT = 256;
  // Insert statements per call: they run in one transaction of the plugin, so the disk sees one
  // commit for them; four hold a batch of the library layer's 1000 rows.
  const SCAN_STATEMENTS_PER_CALL = 4;
  // How long the page may write rows into a call's bytes before it gives the event loop a turn (a
  // statement of 256 rows takes about a millisecond). The web view runs two or three posted turns
  // before it serves its timers and the input that comes with them, so turns of 4 ms of work held
  // those back 12 ms and more.
  const SCAN_WRITE_BUDGET_MS = 2;
  // Paths per prune statement: well under SQLite's limit of bound values.
  const SCAN_PRUNE_PATHS_PER_STATEMENT = 500;
  const SCAN_PAGE_DEFAULT = 1000;
  const SCAN_PAGE_MAX = 5000;
  const RETRY_WINDOW_MS = 5000;
  const REPORT_EXTENSIONS = ['pdf', 'png', 'jpg'];
  // Study UIDs per select of `loadNotes`: well below SQLite's smallest limit on bound values (999
  // in older builds), so a library of any size loads in statements that SQLite accepts.
  const NOTES_UIDS_PER_SELECT = 500;
  // Chunks whose four selects are in flight at once; the plugin runs them one after another anyway,
  // so more would only queue requests in the web view.
  const NOTES_CHUNKS_IN_FLIGHT = 1;
  // How long the page may run without giving the event loop a turn while it builds results.
  const FRAME_BUDGET_MS = 8;
  // Rows of a save that replaces roots are first written under this root-path prefix, then moved
  // over in one transaction. No library path starts with a control character.
  const SCAN_STAGE_PREFIX = '\u0001scan-stage:';

  const SQL_NOT_READY = 'Desktop SQL runtime is not ready. Quit and reopen the app if this persists.';
  const MIGRATION_NOT_READY = 'Desktop migration runtime is not ready. Quit and reopen the app if this persists.';
  const FS_NOT_READY = 'Desktop filesystem runtime is not ready.';

  const isPlainObject = internals.isPlainObject;
  const isFunction = (value) => typeof value === 'function';
  const isNonEmptyText = (value) => typeof value === 'string' && value.length > 0;

  // ---- small rules --------------------------------------------------------------------------

  // The text form read as a base-10 integer from its start (12.7 gives 12, "42px" gives 42); the
  // fallback when no digit is found, or when the number is beyond what an integer column and JSON
  // can carry exactly.
  function parseInteger(value, fallback) {
    if (value === null || value === undefined) return fallback;
    // The common case without the text form, which a save of many rows made once per row.
    if (typeof value === 'number' && Number.isSafeInteger(value)) return value === 0 ? 0 : value;
    const parsed = Number.parseInt(String(value), 10);
    if (!Number.isSafeInteger(parsed)) return fallback;
    return parsed === 0 ? 0 : parsed;
  }

  function textOf(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  function normalizeRoots(value) {
    const list = Array.isArray(value) ? value : value === undefined || value === null ? [] : [value];
    const seen = new Set();
    for (const root of list) {
      if (isNonEmptyText(root) && !seen.has(root)) seen.add(root);
    }
    return Array.from(seen);
  }

  function placeholders(count) {
    return new Array(count).fill('?').join(', ');
  }

  function isDesktopMode() {
    const config = global.CONFIG;
    return Boolean(config) && config.deploymentMode === 'desktop';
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

  function monotonicNow() {
    const clock = global.performance;
    return clock && isFunction(clock.now) ? clock.now() : Date.now();
  }

  // Gives the event loop a turn once the current stretch of work has used its budget, so that long
  // result building never holds the page for more than a frame. The turn is the study sources' own
  // (a message the window posts to itself) where they are loaded: a chain of zero-delay timers is
  // held back 4 ms a step.
  function createYielder(budgetMs = FRAME_BUDGET_MS) {
    const sources = global.KorvaleApp && global.KorvaleApp.sources;
    const posted = sources && isFunction(sources.pageTurn)
      ? () => sources.pageTurn() : () => new Promise((resolve) => setTimeout(resolve, 0));
    let since = monotonicNow();
    // `now` true gives the turn whatever the budget left.
    return async function maybeYield(now = false) {
      if (!now && monotonicNow() - since < budgetMs) return;
      await posted();
      since = monotonicNow();
    };
  }

  // ---- the bridge ---------------------------------------------------------------------------

  const hasSqlLoad = (runtime) => Boolean(runtime && runtime.sql && isFunction(runtime.sql.load));

  async function waitForBridge() {
    const compat = global.KorvaleRuntimeCompat;
    if (compat && isFunction(compat.waitForRuntime)) {
      return compat.waitForRuntime({
        validator: hasSqlLoad,
        ready: [global.__KORVALE_RUNTIME_STORAGE_READY__, global.__KORVALE_RUNTIME_READY__],
      });
    }
    return global.__RUNTIME__ || null;
  }

  async function invokeCommand(command, args, notReadyMessage) {
    const runtime = await waitForBridge();
    if (!runtime || !runtime.core || !isFunction(runtime.core.invoke)) throw new Error(notReadyMessage);
    return args === undefined ? runtime.core.invoke(command) : runtime.core.invoke(command, args);
  }

  // ---- statements as bytes ------------------------------------------------------------------

  // Statements with many values are sent to the plugin as bytes rather than as JSON text: turning
  // hundreds of rows of metadata text into one JSON text (every quote in them escaped) and handing
  // it over took the page's thread for milliseconds a statement and left as much text behind for
  // its collector. A batch for execute_batch is "QSB1", the connection string, the statement count,
  // then each statement's query, value count and values, each value a tag (0 null, 1 number as a
  // little-endian f64, 2 text) and its payload; lengths and counts are u32 little-endian. The plugin
  // reads them into the same arguments as the JSON call.
  const PACKED_BATCH_MAGIC = [0x51, 0x53, 0x42, 0x31];
  const PACKED_NULL = 0;
  const PACKED_NUMBER = 1;
  const PACKED_TEXT = 2;
  const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?:^|[^\ud800-\udbff])[\udc00-\udfff]/;
  let utf8 = null;

  const SHORT_TEXT = 256;
  const wellFormed = (text) => (isFunction(text.isWellFormed) ? text.isWellFormed() : !LONE_SURROGATE.test(text));

  // Bytes written front to back into a buffer that grows as needed. `text` answers false for a text
  // that has no UTF-8 form (a lone surrogate), which the caller then sends as JSON instead.
  function createByteWriter() {
    let buffer = new Uint8Array(1 << 16);
    let view = new DataView(buffer.buffer);
    let at = 0;
    const room = (n) => {
      if (at + n <= buffer.length) return;
      const grown = new Uint8Array(Math.max(buffer.length * 2, at + n));
      grown.set(buffer.subarray(0, at));
      buffer = grown;
      view = new DataView(buffer.buffer);
    };
    return {
      get length() { return at; },
      reset() { at = 0; },
      magic(bytes) {
        room(bytes.length);
        buffer.set(bytes, at);
        at += bytes.length;
      },
      u32(value) {
        room(4);
        view.setUint32(at, value, true);
        at += 4;
      },
      setU32(offset, value) { view.setUint32(offset, value, true); },
      text(value) {
        const n = value.length;
        room(4 + n * 3);
        // A short text (a path, a root) is copied here while it is ASCII: handing each one to the
        // encoder made a view of the buffer per text, garbage the collector then paused the page
        // for in a save of many rows.
        if (n <= SHORT_TEXT) {
          let i = 0;
          for (; i < n; i += 1) {
            const c = value.charCodeAt(i);
            if (c >= 0x80) break;
            buffer[at + 4 + i] = c;
          }
          if (i === n) {
            view.setUint32(at, n, true);
            at += 4 + n;
            return true;
          }
        }
        if (!wellFormed(value)) return false;
        const { written } = utf8.encodeInto(value, buffer.subarray(at + 4));
        view.setUint32(at, written, true);
        at += 4 + written;
        return true;
      },
      // One bound value; false when it has no packed form that binds as its JSON text would (an
      // object, a list, a text with a lone surrogate...).
      value(value) {
        if (value === null || value === undefined) {
          room(1);
          buffer[at] = PACKED_NULL;
          at += 1;
          return true;
        }
        if (typeof value === 'number' || typeof value === 'boolean') {
          room(9);
          buffer[at] = PACKED_NUMBER;
          view.setFloat64(at + 1, Number(value), true);
          at += 9;
          return true;
        }
        if (typeof value !== 'string') return false;
        room(1);
        buffer[at] = PACKED_TEXT;
        at += 1;
        if (this.text(value)) return true;
        at -= 1;
        return false;
      },
      // The bytes written so far, in the writer's own buffer: valid until the next write.
      bytes() { return buffer.subarray(0, at); },
    };
  }

  const hasEncoder = () => {
    if (!utf8 && isFunction(global.TextEncoder)) utf8 = new global.TextEncoder();
    return Boolean(utf8);
  };

  // Writers for batches, which are written over several turns of the page: each batch takes one
  // of its own, and gives it back once the bridge has taken its bytes. Kept, so that a long save
  // writes into memory it has used before rather than into fresh pages that the system must clear
  // and map for every call.
  const idleBatchWriters = [];

  // A batch of statements written as bytes, one statement at a time (`add(query, count, write)`,
  // where `write(w)` writes the `count` values and answers false when one has no packed form).
  // `finish()` answers the bytes to send, or null when some value had no packed form or the page
  // cannot write UTF-8: the caller then sends the batch as JSON.
  function createBatchPacker() {
    if (!hasEncoder()) return null;
    const w = idleBatchWriters.pop() || createByteWriter();
    w.reset();
    w.magic(PACKED_BATCH_MAGIC);
    w.text(DB);
    const countAt = w.length;
    w.u32(0);
    let statements = 0;
    let usable = true;
    let released = false;
    return {
      add(query, count, write) {
        if (!usable) return;
        usable = w.text(query);
        if (!usable) return;
        w.u32(count);
        usable = write(w) !== false;
        statements += 1;
      },
      finish() {
        if (!usable) return null;
        w.setU32(countAt, statements);
        return w.bytes();
      },
      // The bridge copies a call's bytes before its invoke returns (into the channel's frame or a
      // sealed memory file; a fetch body is a copy too), so the writer serves the next batch.
      release() {
        if (released) return;
        released = true;
        if (idleBatchWriters.length < 2) idleBatchWriters.push(w);
      },
    };
  }

  // The plugin's connection, plus `executeBatch`: statements run in one transaction on a connection
  // of their own in the plugin, so nothing another module sends in between is taken into it; and
  // `executeBatchPacked`, a batch whose statements travel as the bytes of a batch packer.
  function wrapConnection(connection, runtime) {
    const wrapped = {
      execute: (query, values = []) => connection.execute(query, values),
      select: (query, values = []) => connection.select(query, values),
      close: () => (isFunction(connection.close) ? connection.close() : undefined),
      executeBatch(statements) {
        if (isFunction(connection.executeBatch)) return connection.executeBatch(statements);
        if (!runtime.core || !isFunction(runtime.core.invoke)) return Promise.reject(new Error(SQL_NOT_READY));
        return runtime.core.invoke('plugin:sql|execute_batch', { db: DB, statements });
      },
      // Null when the bridge cannot take bytes for a batch: the caller sends JSON then.
      batchPacker: () => (!isFunction(connection.executeBatch) && runtime.core && isFunction(runtime.core.invoke)
        ? createBatchPacker() : null),
      executeBatchPacked(bytes) {
        return runtime.core.invoke('plugin:sql|execute_batch', bytes);
      },
    };
    return Object.freeze(wrapped);
  }

  // ---- opening and initialisation -----------------------------------------------------------

  let openPromise = null;
  let openFailure = null;

  async function getDesktopDb() {
    const runtime = await waitForBridge();
    if (!hasSqlLoad(runtime)) throw new Error(SQL_NOT_READY);
    if (openFailure && Date.now() < openFailure.retryAt) throw openFailure.error;
    if (!openPromise) {
      const opening = (async () => {
        const connection = await runtime.sql.load(DB);
        try {
          if (!runtime.core || !isFunction(runtime.core.invoke)) throw new Error('the bridge has no invoke');
          await runtime.core.invoke('mark_desktop_database_initialized');
        } catch (error) {
          console.warn('Desktop database marker could not be updated:', error);
        }
        return wrapConnection(connection, runtime);
      })();
      openPromise = opening;
      opening.catch((error) => {
        if (openPromise === opening) openPromise = null;
        openFailure = { error, retryAt: Date.now() + RETRY_WINDOW_MS };
      });
    }
    const db = await openPromise;
    openFailure = null;
    return db;
  }

  let initPromise = null;
  let initFailure = null;

  function initializeDesktopPersistence() {
    if (!isDesktopMode()) return Promise.resolve(false);
    if (initFailure && Date.now() < initFailure.retryAt) return Promise.reject(initFailure.error);
    if (!initPromise) {
      const running = (async () => {
        const db = await getDesktopDb();
        await migrateDesktopLocalStorage(db);
        await migrateLegacyDesktopBrowserStores(db);
        initFailure = null;
        return true;
      })();
      initPromise = running;
      running.catch((error) => {
        if (initPromise === running) initPromise = null;
        initFailure = { error, retryAt: Date.now() + RETRY_WINDOW_MS };
      });
    }
    return initPromise;
  }

  async function readyDb() {
    await initializeDesktopPersistence();
    return getDesktopDb();
  }

  // ---- configuration values -----------------------------------------------------------------

  async function readConfigValue(db, key) {
    const rows = await db.select('SELECT value FROM app_config WHERE key = ?', [key]);
    return Array.isArray(rows) && rows.length > 0 ? rows[0].value : null;
  }

  async function writeConfigValue(db, key, value) {
    await db.execute(
      'INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, ?) '
        + 'ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at',
      [key, value, Date.now()],
    );
  }

  function isImportHistoryEntry(entry) {
    return isPlainObject(entry) && typeof entry.sourcePath === 'string' && typeof entry.importedAt === 'string'
      && typeof entry.fileCount === 'number' && typeof entry.studyCount === 'number';
  }

  function normalizeDesktopLibraryConfig(config) {
    const source = isPlainObject(config) ? config : {};
    return {
      folder: isNonEmptyText(source.folder) ? source.folder : null,
      lastScan: isNonEmptyText(source.lastScan) ? source.lastScan : null,
      managedLibrary: true,
      importHistory: Array.isArray(source.importHistory) ? source.importHistory.filter(isImportHistoryEntry) : [],
    };
  }

  function parseJsonOr(text, fallback) {
    if (typeof text !== 'string') return fallback;
    try {
      const value = JSON.parse(text);
      return value === undefined || value === null ? fallback : value;
    } catch (_error) {
      return fallback;
    }
  }

  async function loadDesktopLibraryConfig() {
    const db = await readyDb();
    return normalizeDesktopLibraryConfig(parseJsonOr(await readConfigValue(db, LIBRARY_CONFIG_KEY), {}));
  }

  async function saveDesktopLibraryConfig(config) {
    const normalized = normalizeDesktopLibraryConfig(config);
    const db = await readyDb();
    await writeConfigValue(db, LIBRARY_CONFIG_KEY, JSON.stringify(normalized));
    return normalized;
  }

  // ---- one-time imports ---------------------------------------------------------------------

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

  // ---- report files -------------------------------------------------------------------------

  const reportPaths = new Map();
  let appDataDirPromise = null;

  function appDataDir(pathApi) {
    if (!appDataDirPromise) {
      appDataDirPromise = Promise.resolve(pathApi.appDataDir());
      appDataDirPromise.catch(() => {
        appDataDirPromise = null;
      });
    }
    return appDataDirPromise;
  }

  // A study UID names exactly one folder directly inside "reports".
  function checkReportStudyUid(studyUid) {
    const uid = textOf(studyUid);
    if (!uid || uid === '.' || uid === '..' || /[/\\\0]/.test(uid)) {
      throw new Error(`Invalid study UID for a report folder: ${JSON.stringify(uid)}`);
    }
    return uid;
  }

  async function reportFolder(apis, studyUid) {
    const uid = checkReportStudyUid(studyUid);
    const base = await appDataDir(apis.path);
    return apis.path.join(base, 'reports', uid);
  }

  // True only for a file directly inside the study's own report folder. Every report file the page
  // removes is checked with it first, so a stored or imported path that points anywhere else (the
  // user's own documents, another study) is never touched.
  function isInsideReportFolder(folder, filePath) {
    if (!isNonEmptyText(folder) || !isNonEmptyText(filePath) || filePath.includes('\0')) return false;
    const separator = folder.includes('/') || !folder.includes('\\') ? '/' : '\\';
    if (!filePath.startsWith(folder + separator)) return false;
    const name = filePath.slice(folder.length + 1);
    return name !== '' && name !== '.' && name !== '..' && !/[/\\]/.test(name);
  }

  async function pathExists(fs, filePath) {
    try {
      return Boolean(await fs.exists(filePath));
    } catch (_error) {
      return false;
    }
  }

  // A report's file name: a readable part of its id and a digest of the whole id, so ids that
  // read alike ("a/b", "a?b") never share a file. Files named by the older rule (the readable part
  // alone) are still reached through the path their row records.
  async function reportFileBase(reportId) {
    const readable = internals.sanitizeFilenamePart(reportId).slice(0, 48);
    const digest = new Uint8Array(await global.crypto.subtle.digest('SHA-256', new TextEncoder().encode(reportId)));
    const hex = Array.from(digest.subarray(0, 16), (byte) => byte.toString(16).padStart(2, '0')).join('');
    return `${readable}-${hex}`;
  }

  // Under the older rule two reports could share one file; such a file stays while another row
  // still names it.
  async function fileStillReferenced(db, filePath) {
    const rows = await db.select('SELECT id FROM reports WHERE file_path = ? LIMIT 1', [filePath]);
    return Array.isArray(rows) && rows.length > 0;
  }

  async function removeReportFile(fs, folder, filePath) {
    if (!isInsideReportFolder(folder, filePath)) {
      console.warn('DesktopBackend: report file lies outside its study report folder and is left in place:', filePath);
      return false;
    }
    if (!isFunction(fs.remove) || !(await pathExists(fs, filePath))) return false;
    await fs.remove(filePath);
    return true;
  }

  function reportExtension(file, metadata) {
    const declared = typeof metadata.type === 'string' ? metadata.type.trim().toLowerCase() : '';
    if (REPORT_EXTENSIONS.includes(declared)) return declared;
    const byMime = { 'application/pdf': 'pdf', 'image/png': 'png', 'image/jpeg': 'jpg' }[textOf(file.type)];
    if (byMime) return byMime;
    const name = textOf(file.name).toLowerCase();
    for (const [ending, extension] of [['.pdf', 'pdf'], ['.png', 'png'], ['.jpg', 'jpg'], ['.jpeg', 'jpg']]) {
      if (name.endsWith(ending)) return extension;
    }
    throw new Error('Unsupported report file type.');
  }

  async function fileBytes(file) {
    if (file instanceof ArrayBuffer) return new Uint8Array(file);
    if (ArrayBuffer.isView(file)) return new Uint8Array(file.buffer, file.byteOffset, file.byteLength);
    if (isFunction(file.arrayBuffer)) return new Uint8Array(await file.arrayBuffer());
    throw new Error('Unsupported report file type.');
  }

  // Writes the report file next to its final name and moves it over, keeping the previous file as
  // a backup until the row is stored, so a failure at any step leaves the previous file in place.
  async function storeDesktopReportWithDb(db, studyUid, file, metadata) {
    const meta = isPlainObject(metadata) ? metadata : {};
    if (!studyUid || !file || meta.id === null || meta.id === undefined || meta.id === '') return null;
    const apis = internals.getDesktopRuntimeApis();
    const { fs } = apis;
    if (!fs || !isFunction(fs.writeFile) || !isFunction(fs.rename) || !isFunction(fs.exists) || !apis.path
      || !isFunction(apis.path.appDataDir) || !isFunction(apis.path.join)) {
      throw new Error(FS_NOT_READY);
    }
    const extension = reportExtension(file, meta);
    const uid = checkReportStudyUid(studyUid);
    const reportId = String(meta.id);
    // The ownership check comes before anything is created on disk.
    const existingRows = await db.select('SELECT file_path, added_at, study_uid FROM reports WHERE id = ?', [reportId]);
    const existing = Array.isArray(existingRows) && existingRows.length > 0 ? existingRows[0] : null;
    if (existing && existing.study_uid !== uid) throw new Error('Report ID already belongs to a different study.');

    const folder = await reportFolder(apis, uid);
    if (isFunction(fs.mkdir)) await fs.mkdir(folder, { recursive: true });
    const base = await reportFileBase(reportId);
    const finalPath = await apis.path.join(folder, `${base}.${extension}`);
    const tempPath = await apis.path.join(folder, `${base}.${extension}.tmp-${Date.now()}`);
    const bytes = await fileBytes(file);

    const now = Date.now();
    const addedAt = parseInteger(meta.addedAt, existing ? parseInteger(existing.added_at, now) : now);
    const updatedAt = parseInteger(meta.updatedAt, now);
    const name = textOf(meta.name || file.name || 'report').trim() || 'report';
    const type = meta.type ? String(meta.type) : extension;
    const size = parseInteger(meta.size, parseInteger(file.size, bytes.byteLength));

    let backupPath = null;
    const restoreBackup = async () => {
      if (backupPath && (await pathExists(fs, backupPath))) await fs.rename(backupPath, finalPath);
    };
    try {
      await fs.writeFile(tempPath, bytes);
      if (await pathExists(fs, finalPath)) {
        const candidate = await apis.path.join(folder, `${base}.${extension}.bak-${Date.now()}`);
        await fs.rename(finalPath, candidate);
        backupPath = candidate;
      }
      await fs.rename(tempPath, finalPath);
    } catch (error) {
      await restoreBackup().catch(() => {});
      await removeReportFile(fs, folder, tempPath).catch(() => {});
      throw error;
    }

    try {
      await db.execute(
        'INSERT INTO reports (id, study_uid, name, type, size, file_path, added_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) '
          + 'ON CONFLICT(id) DO UPDATE SET name = excluded.name, type = excluded.type, size = excluded.size, '
          + 'file_path = excluded.file_path, added_at = excluded.added_at, updated_at = excluded.updated_at',
        [reportId, uid, name, type, size, finalPath, addedAt, updatedAt],
      );
    } catch (error) {
      await removeReportFile(fs, folder, finalPath).catch(() => {});
      await restoreBackup().catch(() => {});
      throw error;
    }

    if (backupPath) {
      try {
        await removeReportFile(fs, folder, backupPath);
      } catch (error) {
        console.warn('DesktopBackend: failed to remove report backup file:', error);
      }
    }
    if (existing && isNonEmptyText(existing.file_path) && existing.file_path !== finalPath) {
      try {
        if (await fileStillReferenced(db, existing.file_path)) {
          console.warn('DesktopBackend: superseded report file is still used by another report and is kept:', existing.file_path);
        } else {
          await removeReportFile(fs, folder, existing.file_path);
        }
      } catch (error) {
        console.warn('DesktopBackend: failed to remove superseded report file:', error);
      }
    }
    reportPaths.set(reportId, finalPath);
    return { id: reportId, name, type, size, filePath: finalPath, addedAt, updatedAt };
  }

  // ---- scan index ---------------------------------------------------------------------------

  const SCAN_COLUMNS = 'path, root_path, size, modified_ms, scanner_version, renderable, meta_json, updated_at';
  const SCAN_UPSERT_TAIL = ' ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, size = excluded.size, '
    + 'modified_ms = excluded.modified_ms, scanner_version = excluded.scanner_version, '
    + 'renderable = excluded.renderable, meta_json = excluded.meta_json, updated_at = excluded.updated_at';

  function scannerVersionOf(value) {
    return value === undefined || value === null ? DEFAULT_SCANNER_VERSION : value;
  }

  async function loadDesktopScanCache(roots, scannerVersion = DEFAULT_SCANNER_VERSION) {
    const list = normalizeRoots(roots);
    if (list.length === 0) return [];
    const db = await readyDb();
    return db.select(
      `SELECT path, size, modified_ms, renderable, meta_json FROM desktop_scan_cache WHERE root_path IN (${placeholders(list.length)}) AND scanner_version = ?`,
      [...list, scannerVersionOf(scannerVersion)],
    );
  }

  // "+root_path" keeps SQLite off the root index: with it, every page collected all the roots'
  // rows and sorted them to take one page (a 100,000-row index sorted 50 times per load); on the
  // path key each page starts where the last one ended and reads only its own rows. A page without
  // the metadata (`withMeta` false) is what a rescan needs when the metadata are already in the
  // page: a row's path, size, time and renderable flag, so that the text of every row's metadata
  // (about 1 KB each) and its root are neither sent nor decoded.
  function scanCachePageQuery(rootCount, withMeta = true) {
    const columns = withMeta ? 'path, root_path, size, modified_ms, scanner_version, renderable, meta_json' : 'path, size, modified_ms, renderable';
    return `SELECT ${columns} FROM desktop_scan_cache `
      + `WHERE +root_path IN (${placeholders(rootCount)}) AND scanner_version = ? AND path > ? ORDER BY path ASC LIMIT ?`;
  }

  async function loadDesktopScanCachePage(roots, options = {}) {
    const list = normalizeRoots(roots);
    if (list.length === 0) return [];
    const settings = isPlainObject(options) ? options : {};
    const limit = Math.min(SCAN_PAGE_MAX, Math.max(1, parseInteger(settings.limit, SCAN_PAGE_DEFAULT)));
    const afterPath = settings.afterPath === undefined || settings.afterPath === null ? '' : String(settings.afterPath);
    const db = await readyDb();
    return db.select(
      scanCachePageQuery(list.length, settings.withMeta !== false),
      [...list, scannerVersionOf(settings.scannerVersion), afterPath, limit],
    );
  }

  // The insert of `rows` rows; with a staging prefix bound once as ?1 and joined to each path by
  // SQLite, not by the page. After ?1 each plain ? takes the next number, so the row values bind in
  // order from ?2. The texts of full statements are made once.
  const scanQueries = new Map();
  function scanInsertQuery(rows, staged) {
    const key = staged ? -rows : rows;
    const known = scanQueries.get(key);
    if (known) return known;
    const row = staged ? '(?1 || ?, ?1 || ?, ?, ?, ?, ?, ?, ?)' : '(?, ?, ?, ?, ?, ?, ?, ?)';
    const query = `INSERT INTO desktop_scan_cache (${SCAN_COLUMNS}) VALUES ${new Array(rows).fill(row).join(', ')}${SCAN_UPSERT_TAIL}`;
    if (rows === SCAN_ROWS_PER_STATEMENT) scanQueries.set(key, query);
    return query;
  }

  // One statement's values in binding order, each handed to `put`; false as soon as `put` refuses
  // one (a value with no packed form).
  function putScanValues(chunk, scannerVersion, pathPrefix, put) {
    if (pathPrefix !== '' && !put(pathPrefix)) return false;
    for (const entry of chunk) {
      if (!put(entry.path) || !put(entry.rootPath) || !put(parseInteger(entry.size, 0))
        || !put(entry.modifiedMs === undefined ? null : entry.modifiedMs) || !put(scannerVersion)
        || !put(entry.renderable ? 1 : 0) || !put(typeof entry.metaJson === 'string' ? entry.metaJson : null)
        || !put(Date.now())) return false;
    }
    return true;
  }

  // One statement's values, written straight into one array (the road for JSON).
  function scanInsertStatement(chunk, scannerVersion, pathPrefix = '') {
    const values = new Array(chunk.length * 8 + (pathPrefix !== '' ? 1 : 0));
    let at = 0;
    putScanValues(chunk, scannerVersion, pathPrefix, (value) => {
      values[at++] = value;
      return true;
    });
    return { query: scanInsertQuery(chunk.length, pathPrefix !== ''), values };
  }

  // The same values written as bytes, with no array or text made per row: false when one has no
  // packed form (the batch then goes as JSON).
  function writeScanRows(w, chunk, scannerVersion, pathPrefix) {
    return putScanValues(chunk, scannerVersion, pathPrefix, (value) => w.value(value));
  }

  function rowsWritten(result, chunkLength) {
    const affected = result && Number(result.rowsAffected);
    return affected > 0 ? affected : chunkLength;
  }

  const isScanRow = (entry) => isPlainObject(entry) && isNonEmptyText(entry.path) && isNonEmptyText(entry.rootPath);

  // Rows go in calls of up to four statements of 256 rows, each call one transaction of the plugin:
  // all of its rows are written or none, and the disk sees one commit per call instead of one per
  // statement. The page writes a call's bytes a statement at a time, giving the event loop a turn
  // in between, while the call before it is written by the program; it sends a call once the one
  // before has answered, so calls land in order and none follows a failure. The first failure is
  // the save's; the calls before it stay written (the rows are upserts by path, so the caller's
  // retry of the same rows writes them again). Entries that are no row are left out chunk by chunk,
  // so that a save of many rows never walks them all in one task of the page.
  async function writeScanChunks(db, entries, scannerVersion, pathPrefix) {
    const maybeYield = createYielder(SCAN_WRITE_BUDGET_MS);
    const staged = pathPrefix !== '';
    let count = 0;
    let start = 0;
    let inFlight = null;
    const settle = async () => {
      const { written, lengths } = inFlight;
      inFlight = null;
      const replies = await written;
      lengths.forEach((length, i) => {
        count += rowsWritten(Array.isArray(replies) ? replies[i] : null, length);
      });
    };
    while (start < entries.length) {
      const packer = isFunction(db.batchPacker) ? db.batchPacker() : null;
      const chunks = [];
      try {
        while (start < entries.length && chunks.length < SCAN_STATEMENTS_PER_CALL) {
          await maybeYield();
          const chunk = [];
          while (start < entries.length && chunk.length < SCAN_ROWS_PER_STATEMENT) {
            const entry = entries[start];
            start += 1;
            if (isScanRow(entry)) chunk.push(entry);
          }
          if (chunk.length === 0) continue;
          chunks.push(chunk);
          if (packer) {
            packer.add(scanInsertQuery(chunk.length, staged), chunk.length * 8 + (staged ? 1 : 0),
              (w) => writeScanRows(w, chunk, scannerVersion, pathPrefix));
          }
        }
        if (chunks.length === 0) break;
        if (inFlight) await settle();
        // Handing the bridge a call's bytes costs it a millisecond or more (it copies them into
        // memory shared with the program), so that goes at the start of a turn of its own.
        await maybeYield(true);
        const bytes = packer ? packer.finish() : null;
        let written;
        try {
          written = Promise.resolve(bytes
            ? db.executeBatchPacked(bytes)
            : db.executeBatch(chunks.map((chunk) => scanInsertStatement(chunk, scannerVersion, pathPrefix))));
        } catch (error) {
          written = Promise.reject(error);
        }
        // Settled as it is taken; a rejection meanwhile is not an unhandled one.
        written.catch(() => {});
        inFlight = { written, lengths: chunks.map((chunk) => chunk.length) };
      } finally {
        if (packer) packer.release();
      }
    }
    if (inFlight) await settle();
    return count;
  }

  // Rows left under the staging prefix by a page that closed in the middle of a save are removed
  // once per page, before its first save that replaces roots.
  let staleStagingCleanup = null;
  function removeStaleStagingRows(db) {
    if (!staleStagingCleanup) {
      staleStagingCleanup = db.execute('DELETE FROM desktop_scan_cache WHERE root_path >= ? AND root_path < ?',
        [SCAN_STAGE_PREFIX, prefixUpperBound(SCAN_STAGE_PREFIX)]);
      staleStagingCleanup.catch(() => {
        staleStagingCleanup = null;
      });
    }
    return staleStagingCleanup;
  }

  function prefixUpperBound(prefix) {
    return prefix.slice(0, -1) + String.fromCharCode(prefix.charCodeAt(prefix.length - 1) + 1);
  }

  // Replacing roots must be all or nothing, and must not take in other modules' statements: a
  // BEGIN on the shared connection would commit or roll back whatever they sent meanwhile. The rows
  // are therefore first written under a private staging prefix (each chunk a statement of its own,
  // so the page never builds one huge request), then one batch transaction on a connection of its
  // own deletes the roots' rows, moves the staged rows over and removes the staging rows. A failure
  // anywhere leaves the roots' rows as they were.
  async function replaceScanRoots(db, entries, scannerVersion, roots) {
    await removeStaleStagingRows(db);
    const prefix = `${SCAN_STAGE_PREFIX}${randomUuid()}:`;
    const low = prefix;
    const high = prefixUpperBound(prefix);
    const dropStaging = () => db.execute('DELETE FROM desktop_scan_cache WHERE root_path >= ? AND root_path < ?', [low, high]);
    let count;
    try {
      count = await writeScanChunks(db, entries, scannerVersion, prefix);
      const cut = prefix.length + 1;
      await db.executeBatch([
        {
          query: `DELETE FROM desktop_scan_cache WHERE root_path IN (${placeholders(roots.length)}) AND scanner_version = ?`,
          values: [...roots, scannerVersion],
        },
        {
          query: `INSERT INTO desktop_scan_cache (${SCAN_COLUMNS}) SELECT substr(path, ?), substr(root_path, ?), size, `
            + 'modified_ms, scanner_version, renderable, meta_json, updated_at FROM desktop_scan_cache '
            + `WHERE root_path >= ? AND root_path < ?${SCAN_UPSERT_TAIL}`,
          values: [cut, cut, low, high],
        },
        { query: 'DELETE FROM desktop_scan_cache WHERE root_path >= ? AND root_path < ?', values: [low, high] },
      ]);
    } catch (error) {
      await dropStaging().catch(() => {});
      throw error;
    }
    return count;
  }

  async function saveDesktopScanCacheEntries(entries, scannerVersion = DEFAULT_SCANNER_VERSION, options = {}) {
    const rows = Array.isArray(entries) ? entries : [];
    const replaceRoots = normalizeRoots(isPlainObject(options) ? options.replaceRoots : undefined);
    if (replaceRoots.length === 0 && !rows.some(isScanRow)) return 0;
    const version = scannerVersionOf(scannerVersion);
    const db = await readyDb();
    if (replaceRoots.length > 0) return replaceScanRoots(db, rows, version, replaceRoots);
    return writeScanChunks(db, rows, version, '');
  }

  // Rows of the roots named by their paths, in statements of a bounded size.
  async function deleteScanRowsByPath(list, scannerVersion, paths) {
    const db = await readyDb();
    let deleted = 0;
    for (let start = 0; start < paths.length; start += SCAN_PRUNE_PATHS_PER_STATEMENT) {
      const chunk = paths.slice(start, start + SCAN_PRUNE_PATHS_PER_STATEMENT);
      const result = await db.execute(
        `DELETE FROM desktop_scan_cache WHERE root_path IN (${placeholders(list.length)}) AND scanner_version = ? `
          + `AND path IN (${placeholders(chunk.length)})`,
        [...list, scannerVersion, ...chunk],
      );
      deleted += (result && Number(result.rowsAffected)) || 0;
    }
    return deleted;
  }

  async function pruneDesktopScanCacheEntries(roots, options = {}) {
    const list = normalizeRoots(roots);
    const settings = isPlainObject(options) ? options : {};
    if (Array.isArray(settings.paths)) {
      const paths = settings.paths.filter(isNonEmptyText);
      if (list.length === 0 || paths.length === 0) return 0;
      return deleteScanRowsByPath(list, scannerVersionOf(settings.scannerVersion), paths);
    }
    const cutoff = settings.beforeUpdatedAt === null || settings.beforeUpdatedAt === undefined
      ? NaN : Number(settings.beforeUpdatedAt);
    if (list.length === 0 || !Number.isFinite(cutoff)) return 0;
    const db = await readyDb();
    const result = await db.execute(
      `DELETE FROM desktop_scan_cache WHERE root_path IN (${placeholders(list.length)}) AND scanner_version = ? AND updated_at < ?`,
      [...list, scannerVersionOf(settings.scannerVersion), cutoff],
    );
    return (result && Number(result.rowsAffected)) || 0;
  }

  // ---- import jobs --------------------------------------------------------------------------

  // Job times are integer milliseconds since the epoch in every row; a Date or a date text from an
  // older caller is converted, anything else that is not a time is stored as no time.
  function epochMsOrNull(value) {
    if (Object.prototype.toString.call(value) === '[object Date]') value = value.getTime();
    else if (typeof value === 'string' && value.trim() !== '') value = Date.parse(value);
    return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : null;
  }

  async function saveImportJob(job) {
    if (!isPlainObject(job) || !isNonEmptyText(job.id)) throw new Error('saveImportJob requires a job with a string id');
    const db = await readyDb();
    await db.execute(
      'INSERT INTO import_jobs (id, source_path, started_at, completed_at, imported_count, skipped_count, error_count, status) '
        + 'VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
      [
        job.id,
        job.source_path || '',
        epochMsOrNull(job.started_at) ?? Date.now(),
        epochMsOrNull(job.completed_at),
        parseInteger(job.imported_count, 0),
        parseInteger(job.skipped_count, 0),
        parseInteger(job.error_count, 0),
        isNonEmptyText(job.status) ? job.status : 'running',
      ],
    );
    return job;
  }

  // The only columns an update may set, in the order they are set; the caller's keys only choose
  // among them and never reach the statement text.
  const IMPORT_JOB_UPDATES = [
    ['completed_at', epochMsOrNull],
    ['imported_count', (value) => parseInteger(value, 0)],
    ['skipped_count', (value) => parseInteger(value, 0)],
    ['error_count', (value) => parseInteger(value, 0)],
    ['status', (value) => (typeof value === 'string' ? value : 'running')],
  ];

  async function updateImportJob(id, changes) {
    if (!isNonEmptyText(id)) throw new Error('updateImportJob requires a string id');
    if (!isPlainObject(changes)) return;
    const sets = [];
    const values = [];
    for (const [column, convert] of IMPORT_JOB_UPDATES) {
      if (!Object.prototype.hasOwnProperty.call(changes, column)) continue;
      sets.push(`${column} = ?`);
      values.push(convert(changes[column]));
    }
    if (sets.length === 0) return;
    const db = await readyDb();
    await db.execute(`UPDATE import_jobs SET ${sets.join(', ')} WHERE id = ?`, [...values, id]);
  }

  async function loadRunningImportJobs() {
    const db = await readyDb();
    return db.select(
      'SELECT id, source_path, started_at, completed_at, imported_count, skipped_count, error_count, status '
        + "FROM import_jobs WHERE status = 'running' ORDER BY started_at ASC",
    );
  }

  // ---- notes (DesktopBackend) ---------------------------------------------------------------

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

  global._NotesDesktop = Object.freeze({
    DesktopBackend,
    getDesktopDb,
    initializeDesktopPersistence,
    normalizeDesktopLibraryConfig,
    loadDesktopLibraryConfig,
    saveDesktopLibraryConfig,
    loadDesktopScanCache,
    loadDesktopScanCachePage,
    scanCachePageQuery,
    saveDesktopScanCacheEntries,
    pruneDesktopScanCacheEntries,
    saveImportJob,
    updateImportJob,
    loadRunningImportJobs,
    migrateDesktopLocalStorage,
    migrateLegacyDesktopBrowserStores,
    storeDesktopReportWithDb,
    parseInteger,
  });
})(typeof window !== 'undefined' ? window : globalThis);
