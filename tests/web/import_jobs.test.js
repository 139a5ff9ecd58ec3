'use strict';
// Imports run as import jobs by the library layer: the job row from "running" to its end state,
// index rows for what the library holds, the merge into the live study map, the library view's
// displays, unsaved rows as a warning, failures before and after the copy, ordering behind a scan,
// and the folder chooser.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScanPage, createDesktop, createNotes, dicomImage, tick, deferred } = require('./helpers/scan_desktop.js');
const { counting } = require('./helpers/counting.js');

const page = loadScanPage();
const { app } = page;
const layer = app.desktopLibrary;
const LIB = '/data/library';

function fresh(options = null) {
  const notes = createNotes();
  const desktop = createDesktop(options ? { ...options, indexRows: notes.rows } : {});
  globalThis.__RUNTIME__ = desktop.runtime;
  globalThis.NotesAPI = notes.api;
  page.warnings.length = 0;
  const view = [];
  app.library = {
    updateImportProgress: (p) => view.push(['progress', p.phase]),
    hideImportProgress: () => view.push(['hide']),
    displayImportResult: (r) => view.push(['result', r.imported]),
    setLibraryFolderMessage: (text, tone) => view.push(['message', text, tone]),
    displayImportRejected: (info) => view.push(['rejected', info.cap]),
  };
  // As the start-up hands the view over.
  app.importPipeline.showIn(app.library);
  app.importJobs.showIn(app.library);
  const tracked = [];
  globalThis.Instrumentation = { trackStudiesImported: async (n) => { tracked.push(n); } };
  app.state.studies = new Map();
  app.state.libraryAbort = null;
  return { desktop, notes, view, tracked };
}

const onlyJob = (notes) => {
  assert.equal(notes.jobs.size, 1);
  return [...notes.jobs.values()][0];
};

test('an import records its job, indexes and merges what it copied, shows the result, and completes the job last', async () => {
  const { desktop, notes, view, tracked } = fresh();
  // The live map already holds one study; the import adds a series to it and a new study.
  desktop.put(`${LIB}/1.1/1.1.1/1.1.1.1.dcm`, dicomImage({ study: '1.1', series: '1.1.1', sop: '1.1.1.1' }));
  app.state.studies = await app.libraryScan.loadStudiesFromDesktopPaths(LIB);
  desktop.put('/in/a.dcm', dicomImage({ study: '1.1', series: '1.1.2', sop: '1.1.2.1', description: 'COR' }));
  desktop.put('/in/b.dcm', dicomImage({ study: '2.1', series: '2.1.1', sop: '2.1.1.1' }));
  desktop.put('/in/c.dcm', dicomImage({ study: '1.1', series: '1.1.1', sop: '1.1.1.1' }));
  let jobAtCopy = null;
  notes.hooks.save = () => { jobAtCopy = jobAtCopy || { ...onlyJob(notes) }; };
  const live = app.state.studies;

  const result = await layer.runImport(['/in', '/in2'], {});
  const job = onlyJob(notes);
  assert.match(job.id, /^import-\d+-[0-9a-z]+$/);
  assert.equal(jobAtCopy.status, 'running');
  assert.equal(jobAtCopy.source_path, '/in, /in2');
  assert.equal(typeof jobAtCopy.started_at, 'number');
  assert.deepEqual({ status: job.status, imported: job.imported_count, skipped: job.skipped_count, errors: job.error_count },
    { status: 'completed', imported: 2, skipped: 1, errors: 0 });
  assert.equal(typeof job.completed_at, 'number');

  assert.deepEqual([result.imported, result.skipped, result.cacheRowsSaved, result.cacheRowsUnsaved], [2, 1, 3, 0]);
  assert.equal(result.cacheWarning, undefined);
  assert.equal(result.updatedStudies, live, 'merged into the live map');
  assert.equal(app.state.studies, live);
  assert.deepEqual([...live.keys()].sort(), ['1.1', '2.1']);
  assert.deepEqual([...live.get('1.1').series.keys()].sort(), ['1.1.1', '1.1.2']);
  assert.equal(live.get('1.1').imageCount, 2, 'the present instance is not doubled');
  assert.deepEqual(tracked, [1]);
  for (const p of [`${LIB}/1.1/1.1.2/1.1.2.1.dcm`, `${LIB}/2.1/2.1.1/2.1.1.1.dcm`, `${LIB}/1.1/1.1.1/1.1.1.1.dcm`]) {
    const row = notes.rows.get(p);
    assert.equal(row.root_path, LIB, p);
    assert.equal(row.renderable, 1, p);
    assert.equal(row.size, desktop.files.get(p).bytes.length, p);
    assert.equal(JSON.parse(row.meta_json).sopInstanceUid, p.split('/').pop().replace(/\.dcm$/, ''), p);
  }
  assert.equal(notes.config.folder, LIB, 'the scan of the library is marked complete');
  assert.equal(app.state.importInProgress, false);
  assert.equal(app.state.importResult, result);
  assert.equal(app.state.importProgress.phase, 'complete');
  const tail = view.filter((v) => v[0] !== 'progress');
  assert.deepEqual(tail, [['hide'], ['result', 2]]);
  assert.deepEqual(view[0], ['progress', 'scanning']);

  // The next library scan finds every imported file in the index and reads none of them.
  desktop.reset();
  await layer.loadStudies(LIB, {});
  assert.equal(desktop.count('read_scan_header') + desktop.count('fs.readFile'), 0);
});

// Until the desktop's calls stop coming: an import is then waiting on something the test holds.
async function untilCallsStop(desktop) {
  let seen = -1;
  while (seen !== desktop.calls.length) {
    seen = desktop.calls.length;
    for (let i = 0; i < 20; i += 1) await tick();
  }
}

// The job's start is written while the import lists and reads its files: nothing is copied or
// placed until it has been written, on every road of the copy; an abort meanwhile ends the import
// before any copy; and the job's end is written after its start, also when the import ends before
// copying anything.
test('an import lists and reads beside the write of its job\'s start, and copies nothing before it', async (t) => {
  const roads = [
    { name: 'the backend\'s listing and packed batches', options: { backendCopy: 'batch', batchHeaders: true, importJobs: true } },
    { name: 'the backend\'s batch copy', options: { backendCopy: 'batch', batchHeaders: true } },
    { name: 'the backend\'s copy of one file', options: { backendCopy: true } },
    { name: 'the page\'s own write', options: {} },
  ];
  const placing = new Set(['copy_into_library', 'fs.writeFile']);
  for (const road of roads) {
    await t.test(road.name, async () => {
      const { desktop, notes } = fresh(road.options);
      for (let i = 0; i < 3; i += 1) desktop.put(`/in/f${i}.dcm`, dicomImage({ study: '9.1', series: '9.1.1', sop: `9.1.1.${i}` }));
      const held = deferred();
      notes.hooks.saveJob = () => held.promise;
      const running = layer.runImport(['/in'], {});
      await untilCallsStop(desktop);
      const commands = desktop.calls.map((c) => c.command);
      assert.ok(commands.some((c) => c === 'fs.readFile' || c.startsWith('read_')), `the files are read meanwhile: ${commands}`);
      assert.deepEqual(commands.filter((c) => placing.has(c)), [], 'nothing is copied before the job\'s start is written');
      assert.equal(notes.jobs.size, 0);
      held.resolve();
      const result = await running;
      assert.equal(result.imported, 3);
      assert.equal(onlyJob(notes).status, 'completed');
    });
  }
  await t.test('an import aborted while it waits for the job\'s start', async () => {
    const { desktop, notes } = fresh({ backendCopy: true });
    desktop.put('/in/a.dcm', dicomImage({ sop: '9.2' }));
    desktop.put('/in/b.dcm', dicomImage({ sop: '9.3' }));
    const held = deferred();
    notes.hooks.saveJob = () => held.promise;
    const controller = new AbortController();
    const running = layer.runImport(['/in'], { signal: controller.signal });
    await untilCallsStop(desktop);
    controller.abort();
    held.resolve();
    await assert.rejects(running, { name: 'AbortError' });
    assert.deepEqual(desktop.calls.filter((c) => placing.has(c.command)), [], 'nothing is copied after the abort');
    assert.equal(onlyJob(notes).status, 'aborted');
  });
  await t.test('an import that ends before copying', async () => {
    const { notes } = fresh();
    const held = deferred();
    notes.hooks.saveJob = () => held.promise;
    const controller = new AbortController();
    controller.abort();
    const running = layer.runImport(['/in'], { signal: controller.signal });
    for (let i = 0; i < 20; i += 1) await tick();
    held.resolve();
    await assert.rejects(running, { name: 'AbortError' });
    assert.equal(onlyJob(notes).status, 'aborted', 'the end is written after the start');
  });
});

// Where the backend keeps the listing, it writes the index rows of the files it places beside its
// copies: the layer saves none of those itself and counts them saved; a row the backend could not
// write goes through the layer's own save.
test('rows written with the copies count as saved; a row the backend could not write is saved by the layer', async (t) => {
  for (const failing of [false, true]) {
    await t.test(failing ? 'the backend\'s write fails' : 'the backend writes', async () => {
      const { desktop, notes } = fresh({ backendCopy: 'batch', batchHeaders: true, importJobs: true });
      // One description outside ASCII: its text reaches the row as the parse made it.
      for (let i = 0; i < 5; i += 1) {
        desktop.put(`/in/f${i}.dcm`, dicomImage({ study: '5.1', series: '5.1.1', sop: `5.1.1.${i}`, description: i === 2 ? 'Schädel "axial"' : 'AX' }));
      }
      if (failing) desktop.fail.index = () => 'error returned from database: (code: 13) database or disk is full';
      const saves = [];
      notes.hooks.save = (rows) => saves.push(rows.length);
      const result = await layer.runImport(['/in'], {});
      assert.deepEqual([result.imported, result.cacheRowsSaved, result.cacheRowsUnsaved], [5, 5, 0]);
      assert.deepEqual(saves, failing ? [5] : [], 'the layer saves only what the backend did not');
      for (let i = 0; i < 5; i += 1) {
        const p = `${LIB}/5.1/5.1.1/5.1.1.${i}.dcm`;
        const row = notes.rows.get(p);
        assert.equal(row.root_path, LIB, p);
        assert.equal(row.size, desktop.files.get(p).bytes.length, p);
        assert.equal(row.meta_json, JSON.stringify(app.dicom.parseHeaderBytesDetailed(desktop.files.get(p).bytes, {}).meta), 'the text the page\'s parse makes');
      }
      assert.match(notes.rows.get(`${LIB}/5.1/5.1.1/5.1.1.2.dcm`).meta_json, /Sch\u00e4del \\"axial\\"/);
      assert.equal(app.state.studies.get('5.1').imageCount, 5);
    });
  }
});

// The page keeps a study-model entry per file and no more: each batch's metadata reaches it as one
// list, parsed in one call, and their texts stay with the backend's copies.
test('an import through the backend\'s listing parses each batch\'s metadata in one call, not once per file', async () => {
  const { desktop, notes } = fresh({ backendCopy: 'batch', batchHeaders: true, importJobs: true });
  const batch = app.importPipeline.IMPORT_BATCH_FILES;
  const files = 2 * batch + 100;
  for (let i = 0; i < files; i += 1) {
    desktop.put(`/in/f${String(i).padStart(4, '0')}.dcm`, dicomImage({ study: '6.1', series: `6.1.${i % 3}`, sop: `6.1.${i % 3}.${i}` }));
  }
  const { value: result, counts } = await counting([['JSON.parse', JSON, 'parse']], () => layer.runImport(['/in'], {}));
  assert.deepEqual([result.imported, result.cacheRowsSaved, result.errors], [files, files, 0]);
  assert.equal(app.state.studies.get('6.1').imageCount, files);
  // One list per batch, and a few texts of the import's own. (Without a worker here, the batches are
  // settled on the page, which makes their texts; in the program a header worker makes them.)
  const batches = Math.ceil(files / batch);
  assert.ok(counts['JSON.parse'] <= batches + 2, `${counts['JSON.parse']} parses for ${batches} batches of ${files} files`);
  assert.equal(notes.rows.get(`${LIB}/6.1/6.1.1/6.1.1.1.dcm`).meta_json,
    JSON.stringify(app.dicom.parseHeaderBytesDetailed(desktop.files.get(`${LIB}/6.1/6.1.1/6.1.1.1.dcm`).bytes, {}).meta));
});

// A clock the test moves by hand: timers fire only when `advance` passes their time.
function manualTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  return {
    setTimeout: (fn, ms) => { const id = nextId++; pending.set(id, { at: now + ms, fn }); return id; },
    clearTimeout: (id) => { pending.delete(id); },
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = until;
    },
    get now() { return now; },
    get pending() { return pending.size; },
  };
}

test('the progress panel draws each new phase at once, the same phase at most once per interval, and ends on the last report', () => {
  const interval = app.importJobs.PROGRESS_DRAW_INTERVAL_MS;
  assert.ok(interval >= 50 && interval <= 250, `counts move several times a second (${interval} ms)`);
  const p = (phase, processed) => ({ phase, processed });
  // Each case: steps of [time to move the clock, report or 'stop'], and what is drawn at which time.
  const cases = [
    { name: 'a new phase is drawn at once, even inside an interval',
      steps: [[0, p('scanning', 0)], [10, p('importing', 0)]],
      drawn: [[0, 'scanning 0'], [10, 'importing 0']] },
    { name: 'reports of one phase inside an interval wait; the latest is drawn at its end',
      steps: [[0, p('importing', 0)], [10, p('importing', 1)], [20, p('importing', 2)], [interval, null]],
      drawn: [[0, 'importing 0'], [interval, 'importing 2']] },
    { name: 'a quiet interval draws nothing, and the next report is drawn at once',
      steps: [[0, p('importing', 0)], [3 * interval, p('importing', 5)]],
      drawn: [[0, 'importing 0'], [3 * interval, 'importing 5']] },
    { name: 'stop draws the report left waiting and leaves no timer',
      steps: [[0, p('importing', 0)], [5, p('importing', 9)], [5, 'stop'], [5 * interval, null]],
      drawn: [[0, 'importing 0'], [10, 'importing 9']] },
    { name: 'stop with nothing waiting draws nothing more',
      steps: [[0, p('importing', 0)], [interval + 1, 'stop'], [5 * interval, null]],
      drawn: [[0, 'importing 0']] },
  ];
  for (const c of cases) {
    const clock = manualTimers();
    const drawn = [];
    const display = app.importJobs.createProgressDisplay(interval, clock, (r) => drawn.push([clock.now, `${r.phase} ${r.processed}`]));
    for (const [wait, step] of c.steps) {
      clock.advance(wait);
      if (step === 'stop') display.stop();
      else if (step) display.show(step);
    }
    assert.deepEqual(drawn, c.drawn, c.name);
    if (c.steps.some(([, step]) => step === 'stop')) assert.equal(clock.pending, 0, `${c.name}: no timer left`);
  }
});

test('every import report reaches the page state, the panel draws only reports, the first of each phase and the last, and nothing after the import', async () => {
  const { desktop, view } = fresh();
  for (let i = 0; i < 120; i += 1) desktop.put(`/in/f${i}.dcm`, dicomImage({ study: '7.1', series: '7.1.1', sop: `7.1.1.${i}` }));
  const reports = [];
  const drawn = [];
  app.library.updateImportProgress = (p) => {
    drawn.push(`${p.phase} ${p.processed}`);
    view.push(['progress', p.phase]);
  };
  // The page state is written once per report: a setter sees each of them.
  let progress = null;
  Object.defineProperty(app.state, 'importProgress', {
    configurable: true,
    get: () => progress,
    set: (value) => {
      progress = value;
      if (value) reports.push(`${value.phase} ${value.processed}`);
    },
  });
  // The panel's interval timers, followed from when they are set until they fire or are cleared.
  const interval = app.importJobs.PROGRESS_DRAW_INTERVAL_MS;
  const realSetTimeout = globalThis.setTimeout;
  const realClearTimeout = globalThis.clearTimeout;
  const drawTimers = new Set();
  let drawTimersSet = 0;
  globalThis.setTimeout = (fn, ms, ...rest) => {
    if (ms !== interval) return realSetTimeout(fn, ms, ...rest);
    drawTimersSet += 1;
    const id = realSetTimeout(() => {
      drawTimers.delete(id);
      fn(...rest);
    }, ms);
    drawTimers.add(id);
    return id;
  };
  globalThis.clearTimeout = (id) => {
    drawTimers.delete(id);
    realClearTimeout(id);
  };
  try {
    await layer.runImport(['/in']);
    assert.deepEqual(reports, ['scanning 0', 'importing 0', 'importing 1', 'importing 50', 'importing 100', 'importing 120', 'complete 120']);
    assert.deepEqual(drawn.slice(0, 2), ['scanning 0', 'importing 0'], 'the first report of each phase is drawn at once');
    assert.equal(drawn.at(-1), 'complete 120', 'the report left waiting is drawn before the panel hides');
    assert.ok(drawn.every((d) => reports.includes(d)), `only reports are drawn: ${drawn}`);
    assert.deepEqual(view.slice(-3), [['progress', 'complete'], ['hide'], ['result', 120]]);
    // Nothing of this import is drawn after it ended: the display left no timer behind.
    assert.ok(drawTimersSet > 0, 'the panel held reports for its interval');
    assert.equal(drawTimers.size, 0, 'the panel left no timer behind');
  } finally {
    globalThis.setTimeout = realSetTimeout;
    globalThis.clearTimeout = realClearTimeout;
    delete app.state.importProgress;
    app.state.importProgress = null;
  }
});

test('unsaved index rows become a warning and the job still completes', async () => {
  for (const [count, word] of [[3, 'files'], [1, 'file']]) {
    const { desktop, notes, view } = fresh();
    for (let i = 0; i < count; i += 1) desktop.put(`/in/f${i}.dcm`, dicomImage({ sop: `4.${i}` }));
    notes.hooks.save = () => { throw new Error('disk I/O error'); };
    const result = await layer.runImport(['/in']);
    const expected = `${count} imported imaging ${word} could not be added to the durable library index. They will be re-indexed on the next launch. Reason: disk I/O error`;
    assert.equal(result.cacheWarning, expected);
    assert.equal(result.cacheRowsUnsaved, count);
    assert.deepEqual(view.find((v) => v[0] === 'message'), ['message', expected, 'warning']);
    assert.equal(onlyJob(notes).status, 'completed');
  }
});

test('failures: an abort ends the job "aborted", too large ends it "failed", a failure after the copy leaves it running', async () => {
  let { desktop, notes, view } = fresh();
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(layer.runImport(['/in'], { signal: controller.signal }), { name: 'AbortError' });
  let job = onlyJob(notes);
  assert.deepEqual([job.status, job.error_count, typeof job.completed_at], ['aborted', 1, 'number']);
  assert.equal(app.state.importInProgress, false);
  assert.deepEqual(view.filter((v) => v[0] === 'hide'), [['hide']]);

  ({ desktop, notes, view } = fresh());
  const small = createDesktop({ cap: 1 });
  globalThis.__RUNTIME__ = small.runtime;
  small.put('/in/a.dcm', dicomImage({ sop: '1' }));
  small.put('/in/b.dcm', dicomImage({ sop: '2' }));
  await assert.rejects(layer.runImport(['/in']), { name: 'ImportTooLargeError' });
  job = onlyJob(notes);
  assert.deepEqual([job.status, job.error_count], ['failed', 1]);
  assert.deepEqual(view.filter((v) => v[0] === 'rejected'), [['rejected', 1]]);

  ({ desktop, notes, view } = fresh());
  desktop.put('/in/a.dcm', dicomImage({ sop: '5.1' }));
  app.library.displayImportResult = () => { throw new Error('view gone'); };
  await assert.rejects(layer.runImport(['/in']), { message: 'view gone' });
  job = onlyJob(notes);
  assert.equal(job.status, 'running', 'the next start finalises it as interrupted');
  assert.ok(notes.rows.has(`${LIB}/1.2.840.1/1.2.840.1.1/5.1.dcm`), 'the rows accepted were saved');
  assert.ok(page.warnings.some((w) => w.startsWith('DesktopLibrary: imported files need startup finalization:')));

  // A job whose start could not be recorded does not stop the import.
  ({ desktop, notes } = fresh());
  desktop.put('/in/a.dcm', dicomImage({ sop: '6.1' }));
  notes.hooks.saveJob = () => { throw new Error('locked'); };
  const result = await layer.runImport(['/in']);
  assert.equal(result.imported, 1);
  assert.equal(notes.jobs.size, 0);
  assert.ok(page.warnings.some((w) => w.startsWith('DesktopLibrary: failed to save import job start:')));
});

test('an import asked for during a library scan starts when the scan has finished', async () => {
  const { desktop } = fresh();
  desktop.put(`${LIB}/x/y/z.dcm`, dicomImage({ sop: '9.1' }));
  desktop.put('/in/a.dcm', dicomImage({ sop: '9.2' }));
  desktop.gate('read_scan_header');
  const scan = layer.loadStudies(LIB, {});
  const imported = layer.runImport(['/in']);
  for (let i = 0; i < 40; i += 1) await tick();
  assert.equal(desktop.count('read_import_manifest'), 0);
  desktop.openGate('read_scan_header');
  await scan;
  const result = await imported;
  assert.equal(result.imported, 1);
  const order = desktop.calls.map((c) => c.command);
  assert.ok(order.lastIndexOf('read_scan_manifest') < order.indexOf('read_import_manifest'));
});

test('the folder chooser imports the chosen folder under its own abort controller', async () => {
  const { desktop } = fresh();
  desktop.put('/picked/a.dcm', dicomImage({ sop: '3.3' }));
  const dialogs = [];
  let seenAbort = null;
  const original = app.importPipeline.importFromPaths;
  desktop.runtime.dialog.open = async (options) => { dialogs.push(options); return ['/picked']; };
  app.importPipeline.importFromPaths = (paths, options) => {
    seenAbort = app.state.libraryAbort;
    assert.equal(options.signal, seenAbort.signal);
    return original(paths, options);
  };
  try {
    assert.equal(await layer.pickAndSetFolder(), '/picked');
  } finally {
    app.importPipeline.importFromPaths = original;
  }
  assert.deepEqual(dialogs, [{ directory: true, recursive: true, title: 'Import DICOM Folder into Library' }]);
  assert.ok(seenAbort instanceof AbortController);
  assert.equal(app.state.libraryAbort, null);
  assert.ok(desktop.files.has(`${LIB}/1.2.840.1/1.2.840.1.1/3.3.dcm`));
  desktop.runtime.dialog.open = async () => null;
  assert.equal(await layer.pickAndSetFolder(), null);
});
