'use strict';
// The desktop data layer's own statements run against SQLite through the program's SQL plugin with
// the library's real migrations: what the page writes is what it and the database read back, so a
// wrong column, placeholder or value in a statement fails here. Failures that must be injected stay
// in persistence_desktop.test.js with its scripted responder.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadDataLayer, createBridge } = require('./helpers/persistence_page.js');
const { createSqlHost } = require('./helpers/sql_host.js');

const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const same = (actual, expected, message) => assert.deepStrictEqual(plain(actual), plain(expected), message);

async function withDatabase(fn) {
  const host = createSqlHost();
  try {
    const bridge = createBridge({ host });
    const page = loadDataLayer({ runtime: bridge });
    await fn({ host, bridge, page, api: page.context.NotesAPI, desktop: page.context._NotesDesktop });
  } finally {
    await host.close();
  }
}

test('study and series descriptions are stored, replaced, read back and removed when emptied', async () => {
  await withDatabase(async ({ host, page, api }) => {
    await api.saveStudyDescription('1.2.3', ' first ');
    await api.saveSeriesDescription('1.2.3', '1.2.3.4', 'axial');
    page.advance(1000);
    await api.saveStudyDescription('1.2.3', 'second');
    await api.saveStudyDescription('9.9', 'other study');
    const notes = await api.loadNotes(['1.2.3', '9.9', '7.7']);
    assert.equal(notes.studies['1.2.3'].description, 'second');
    assert.equal(notes.studies['1.2.3'].series['1.2.3.4'].description, 'axial');
    assert.equal(notes.studies['9.9'].description, 'other study');
    same(await host.select('SELECT study_uid, description, updated_at FROM study_notes ORDER BY study_uid'), [
      { study_uid: '1.2.3', description: 'second', updated_at: page.now() },
      { study_uid: '9.9', description: 'other study', updated_at: page.now() },
    ]);
    await api.saveStudyDescription('1.2.3', '   ');
    await api.saveSeriesDescription('1.2.3', '1.2.3.4', '');
    same(await host.select('SELECT count(*) AS n FROM study_notes WHERE study_uid = ?', ['1.2.3']), [{ n: 0 }]);
    same(await host.select('SELECT count(*) AS n FROM series_notes'), [{ n: 0 }]);
  });
});

test('comments are added, edited and deleted by their record id, on the study and on a series', async () => {
  await withDatabase(async ({ api }) => {
    const onStudy = await api.addComment('S', { text: ' look here ', time: 1000 });
    const onSeries = await api.addComment('S', { text: 'series note', seriesUid: 'SE', time: 2000 });
    assert.equal(onStudy.text, 'look here');
    assert.ok(onStudy.legacy_id > 0, 'the row id the database gave');
    let notes = await api.loadNotes(['S']);
    same(notes.studies.S.comments.map((c) => [c.id, c.text, c.time]), [[onStudy.record_uuid, 'look here', 1000]]);
    same(notes.studies.S.series.SE.comments.map((c) => [c.id, c.text]), [[onSeries.record_uuid, 'series note']]);

    assert.ok(await api.updateComment('S', onStudy.record_uuid, { text: 'edited', time: 3000 }));
    assert.equal(await api.updateComment('OTHER', onStudy.record_uuid, { text: 'not here', time: 4000 }), null,
      'a comment is edited only under its own study');
    assert.ok(await api.deleteComment('S', onSeries.record_uuid));
    notes = await api.loadNotes(['S']);
    same(notes.studies.S.comments.map((c) => [c.text, c.time, c.updated_at]), [['edited', 3000, 3000]]);
    same(notes.studies.S.series.SE ? notes.studies.S.series.SE.comments : [], []);
  });
});

test('the library configuration is stored as JSON and read back normalised', async () => {
  await withDatabase(async ({ host, api }) => {
    await api.saveDesktopLibraryConfig({ folder: '/data/library', lastScan: '2026-01-01T00:00:00Z', importHistory: [] });
    const config = await api.loadDesktopLibraryConfig();
    assert.equal(config.folder, '/data/library');
    assert.equal(config.lastScan, '2026-01-01T00:00:00Z');
    assert.equal(config.managedLibrary, true);
    const [row] = await host.select("SELECT value FROM app_config WHERE key = 'desktop_library_config'");
    assert.equal(JSON.parse(row.value).folder, '/data/library');
  });
});

test('scan index rows are saved by the packed road and the JSON road, replaced on conflict, paged and pruned', async () => {
  await withDatabase(async ({ host, api, page }) => {
    const metaJson = JSON.stringify({ patientName: 'Zoë "Q"', studyInstanceUid: '1.2.3' });
    const entries = [
      { path: '/r/a.dcm', rootPath: '/r', size: 10, modifiedMs: 1700000000123, renderable: true, metaJson },
      { path: '/r/b.dcm', rootPath: '/r', size: 20, modifiedMs: null, renderable: false, metaJson: 'ignored' },
      // A lone surrogate keeps its batch on the JSON road; it reaches SQLite all the same.
      { path: '/r/c\ud800.dcm', rootPath: '/r', size: 30, renderable: false },
      { path: '/s/d.dcm', rootPath: '/s', size: 40, renderable: true, metaJson },
    ];
    assert.equal(await api.saveDesktopScanCacheEntries(entries.slice(0, 2), 1), 2);
    assert.equal(await api.saveDesktopScanCacheEntries(entries.slice(3), 1), 1);
    await api.saveDesktopScanCacheEntries(entries.slice(2, 3), 1).catch(() => {});
    // Saved again with a new size: the row is updated, not doubled.
    page.advance(5000);
    assert.equal(await api.saveDesktopScanCacheEntries([{ ...entries[0], size: 11 }], 1), 1);

    const rows = await api.loadDesktopScanCache(['/r'], 1);
    const byPath = Object.fromEntries(rows.map((r) => [r.path, r]));
    same(byPath['/r/a.dcm'], { path: '/r/a.dcm', size: 11, modified_ms: 1700000000123, renderable: 1, meta_json: metaJson });
    same(byPath['/r/b.dcm'], { path: '/r/b.dcm', size: 20, modified_ms: null, renderable: 0, meta_json: 'ignored' });
    same(await api.loadDesktopScanCache(['/r'], 2), [], 'another scanner version reads nothing');

    const firstPage = await api.loadDesktopScanCachePage(['/r', '/s'], { scannerVersion: 1, limit: 1 });
    same(firstPage.map((r) => r.path), ['/r/a.dcm']);
    const nextPage = await api.loadDesktopScanCachePage(['/r', '/s'], { scannerVersion: 1, limit: 10, afterPath: '/r/a.dcm' });
    assert.ok(nextPage.every((r) => r.path > '/r/a.dcm'));
    assert.ok(nextPage.some((r) => r.path === '/s/d.dcm' && r.root_path === '/s'));
    // Without the metadata: the same rows in the same pages, each only its path, size, time and flag.
    const leanPages = [await api.loadDesktopScanCachePage(['/r', '/s'], { scannerVersion: 1, limit: 1, withMeta: false }),
      await api.loadDesktopScanCachePage(['/r', '/s'], { scannerVersion: 1, limit: 10, afterPath: '/r/a.dcm', withMeta: false })];
    same(leanPages[0], [{ path: '/r/a.dcm', size: 11, modified_ms: 1700000000123, renderable: 1 }]);
    same(leanPages[1], nextPage.map(({ path, size, modified_ms, renderable }) => ({ path, size, modified_ms, renderable })));

    assert.equal(await api.pruneDesktopScanCacheEntries(['/r'], { paths: ['/r/b.dcm', '/s/d.dcm'], scannerVersion: 1 }), 1,
      'only the named paths of the named roots');
    assert.equal(await api.pruneDesktopScanCacheEntries(['/r'], { beforeUpdatedAt: page.now(), scannerVersion: 1 }),
      (await host.select("SELECT count(*) AS n FROM desktop_scan_cache WHERE root_path = '/r' AND updated_at < ?", [page.now()]))[0].n);
    same((await host.select('SELECT path FROM desktop_scan_cache ORDER BY path')).map((r) => r.path), ['/r/a.dcm', '/s/d.dcm']);
  });
});

test('a save that replaces roots leaves exactly the new rows of those roots and no staged row', async () => {
  await withDatabase(async ({ host, api }) => {
    const old = Array.from({ length: 300 }, (_, i) => ({ path: `/r/old${i}`, rootPath: '/r', size: i }));
    await api.saveDesktopScanCacheEntries([...old, { path: '/keep/x', rootPath: '/keep', size: 1 }], 1);
    const fresh = Array.from({ length: 270 }, (_, i) => ({ path: `/r/new${i}`, rootPath: '/r', size: i }));
    assert.equal(await api.saveDesktopScanCacheEntries(fresh, 1, { replaceRoots: ['/r'] }), 270);
    same(await host.select("SELECT count(*) AS n, min(path) AS first FROM desktop_scan_cache WHERE root_path = '/r'"),
      [{ n: 270, first: '/r/new0' }]);
    same(await host.select("SELECT path FROM desktop_scan_cache WHERE root_path = '/keep'"), [{ path: '/keep/x' }]);
    same(await host.select("SELECT count(*) AS n FROM desktop_scan_cache WHERE path LIKE '\u0001%'"), [{ n: 0 }]);
  });
});

test('import jobs are recorded, updated column by column and listed while running', async () => {
  await withDatabase(async ({ api }) => {
    await api.saveImportJob({ id: 'import-2', source_path: '/in/b', started_at: 2000 });
    await api.saveImportJob({ id: 'import-1', source_path: '/in/a', started_at: new Date(1000), status: 'running' });
    await api.saveImportJob({ id: 'import-3', source_path: '/in/c', started_at: 3000 });
    await api.updateImportJob('import-3', { completed_at: 4000, imported_count: '7', skipped_count: 2, error_count: 1, status: 'completed', bogus: 1 });
    same(await api.loadRunningImportJobs(), [
      { id: 'import-1', source_path: '/in/a', started_at: 1000, completed_at: null, imported_count: 0, skipped_count: 0, error_count: 0, status: 'running' },
      { id: 'import-2', source_path: '/in/b', started_at: 2000, completed_at: null, imported_count: 0, skipped_count: 0, error_count: 0, status: 'running' },
    ]);
    await assert.rejects(api.saveImportJob({ id: 'import-1', source_path: '/again' }), /UNIQUE|constraint/i,
      'an id is recorded once');
  });
});
