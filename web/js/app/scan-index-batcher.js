// The scan index's batcher (app.scanIndexBatcher): index rows saved in batches, a busy database
// retried with its own delays, and the rows of a batch that still failed counted as unsaved. The
// library scan and the import jobs write the index through it.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const { delay } = app.utils;
  const errorText = app.utils.getErrorMessage;
  app.utils.needs('scanIndexBatcher', 'sources', ['pageTurns']);

  const SCAN_CACHE_BATCH_SIZE = 1000;
  const SCAN_CACHE_TURN_BUDGET_MS = 2;
  const SCAN_CACHE_BUSY_RETRY_DELAYS_MS = Object.freeze([50, 100, 200, 400, 800, 1600]);

  function warn(text, ...details) {
    console.warn(text, ...details.map((d) => (typeof d === 'string' ? d : errorText(d, String(d)))));
  }

  const isFunction = (value) => typeof value === 'function';
  // The answer of an add whose row was taken at once.
  const TAKEN = Promise.resolve();

  const BUSY_PATTERNS = [
    /database is (?:locked|busy)/i,
    /sqlite[_\-\s]*busy/i,
    /(?:sqlite|database)[^\r\n]{0,80}\bcode:\s*5(?![0-9A-Za-z])/i,
    /\bcode:\s*5(?![0-9A-Za-z])[^\r\n]{0,80}(?:sqlite|database)/i,
  ];

  function printedForms(error) {
    const forms = [];
    if (error && typeof error.message === 'string') forms.push(error.message);
    if (typeof error === 'string') forms.push(error);
    try {
      const printed = String(error);
      if (printed && printed !== '[object Object]') forms.push(printed);
      else if (error && typeof error === 'object') forms.push(JSON.stringify(error));
    } catch (_error) {
      // A value that cannot be printed has no text to match.
    }
    return forms;
  }

  function isDesktopDatabaseBusyError(error) {
    return printedForms(error).some((form) => BUSY_PATTERNS.some((pattern) => pattern.test(form)));
  }

  function readBatchSize(value) {
    const parsed = parseInt(value, 10);
    return Number.isNaN(parsed) ? SCAN_CACHE_BATCH_SIZE : Math.max(1, parsed);
  }

  function readRetryDelays(value) {
    if (!Array.isArray(value)) return SCAN_CACHE_BUSY_RETRY_DELAYS_MS.slice();
    return value.map((entry) => {
      const ms = Number(entry);
      return Number.isFinite(ms) && ms >= 0 ? ms : 0;
    });
  }

  // Null once the rows are saved, else the failure's reason as the database gave it.
  async function saveScanCacheBatchWithRetry(saveEntries, rows, delays) {
    for (let attempt = 0; ; attempt += 1) {
      try {
        await saveEntries(rows);
        return null;
      } catch (error) {
        if (attempt < delays.length && isDesktopDatabaseBusyError(error)) {
          await delay(delays[attempt]);
          continue;
        }
        warn('DesktopLibrary: failed to persist a scan-cache batch:', error);
        return errorText(error, 'the index rows could not be saved');
      }
    }
  }

  function createScanCacheBatcher(saveEntries, options = {}) {
    const settings = options && typeof options === 'object' ? options : {};
    const batchSize = readBatchSize(settings.batchSize === undefined ? SCAN_CACHE_BATCH_SIZE : settings.batchSize);
    const delays = readRetryDelays(settings.busyRetryDelaysMs);
    // `failureReason`: why the first batch that could not be saved was not (the database's own
    // words, "database or disk is full"), for the warning that tells the user of the unsaved rows.
    const stats = { savedRows: 0, unsavedRows: 0, flushCount: 0, failedFlushCount: 0, failureReason: null };
    let pending = [];
    let finished = false;
    let tail = Promise.resolve();
    // A long run of adds gives the page its turn after 2 ms of them: the web view runs two or three
    // posted turns before it serves its timers and the input that comes with them, so turns of
    // 8 ms of adds held those back 24 ms.
    const turns = app.sources.pageTurns(SCAN_CACHE_TURN_BUDGET_MS);
    // Steps queued and not yet run to their end: while there are none, an add that neither
    // fills a batch nor ends the turn takes its row at once, with no promise or closure of its
    // own (a save of 100,000 rows made half a million of them).
    let queued = 0;

    const queueStep = (step) => {
      queued += 1;
      const run = tail.then(step);
      tail = run.then(() => { queued -= 1; }, () => { queued -= 1; });
      return run;
    };

    async function flush() {
      if (pending.length === 0) return;
      const rows = pending;
      pending = [];
      stats.flushCount += 1;
      const failure = isFunction(saveEntries) ? await saveScanCacheBatchWithRetry(saveEntries, rows, delays) : undefined;
      if (failure === null) {
        stats.savedRows += rows.length;
      } else {
        stats.unsavedRows += rows.length;
        stats.failedFlushCount += 1;
        if (stats.failureReason === null && failure) stats.failureReason = failure;
      }
    }

    return {
      stats,
      add(entry) {
        if (finished) return Promise.reject(new Error('Cannot add scan-cache rows after the batcher has finished.'));
        if (!entry) return Promise.resolve();
        if (queued === 0 && pending.length + 1 < batchSize && !turns.due()) {
          pending.push(entry);
          return TAKEN;
        }
        return queueStep(async () => {
          pending.push(entry);
          if (pending.length >= batchSize) await flush();
          // A caller that awaits each add goes on in the same task while no flush is due; a long
          // run of adds gives the page its turn.
          else await turns.pause();
        });
      },
      finish() {
        if (!finished) {
          finished = true;
          queueStep(flush);
        }
        return tail.then(() => ({ ...stats }));
      },
    };
  }

  app.scanIndexBatcher = {
    SCAN_CACHE_BATCH_SIZE,
    SCAN_CACHE_BUSY_RETRY_DELAYS_MS,
    createScanCacheBatcher,
    isDesktopDatabaseBusyError,
  };
})(typeof window !== 'undefined' ? window : globalThis);
