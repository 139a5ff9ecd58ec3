'use strict';
// The library layer around the scan: the scan-index batcher with its busy retries, the busy test,
// one library operation at a time, the library configuration with its local fallback, the timing
// switch and report, the old snapshot with its repair notice, and the module's load condition.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');
const { resolvePageFile } = require('./helpers/page.js');
const { loadScanPage, createDesktop, createNotes, dicomImage, deferred, tick } = require('./helpers/scan_desktop.js');

const page = loadScanPage();
const { app } = page;
const layer = app.desktopLibrary;

function fresh() {
  const desktop = createDesktop();
  const notes = createNotes();
  globalThis.__RUNTIME__ = desktop.runtime;
  globalThis.NotesAPI = notes.api;
  page.warnings.length = 0;
  page.localStorage.items.clear();
  globalThis.location.search = '';
  return { desktop, notes };
}

// Runs `task` with setTimeout recording each delay and firing at once, so retry waits are checked
// by their lengths rather than by the clock.
async function withRecordedDelays(task) {
  const original = globalThis.setTimeout;
  const delays = [];
  globalThis.setTimeout = (callback, ms, ...args) => {
    if (ms > 0) delays.push(ms);
    return original(callback, 0, ...args);
  };
  try {
    return { result: await task(), delays };
  } finally {
    globalThis.setTimeout = original;
  }
}

test('busy database test', () => {
  const cases = [
    ['database is locked', true],
    ['Database is busy', true],
    ['SQLITE_BUSY: database table is locked', true],
    ['sqlite busy', true],
    ['sqlitebusy', true],
    ['error returned from database: (code: 5) database is locked', true],
    ['Database error while saving, code: 5', true],
    ['code:5 while writing to sqlite', true],
    ['database failure code: 50', false],
    ['database failure code: 5a', false],
    ['sqlite decode: 5 failed', false],
    ['disk I/O error', false],
    ['database\ncode: 5', false],
  ];
  for (const [message, busy] of cases) {
    assert.equal(layer.isDesktopDatabaseBusyError(new Error(message)), busy, message);
  }
  assert.equal(layer.isDesktopDatabaseBusyError('database is locked'), true, 'a plain text');
  assert.equal(layer.isDesktopDatabaseBusyError({ message: 'SQLITE_BUSY' }), true, 'a plain object');
  assert.equal(layer.isDesktopDatabaseBusyError({ code: 5, detail: 'database' }), false);
  assert.equal(layer.isDesktopDatabaseBusyError(null), false);
});

test('batcher: batches of the batch size in order, add waits for its flush, finish flushes the rest once', async () => {
  const saved = [];
  let release = null;
  const batcher = layer.createScanCacheBatcher(async (rows) => {
    if (release) await release.promise;
    saved.push(rows.map((r) => r.path));
  }, { batchSize: '2' });
  await batcher.add({ path: 'a' });
  assert.deepEqual(saved, []);
  release = deferred();
  let done = false;
  const second = batcher.add({ path: 'b' }).then(() => { done = true; });
  for (let i = 0; i < 10; i += 1) await tick();
  assert.equal(done, false, 'the add that triggers a flush waits for it');
  release.resolve();
  await second;
  release = null;
  assert.deepEqual(saved, [['a', 'b']]);
  await batcher.add(null);
  await batcher.add({ path: 'c' });
  const stats = await batcher.finish();
  assert.deepEqual(saved, [['a', 'b'], ['c']]);
  assert.deepEqual(stats, { savedRows: 3, unsavedRows: 0, flushCount: 2, failedFlushCount: 0, failureReason: null });
  assert.deepEqual(await batcher.finish(), stats, 'finish twice answers the same');
  await assert.rejects(batcher.add({ path: 'd' }), { message: 'Cannot add scan-cache rows after the batcher has finished.' });

  // Rows that neither fill a batch nor wait behind one are taken at once: their adds answer one
  // settled promise, with none made for each row.
  const quick = layer.createScanCacheBatcher(async () => {}, { batchSize: 3 });
  const answers = [quick.add({ path: 'q1' }), quick.add({ path: 'q2' })];
  assert.equal(answers[0], answers[1]);
  const filling = quick.add({ path: 'q3' });
  assert.notEqual(filling, answers[0], 'the add that fills the batch waits for its save');
  assert.notEqual(quick.add({ path: 'q4' }), answers[0], 'an add behind a save in flight waits behind it');
  await filling;
  assert.deepEqual(await quick.finish(), { savedRows: 4, unsavedRows: 0, flushCount: 2, failedFlushCount: 0, failureReason: null });

  const sizes = [];
  const big = layer.createScanCacheBatcher(async (rows) => { sizes.push(rows.length); });
  for (let i = 0; i < 2500; i += 1) big.add({ path: String(i) });
  assert.equal((await big.finish()).savedRows, 2500);
  assert.deepEqual(sizes, [1000, 1000, 500]);

  for (const [option, expected] of [['x', 1000], [0, 1], [-4, 1], ['3.9', 3]]) {
    const seen = [];
    const b = layer.createScanCacheBatcher(async (rows) => { seen.push(rows.length); }, { batchSize: option });
    for (let i = 0; i < 3; i += 1) b.add({ path: String(i) });
    await b.finish();
    assert.equal(seen[0], Math.min(expected, 3), `batchSize ${option}`);
  }

  const none = layer.createScanCacheBatcher(null);
  await none.add({ path: 'a' });
  assert.deepEqual(await none.finish(), { savedRows: 0, unsavedRows: 1, flushCount: 1, failedFlushCount: 1, failureReason: null });
});

test('batcher retries a busy database with growing waits; other failures count the rows unsaved at once', async () => {
  page.warnings.length = 0;
  let calls = 0;
  let { result, delays } = await withRecordedDelays(async () => {
    const b = layer.createScanCacheBatcher(async () => {
      calls += 1;
      if (calls <= 2) throw new Error('database is locked');
    });
    await b.add({ path: 'a' });
    return b.finish();
  });
  assert.equal(calls, 3);
  assert.deepEqual(delays, [50, 100]);
  assert.equal(result.savedRows, 1);

  calls = 0;
  ({ result, delays } = await withRecordedDelays(async () => {
    const b = layer.createScanCacheBatcher(async () => {
      calls += 1;
      throw new Error('SQLITE_BUSY');
    });
    await b.add({ path: 'a' });
    await b.add({ path: 'b' });
    return b.finish();
  }));
  assert.equal(calls, 7, 'seven attempts');
  assert.deepEqual(delays, [50, 100, 200, 400, 800, 1600]);
  assert.deepEqual(result, { savedRows: 0, unsavedRows: 2, flushCount: 1, failedFlushCount: 1, failureReason: 'SQLITE_BUSY' });
  assert.ok(page.warnings.some((w) => w.startsWith('DesktopLibrary: failed to persist a scan-cache batch:')));

  calls = 0;
  ({ result, delays } = await withRecordedDelays(async () => {
    const b = layer.createScanCacheBatcher(async () => {
      calls += 1;
      throw new Error('constraint failed');
    }, { busyRetryDelaysMs: [5, 'x'] });
    await b.add({ path: 'a' });
    return b.finish();
  }));
  assert.equal(calls, 1);
  assert.deepEqual(delays, []);
  assert.equal(result.unsavedRows, 1);
  assert.equal(result.failureReason, 'constraint failed');

  // The first failure's reason is kept; later batches neither replace it nor save past it.
  const failures = ['database or disk is full', null, 'disk I/O error'];
  ({ result } = await withRecordedDelays(async () => {
    const b = layer.createScanCacheBatcher(async () => {
      const reason = failures.shift();
      if (reason) throw new Error(reason);
    }, { batchSize: 1 });
    for (const p of ['a', 'b', 'c']) await b.add({ path: p });
    return b.finish();
  }));
  assert.deepEqual(result, { savedRows: 1, unsavedRows: 2, flushCount: 3, failedFlushCount: 2,
    failureReason: 'database or disk is full' });
});

test('one library operation at a time, in arrival order; a failure does not stop the chain', async () => {
  const order = [];
  const first = deferred();
  const a = layer.runExclusiveLibraryOperation(async () => { order.push('a start'); await first.promise; order.push('a end'); throw new Error('a failed'); });
  const b = layer.runExclusiveLibraryOperation(async () => { order.push('b'); return 'b done'; });
  for (let i = 0; i < 10; i += 1) await tick();
  assert.deepEqual(order, ['a start']);
  first.resolve();
  await assert.rejects(a, { message: 'a failed' });
  assert.equal(await b, 'b done');
  assert.deepEqual(order, ['a start', 'a end', 'b']);
});

test('configuration: the database first, mirrored locally; the local copy repairs an empty database', async () => {
  let { notes } = fresh();
  notes.config = { folder: '/lib', lastScan: 'yesterday' };
  let config = await layer.getConfig();
  assert.deepEqual(config, { folder: '/lib', lastScan: 'yesterday', managedLibrary: true, importHistory: [] });
  assert.deepEqual(JSON.parse(page.localStorage.getItem('korvale-library-config')), config);

  ({ notes } = fresh());
  page.localStorage.setItem('korvale-library-config', JSON.stringify({ folder: '/x' }));
  config = await layer.getConfig();
  assert.equal(config.folder, '/x');
  assert.equal(notes.config.folder, '/x', 'written to the database');

  ({ notes } = fresh());
  notes.hooks.loadConfig = () => { throw new Error('no database'); };
  notes.hooks.saveConfig = () => { throw new Error('no database'); };
  page.localStorage.setItem('korvale-library-config', '{broken');
  assert.deepEqual(await layer.getConfig(), { folder: null, lastScan: null, managedLibrary: true, importHistory: [] });
  assert.ok(page.warnings.some((w) => w.startsWith('DesktopLibrary: failed to load config:')));
  config = await layer.saveConfig({ folder: '/y', lastScan: 5 });
  assert.deepEqual(config, { folder: '/y', lastScan: null, managedLibrary: true, importHistory: [] });
  assert.ok(page.warnings.some((w) => w.startsWith('DesktopLibrary: failed to save native config, keeping local fallback:')));
  assert.equal(JSON.parse(page.localStorage.getItem('korvale-library-config')).folder, '/y');

  ({ notes } = fresh());
  notes.config = { folder: '/a', lastScan: 'then' };
  assert.equal((await layer.setFolder('/a')).lastScan, 'then', 'same folder keeps the last scan');
  assert.deepEqual(await layer.setFolder('/b'), { folder: '/b', lastScan: null, managedLibrary: true, importHistory: [] });
  assert.equal((await layer.setFolder('')).folder, null);
  notes.config = { folder: '/a', lastScan: 'then' };
  assert.deepEqual(await layer.markScanComplete('/c'), { folder: '/c', lastScan: null, managedLibrary: true, importHistory: [] });
  notes.config = { folder: '/a', lastScan: 'then' };
  assert.deepEqual(await layer.markScanFailed(null), { folder: '/a', lastScan: null, managedLibrary: true, importHistory: [] });
});

test('scan timing switch: the query parameter first, then local storage', () => {
  const cases = [
    { search: '?scanTiming=off', stored: '1', on: false },
    { search: '?scanTiming=No', stored: null, on: false },
    { search: '?scanTiming=0', stored: null, on: false },
    { search: '?scanTiming=false', stored: 'true', on: false },
    { search: '?scanTiming', stored: null, on: true },
    { search: '?scanTiming=1', stored: null, on: true },
    { search: '', stored: '1', on: true },
    { search: '', stored: 'true', on: true },
    { search: '', stored: 'yes', on: false },
    { search: '?other=1', stored: null, on: false },
  ];
  for (const c of cases) {
    fresh();
    globalThis.location.search = c.search;
    if (c.stored !== null) page.localStorage.setItem('korvale-debug-scan-timing', c.stored);
    assert.equal(layer.isScanTimingEnabled(), c.on, JSON.stringify(c));
  }
  globalThis.location.search = '';
});

test('a timed library scan writes its report; an untimed or failed one does not; a write failure is only logged', async () => {
  const { desktop } = fresh();
  desktop.put('/lib/a.dcm', dicomImage({ sop: '1.1' }));
  desktop.put('/lib/b.bin', new Uint8Array(100));
  const reportPath = '/data/reports/scan-timing.json';
  const reports = [];
  let studies = await layer.loadStudies('/lib', { onProgress: (r) => reports.push(r) });
  assert.equal(studies.size, 1);
  assert.ok(reports.length > 0);
  assert.ok(!desktop.files.has(reportPath));

  page.localStorage.setItem('korvale-debug-scan-timing', '1');
  studies = await layer.loadStudies('/lib', {});
  const text = desktop.text(reportPath);
  assert.ok(text.endsWith('}\n'));
  const report = JSON.parse(text);
  assert.deepEqual(Object.keys(report), ['totalMs', 'readDirMs', 'readFileMs', 'headerReadMs', 'fullReadMs', 'parseMs', 'finalizeMs',
    'headerReadCount', 'headerHitCount', 'headerShortCount', 'headerFallbackCount', 'headerRejectedCount', 'discovered', 'valid']);
  assert.equal(text, `${JSON.stringify(report, null, 2)}\n`);
  assert.deepEqual([report.discovered, report.valid, report.headerReadCount], [2, 1, 0], 'both files came from the index');
  for (const key of Object.keys(report)) assert.ok(Number.isInteger(report[key]), key);

  desktop.files.delete(reportPath);
  desktop.fail.readDir = () => true;
  await assert.rejects(layer.loadStudies('/lib', {}));
  assert.ok(!desktop.files.has(reportPath));
  delete desktop.fail.readDir;

  desktop.fail.writeFile = (p) => p === reportPath;
  assert.equal((await layer.loadStudies('/lib', {})).size, 1);
  assert.ok(page.warnings.some((w) => w.startsWith('DesktopLibrary: failed to write scan timing report:')));
});

test('the old snapshot: read only when it matches its folder and every slice lies inside it', async () => {
  const { desktop } = fresh();
  const snapshotPath = '/data/desktop-library-cache.json';
  assert.equal(await layer.getSnapshotPath(), snapshotPath);
  assert.equal(await layer.loadCachedStudies('/lib'), null, 'no file');
  const slice = (p, kind = 'path') => ({ source: { kind, path: p }, frameIndex: 0, sopInstanceUid: p, instanceNumber: 1, sliceLocation: 0 });
  const snapshot = (folder, slices, version = 1) => JSON.stringify({
    version, folder, studies: { '1.2': { studyInstanceUid: '1.2', patientName: 'Doe', series: { S: { seriesInstanceUid: 'S', slices } } } },
  });
  const cases = [
    { name: 'matching', text: snapshot('/lib', [slice('/lib/a.dcm'), slice('/lib')]), ok: true },
    { name: 'other version', text: snapshot('/lib', [slice('/lib/a.dcm')], 2), ok: false },
    { name: 'folder with a trailing slash', text: snapshot('/lib/', [slice('/lib/a.dcm')]), ok: false },
    { name: 'studies not an object', text: JSON.stringify({ version: 1, folder: '/lib', studies: 'x' }), ok: false },
    { name: 'blob slice', text: snapshot('/lib', [slice('/lib/a.dcm'), slice('', 'blob')]), ok: false, notice: { studyUid: '1.2', sourceKind: 'blob', path: '' } },
    { name: 'outside the folder', text: snapshot('/lib', [slice('/library2/a.dcm')]), ok: false, notice: { studyUid: '1.2', sourceKind: 'path', path: '/library2/a.dcm' } },
    { name: 'climbs out', text: snapshot('/lib', [slice('/other/a.dcm')]), ok: false, notice: { studyUid: '1.2', sourceKind: 'path', path: '/other/a.dcm' } },
    { name: 'dot-dot segment', text: snapshot('/lib', [slice('/lib/../etc/a.dcm')]), ok: false, notice: { studyUid: '1.2', sourceKind: 'path', path: '/lib/../etc/a.dcm' } },
    { name: 'not JSON', text: '{', ok: false, warning: 'DesktopLibrary: failed to read cached library snapshot:' },
  ];
  for (const c of cases) {
    page.warnings.length = 0;
    desktop.put(snapshotPath, new TextEncoder().encode(c.text));
    const studies = await layer.loadCachedStudies('/lib');
    if (c.ok) {
      assert.ok(studies instanceof Map, c.name);
      const series = studies.get('1.2').series;
      assert.ok(series instanceof Map, c.name);
      assert.equal(series.get('S').slices.length, 2, c.name);
    } else {
      assert.equal(studies, null, c.name);
    }
    const notice = layer.consumeCacheRepairNotice();
    if (c.notice) {
      assert.deepEqual(notice, {
        reason: 'out-of-root-sources', message: 'Library cache repaired. Re-scanning managed library...', folderPath: '/lib', count: 1, sample: [c.notice],
      }, c.name);
      assert.ok(page.warnings.some((w) => w.startsWith('DesktopLibrary: cached library snapshot references files outside its folder:')), c.name);
    } else {
      assert.equal(notice, null, c.name);
    }
    assert.equal(layer.consumeCacheRepairNotice(), null, `${c.name}: taken once`);
    if (c.warning) assert.ok(page.warnings.some((w) => w.startsWith(c.warning)), c.name);
  }
  assert.equal(await layer.loadCachedStudies(''), null);
  assert.equal(layer.saveCachedStudies(new Map()), false);
  assert.ok(!desktop.calls.some((c) => c.command === 'fs.writeFile' && c.args.path === snapshotPath), 'never written');
});

test('runtime check, job ids, and the module refuses to exist without the configuration normaliser', () => {
  fresh();
  assert.equal(layer.getRuntime(), globalThis.__RUNTIME__);
  const saved = globalThis.__RUNTIME__;
  globalThis.__RUNTIME__ = { fs: saved.fs, path: saved.path };
  assert.throws(() => layer.getRuntime(), { message: 'Desktop runtime is not ready. Quit and reopen the app if this persists.' });
  globalThis.__RUNTIME__ = saved;
  assert.match(layer.generateImportJobId(), /^import-\d+-[0-9a-z]{1,6}$/);
  assert.equal(layer.canImportToManagedLibrary(), true);

  const sandbox = { KorvaleApp: { sources: {} }, console };
  sandbox.window = sandbox;
  const file = resolvePageFile('js/app/desktop-library.js');
  assert.throws(() => vm.runInNewContext(fs.readFileSync(file, 'utf8'), sandbox, { filename: file }),
    (error) => error.message === 'Desktop library config normalizer is unavailable.');
  assert.equal(sandbox.KorvaleApp.desktopLibrary, undefined);
});
