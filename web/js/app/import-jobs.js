// Imports as import jobs (app.importJobs): the job row written at the start and brought to its end
// state, the copied files indexed and merged into the live study map, and the import's progress
// panel drawn at a bounded rate. The library layer (app.desktopLibrary.runImport) runs each one.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  app.utils.needs('importJobs', 'scanChanges', ['heldFor', 'markHeld', 'forget']);
  app.utils.needs('importJobs', 'sources', ['noteDuplicatesIn', 'mergeStudies']);
  const errorText = app.utils.getErrorMessage;

  function warn(text, ...details) {
    console.warn(text, ...details.map((d) => (typeof d === 'string' ? d : errorText(d, String(d)))));
  }

  app.utils.needs('importJobs', 'NotesAPI', ['saveImportJob', 'updateImportJob']);
  app.utils.needs('importJobs', 'Instrumentation', ['trackStudiesImported']);
  const notes = () => global.NotesAPI;

  const state = () => (app.state = app.state || {});

  // An import shows its progress, result and warnings in the view the start-up hands over
  // (`showIn`); without one it shows nothing and still runs to its end.
  let view = { updateImportProgress() {}, hideImportProgress() {}, displayImportResult() {}, setLibraryFolderMessage() {} };
  function showIn(next) {
    view = next;
  }
  const callLibraryView = (name, ...args) => view[name](...args);

  function studyUids(studies) {
    if (!studies) return new Set();
    return new Set(studies instanceof Map ? studies.keys() : Object.keys(studies));
  }

  // `reason`: the database's own words for the first failed save, when it gave any.
  function cacheWarningText(count, reason) {
    return `${count} imported imaging ${count === 1 ? 'file' : 'files'} could not be added to the durable library index. `
      + 'They will be re-indexed on the next launch.' + (reason ? ` Reason: ${reason}` : '');
  }

  function reportStudiesImported(count) {
    try {
      Promise.resolve(global.Instrumentation.trackStudiesImported(count))
        .catch((error) => warn('DesktopLibrary: failed to count imported studies:', error));
    } catch (error) {
      warn('DesktopLibrary: failed to count imported studies:', error);
    }
  }

  // The import's progress panel redraws its counts at most every PROGRESS_DRAW_INTERVAL_MS: every
  // report is kept in the page state at once, and the panel shows the latest of them. A report of the
  // same phase made while the previous drawing is younger than that waits for the interval's end, so
  // the counts move several times a second while a fast import does not pay a repaint for each
  // report (a repaint of the window drawn in software costs the page's thread more than the reports
  // of a whole interval); a new phase is drawn at once, and the panel still ends on the last report.
  const PROGRESS_DRAW_INTERVAL_MS = 100;

  // `timers` supplies setTimeout and clearTimeout: the page's own, or a test's clock.
  // `drawProgress` draws one report (the library view's panel unless given).
  function createProgressDisplay(intervalMs = PROGRESS_DRAW_INTERVAL_MS, timers = global, drawProgress = null) {
    let held = null;
    let timer = null;
    let drawnPhase = null;
    const draw = (progress) => {
      drawnPhase = progress ? progress.phase : null;
      try {
        if (drawProgress) drawProgress(progress);
        else callLibraryView('updateImportProgress', progress);
      } catch (error) {
        warn('DesktopLibrary: failed to show the import progress:', error);
      }
    };
    const onInterval = () => {
      timer = null;
      if (!held) return;
      const progress = held;
      held = null;
      draw(progress);
      timer = timers.setTimeout(onInterval, intervalMs);
    };
    return {
      show(progress) {
        if (timer !== null && progress && progress.phase === drawnPhase) {
          held = progress;
          return;
        }
        if (timer !== null) timers.clearTimeout(timer);
        held = null;
        draw(progress);
        timer = timers.setTimeout(onInterval, intervalMs);
      },
      // The report still waiting for its turn is drawn at once: the panel ends on the last one.
      stop() {
        if (timer !== null) timers.clearTimeout(timer);
        timer = null;
        if (held) {
          const progress = held;
          held = null;
          draw(progress);
        }
      },
    };
  }

  // One import as an import job, from its "running" row to its end state. The library layer runs it
  // inside its one-operation-at-a-time chain and hands over the job's id and what it owns: the
  // index batcher's factory and the mark of a completed scan.
  async function runImportJob(paths, { signal, id, createScanCacheBatcher, markScanComplete }) {
    const pipeline = app.importPipeline;
    let libraryPath = null;
    try {
      libraryPath = await pipeline.getLibraryPath();
    } catch (error) {
      warn('DesktopLibrary: managed library path is unavailable:', error);
      libraryPath = null;
    }
    const batcher = createScanCacheBatcher(libraryPath ? (entries) => app.sources.saveDesktopScanCacheEntries(entries) : null);
    const s = state();
    const before = studyUids(s.studies);
    const api = notes();
    // The job's start is written while the import lists and reads its files, and before it copies
    // any (a start that finds the job still running knows the import was cut short); every later
    // change of the job's row waits for it. A start that cannot be written does not stop the import.
    const jobStarted = (async () => {
      try {
        await api.saveImportJob({
          id, source_path: Array.isArray(paths) ? paths.join(', ') : String(paths), started_at: Date.now(), status: 'running',
        });
      } catch (error) {
        warn('DesktopLibrary: failed to save import job start:', error);
      }
    })();
    s.importInProgress = true;
    s.importProgress = null;
    s.importResult = null;
    let pipelineDone = false;
    const display = createProgressDisplay();
    try {
      const imported = new Map();
      // Rows the backend wrote beside its copies; the others go through the batcher.
      let rowsSavedWithCopies = 0;
      const saveRow = async (meta, destination, size, modifiedMs, text) => {
        let metaJson = null;
        try {
          // The pipeline may hand over the metadata's text as its parse made it.
          metaJson = typeof text === 'string' && text ? text : JSON.stringify(meta);
        } catch (error) {
          warn('Failed to serialize desktop scan cache metadata:', error);
        }
        await batcher.add({
          path: destination, rootPath: libraryPath || '', size, modifiedMs, renderable: true, metaJson,
        });
      };
      const result = await pipeline.importFromPaths(paths, {
        signal,
        beforeCopy: jobStarted,
        indexRoot: libraryPath || '',
        // A row the backend wrote needs no wait: the pipeline then goes on without a promise for
        // the file (ten thousand of them a turn of promise jobs each).
        onIndexedFile: (meta, destination, { size, modifiedMs, metaJson: text, indexed } = {}) => {
          app.sources.addDesktopPathSliceToStudies(imported, meta, destination);
          if (indexed === true) {
            rowsSavedWithCopies += 1;
            return null;
          }
          return saveRow(meta, destination, size, modifiedMs, text);
        },
        onProgress: (progress) => {
          s.importProgress = progress;
          display.show(progress);
        },
      });
      display.stop();
      pipelineDone = true;
      const stats = await batcher.finish();
      result.cacheRowsSaved = stats.savedRows + rowsSavedWithCopies;
      result.cacheRowsUnsaved = stats.unsavedRows;
      if (stats.unsavedRows > 0) result.cacheWarning = cacheWarningText(stats.unsavedRows, stats.failureReason);
      if (libraryPath) {
        // The library shown stays the index's own when every row of the import was saved, so the
        // next rescan keeps its unchanged files; files left out as duplicates are read again then.
        const held = app.scanChanges.heldFor(s.studies, [libraryPath]);
        const duplicates = new Set();
        const stopNoting = app.sources.noteDuplicatesIn(duplicates);
        let merged;
        try {
          merged = app.sources.mergeStudies(s.studies, imported);
        } finally {
          stopNoting();
        }
        if (held && stats.unsavedRows === 0) {
          app.scanChanges.markHeld(merged, { roots: held.roots, reread: [...held.reread, ...duplicates] });
        } else {
          app.scanChanges.forget(merged);
        }
        s.studies = merged;
        result.updatedStudies = merged;
        let added = 0;
        for (const uid of studyUids(merged)) if (!before.has(uid)) added += 1;
        if (added > 0) reportStudiesImported(added);
        await markScanComplete(libraryPath);
      }
      if (result.cacheWarning) callLibraryView('setLibraryFolderMessage', result.cacheWarning, 'warning');
      s.importInProgress = false;
      s.importResult = result;
      callLibraryView('hideImportProgress');
      callLibraryView('displayImportResult', result);
      await jobStarted;
      try {
        await api.updateImportJob(id, {
          completed_at: Date.now(),
          imported_count: result.imported || 0,
          skipped_count: result.skipped || 0,
          error_count: result.errors || 0,
          status: 'completed',
        });
      } catch (error) {
        warn('DesktopLibrary: failed to update import job completion:', error);
      }
      return result;
    } catch (error) {
      display.stop();
      s.importInProgress = false;
      // Rows of this import may be saved without its studies in the library shown.
      app.scanChanges.forget(s.studies);
      try {
        await batcher.finish();
      } catch (finishError) {
        warn('DesktopLibrary: failed to finalize scan-cache batches after import failure:', finishError);
      }
      try {
        callLibraryView('hideImportProgress');
      } catch (hideError) {
        warn('DesktopLibrary: failed to hide the import progress:', hideError);
      }
      if (!pipelineDone) {
        await jobStarted;
        try {
          await api.updateImportJob(id, {
            completed_at: Date.now(), error_count: 1, status: error && error.name === 'AbortError' ? 'aborted' : 'failed',
          });
        } catch (updateError) {
          warn('DesktopLibrary: failed to update import job failure:', updateError);
        }
      } else {
        warn('DesktopLibrary: imported files need startup finalization:', error);
      }
      throw error;
    }
  }

  app.importJobs = {
    PROGRESS_DRAW_INTERVAL_MS,
    createProgressDisplay,
    runImportJob,
    showIn,
  };
})(typeof window !== 'undefined' ? window : globalThis);
