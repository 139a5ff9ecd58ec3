'use strict';
// The rescan of a held library: the backend compares the listing with the scan index, the page
// keeps the held map's slices of every unchanged file and reads, merges and prunes only what
// changed; an unchanged library costs it no text, record or map entry per file.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScanPage, createDesktop, createNotes, dicomImage } = require('./helpers/scan_desktop.js');
const { counting } = require('./helpers/counting.js');

const page = loadScanPage();
const { app } = page;

function fresh() {
  const desktop = createDesktop();
  const notes = createNotes();
  desktop.manifest.mode = 'packed';
  desktop.scanIndex.rows = notes.rows;
  globalThis.__RUNTIME__ = desktop.runtime;
  globalThis.NotesAPI = notes.api;
  page.warnings.length = 0;
  return { desktop, notes };
}

function scan(roots, options = {}) {
  const reports = [];
  const promise = app.libraryScan.loadStudiesFromDesktopPaths(roots, { ...options, onProgress: (r) => reports.push(r) });
  return { promise, reports };
}

const last = (list) => list[list.length - 1];
const changeCalls = (desktop) => desktop.count('read_scan_manifest', (args) => Boolean(args.changes));
const reads = (desktop) => desktop.count('read_scan_header') + desktop.count('fs.readFile');

// The fields of a study that are the study's own; a study record carries the rest of its first
// file's metadata too, which depends on which file it met first.
const STUDY_FIELDS = ['studyInstanceUid', 'patientName', 'studyDate', 'studyDescription', 'modality', 'seriesCount', 'imageCount'];

// The studies as plain data, in a fixed order: every field of studies (`own`: only their own
// fields), series and slices.
function studyForm(studies, { own = false } = {}) {
  return [...studies.entries()].sort(([a], [b]) => (a < b ? -1 : 1)).map(([uid, study]) => {
    const { series, comments, reports, ...all } = study;
    const fields = own ? Object.fromEntries(STUDY_FIELDS.map((k) => [k, all[k]])) : all;
    return [uid, fields, [...series.entries()].sort(([a], [b]) => (a < b ? -1 : 1)).map(([key, se]) => [key,
      se.seriesDescription, se.seriesNumber, se.transferSyntax,
      se.slices.map((sl) => [sl.source.path, sl.frameIndex, sl.sopInstanceUid, sl.instanceNumber, sl.sliceLocation])]),
    comments.length, reports.length];
  });
}

function library(desktop, files) {
  for (let i = 0; i < files; i += 1) {
    const study = `3.${i % 3}`;
    const series = `${study}.${i % 4}`;
    desktop.put(`/lib/s${i % 3}/f${String(i).padStart(3, '0')}.dcm`,
      dicomImage({ study, series, sop: `${series}.${i}`, description: i % 8 < 4 ? 'AX' : 'COR' }));
  }
  desktop.put('/lib/notes.bin', new Uint8Array(3000));
}

const PER_FILE_WORK = [
  ['JSON.parse', JSON, 'parse'], ['JSON.stringify', JSON, 'stringify'], ['split', String.prototype, 'split'],
  ['slice', String.prototype, 'slice'], ['concat', String.prototype, 'concat'], ['substring', String.prototype, 'substring'],
  ['toLowerCase', String.prototype, 'toLowerCase'], ['decode', TextDecoder.prototype, 'decode'],
  ['Map.set', Map.prototype, 'set'], ['Set.add', Set.prototype, 'add'], ['push', Array.prototype, 'push'],
  ['Object.assign', Object, 'assign'],
];

// One unchanged rescan of a library of `files` files (in the same 3 studies and 24 series at any
// size): the checks that hold at every size, and the counts of the page's calls it made.
async function unchangedRescan(files, adopt) {
  const { desktop, notes } = fresh();
  library(desktop, files);
  const first = await scan('/lib').promise;
  const held = adopt ? await app.sources.loadStudiesFromDesktopScanCache(['/lib']) : first;
  const loads = [];
  const load = notes.api.loadDesktopScanCachePage;
  notes.api.loadDesktopScanCachePage = (roots, options) => {
    loads.push(options);
    return load(roots, options);
  };
  const before = studyForm(held);
  desktop.reset();
  const savesBefore = notes.saves.length;
  const prunesBefore = notes.prunes.length;
  const run = scan('/lib', { adopted: held });
  const { value: rescanned, counts } = await counting(PER_FILE_WORK, () => run.promise);
  notes.api.loadDesktopScanCachePage = load;
  assert.equal(changeCalls(desktop), 1, 'the backend compared the listing with the index');
  assert.equal(loads.length, 0, 'no index row came to the page');
  assert.equal(reads(desktop), 0, 'no file read');
  assert.equal(notes.saves.length, savesBefore, 'no row written');
  assert.equal(notes.prunes.length, prunesBefore, 'nothing pruned');
  assert.deepEqual(studyForm(rescanned), before, 'the same studies');
  assert.deepEqual(studyForm(held), before, 'the held studies as they were');
  const report = last(run.reports);
  assert.deepEqual((({ discovered, processed, valid, complete }) => ({ discovered, processed, valid, complete }))(report),
    { discovered: files + 1, processed: files + 1, valid: files, complete: true });
  assert.deepEqual(report.notListedReasons, [{ reason: 'not an image when last read', count: 1 }]);
  return { counts, reports: run.reports.length };
}

for (const [road, adopt] of [['a scan\'s result', false], ['the studies adopted from the index', true]]) {
  test(`an unchanged rescan of ${road} makes no text, record or map entry per file and reads nothing`, async () => {
    const small = await unchangedRescan(120, adopt);
    const large = await unchangedRescan(480, adopt);
    // Four times the files, the same calls: none of them is made per file. The rescan's own few
    // calls are seen, so a counter that saw nothing could not pass this.
    assert.ok(Object.values(small.counts).some((n) => n > 0), `the page's calls were counted: ${JSON.stringify(small.counts)}`);
    assert.deepEqual(large.counts, small.counts);
    // A report per 200 files, as before, not one per file.
    assert.ok(large.reports <= 5, `${large.reports} reports`);
  });
}

test('a rescan of a held library reads what changed, prunes what is gone and gives a full scan\'s studies', async () => {
  const { desktop, notes } = fresh();
  for (let i = 0; i < 12; i += 1) desktop.put(`/lib/a/f${i}.dcm`, dicomImage({ sop: `1.2.840.1.1.${i}`, description: i < 6 ? 'AX' : 'SAG' }));
  desktop.put('/lib/b/only.dcm', dicomImage({ study: '7.7', series: '7.7.1', sop: '7.7.1.1' }));
  const held = await scan('/lib').promise;
  const before = studyForm(held);
  desktop.files.delete('/lib/a/f3.dcm');
  desktop.files.delete('/lib/b/only.dcm');
  desktop.files.get('/lib/a/f7.dcm').mtime += 5000;
  desktop.put('/lib/a/new.dcm', dicomImage({ sop: '1.2.840.1.1.99', description: 'SAG' }));
  desktop.put('/lib/c/other.dcm', dicomImage({ study: '8.8', series: '8.8.1', sop: '8.8.1.1' }));
  // The same SOP instance as a held file, under a later path: kept once, as a full scan keeps it.
  desktop.put('/lib/a/z-copy.dcm', dicomImage({ sop: '1.2.840.1.1.5', description: 'AX' }));
  desktop.reset();
  let misses = 0;
  const run = scan('/lib', { adopted: held, onCacheMissIndexed: () => { misses += 1; } });
  const corrected = await run.promise;
  assert.equal(changeCalls(desktop), 1);
  assert.ok(!page.warnings.some((w) => w.includes('whole index')), 'the held studies were corrected, not rebuilt');
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => c.args.path).sort(),
    ['/lib/a/f7.dcm', '/lib/a/new.dcm', '/lib/a/z-copy.dcm', '/lib/c/other.dcm']);
  assert.equal(misses, 4);
  assert.ok(!notes.rows.has('/lib/a/f3.dcm') && !notes.rows.has('/lib/b/only.dcm'), 'the gone files\' rows are pruned');
  assert.deepEqual(studyForm(held), before, 'the held studies as they were');
  assert.ok(!corrected.has('7.7'), 'a study whose files are all gone is gone');
  // The index now holds exactly the library: a scan that reads it whole gives the same studies.
  const reference = await scan('/lib').promise;
  assert.deepEqual(studyForm(corrected), studyForm(reference));
  assert.equal(last(run.reports).valid, last(run.reports).discovered);

  // The copy is read again at the next rescan (its slices are another file's), and the result
  // is still a full scan's.
  desktop.reset();
  const again = await scan('/lib', { adopted: corrected }).promise;
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => c.args.path), ['/lib/a/z-copy.dcm']);
  desktop.files.delete('/lib/a/f5.dcm');
  const third = await scan('/lib', { adopted: again }).promise;
  const sops = [...third.values()].flatMap((st) => [...st.series.values()]).flatMap((se) => se.slices);
  assert.deepEqual(sops.filter((sl) => sl.sopInstanceUid === '1.2.840.1.1.5').map((sl) => sl.source.path), ['/lib/a/z-copy.dcm'],
    'the copy stands in for the gone original');
  assert.deepEqual(studyForm(third), studyForm(await scan('/lib').promise));
});

test('a held library that does not hold what the index holds is rescanned against the whole index', async () => {
  const { desktop, notes } = fresh();
  for (let i = 0; i < 6; i += 1) desktop.put(`/lib/a/f${i}.dcm`, dicomImage({ sop: `1.2.840.1.1.${i}` }));
  const held = await scan('/lib').promise;
  // A file and its row written by something else meanwhile (as an import whose studies the map
  // shown never took in).
  desktop.put('/lib/a/late.dcm', dicomImage({ study: '5.5', series: '5.5.1', sop: '5.5.1.1' }));
  await scan('/lib').promise;
  const rescanned = await scan('/lib', { adopted: held }).promise;
  assert.ok(page.warnings.some((w) => w.includes('rescanning against the whole index')), page.warnings.join('\n'));
  assert.ok(rescanned.has('5.5'), 'the file the held map lacked is in the result');
  assert.deepEqual(studyForm(rescanned), studyForm(await scan('/lib').promise));
  assert.ok(notes.rows.has('/lib/a/late.dcm'));
});

test('a failed rescan leaves the held library no longer taken as the index\'s', async () => {
  const { desktop, notes } = fresh();
  for (let i = 0; i < 4; i += 1) desktop.put(`/lib/a/f${i}.dcm`, dicomImage({ sop: `1.2.840.1.1.${i}` }));
  const held = await scan('/lib').promise;
  assert.ok(app.scanChanges.heldFor(held, ['/lib']));
  desktop.put('/lib/a/new.dcm', dicomImage({ sop: '1.2.840.1.1.9' }));
  notes.hooks.save = () => { throw new Error('disk full'); };
  await assert.rejects(scan('/lib', { adopted: held }).promise, /persistence was incomplete/);
  assert.equal(app.scanChanges.heldFor(held, ['/lib']), null);
  notes.hooks.save = null;
  desktop.reset();
  await scan('/lib', { adopted: held }).promise;
  assert.equal(changeCalls(desktop), 0, 'the next rescan compares the whole index itself');
});

test('an import into a held library keeps it held: the next rescan reads nothing and gives a full scan\'s studies', async () => {
  const { desktop, notes } = fresh();
  const LIB = '/data/library';
  globalThis.Instrumentation = { trackStudiesImported: async () => {} };
  for (let i = 0; i < 3; i += 1) desktop.put(`${LIB}/1.1/f${i}.dcm`, dicomImage({ study: '1.1', series: '1.1.1', sop: `1.1.1.${i}` }));
  app.state.studies = await app.libraryScan.loadStudiesFromDesktopPaths(LIB);
  desktop.put('/in/a.dcm', dicomImage({ study: '1.1', series: '1.1.2', sop: '1.1.2.1', description: 'COR' }));
  desktop.put('/in/b.dcm', dicomImage({ study: '2.1', series: '2.1.1', sop: '2.1.1.1' }));
  const result = await app.desktopLibrary.runImport(['/in'], {});
  assert.equal(result.imported, 2);
  desktop.reset();
  const rescanned = await scan(LIB, { adopted: result.updatedStudies }).promise;
  assert.equal(changeCalls(desktop), 1);
  assert.equal(reads(desktop), 0, 'the imported files were taken from the library shown');
  assert.ok(!page.warnings.some((w) => w.includes('whole index')), page.warnings.join('\n'));
  // The imported study's record keeps the fields it had in the library shown; its own fields,
  // series and slices are a full scan's.
  assert.deepEqual(studyForm(rescanned, { own: true }), studyForm(await scan(LIB).promise, { own: true }));
  assert.equal(notes.rows.size, 5);

  // An import whose rows were not all saved leaves the library shown no longer the index's.
  desktop.put('/in2/c.dcm', dicomImage({ study: '3.1', series: '3.1.1', sop: '3.1.1.1' }));
  app.state.studies = rescanned;
  notes.hooks.save = () => { throw new Error('disk full'); };
  const partial = await app.desktopLibrary.runImport(['/in2'], {});
  notes.hooks.save = null;
  assert.equal(partial.cacheRowsUnsaved, 1);
  assert.equal(app.scanChanges.heldFor(partial.updatedStudies, [LIB]), null);
});

test('the start-up adoption takes the backend\'s packed pages, and a page whose metadata do not parse from the data layer', async () => {
  const { desktop, notes } = fresh();
  library(desktop, 30);
  await scan('/lib').promise;
  desktop.scanIndex.rows = null;
  const fromDataLayer = await app.sources.loadStudiesFromDesktopScanCache(['/lib'], { pageSize: 7 });
  desktop.scanIndex.rows = notes.rows;
  const pagesAsked = () => desktop.count('read_scan_index_page');
  const dataLayerPages = [];
  const load = notes.api.loadDesktopScanCachePage;
  notes.api.loadDesktopScanCachePage = (roots, options) => {
    dataLayerPages.push(options.afterPath);
    return load(roots, options);
  };
  try {
    desktop.reset();
    const packed = await app.sources.loadStudiesFromDesktopScanCache(['/lib'], { pageSize: 7 });
    // 31 rows in pages of 7: five pages, the last one short.
    assert.equal(pagesAsked(), 5);
    assert.deepEqual(dataLayerPages, []);
    assert.deepEqual(studyForm(packed), studyForm(fromDataLayer));
    assert.deepEqual(app.scanChanges.heldFor(packed, ['/lib']), app.scanChanges.heldFor(fromDataLayer, ['/lib']));

    // A stored metadata text that is not JSON: its page is taken from the data layer, the row is
    // left to the rescan, and every other row is adopted.
    const broken = [...notes.rows.values()].filter((r) => r.renderable)[9];
    broken.meta_json = '{"studyInstanceUid":';
    desktop.reset();
    const mended = await app.sources.loadStudiesFromDesktopScanCache(['/lib'], { pageSize: 7 });
    assert.equal(dataLayerPages.length, 1, 'one page read again from the data layer');
    assert.deepEqual(app.scanChanges.heldFor(mended, ['/lib']).reread, [broken.path]);
    assert.equal(app.scanChanges.countFiles(mended), 29);
  } finally {
    notes.api.loadDesktopScanCachePage = load;
  }
});
