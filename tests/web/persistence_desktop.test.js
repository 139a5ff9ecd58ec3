'use strict';
// The desktop data backend against a scripted host bridge: the retry window of a failed open or
// initialisation, the marker command, the one-time imports' batches and flags, the report file
// steps when a file operation fails, and the rules that choose rows and ids. What the database
// itself does is tested end to end in tests/e2e/data_layer.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadDataLayer, createBridge } = require('./helpers/persistence_page.js');
const { turns, until } = require('./helpers/turns.js');

// Values made in the page's context have that context's prototypes; compare their JSON form.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const same = (actual, expected, message) => assert.deepStrictEqual(plain(actual), plain(expected), message);

const FLAG_SELECT = /SELECT value FROM app_config WHERE key = \?/;

// The file name a report id gets: its readable part and the first 16 bytes of its SHA-256 digest.
const reportBase = (id) => `${id.replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^_+|_+$/g, '') || 'report'}-`
  + require('node:crypto').createHash('sha256').update(id).digest('hex').slice(0, 32);

function desktopPage(options = {}) {
  const bridge = createBridge(options);
  const page = loadDataLayer({ runtime: bridge, storage: options.storage });
  return { bridge, page, api: page.context.NotesAPI, desktop: page.context._NotesDesktop };
}

const flagWrites = (bridge) => bridge.calls
  .filter((c) => c.kind === 'execute' && /INSERT INTO app_config/.test(c.query))
  .map((c) => [c.values[0], c.values[1]]);
const invoked = (bridge, command) => bridge.calls.filter((c) => c.kind === 'invoke' && c.command === command);

test('a failed open fails every data operation for 5000 ms with that error, then loads again', async () => {
  const { bridge, page, api } = desktopPage({
    load: (n) => {
      if (n === 1) throw new Error('migration refused');
    },
  });
  await assert.rejects(api.saveStudyDescription('S', 'a'), /migration refused/);
  page.advance(4999);
  await assert.rejects(api.loadNotes(['S']), /migration refused/);
  await assert.rejects(api.loadDesktopLibraryConfig(), /migration refused/);
  assert.equal(bridge.loads, 1, 'no new load inside the window');
  page.advance(1);
  same(await api.saveStudyDescription('S', ' a '), { description: 'a', comments: [], series: {}, reports: [] });
  assert.equal(bridge.loads, 2);
  await api.loadNotes(['S']);
  assert.equal(invoked(bridge, 'mark_desktop_database_initialized').length, 1, 'the marker goes once per successful open');
  assert.equal(bridge.loads, 2);
});

test('concurrent first calls share one open, one marker command and one run of each import', async () => {
  const { bridge, api } = desktopPage();
  await Promise.all([api.loadNotes(['A']), api.saveStudyDescription('A', 'x'), api.loadRunningImportJobs(), api.loadDesktopLibraryConfig()]);
  assert.equal(bridge.loads, 1);
  assert.equal(invoked(bridge, 'mark_desktop_database_initialized').length, 1);
  assert.equal(invoked(bridge, 'load_legacy_desktop_browser_stores').length, 1);
  same(flagWrites(bridge), [['localstorage_migrated', '1'], ['legacy_desktop_browser_store_migrated', '1']]);
});

test('a failing marker command is only a warning', async () => {
  const { bridge, page, api } = desktopPage({ commands: { mark_desktop_database_initialized: () => Promise.reject(new Error('marker')) } });
  assert.equal((await api.saveSeriesDescription('S', 'K', ' t ')).description, 't');
  assert.ok(page.warned('Desktop database marker could not be updated:'));
  assert.ok(bridge.calls.some((c) => c.kind === 'execute' && /INSERT INTO series_notes/.test(c.query)));
});

test('without an SQL bridge the operation fails with the readiness message', async () => {
  const page = loadDataLayer({ runtime: { core: { invoke: async () => null } } });
  await assert.rejects(page.context.NotesAPI.loadNotes(['S']),
    { message: 'Desktop SQL runtime is not ready. Quit and reopen the app if this persists.' });
  same(await page.context.NotesAPI.loadNotes([]), { studies: {} }, 'an empty list never opens the database');
});

test('a rejected import batch fails the initialisation without a flag, and it is retried after the window', async () => {
  let rejectBatch = true;
  const { bridge, page, api } = desktopPage({
    storage: { 'korvale-notes-v3': JSON.stringify({ studies: { S: { description: 'd' } } }) },
    commands: {
      apply_desktop_migration: () => (rejectBatch
        ? Promise.reject({ stage: 'desktop-migration', message: 'Failed to import study note S: disk I/O error' })
        : true),
    },
  });
  await assert.rejects(api.loadNotes(['S']), (e) => e.message === 'Failed to import study note S: disk I/O error');
  same(flagWrites(bridge), []);
  rejectBatch = false;
  await assert.rejects(api.loadNotes(['S']), (e) => e.stage === 'desktop-migration', 'still inside the window');
  assert.equal(invoked(bridge, 'apply_desktop_migration').length, 1);
  page.advance(5000);
  await api.loadNotes(['S']);
  assert.equal(invoked(bridge, 'apply_desktop_migration').length, 2);
  same(flagWrites(bridge), [['localstorage_migrated', '1'], ['legacy_desktop_browser_store_migrated', '1']]);
});

test('imports whose flags are set do nothing; nothing to import writes the flag without a batch', async () => {
  const done = desktopPage({ sql: (kind, query) => (kind === 'select' && FLAG_SELECT.test(query) ? [{ value: '1' }] : undefined) });
  await done.api.loadNotes(['S']);
  same(invoked(done.bridge, 'load_legacy_desktop_browser_stores'), []);
  same(flagWrites(done.bridge), []);

  const empty = desktopPage({ storage: { 'korvale-notes-v3': '{not json', 'korvale-library-config': '{"folder": ""}' } });
  await empty.api.loadNotes(['S']);
  same(invoked(empty.bridge, 'apply_desktop_migration'), []);
  same(flagWrites(empty.bridge), [['localstorage_migrated', '1'], ['legacy_desktop_browser_store_migrated', '1']]);
});

test('the web-storage import sends one batch of exactly the rows with content', async () => {
  const notes = { studies: {
    A: { description: '  desc  ', comments: [{ text: ' c1 ', time: '42px' }, { text: '  ' }, { text: 'no time' }],
      series: { 'S|x': { description: ' sd ', comments: [{ text: 'sc', time: 12.7 }] }, empty: { description: ' ', comments: [] } },
      reports: [{ id: 7, filePath: '/data/reports/A/7.pdf', size: '9', addedAt: 'x' }, { id: 'nofile', filePath: '/gone.pdf' }, { filePath: '/data/x' }] },
    B: { description: ' ', comments: [], series: {}, reports: [] },
  } };
  const payload = { comments: { C: { description: 'v2', study: [{ text: 's', time: 1 }],
    series: { L: [{ text: 'list form', time: 2 }], O: { description: 'obj', comments: [{ text: 'obj c', time: 3 }] } }, reports: [] } } };
  const batches = [];
  const { bridge, page, api } = desktopPage({
    storage: { 'korvale-notes-v3': JSON.stringify(notes), 'korvale-comments': JSON.stringify(payload),
      'korvale-library-config': JSON.stringify({ folder: '/lib', other: 1 }) },
    commands: { apply_desktop_migration: (args) => { batches.push(args); return true; } },
  });
  bridge.fileSystem.files.set('/data/reports/A/7.pdf', Buffer.from('x'));
  await api.loadNotes(['A']);
  const now = page.now();
  assert.equal(batches.length, 1);
  assert.equal(batches[0].db, 'sqlite:viewer.db');
  same(batches[0].batch, {
    studyNotes: [{ studyUid: 'A', description: 'desc', updatedAt: now }, { studyUid: 'C', description: 'v2', updatedAt: now }],
    seriesNotes: [{ studyUid: 'A', seriesUid: 'S|x', description: 'sd', updatedAt: now },
      { studyUid: 'C', seriesUid: 'O', description: 'obj', updatedAt: now }],
    comments: [
      { studyUid: 'A', seriesUid: '', text: 'c1', time: 42 }, { studyUid: 'A', seriesUid: '', text: 'no time', time: now },
      { studyUid: 'A', seriesUid: 'S|x', text: 'sc', time: 12 }, { studyUid: 'C', seriesUid: '', text: 's', time: 1 },
      { studyUid: 'C', seriesUid: 'L', text: 'list form', time: 2 }, { studyUid: 'C', seriesUid: 'O', text: 'obj c', time: 3 }],
    reports: [{ id: '7', studyUid: 'A', name: 'report', type: 'pdf', size: 9, filePath: '/data/reports/A/7.pdf', addedAt: now, updatedAt: now }],
    appConfig: [{ key: 'desktop_library_config', value: JSON.stringify({ folder: '/lib', lastScan: null, managedLibrary: true, importHistory: [] }), updatedAt: now }],
  });
});

test('old web-view stores are applied oldest first, stores without a known time before all others', async () => {
  const store = (sourcePath, time, description, folder) => Object.assign({ sourcePath,
    notesJson: JSON.stringify({ studies: { S: { description } } }), libraryConfigJson: folder ? JSON.stringify({ folder }) : null }, time);
  const batches = [];
  const { api } = desktopPage({
    commands: {
      load_legacy_desktop_browser_stores: [
        store('/b', { modifiedMs: 2000 }, 'newest', '/newest'),
        store('/z', { modifiedMs: null }, 'null time'),
        store('/a', { modifiedMs: 2000 }, 'same time, earlier path'),
        store('/m', { modified_ms: 5 }, 'old field name'),
        store('/n', {}, 'no time at all', '/no-time'),
        { sourcePath: '/bad', modifiedMs: 1, notesJson: '{oops', libraryConfigJson: '[]' },
      ],
      apply_desktop_migration: (args) => { batches.push(args.batch); return true; },
    },
  });
  await api.loadNotes(['S']);
  same(batches[0].studyNotes.map((r) => r.description),
    ['no time at all', 'null time', 'old field name', 'same time, earlier path', 'newest']);
  same(batches[0].appConfig.map((r) => JSON.parse(r.value).folder), ['/no-time', '/newest']);
});

test('storing a report: a failed move or row write leaves the previous file in place and no temporary file', async (t) => {
  const cases = [
    { name: 'the move of the new file fails', failOn: { rename: (from) => from.includes('.tmp-') }, sql: () => undefined, error: /rename failed/ },
    { name: 'the row write fails', failOn: {}, sql: (kind, q) => (/INSERT INTO reports/.test(q) ? Promise.reject(new Error('database is locked')) : undefined),
      error: /database is locked/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { bridge, page, api } = desktopPage({ sql: (kind, q, v) => {
        if (kind === 'select' && /FROM reports WHERE id = \?/.test(q)) return [{ file_path: '/data/reports/S/r1.pdf', added_at: 5, study_uid: 'S' }];
        return c.sql(kind, q, v);
      } });
      const files = bridge.fileSystem.files;
      bridge.fileSystem.dirs.add('/data/reports/S');
      files.set('/data/reports/S/r1.pdf', Buffer.from('previous'));
      Object.assign(bridge.fileSystem.fail, c.failOn);
      // Rejected with the failing step's own error, so its reason reaches the user's alert.
      await assert.rejects(api.uploadReport('S', new File(['new bytes'], 'n.pdf', { type: 'application/pdf' }), { id: 'r1' }), c.error);
      assert.ok(page.warnings.some((w) => w[0] === 'DesktopBackend: failed to upload report:' && c.error.test(String(w[1]))));
      same(Array.from(files.keys()), ['/data/reports/S/r1.pdf']);
      assert.equal(files.get('/data/reports/S/r1.pdf').toString(), 'previous');
      assert.equal(api.getReportFilePath('r1'), '');
    });
  }
});

test('storing a report: an id of another study or an unusable study UID stops before anything is written', async () => {
  const { bridge, api } = desktopPage({ sql: (kind, q) => (kind === 'select' && /FROM reports WHERE id = \?/.test(q)
    ? [{ file_path: '/data/reports/OTHER/r.pdf', added_at: 1, study_uid: 'OTHER' }] : undefined) });
  const file = () => new File(['x'], 'x.pdf', { type: 'application/pdf' });
  await assert.rejects(api.uploadReport('S', file(), { id: 'r' }), /belongs to a different study/);
  for (const uid of ['..', '.', 'a/b', 'a\\b', 'nul\0byte']) await assert.rejects(api.uploadReport(uid, file(), { id: 'fresh' }), /Invalid study UID for a report folder/, JSON.stringify(uid));
  assert.equal(await api.uploadReport('S', file(), {}), null);
  assert.equal(await api.uploadReport('S', null, { id: 'r' }), null);
  same([...bridge.fileSystem.files.keys(), ...bridge.fileSystem.dirs], []);
  assert.ok(!bridge.calls.some((c) => c.kind === 'execute' && /INSERT INTO reports/.test(c.query)));
});

test('storing a report: backup and superseded-file clean-up failures are warnings; the upload stands', async () => {
  const { bridge, page, api } = desktopPage({ sql: (kind, q) => (kind === 'select' && /FROM reports WHERE id = \?/.test(q)
    ? [{ file_path: '/data/reports/S/r1.pdf', added_at: 5, study_uid: 'S' }] : undefined) });
  bridge.fileSystem.dirs.add('/data/reports/S');
  bridge.fileSystem.files.set('/data/reports/S/r1.pdf', Buffer.from('old pdf'));
  bridge.fileSystem.fail.remove = () => true;
  const stored = `/data/reports/S/${reportBase('r1')}.png`;
  bridge.fileSystem.files.set(stored, Buffer.from('earlier png'));
  const result = await api.uploadReport('S', new File(['pdf'], 'a.pdf'), { id: 'r1', type: 'PNG', name: '  ' });
  same(result, { id: 'r1', name: 'report', type: 'PNG', size: 3, filePath: stored, addedAt: 5, updatedAt: page.now() });
  assert.ok(page.warned('DesktopBackend: failed to remove report backup file:'));
  assert.ok(page.warned('DesktopBackend: failed to remove superseded report file:'));
  assert.equal(bridge.fileSystem.files.get(stored).toString(), 'pdf');
  assert.equal(api.getReportFileUrl('r1'), 'asset://localhost/' + encodeURIComponent(stored));
});

test('report type: declared type, then MIME type, then file name; anything else is refused', async (t) => {
  const cases = [
    [{ type: ' JPG ' }, new File(['x'], 'x.pdf', { type: 'application/pdf' }), 'jpg'],
    [{}, new File(['x'], 'x', { type: 'image/jpeg' }), 'jpg'],
    [{ type: 'bmp' }, new File(['x'], 'SCAN.JPEG'), 'jpg'],
    [{}, new File(['x'], 'x.Png'), 'png'],
    [{}, new File(['x'], 'x.gif', { type: 'image/gif' }), null],
  ];
  for (const [meta, file, extension] of cases) {
    await t.test(`${JSON.stringify(meta)} ${file.name} ${file.type}`, async () => {
      const { page, api } = desktopPage();
      if (!extension) {
        await assert.rejects(api.uploadReport('S', file, Object.assign({ id: 'r' }, meta)), /Unsupported report file type\./);
        assert.ok(page.warnings.some((w) => String(w[1]).includes('Unsupported report file type.')));
        return;
      }
      const result = await api.uploadReport('S', file, Object.assign({ id: 'r' }, meta));
      assert.equal(result.filePath, `/data/reports/S/${reportBase('r')}.${extension}`);
    });
  }
});

// A small reports table behind the scripted bridge, enough for uploads and deletes.
function reportsTable(rows = []) {
  const table = new Map(rows.map((r) => [r.id, r]));
  return {
    table,
    sql(kind, q, v) {
      if (/SELECT file_path, added_at, study_uid FROM reports WHERE id = \?/.test(q)) return table.has(v[0]) ? [table.get(v[0])] : [];
      if (/SELECT file_path FROM reports WHERE id = \? AND study_uid = \?/.test(q)) {
        const row = table.get(v[0]);
        return row && row.study_uid === v[1] ? [{ file_path: row.file_path }] : [];
      }
      if (/SELECT id FROM reports WHERE file_path = \?/.test(q)) return [...table.values()].filter((r) => r.file_path === v[0]).slice(0, 1).map((r) => ({ id: r.id }));
      if (/INSERT INTO reports/.test(q)) table.set(v[0], { id: v[0], study_uid: v[1], file_path: v[5], added_at: v[6] });
      if (/DELETE FROM reports WHERE id = \?/.test(q)) table.delete(v[0]);
      return kind === 'select' ? [] : [1, 0];
    },
  };
}

test('report ids that read alike get files of their own; a file the older rule shared stays while a row names it', async () => {
  const db = reportsTable();
  const { bridge, api } = desktopPage({ sql: (kind, q, v) => db.sql(kind, q, v) });
  const pdf = (text) => new File([text], 'r.pdf', { type: 'application/pdf' });
  const first = await api.uploadReport('S', pdf('first'), { id: 'a/b' });
  const second = await api.uploadReport('S', pdf('second'), { id: 'a?b' });
  assert.notEqual(first.filePath, second.filePath);
  assert.equal(bridge.fileSystem.files.get(first.filePath).toString(), 'first');
  assert.equal(bridge.fileSystem.files.get(second.filePath).toString(), 'second');
  assert.equal(await api.deleteReport('S', 'a/b'), true);
  assert.equal(bridge.fileSystem.files.has(first.filePath), false);
  assert.equal(bridge.fileSystem.files.get(second.filePath).toString(), 'second', 'the other report keeps its file');

  // Two rows of the older rule naming one file: deleting one keeps it, deleting the last removes it.
  const shared = '/data/reports/S/x_y.pdf';
  const old = reportsTable([{ id: 'x/y', study_uid: 'S', file_path: shared }, { id: 'x?y', study_uid: 'S', file_path: shared }]);
  const legacy = desktopPage({ sql: (kind, q, v) => old.sql(kind, q, v) });
  legacy.bridge.fileSystem.files.set(shared, Buffer.from('old'));
  assert.equal(await legacy.api.deleteReport('S', 'x/y'), true);
  assert.equal(legacy.bridge.fileSystem.files.has(shared), true);
  assert.ok(legacy.page.warned('DesktopBackend: report file is still used by another report and is kept:'));
  // A new upload of the other id moves it to a file of its own and removes the old one.
  legacy.bridge.fileSystem.dirs.add('/data/reports/S');
  const moved = await legacy.api.uploadReport('S', pdf('new'), { id: 'x?y' });
  assert.equal(moved.filePath, `/data/reports/S/${reportBase('x?y')}.pdf`);
  assert.equal(legacy.bridge.fileSystem.files.has(shared), false);
  same([...legacy.bridge.fileSystem.files.keys()], [moved.filePath]);
});

test('deleting a report removes only a file inside its own study folder', async (t) => {
  const cases = [
    ['/data/reports/S/r.pdf', true],
    ['/data/library/S/r.pdf', false],
    ['/data/reports/OTHER/r.pdf', false],
    ['/data/reports/S/../../library/x.dcm', false],
    ['/data/reports/S/sub/r.pdf', false],
    ['/data/reports/Sx/r.pdf', false],
  ];
  for (const [filePath, removed] of cases) {
    await t.test(filePath, async () => {
      const { bridge, api } = desktopPage({ sql: (kind, q) => (kind === 'select' && /SELECT file_path FROM reports/.test(q) ? [{ file_path: filePath }] : undefined) });
      bridge.fileSystem.files.set(filePath, Buffer.from('x'));
      assert.equal(await api.deleteReport('S', 'r'), true);
      assert.equal(bridge.fileSystem.files.has(filePath), !removed);
      assert.ok(bridge.calls.some((c) => c.kind === 'execute' && /DELETE FROM reports/.test(c.query)));
    });
  }
});

test('deleteReport: a failed file removal is a warning, a failed row delete rejects with its reason', async () => {
  const removal = desktopPage({ sql: (kind, q) => (kind === 'select' && /SELECT file_path/.test(q) ? [{ file_path: '/data/reports/S/r.pdf' }] : undefined) });
  removal.bridge.fileSystem.files.set('/data/reports/S/r.pdf', Buffer.from('x'));
  removal.bridge.fileSystem.fail.remove = () => true;
  assert.equal(await removal.api.deleteReport('S', 'r'), true);
  assert.ok(removal.page.warned('DesktopBackend: failed to remove orphaned report file:'));

  const row = desktopPage({ sql: (kind, q) => {
    if (kind === 'select' && /SELECT file_path/.test(q)) return [{ file_path: '/data/reports/S/r.pdf' }];
    if (/DELETE FROM reports/.test(q)) return Promise.reject(new Error('locked'));
    return undefined;
  } });
  await assert.rejects(row.api.deleteReport('S', 'r'), /locked/);
  assert.ok(row.page.warned('DesktopBackend: failed to delete report:'));
  assert.equal(await row.api.deleteReport('S', null), false);
  assert.equal(await row.api.deleteReport('', 'r'), false);
});

test('comment ids reach an old integer row only when they are decimal digits alone', async (t) => {
  for (const [id, integerLookup] of [['12', 12], ['007', 7], ['12.0', null], ['12abc', null], ['1e3', null], [' 12', null], ['-3', null]]) {
    await t.test(JSON.stringify(id), async () => {
      const { bridge, api } = desktopPage({ sql: (kind) => (kind === 'execute' ? { rowsAffected: 0 } : undefined) });
      assert.equal(await api.updateComment('S', id, { text: 't', time: 1 }), null);
      assert.equal(await api.deleteComment('S', id), false);
      const byRowId = bridge.calls.filter((c) => c.kind === 'execute' && /WHERE id = \?/.test(c.query));
      same(byRowId.map((c) => c.values[c.values.length - 2]), integerLookup === null ? [] : [integerLookup, integerLookup]);
    });
  }
});

test('updateImportJob sets only the fixed columns, in their order, and issues nothing for no known key', async () => {
  const { bridge, api } = desktopPage();
  await api.updateImportJob('job', { status: 7, 'x = 1; DROP TABLE import_jobs; --': 1, error_count: '4 errors', completed_at: undefined });
  await api.updateImportJob('job', { unknown: 1 });
  await api.updateImportJob('job', 'not an object');
  const updates = bridge.calls.filter((c) => c.kind === 'execute' && /UPDATE import_jobs/.test(c.query));
  same(updates.map((c) => [c.query, c.values]), [
    ['UPDATE import_jobs SET completed_at = ?, error_count = ?, status = ? WHERE id = ?', [null, 4, 'running', 'job']]]);
  await assert.rejects(api.saveImportJob(null), { message: 'saveImportJob requires a job with a string id' });
  assert.equal(bridge.loads, 1);
});

test('import job times reach the database as integer milliseconds whatever form the caller gave', async () => {
  const { bridge, api } = desktopPage();
  const iso = '2026-03-01T10:00:00.250Z';
  for (const [given, stored] of [[1700000000123, 1700000000123], [1700000000123.9, 1700000000123], [iso, Date.parse(iso)],
    [new Date(iso), Date.parse(iso)], ['not a time', null], [null, null]]) {
    bridge.calls.length = 0;
    await api.updateImportJob('job', { completed_at: given });
    const update = bridge.calls.find((c) => c.kind === 'execute' && /UPDATE import_jobs/.test(c.query));
    assert.equal(update.values[0], stored, String(given));
  }
  bridge.calls.length = 0;
  await api.saveImportJob({ id: 'j2', started_at: iso, completed_at: iso });
  const insert = bridge.calls.find((c) => c.kind === 'execute' && /INSERT INTO import_jobs/.test(c.query));
  same(insert.values.slice(2, 4), [Date.parse(iso), Date.parse(iso)]);
});

test('scan index: arguments that select nothing answer without the database', async () => {
  const page = loadDataLayer({ runtime: createBridge() });
  const api = page.context.NotesAPI;
  same(await api.loadDesktopScanCache([]), []);
  same(await api.loadDesktopScanCachePage(['', null]), []);
  assert.equal(await api.saveDesktopScanCacheEntries([{ path: 'a' }, { rootPath: 'r' }, 'x'], 1), 0);
  assert.equal(await api.pruneDesktopScanCacheEntries(['/r'], { beforeUpdatedAt: 'soon' }), 0);
  assert.equal(await api.pruneDesktopScanCacheEntries([], { beforeUpdatedAt: 5 }), 0);
  assert.equal(await api.pruneDesktopScanCacheEntries(['/r'], { paths: [] }), 0);
  assert.equal(await api.pruneDesktopScanCacheEntries(['/r'], { paths: ['', null], beforeUpdatedAt: 5 }), 0, 'named paths replace the cut-off');
  assert.equal(page.context.__RUNTIME__.loads, 0);
});

test('scan index: a prune by named paths deletes only those rows of the roots, in bounded statements', async () => {
  const { bridge, api } = desktopPage();
  const paths = Array.from({ length: 1200 }, (_, i) => `/r/${i}.dcm`);
  await api.pruneDesktopScanCacheEntries(['/r', '/s'], { scannerVersion: 1, paths });
  const deletes = bridge.calls.filter((c) => c.kind === 'execute' && /DELETE FROM desktop_scan_cache/.test(c.query));
  same(deletes.map((c) => c.values.length - 3), [500, 500, 200]);
  for (const c of deletes) {
    assert.match(c.query, /^DELETE FROM desktop_scan_cache WHERE root_path IN \(\?, \?\) AND scanner_version = \? AND path IN \((\?, )*\?\)$/);
    same(c.values.slice(0, 3), ['/r', '/s', 1]);
  }
  same(deletes.flatMap((c) => c.values.slice(3)), paths);
});

const isScanInsert = (statement) => /^INSERT INTO desktop_scan_cache/.test(statement.query);
const scanBatches = (bridge) => bridge.calls.filter((c) => c.kind === 'batch' && c.values.some(isScanInsert));

test('scan index: page limits are clamped, and a failed call of a plain save keeps the calls before it and sends none after it', async () => {
  let calls = 0;
  const { bridge, api } = desktopPage({ sql: (kind, q, statements) => {
    if (kind !== 'batch' || !statements.some(isScanInsert)) return undefined;
    calls += 1;
    return calls === 2 ? Promise.reject(new Error('database is locked')) : undefined;
  } });
  for (const [limit, expected] of [[0, 1], ['abc', 1000], [9000, 5000], [-4, 1], ['25.9', 25]]) {
    await api.loadDesktopScanCachePage('/r', { limit });
    const select = bridge.calls.filter((c) => c.kind === 'select' && /desktop_scan_cache/.test(c.query)).pop();
    assert.equal(select.values[select.values.length - 1], expected, `limit ${limit}`);
  }
  // Entries that are no row (no path, no root, not an object) are left out of the statements.
  const entries = Array.from({ length: 5400 }, (_, i) => (i % 4 === 3 ? [null, { path: '/r/x' }, { rootPath: '/r' }][i % 3]
    : { path: `/r/${i}`, rootPath: '/r' }));
  await assert.rejects(api.saveDesktopScanCacheEntries(entries), /database is locked/);
  // 4050 rows make four calls of up to four statements of 256 rows; the second fails, and the
  // third is never sent.
  const sent = scanBatches(bridge);
  assert.equal(sent.length, 2);
  for (const batch of sent) {
    assert.equal(batch.packed, true);
    same(batch.values.map((statement) => statement.values.length), [256 * 8, 256 * 8, 256 * 8, 256 * 8]);
  }
  const rows = entries.filter((e) => e && e.path && e.rootPath);
  same(sent.flatMap((batch) => batch.values.flatMap((st) => st.values.filter((v, i) => i % 8 === 0))),
    rows.slice(0, 2048).map((e) => e.path));
  assert.ok(!bridge.calls.some((c) => /BEGIN|COMMIT|ROLLBACK/.test(c.query || '')), 'no transaction on the shared connection');
});

test('scan index: a save of many rows sends a call only once the one before it has answered, and counts each statement', async () => {
  const answers = [];
  const { bridge, api } = desktopPage({ sql: (kind, q, statements) => {
    if (kind !== 'batch' || !statements.some(isScanInsert)) return undefined;
    return new Promise((resolve) => answers.push(resolve));
  } });
  const entries = Array.from({ length: 1500 }, (_, i) => ({ path: `/r/${i}`, rootPath: '/r', size: 1 }));
  const saving = api.saveDesktopScanCacheEntries(entries);
  await until(() => answers.length === 1, 'the first call');
  await turns(50);
  assert.equal(scanBatches(bridge).length, 1, 'the second call waits for the first');
  // The plugin's reply counts the rows of each statement; a statement that reports none counts
  // all of its rows.
  answers.shift()([{ rowsAffected: 256 }, { rowsAffected: 0 }, { rowsAffected: 200 }, { rowsAffected: 256 }]);
  await until(() => answers.length === 1, 'the second call');
  const sent = scanBatches(bridge);
  assert.equal(sent.length, 2);
  same(sent[1].values.map((statement) => statement.values.length / 8), [256, 220]);
  answers.shift()([{ rowsAffected: 256 }, { rowsAffected: 220 }]);
  assert.equal(await saving, 256 + 256 + 200 + 256 + 256 + 220);
});

test('scan index: a save that replaces roots commits through one batch and never sends BEGIN on the shared connection', async () => {
  const { bridge, api } = desktopPage({ sql: (kind, q, v) => (/INSERT INTO desktop_scan_cache/.test(q || '') ? { rowsAffected: Math.floor(v.length / 8) } : undefined) });
  const entries = Array.from({ length: 300 }, (_, i) => ({ path: `/r/${i}`, rootPath: '/r', size: i }));
  assert.equal(await api.saveDesktopScanCacheEntries(entries, 3, { replaceRoots: ['/r', '/r', '/old'] }), 300);
  // The rows are staged in one call of two statements under the private prefix, then one batch
  // moves them over.
  const [staging, move, ...rest] = bridge.calls.filter((c) => c.kind === 'batch');
  same(rest, []);
  same(staging.values.map((statement) => statement.values.length), [1 + 256 * 8, 1 + 44 * 8]);
  assert.match(staging.values[0].values[0], /^\u0001scan-stage:/);
  same(move.values[0].values, ['/r', '/old', 3]);
  assert.ok(!bridge.calls.some((c) => /BEGIN|COMMIT|ROLLBACK/i.test(c.query || '')));
});

test('scan index: rows travel as bytes that read back as the values the JSON call would carry', async () => {
  const { bridge, api, page } = desktopPage();
  const metaJson = JSON.stringify({ patientName: 'Ann "Q" \\ Zoë', studyInstanceUid: '1.2.3', rows: 64, note: '\u65e5\u672c 😀' });
  const entries = [
    { path: '/r/é/😀 "a".dcm', rootPath: '/r', size: '42px', modifiedMs: null, renderable: true, metaJson },
    { path: '/r/b.dcm', rootPath: '/r', size: 8904, modifiedMs: 1700000000123, renderable: false, metaJson: 'ignored' },
    { path: '/r/c.dcm', rootPath: '/r', size: 12.7, renderable: 1, metaJson: 7 },
  ];
  // Long texts, ASCII throughout and not ASCII only after a long ASCII stretch, read back whole too.
  const longAscii = JSON.stringify({ studyInstanceUid: '1.2.4', texts: 'x'.repeat(3000) });
  const longMixed = JSON.stringify({ studyInstanceUid: '1.2.5', texts: `${'y'.repeat(3000)} Zoë 😀 \u65e5` });
  const longPath = `/r/${'p'.repeat(400)}/ü.dcm`;
  entries.push({ path: '/r/e.dcm', rootPath: '/r', size: 1, modifiedMs: 1, renderable: true, metaJson: longAscii },
    { path: longPath, rootPath: '/r', size: 2, modifiedMs: 2, renderable: true, metaJson: longMixed });
  assert.equal(await api.saveDesktopScanCacheEntries(entries, 3), 5);
  const [batch] = scanBatches(bridge);
  assert.equal(batch.packed, true);
  assert.equal(batch.values.length, 1);
  const [insert] = batch.values;
  assert.match(insert.query, /^INSERT INTO desktop_scan_cache \(path, root_path, size, modified_ms, scanner_version, renderable, meta_json, updated_at\) VALUES \(\?, \?, \?, \?, \?, \?, \?, \?\)(, \(\?, \?, \?, \?, \?, \?, \?, \?\)){4} ON CONFLICT\(path\) DO UPDATE SET /);
  const now = page.now();
  same(insert.values, [
    '/r/é/😀 "a".dcm', '/r', 42, null, 3, 1, metaJson, now,
    '/r/b.dcm', '/r', 8904, 1700000000123, 3, 0, 'ignored', now,
    '/r/c.dcm', '/r', 12, null, 3, 1, null, now,
    '/r/e.dcm', '/r', 1, 1, 3, 1, longAscii, now,
    longPath, '/r', 2, 2, 3, 1, longMixed, now,
  ]);
  // A text that UTF-8 cannot carry as it is (a lone surrogate), or a time that is no number or
  // text, keeps its batch on the JSON road, where the program refuses it as before.
  for (const entry of [{ path: '/r/\ud800.dcm', rootPath: '/r', size: 1 }, { path: '/r/d.dcm', rootPath: '/r', size: 1, modifiedMs: { t: 1 } }]) {
    await api.saveDesktopScanCacheEntries([entry], 1);
    const last = scanBatches(bridge).pop();
    assert.ok(!last.packed);
    same(last.values[0].values.slice(0, 4), [entry.path, '/r', 1, entry.modifiedMs === undefined ? null : entry.modifiedMs]);
  }
  // The next save after one that fell back goes as bytes again, and reads back whole.
  await api.saveDesktopScanCacheEntries(entries.slice(1, 2), 3);
  const again = scanBatches(bridge).pop();
  assert.equal(again.packed, true);
  same(again.values[0].values, ['/r/b.dcm', '/r', 8904, 1700000000123, 3, 0, 'ignored', now]);
});
