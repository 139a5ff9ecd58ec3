'use strict';
// The import pipeline: destinations from UIDs, copies that never overwrite, claims between
// workers, collisions, invalid files, the staged header reads, abort, the too-large refusal,
// progress and the summary of what is in the library afterwards.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScanPage, createDesktop, createNotes, dicomImage, tick, endHeaderWorkers, unpackCopyBatch } = require('./helpers/scan_desktop.js');
const { writeDicom, imageElements } = require('./helpers/dicom-writer.js');

const page = loadScanPage();
const { app } = page;
const pipeline = app.importPipeline;
const LIB = '/data/library';

function fresh(options = {}) {
  const desktop = createDesktop(options);
  globalThis.__RUNTIME__ = desktop.runtime;
  globalThis.NotesAPI = createNotes().api;
  page.warnings.length = 0;
  app.importPipeline.showIn({ displayImportRejected() {} });
  return desktop;
}

function run(paths, options = {}) {
  const reports = [];
  const indexed = [];
  const promise = pipeline.importFromPaths(paths, {
    onProgress: (p) => reports.push(p),
    onIndexedFile: async (meta, destination, info) => { indexed.push({ sop: meta.sopInstanceUid, destination, ...info }); },
    ...options,
  });
  return { promise, reports, indexed };
}

const dest = (study, series, sop) => `${LIB}/${study}/${series}/${sop}.dcm`;

test('destination paths: UIDs as safe segments, "unknown" for missing ones, the root\'s separator', () => {
  const cases = [
    { root: '/data/library', meta: { studyInstanceUid: '1.2', seriesInstanceUid: '3.4', sopInstanceUid: '5.6' }, out: '/data/library/1.2/3.4/5.6.dcm' },
    { root: '/data/library///', meta: { studyInstanceUid: '', seriesInstanceUid: null, sopInstanceUid: '5' }, out: '/data/library/unknown/unknown/5.dcm' },
    { root: '/lib', meta: { studyInstanceUid: '1/2 3', seriesInstanceUid: 'a\\b', sopInstanceUid: 'x:y*z' }, out: '/lib/1_2_3/a_b/x_y_z.dcm' },
    { root: '/lib', meta: { studyInstanceUid: '..', seriesInstanceUid: '.', sopInstanceUid: '1' }, out: '/lib/__/_/1.dcm' },
    { root: '/lib', meta: { studyInstanceUid: 'é1', seriesInstanceUid: '2', sopInstanceUid: '3' }, out: '/lib/_1/2/3.dcm' },
    { root: 'C:\\Users\\me\\library\\', meta: { studyInstanceUid: '1', seriesInstanceUid: '2', sopInstanceUid: '3' }, out: 'C:\\Users\\me\\library\\1\\2\\3.dcm' },
    { root: '\\\\server\\share', meta: { studyInstanceUid: '1', seriesInstanceUid: '2', sopInstanceUid: '3' }, out: '\\\\server\\share\\1\\2\\3.dcm' },
    { root: '/', meta: { studyInstanceUid: '1', seriesInstanceUid: '2', sopInstanceUid: '3' }, out: '/1/2/3.dcm' },
  ];
  for (const c of cases) assert.equal(pipeline.buildDestinationPath(c.root, c.meta), c.out, JSON.stringify(c.meta));
  const long = '1.'.repeat(40);
  assert.equal(pipeline.buildDestinationPath('/lib', { studyInstanceUid: long, seriesInstanceUid: '2', sopInstanceUid: '3' }),
    `/lib/${long.slice(0, 64)}/2/3.dcm`);
  assert.throws(() => pipeline.buildDestinationPath('/lib', { studyInstanceUid: '1' }), { message: 'SOPInstanceUID is required to build a destination path' });
});

test('an import copies each instance to its destination, reports progress and summarises the library', async () => {
  const desktop = fresh();
  desktop.put('/in/a.dcm', dicomImage({ study: '1.1', series: '1.1.1', sop: '1.1.1.1', description: 'AX' }));
  desktop.put('/in/sub/b.dcm', dicomImage({ study: '1.1', series: '1.1.1', sop: '1.1.1.2', description: 'AX' }));
  desktop.put('/in/sub/c.dcm', dicomImage({ study: '1.1', series: '1.1.2', sop: '1.1.2.1', description: 'COR' }));
  desktop.put('/in/d.dcm', dicomImage({ study: '', series: '9', sop: '9.1' }));
  desktop.put('/in/notes.txt', new TextEncoder().encode('not an image'));
  const noSop = writeDicom({ elements: imageElements({ rows: 2, cols: 2 }).filter((e) => e.tag !== 'x00080018'), pixelSamples: new Uint16Array(4) });
  desktop.put('/in/nosop.dcm', noSop);
  // A media directory is DICOM without an image: an index, neither copied nor "non-DICOM".
  const directory = writeDicom({ elements: [{ tag: 'x00041130', vr: 'CS', value: 'DISC1' }] });
  desktop.put('/in/sub/DICOMDIR', directory);
  const r = run(['/in', '']);
  const result = await r.promise;
  assert.deepEqual(desktop.calls.find((c) => c.command === 'read_import_manifest').args, { roots: ['/in'], maxDepth: 20 });
  assert.deepEqual({ ...result, studies: undefined, duration: undefined },
    { imported: 4, skipped: 0, invalid: 2, indexes: 1, errors: 0, collisions: 0, studies: undefined, duration: undefined });
  assert.equal([...desktop.files.keys()].filter((p) => p.startsWith(`${LIB}/`)).length, 4, 'only the four images are copied, not the index');
  assert.equal(typeof result.duration, 'number');
  for (const [from, to] of [['/in/a.dcm', dest('1.1', '1.1.1', '1.1.1.1')], ['/in/sub/c.dcm', dest('1.1', '1.1.2', '1.1.2.1')],
    ['/in/d.dcm', dest('unknown', '9', '9.1')]]) {
    assert.deepEqual(desktop.files.get(to).bytes, desktop.files.get(from).bytes, to);
  }
  const study = result.studies['1.1'];
  assert.deepEqual({ ...study, series: undefined }, {
    studyInstanceUid: '1.1', patientName: 'Doe^Jane', studyDate: '', studyDescription: '', seriesCount: 2, instanceCount: 3, series: undefined,
  });
  assert.deepEqual(study.series['1.1.1'], { seriesInstanceUid: '1.1.1', seriesDescription: 'AX', modality: 'CT', instanceCount: 2 });
  assert.equal(result.studies.unknown.studyInstanceUid, '');
  assert.equal(r.indexed.length, 4);
  const a = r.indexed.find((x) => x.sop === '1.1.1.1');
  assert.equal(a.size, desktop.files.get('/in/a.dcm').bytes.length);
  assert.equal(a.modifiedMs, desktop.files.get(a.destination).mtime);
  assert.deepEqual(r.reports.map((p) => p.phase), ['scanning', 'importing', 'importing', 'importing', 'complete']);
  assert.equal(r.reports[1].discovered, 7);
  assert.equal(r.reports[2].processed, 1, 'the first processed file');
  assert.equal(r.reports[r.reports.length - 2].processed, 7, 'the last file');
  assert.equal(r.reports.length, 5);
  for (const call of desktop.calls.filter((c) => c.command === 'fs.writeFile')) assert.equal(call.args.options.createNew, true);
});

test('one instance twice: the second waits while the first is being written, then is skipped and reported again, or a collision', async () => {
  let desktop = fresh();
  const image = dicomImage({ sop: '7.1' });
  const target = dest('1.2.840.1', '1.2.840.1.1', '7.1');
  desktop.put('/in/a.dcm', image);
  desktop.put('/in/b.dcm', image);
  desktop.hold(`fs.writeFile:${target}`);
  let r = run('/in');
  for (let i = 0; i < 40; i += 1) await tick();
  desktop.release(`fs.writeFile:${target}`);
  assert.equal(desktop.count('fs.writeFile'), 1, 'the second copy waits for the first instead of being counted blind');
  let result = await r.promise;
  assert.deepEqual([result.imported, result.skipped, result.collisions], [1, 1, 0]);
  assert.deepEqual(r.indexed.map((x) => x.destination), [target, target], 'the twin found the first copy and was reported');
  assert.equal(result.studies['1.2.840.1'].instanceCount, 2);

  // Present with the same size: never rewritten, but reported so its index row is written again.
  const before = desktop.files.get(target);
  desktop.reset();
  r = run('/in/a.dcm');
  result = await r.promise;
  assert.deepEqual([result.imported, result.skipped, result.collisions], [0, 1, 0]);
  assert.equal(desktop.count('fs.writeFile'), 0);
  assert.equal(desktop.files.get(target), before);
  assert.deepEqual(r.indexed.map((x) => [x.destination, x.size, x.modifiedMs]), [[target, image.length, before.mtime]]);
  assert.equal(result.studies['1.2.840.1'].instanceCount, 1);

  // Present with another size: a collision, nothing copied, nothing reported.
  desktop = fresh();
  desktop.put(target, new Uint8Array(10));
  desktop.put('/in/a.dcm', image);
  r = run('/in');
  result = await r.promise;
  assert.deepEqual([result.imported, result.skipped, result.collisions], [0, 0, 1]);
  assert.equal(desktop.files.get(target).bytes.length, 10);
  assert.deepEqual(r.indexed, []);
  assert.deepEqual(result.studies, Object.create(null));
});

test('a file that appears at its destination during the copy is kept; one failing file does not stop the others', async () => {
  const desktop = fresh();
  desktop.put('/in/a.dcm', dicomImage({ sop: '8.1' }));
  desktop.put('/in/b.dcm', dicomImage({ sop: '8.2' }));
  const target = dest('1.2.840.1', '1.2.840.1.1', '8.1');
  desktop.hold('fs.readFile:/in/a.dcm');
  const r = run('/in');
  for (let i = 0; i < 40; i += 1) await tick();
  desktop.put(target, new Uint8Array([1, 2, 3]));
  desktop.release('fs.readFile:/in/a.dcm');
  const result = await r.promise;
  assert.deepEqual([result.imported, result.errors], [1, 1]);
  assert.deepEqual([...desktop.files.get(target).bytes], [1, 2, 3]);
  assert.ok(page.warnings.some((w) => w.startsWith('Import pipeline: file error: /in/a.dcm')));
  assert.ok(desktop.files.has(dest('1.2.840.1', '1.2.840.1.1', '8.2')));
});

test('header reads: a second, larger read when the first is cut short; a whole read only when both are', async () => {
  const imageWithoutSop = (pixelBytes) => writeDicom({
    elements: imageElements({ rows: 2, cols: 2 }).filter((e) => e.tag !== 'x00080018'), pixelBytes: new Uint8Array(pixelBytes),
  });
  const cases = [
    { name: '100 KiB file, SOP UID beyond 64 KiB', bytes: dicomImage({ sop: '1.5', pad: 0 }), lateSop: 70000,
      probes: [65536, 262144], whole: 0, copied: 1 },
    { name: 'header beyond 256 KiB', bytes: dicomImage({ sop: '1.6', pad: 300000 }), probes: [65536, 262144], whole: 1, copied: 1 },
    { name: 'no SOP UID at 256 KiB', bytes: imageWithoutSop(400000), probes: [65536, 262144], whole: 0, copied: 0, invalid: 1 },
    { name: 'small text file', bytes: new Uint8Array(500).fill(65), probes: [65536], whole: 0, copied: 0, invalid: 1 },
  ];
  for (const c of cases) {
    const desktop = fresh();
    let bytes = c.bytes;
    if (c.lateSop) {
      // A long private element (tag below the SOP Instance UID's) pushes the UID past 64 KiB.
      const elements = imageElements({ rows: 2, cols: 2 }).map((e) => (e.tag === 'x00080018' ? { ...e, value: '1.5' } : e));
      elements.push({ tag: 'x00080012', vr: 'UT', value: 'x'.repeat(c.lateSop) });
      bytes = writeDicom({ elements, pixelSamples: new Uint16Array(4) });
      assert.ok(bytes.length > 65536 && bytes.length < 262144, 'fixture size');
    }
    desktop.put('/in/f.dcm', bytes);
    const result = await run('/in').promise;
    const probes = desktop.calls.filter((x) => x.command === 'read_scan_header').map((x) => x.args.maxBytes);
    assert.deepEqual(probes, c.probes, c.name);
    assert.equal(desktop.count('fs.readFile', (a) => a.path === '/in/f.dcm'), c.whole + c.copied, c.name);
    assert.equal(result.imported, c.copied, c.name);
    assert.equal(result.invalid, c.invalid || 0, c.name);
  }
});

test('abort: before the listing no listing is asked for; during the copy each worker stops before its next file', async () => {
  let desktop = fresh();
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(run('/in', { signal: controller.signal }).promise, { name: 'AbortError', message: 'Import aborted' });
  assert.equal(desktop.count('read_import_manifest'), 0);

  desktop = fresh();
  for (let i = 0; i < 30; i += 1) desktop.put(`/in/f${String(i).padStart(2, '0')}.dcm`, dicomImage({ sop: `2.${i}` }));
  desktop.gate('read_scan_header');
  const later = new AbortController();
  const r = run('/in', { signal: later.signal });
  for (let i = 0; i < 40; i += 1) await tick();
  later.abort();
  desktop.openGate('read_scan_header');
  await assert.rejects(r.promise, { name: 'AbortError', message: 'Import aborted' });
  const copied = [...desktop.files.keys()].filter((p) => p.startsWith(`${LIB}/`)).length;
  assert.equal(copied, 10, 'the ten files in progress finish; none after');
  assert.equal(desktop.count('read_scan_header'), 10);
});

test('listing failures: too large (after the view\'s alert), a refusal, a malformed answer, a bad cap', async () => {
  let desktop = createDesktop({ cap: 2 });
  globalThis.__RUNTIME__ = desktop.runtime;
  const shown = [];
  app.importPipeline.showIn({ displayImportRejected: (info) => shown.push(info) });
  for (let i = 0; i < 3; i += 1) desktop.put(`/in/f${i}.dcm`, dicomImage({ sop: `3.${i}` }));
  await assert.rejects(run('/in').promise, (error) => {
    assert.equal(error.name, 'ImportTooLargeError');
    assert.equal(error.message, 'Import stopped because the selected folder contains too many files.');
    assert.deepEqual(error.rejection, { status: 'too-large', cap: 2 });
    return true;
  });
  assert.deepEqual(shown, [{ status: 'too-large', cap: 2 }]);
  assert.equal(desktop.count('read_scan_header'), 0);
  app.importPipeline.showIn({ displayImportRejected() {} });

  desktop = fresh();
  desktop.fail.read_import_manifest = () => true;
  await assert.rejects(run('/in').promise, { message: 'read_import_manifest failed: /in' });

  const cases = [
    { reply: { status: 'too-large', cap: 0 }, message: 'read_import_manifest returned an invalid too-large result' },
    { reply: { status: 'too-large', cap: 'many' }, message: 'read_import_manifest returned an invalid too-large result' },
    { reply: { entries: [] }, message: 'read_import_manifest returned an unexpected result' },
    { reply: null, message: 'read_import_manifest returned an unexpected result' },
    { reject: { stage: 'manifest', message: 'Folder is not covered by a granted scope: /in' }, message: 'Folder is not covered by a granted scope: /in' },
  ];
  for (const c of cases) {
    desktop = fresh();
    const invoke = desktop.runtime.core.invoke;
    desktop.runtime.core.invoke = async (command, args) => {
      if (command !== 'read_import_manifest') return invoke(command, args);
      if (c.reject) throw c.reject;
      return c.reply;
    };
    await assert.rejects(run('/in').promise, { message: c.message }, JSON.stringify(c));
  }

  desktop = fresh();
  desktop.fail.mkdir = () => true;
  await assert.rejects(run('/in').promise, { message: `mkdir failed: ${LIB}` });
});

test('an empty folder answers zero counts and phase complete without starting a worker', async () => {
  const desktop = fresh();
  desktop.dirs.add('/in');
  const r = run('/in');
  const result = await r.promise;
  assert.deepEqual([result.imported, result.skipped, result.invalid, result.errors, result.collisions], [0, 0, 0, 0, 0]);
  assert.equal(r.reports[r.reports.length - 1].phase, 'complete');
  assert.equal(desktop.count('read_scan_header'), 0);
  assert.ok(desktop.dirs.has(LIB), 'the library folder exists');
  assert.equal(await pipeline.getLibraryPath(), LIB);
});

test('the backend copies: no file crosses the page; present files are skipped or collide; its refusals are file errors', async () => {
  const desktop = fresh({ backendCopy: true });
  const a = dicomImage({ sop: '4.1' });
  desktop.put('/in/a.dcm', a);
  desktop.put('/in/b.dcm', dicomImage({ sop: '4.2' }));
  desktop.put('/in/c.dcm', dicomImage({ sop: '4.3' }));
  desktop.put('/in/d.dcm', dicomImage({ sop: '4.4' }));
  desktop.put(dest('1.2.840.1', '1.2.840.1.1', '4.2'), dicomImage({ sop: '4.2' }));
  desktop.put(dest('1.2.840.1', '1.2.840.1.1', '4.3'), new Uint8Array(7));
  desktop.fail.copy_into_library = (source) => source === '/in/d.dcm';
  const r = run('/in');
  const result = await r.promise;
  assert.deepEqual([result.imported, result.skipped, result.collisions, result.errors], [1, 1, 1, 1]);
  for (const command of ['fs.readFile', 'fs.writeFile', 'fs.stat']) assert.equal(desktop.count(command), 0, command);
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'copy_into_library').map((c) => c.args.source).sort(),
    ['/in/a.dcm', '/in/b.dcm', '/in/c.dcm', '/in/d.dcm']);
  const target = dest('1.2.840.1', '1.2.840.1.1', '4.1');
  assert.deepEqual(desktop.files.get(target).bytes, a);
  assert.equal(desktop.files.get(dest('1.2.840.1', '1.2.840.1.1', '4.3')).bytes.length, 7, 'a collision is left as it is');
  assert.deepEqual(r.indexed.map((x) => x.sop).sort(), ['4.1', '4.2'], 'copied and present files are indexed');
  const copied = r.indexed.find((x) => x.sop === '4.1');
  assert.deepEqual([copied.size, copied.modifiedMs], [a.length, desktop.files.get(target).mtime]);
  assert.ok(page.warnings.some((w) => w.startsWith('Import pipeline: file error: /in/d.dcm')));
  assert.equal(result.studies['1.2.840.1'].instanceCount, 2);

  // A malformed answer is a file error too.
  const other = fresh({ backendCopy: true });
  other.put('/in/e.dcm', dicomImage({ sop: '4.5' }));
  const invoke = other.runtime.core.invoke;
  other.runtime.core.invoke = async (command, args) => (command === 'copy_into_library' ? { copied: 'yes' } : invoke(command, args));
  const bad = await run('/in').promise;
  assert.deepEqual([bad.imported, bad.errors], [0, 1]);
  assert.ok(page.warnings.some((w) => w.includes('copy_into_library returned an unexpected result')));
});

test('without the backend copy a file too large to read whole is a counted file error and nothing is read or written', async () => {
  const desktop = fresh();
  desktop.put('/in/a.dcm', dicomImage({ sop: '5.1' }));
  desktop.put('/in/big.dcm', dicomImage({ sop: '5.2' }));
  const invoke = desktop.runtime.core.invoke;
  // The listing says what the file system says: this one is 3 GiB.
  desktop.runtime.core.invoke = async (command, args) => {
    const reply = await invoke(command, args);
    if (command !== 'read_import_manifest') return reply;
    return reply.map((e) => (e.path === '/in/big.dcm' ? { ...e, size: 3 * 2 ** 30 } : e));
  };
  const result = await run('/in').promise;
  assert.deepEqual([result.imported, result.errors], [1, 1]);
  assert.equal(desktop.count('fs.readFile', (a) => a.path === '/in/big.dcm'), 0);
  assert.equal(desktop.files.has(dest('1.2.840.1', '1.2.840.1.1', '5.2')), false);
  assert.ok(page.warnings.some((w) => w.startsWith('Import pipeline: file error: /in/big.dcm')
    && w.includes('too large to read whole (3221225472 bytes; the limit is 268435456 bytes)')), page.warnings.join('\n'));
});

// The backend reads headers and copies in batches: the same counts, reports, index rows and
// summary as file by file, a call per batch, and each file's failure its own.
test('batched: the same outcome as file by file, with a call per batch instead of two per file', async () => {
  // Two whole batches and part of a third.
  const files = 2 * pipeline.IMPORT_BATCH_FILES + 30;
  const fill = (desktop) => {
    for (let i = 0; i < files; i += 1) {
      desktop.put(`/in/s${i % 3}/f${String(i).padStart(3, '0')}.dcm`, dicomImage({ study: `1.${i % 3}`, series: `1.${i % 3}.1`, sop: `1.${i % 3}.1.${i}` }));
    }
    desktop.put('/in/notes.txt', new TextEncoder().encode('not an image'));
    desktop.put('/in/s0/DICOMDIR', writeDicom({ elements: [{ tag: 'x00041130', vr: 'CS', value: 'DISC1' }] }));
    // Present with the same size: skipped and indexed; with another size: a collision.
    desktop.put(dest('1.1', '1.1.1', '1.1.1.1'), dicomImage({ study: '1.1', series: '1.1.1', sop: '1.1.1.1' }));
    desktop.put(dest('1.2', '1.2.1', '1.2.1.2'), new Uint8Array(9));
    desktop.fail.copy_into_library = (source) => source === '/in/s2/f005.dcm';
  };
  const outcomes = {};
  const modes = {
    'per-file': { backendCopy: true },
    batched: { backendCopy: 'batch', batchHeaders: true },
    // The backend keeps the listing: headers and copies name each file by its place in it.
    listed: { backendCopy: 'batch', batchHeaders: true, importJobs: true },
  };
  for (const [mode, options] of Object.entries(modes)) {
    const desktop = fresh(options);
    fill(desktop);
    const r = run('/in');
    const result = await r.promise;
    if (mode !== 'per-file') {
      // Each row comes with its own metadata's text from the batch's parse, as its index row stores it.
      for (const x of r.indexed) assert.equal(x.metaJson && JSON.parse(x.metaJson).sopInstanceUid, x.sop, x.destination);
    }
    outcomes[mode] = {
      counts: { ...result, studies: undefined, duration: undefined },
      studies: result.studies,
      indexed: r.indexed.map((x) => [x.sop, x.destination, x.size]).sort((a, b) => (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0)),
      reported: r.reports.map((p) => [p.phase, p.processed, p.discovered]),
      library: [...desktop.files.keys()].filter((p) => p.startsWith(`${LIB}/`)).sort(),
      errors: page.warnings.filter((w) => w.startsWith('Import pipeline: file error:')).map((w) => w.split(' ')[4]),
      calls: desktop.calls.reduce((n, c) => ({ ...n, [c.command]: (n[c.command] || 0) + 1 }), {}),
      collided: desktop.files.get(dest('1.2', '1.2.1', '1.2.1.2')).bytes.length,
    };
  }
  const { batched, listed: byPlace, 'per-file': single } = outcomes;
  for (const key of ['counts', 'studies', 'indexed', 'reported', 'library', 'errors', 'collided']) assert.deepEqual(byPlace[key], single[key], `listed: ${key}`);
  // One header read and one copy per batch, by place; the listing never came to the page.
  assert.deepEqual(byPlace.calls, { 'fs.mkdir': 1, start_library_import: 1, read_import_headers: 3,
    copy_into_library: 3, end_library_import: 1 });
  assert.deepEqual(batched.counts, { imported: files - 3, skipped: 1, invalid: 1, indexes: 1, errors: 1, collisions: 1,
    firstError: 'copy_into_library failed: /in/s2/f005.dcm', studies: undefined, duration: undefined });
  for (const key of ['counts', 'studies', 'indexed', 'reported', 'library', 'errors', 'collided']) assert.deepEqual(batched[key], single[key], key);
  assert.deepEqual(batched.errors, ['/in/s2/f005.dcm']);
  assert.equal(batched.collided, 9, 'an existing destination is never replaced');
  const listed = files + 2;
  const every50 = Array.from({ length: Math.floor(listed / 50) }, (_, i) => 50 * (i + 1));
  assert.deepEqual(batched.reported.map((p) => p[1]).filter((n, i, all) => all[i - 1] !== n),
    [0, 1, ...every50, listed].filter((n, i, all) => all[i - 1] !== n));
  // Three batches of files, and the empty batch that asks whether batches are offered.
  assert.equal(batched.calls.read_scan_headers, 4);
  assert.equal(batched.calls.copy_into_library, 3);
  assert.equal(batched.calls.read_scan_header || 0, 0);
  for (const command of ['fs.readFile', 'fs.writeFile', 'fs.stat']) assert.equal(batched.calls[command] || 0, 0, command);
});

test('batched: files a batch cannot settle are read file by file; a refused batch copy falls back to one call per file', async () => {
  const desktop = fresh({ backendCopy: true, batchHeaders: true });
  const big = dicomImage({ sop: '1.6', pad: 300000 });
  desktop.put('/in/a.dcm', dicomImage({ sop: '1.5' }));
  desktop.put('/in/big.dcm', big);
  desktop.put('/in/small.txt', new Uint8Array(500).fill(65));
  // The same instance twice in one batch: the second finds the first's claim.
  desktop.put('/in/twin.dcm', dicomImage({ sop: '1.5' }));
  // A private element between the SOP Instance UID and the study's UIDs, sized to end exactly at
  // 64 KiB: the first probe parses cleanly without the study UID.
  const late = (padding) => {
    const elements = imageElements({ rows: 2, cols: 2 }).map((e) => (e.tag === 'x00080018' ? { ...e, value: '1.7' } : e));
    elements.push({ tag: 'x00191010', vr: 'OB', value: new Uint8Array(padding) });
    elements.sort((a, b) => a.tag.localeCompare(b.tag));
    return writeDicom({ elements, pixelSamples: new Uint16Array(4) });
  };
  const probe = require('dicom-parser').parseDicom(late(60000), { untilTag: 'x7fe00010' }).elements.x00191010;
  const lateBytes = late(60000 + 65536 - (probe.dataOffset + probe.length));
  assert.equal(require('dicom-parser').parseDicom(lateBytes.slice(0, 65536), { untilTag: 'x7fe00010' }).string('x0020000d'), undefined);
  desktop.put('/in/late.dcm', lateBytes);
  const r = run('/in');
  const result = await r.promise;
  assert.deepEqual([result.imported, result.skipped, result.invalid, result.errors], [3, 1, 1, 0]);
  assert.deepEqual(r.indexed.map((x) => x.sop).sort(), ['1.5', '1.5', '1.6', '1.7']);
  assert.equal(result.studies['1.2.840.1'].instanceCount, 3, 'the twin found its first copy by its bytes and was reported again');
  // The header past 256 KiB goes on to its second probe and its whole read, and the UID past
  // 64 KiB to its second probe, as file by file.
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => [c.args.path, c.args.maxBytes]).sort(),
    [['/in/big.dcm', 262144], ['/in/big.dcm', 65536], ['/in/late.dcm', 262144], ['/in/late.dcm', 65536]]);
  assert.equal(desktop.count('fs.readFile', (a) => a.path === '/in/big.dcm'), 1);
  // This backend copies one file per call: the batch is refused once, then each file is copied.
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'copy_into_library').map((c) => (c.args.files ? 'batch' : c.args.source)),
    ['batch', '/in/a.dcm', '/in/big.dcm', '/in/late.dcm', '/in/twin.dcm']);
  assert.deepEqual(desktop.files.get(dest('1.2.840.1', '1.2.840.1.1', '1.6')).bytes, big);
});

test('batched: an abort stops each batch worker before its next batch', async () => {
  const desktop = fresh({ backendCopy: 'batch', batchHeaders: true });
  const batch = pipeline.IMPORT_BATCH_FILES;
  for (let i = 0; i < 10 * batch; i += 1) desktop.put(`/in/f${String(i).padStart(5, '0')}.dcm`, dicomImage({ sop: `2.${i}` }));
  desktop.gate('copy_into_library');
  const controller = new AbortController();
  const r = run('/in', { signal: controller.signal });
  while (desktop.count('copy_into_library') < 3) await tick();
  controller.abort();
  desktop.openGate('copy_into_library');
  await assert.rejects(r.promise, { name: 'AbortError', message: 'Import aborted' });
  const copied = [...desktop.files.keys()].filter((p) => p.startsWith(`${LIB}/`)).length;
  assert.equal(copied, 0, 'the three batches on their way stop before their first file; none follows');
  assert.equal(desktop.count('copy_into_library'), 3);
});

test('batched: an abort reaches the batch the backend is copying, which stops before its next file', async (t) => {
  for (const importJobs of [false, true]) await t.test(importJobs ? 'listed by the backend' : 'listed on the page', () => abortReachesBackend(importJobs));
});

async function abortReachesBackend(importJobs) {
  const desktop = fresh({ backendCopy: 'batch', batchHeaders: true, importJobs });
  const batch = pipeline.IMPORT_BATCH_FILES;
  for (let i = 0; i < 6 * batch; i += 1) desktop.put(`/in/f${String(i).padStart(5, '0')}.dcm`, dicomImage({ sop: `3.${i}` }));
  const controller = new AbortController();
  desktop.hooks.afterCopy = () => controller.abort();
  const r = run('/in', { signal: controller.signal });
  await assert.rejects(r.promise, { name: 'AbortError', message: 'Import aborted' });
  const copied = [...desktop.files.keys()].filter((p) => p.startsWith(`${LIB}/`)).length;
  assert.equal(copied, 1, 'the file in hand when the abort came, and no other');
  const tokens = desktop.calls.filter((c) => c.command === 'copy_into_library').map((c) => c.args.cancel);
  assert.equal(desktop.count('cancel_library_copy'), 1);
  const cancel = desktop.calls.find((c) => c.command === 'cancel_library_copy').args.cancel;
  assert.ok(typeof cancel === 'string' && cancel.length > 8, cancel);
  assert.ok(tokens.length >= 1 && tokens.every((t) => t === cancel), 'every batch of the import carries its token');
  assert.equal(r.reports.filter((p) => p.phase === 'importing' && p.processed > 0).length, 0, 'no file is counted after the abort');

  // The next import has a token of its own: the earlier cancel does not stop it.
  desktop.hooks.afterCopy = null;
  const again = await run('/in').promise;
  assert.equal(again.imported, 6 * batch - 1);
  const next = desktop.calls.filter((c) => c.command === 'copy_into_library').map((c) => c.args.cancel);
  assert.notEqual(next[next.length - 1], cancel);
  if (importJobs) {
    const jobs = desktop.calls.filter((c) => c.command === 'end_library_import').map((c) => c.args.job);
    assert.deepEqual(jobs, [cancel, next[next.length - 1]], 'each import lets its listing go, the aborted one too');
  }
}

// "1.2-3" and "1.2_3" give one file name, and so do UIDs that differ past their 64th character:
// two different instances meet at one destination, and often with the same size.
test('two different files of one size at one destination: the second is a collision, its twin a duplicate', async (t) => {
  const long = `1.2.${'7'.repeat(70)}`;
  const cases = [
    { label: 'sanitised alike', sops: ['1.2-3', '1.2_3'] },
    { label: 'cut at 64 characters', sops: [`${long}1`, `${long}2`] },
  ];
  for (const mode of [{ backendCopy: 'batch', batchHeaders: true }, { backendCopy: 'batch', batchHeaders: true, importJobs: true }, { backendCopy: true }, {}]) {
    for (const c of cases) {
      await t.test(`${c.label}, ${mode.backendCopy || 'plugin'} copy${mode.importJobs ? ', listed by the backend' : ''}`, async () => {
        const desktop = fresh(mode);
        const [a, b] = c.sops.map((sop) => dicomImage({ sop }));
        assert.equal(a.length, b.length, 'the fixture pair has one size');
        assert.notDeepEqual(a, b);
        desktop.put('/in/a.dcm', a);
        desktop.put('/in/b.dcm', b);
        desktop.put('/in/twin-of-a.dcm', a);
        const r = run('/in');
        const result = await r.promise;
        // Whichever of a's copies comes first is copied, the other a duplicate; b is kept out.
        assert.deepEqual([result.imported, result.skipped, result.collisions, result.errors], [1, 1, 1, 0]);
        const target = pipeline.buildDestinationPath(LIB, { studyInstanceUid: '1.2.840.1', seriesInstanceUid: '1.2.840.1.1', sopInstanceUid: c.sops[0] });
        assert.equal(pipeline.buildDestinationPath(LIB, { studyInstanceUid: '1.2.840.1', seriesInstanceUid: '1.2.840.1.1', sopInstanceUid: c.sops[1] }), target);
        assert.deepEqual(desktop.files.get(target).bytes, a, 'the first file stays as it was');
        assert.ok(r.indexed.every((x) => x.sop === c.sops[0]), 'the other instance is not indexed under the name');
      });
    }
  }
});

test('a file whose name is not UTF-8 is read and copied by its bytes', async (t) => {
  for (const mode of [{ backendCopy: 'batch', batchHeaders: true }, { backendCopy: true }]) {
    await t.test(String(mode.backendCopy), async () => {
      const desktop = fresh(mode);
      // The key holds the bytes ff fe (read as Latin-1).
      const key = '/in/scan-\xff\xfe.dcm';
      desktop.putByBytes(key, dicomImage({ sop: '9.9' }));
      desktop.put('/in/plain.dcm', dicomImage({ sop: '9.8' }));
      const result = await run('/in').promise;
      assert.deepEqual([result.imported, result.errors], [2, 0]);
      assert.deepEqual(desktop.files.get(dest('1.2.840.1', '1.2.840.1.1', '9.9')).bytes, desktop.files.get(key).bytes);
      const named = desktop.calls.filter((c) => c.command === 'copy_into_library')
        .flatMap((c) => (c.args.files ? c.args.files.map((f) => f.source) : [c.args.source]));
      assert.ok(named.some((ref) => ref && ref.pathBytes === Buffer.from(key, 'latin1').toString('hex')), JSON.stringify(named));
      assert.ok(named.includes('/in/plain.dcm'), 'a UTF-8 name still travels as its text');
    });
  }
  await t.test('listed by the backend', async () => {
    const desktop = fresh({ backendCopy: 'batch', batchHeaders: true, importJobs: true });
    const key = '/in/scan-\xff\xfe.dcm';
    desktop.putByBytes(key, dicomImage({ sop: '9.9' }));
    // A header past 64 KiB: read on its own, by the bytes of its name.
    desktop.putByBytes('/in/late-\xff.dcm', dicomImage({ sop: '9.7', pad: 100000 }));
    desktop.put('/in/plain.dcm', dicomImage({ sop: '9.8' }));
    const r = run('/in');
    const result = await r.promise;
    assert.deepEqual([result.imported, result.errors], [3, 0]);
    assert.deepEqual(desktop.files.get(dest('1.2.840.1', '1.2.840.1.1', '9.9')).bytes, desktop.files.get(key).bytes);
    assert.deepEqual(desktop.files.get(dest('1.2.840.1', '1.2.840.1.1', '9.7')).bytes, desktop.files.get('/in/late-\xff.dcm').bytes);
    const probes = desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => c.args.path);
    assert.ok(probes.length > 0 && probes.every((ref) => ref.pathBytes === Buffer.from('/in/late-\xff.dcm', 'latin1').toString('hex')), JSON.stringify(probes));
    // Shown with replacement characters where the page shows a path.
    assert.ok(r.reports.some((p) => p.currentPath === '/in/scan-\ufffd\ufffd.dcm'), JSON.stringify(r.reports.map((p) => p.currentPath)));
  });
});

test('a failing file\'s reason goes with the counts', async () => {
  const desktop = fresh({ backendCopy: 'batch', batchHeaders: true });
  for (let i = 0; i < 4; i += 1) desktop.put(`/in/f${i}.dcm`, dicomImage({ sop: `4.${i}` }));
  desktop.fail.copy_into_library = (source) => source !== '/in/f0.dcm';
  const result = await run('/in').promise;
  assert.deepEqual([result.imported, result.errors], [1, 3]);
  assert.equal(result.firstError, 'copy_into_library failed: /in/f1.dcm');
  const clean = await run('/in/f0.dcm').promise;
  assert.equal(clean.firstError, undefined, 'no errors, no reason');
});

// The index may take a while to accept a batch's rows (a flush of its batcher): meanwhile the
// workers go on reading and copying the next batches, a bounded number ahead, and every file is
// counted and reported once its rows are taken.
test('batched: rows waiting for the index do not hold the next batches\' copies, up to a bound', async () => {
  const desktop = fresh({ backendCopy: 'batch', batchHeaders: true });
  const { IMPORT_BATCH_FILES: batch, IMPORT_BATCH_CONCURRENCY: workers, IMPORT_SETTLE_AHEAD: ahead } = pipeline;
  // More batches than the workers may hold ahead, so the bound shows.
  const batches = workers * (ahead + 1) + 5;
  const files = batches * batch;
  for (let i = 0; i < files; i += 1) desktop.put(`/in/f${String(i).padStart(5, '0')}.dcm`, dicomImage({ sop: `3.${i}` }));
  let open = null;
  const held = new Promise((resolve) => { open = resolve; });
  const indexed = [];
  const r = run('/in', {
    onIndexedFile: async (meta) => {
      await held;
      indexed.push(meta.sopInstanceUid);
    },
  });
  let before = -1;
  while (desktop.count('copy_into_library') !== before) {
    before = desktop.count('copy_into_library');
    for (let i = 0; i < 50; i += 1) await tick();
  }
  const copiedWhileHeld = desktop.count('copy_into_library');
  assert.ok(copiedWhileHeld > workers, `the workers went on copying (${copiedWhileHeld} batches)`);
  assert.ok(copiedWhileHeld <= workers * (ahead + 1), `each worker stays a bounded number of batches ahead (${copiedWhileHeld})`);
  assert.equal(indexed.length, 0);
  assert.ok(r.reports.every((p) => p.processed === 0), 'no file counts before its rows are taken');
  open();
  const result = await r.promise;
  assert.deepEqual([result.imported, result.errors, indexed.length], [files, 0, files]);
  assert.equal(desktop.count('copy_into_library'), batches);
  assert.deepEqual(r.reports.at(-1), { ...r.reports.at(-1), phase: 'complete', processed: files, copied: files });
});

test('batched: a batch\'s files go to the index together; each is counted once its own callback settled', async () => {
  const desktop = fresh({ backendCopy: 'batch', batchHeaders: true });
  const files = 30;
  for (let i = 0; i < files; i += 1) desktop.put(`/in/f${String(i).padStart(2, '0')}.dcm`, dicomImage({ study: '4.1', series: '4.1.1', sop: `4.1.1.${i}` }));
  const calls = [];
  const r = run('/in', {
    onIndexedFile: (meta, destination) => new Promise((resolve, reject) => {
      calls.push({ sop: meta.sopInstanceUid, destination, resolve, reject });
    }),
  });
  for (let turn = 0; turn < 500 && calls.length < files; turn += 1) await tick();
  assert.equal(calls.length, files, 'every file of the batch is handed to the index before any callback has settled');
  assert.deepEqual(calls.map((c) => c.sop), Array.from({ length: files }, (_, i) => `4.1.1.${i}`), 'in listing order');
  assert.ok(r.reports.every((p) => p.processed === 0 && p.copied === 0), 'nothing is counted while the callbacks wait');
  // One callback fails: that file is a file error (its copy stays counted) and is left out of the summary.
  calls.forEach((c, i) => (i === 7 ? c.reject(new Error('index full')) : c.resolve()));
  const result = await r.promise;
  assert.deepEqual([result.imported, result.skipped, result.errors], [files, 0, 1]);
  assert.equal(result.studies['4.1'].instanceCount, files - 1);
  assert.deepEqual(page.warnings.filter((w) => w.startsWith('Import pipeline: file error:')), ['Import pipeline: file error: /in/f07.dcm index full']);
  for (const p of r.reports) assert.ok(p.copied + p.errors <= p.processed + 1, `counts never run ahead of the processed files: ${JSON.stringify(p)}`);
  // The claims were let go: the same files again find their destinations present.
  const again = run('/in');
  const second = await again.promise;
  assert.deepEqual([second.imported, second.skipped, second.errors], [0, files, 0]);
});

// The library's folder is asked of the runtime once (each ask is a round trip to the backend); a
// failed answer is not kept, and another runtime is asked anew.
test('the library folder is asked of the runtime once, again after a failed answer or for another runtime', async () => {
  const asks = [];
  const counted = (desktop, answers) => {
    const path = desktop.runtime.path;
    const real = path.appDataDir;
    path.appDataDir = async () => {
      asks.push(desktop);
      const answer = answers.shift();
      if (answer === 'fail') throw new Error('no app data folder');
      return real();
    };
  };
  const first = fresh();
  counted(first, ['fail']);
  await assert.rejects(pipeline.getLibraryPath(), { message: 'no app data folder' });
  assert.equal(await pipeline.getLibraryPath(), LIB);
  first.put('/in/a.dcm', dicomImage({ sop: '4.2' }));
  assert.equal((await run('/in').promise).imported, 1);
  assert.equal(await pipeline.getLibraryPath(), LIB);
  assert.deepEqual(asks, [first, first], 'asked again after the failure, then kept');
  const second = fresh();
  counted(second, []);
  assert.equal(await pipeline.getLibraryPath(), LIB);
  assert.deepEqual(asks, [first, first, second]);
});

// The library's folder is made while the backend lists the import's folders. A folder that cannot
// be made fails the import with its own words, copies nothing, and lets a listing the backend keeps
// go.
test('the library folder is made beside the listing; when it cannot be, the import fails before any copy and the listing is let go', async (t) => {
  const roads = [
    { name: 'the listing the backend keeps', options: { backendCopy: 'batch', batchHeaders: true, importJobs: true }, listing: 'start_library_import', released: 1 },
    { name: 'the listing sent to the page', options: { backendCopy: 'batch', batchHeaders: true }, listing: 'read_import_manifest', released: 0 },
  ];
  for (const road of roads) {
    await t.test(road.name, async () => {
      const desktop = fresh(road.options);
      desktop.put('/in/a.dcm', dicomImage({ sop: '4.1' }));
      desktop.fail.mkdir = (p) => p === LIB;
      await assert.rejects(run('/in').promise, { message: `mkdir failed: ${LIB}` });
      assert.equal(desktop.count(road.listing), 1, 'the folders were listed meanwhile');
      assert.equal(desktop.count('end_library_import'), road.released);
      assert.equal(desktop.count('copy_into_library') + desktop.count('read_import_headers'), 0);
      assert.equal(desktop.files.has(dest('1.2.840.1', '1.2.840.1.1', '4.1')), false);
    });
  }
});

// An import has its two header workers start while its folders are listed: their start overlaps
// the listing instead of holding the first batches, whatever the number of files.
test('batched: the header workers start while the import lists its folders, before any header is read', async () => {
  let desktop = null;
  const made = [];
  globalThis.Worker = class {
    constructor() {
      made.push([desktop.count('read_import_manifest'), desktop.count('read_scan_headers')]);
    }
    postMessage() {}
    terminate() {}
  };
  try {
    // The listings asked for and the header reads made when the first worker was made.
    for (const files of [3, 2001]) {
      await endHeaderWorkers(app);
      made.length = 0;
      desktop = fresh({ backendCopy: 'batch', batchHeaders: true });
      for (let i = 0; i < files; i += 1) desktop.put(`/in/f${String(i).padStart(4, '0')}.dcm`, dicomImage({ sop: `7.${i}` }));
      const result = await run('/in').promise;
      assert.equal(result.imported, files);
      assert.deepEqual(made, [[0, 0], [0, 0]], `${files} files`);
    }
  } finally {
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
});

// A batch copy's body holds every text byte for byte as UTF-8, in a buffer no larger than it needs:
// exactly its length when every text is ASCII, and still whole when a text outside ASCII comes
// first, last, or in every file (the buffer grows once, and must then hold all that follows).
test('a packed batch copy keeps every text exactly, in a buffer sized to it', () => {
  const ascii = '{"patientName":"A^B","studyDescription":"AX"}';
  const wide = '{"studyDescription":"Sch\u00e4del \\"axial\\" \u6f22\u5b57 \ud83d\ude00"}';
  const cases = [
    { name: 'all ASCII', texts: [ascii, ascii, null, ascii], destinations: ['/l/1.dcm', '/l/2.dcm', '/l/3.dcm', '/l/4.dcm'] },
    { name: 'the first text outside ASCII', texts: [wide, ascii, ascii], destinations: ['/l/1.dcm', '/l/2.dcm', '/l/3.dcm'] },
    { name: 'the last text outside ASCII', texts: [ascii, ascii, wide], destinations: ['/l/1.dcm', '/l/2.dcm', '/l/3.dcm'] },
    { name: 'every text outside ASCII', texts: [wide, wide, wide, wide], destinations: ['/l/\u00e9/1.dcm', '/l/2.dcm', '/l/\u00e9/3.dcm', '/l/4.dcm'] },
    { name: 'every unit three bytes', texts: ['\u6f22'.repeat(40), '\u5b57'.repeat(40), '\u6f22'.repeat(40)], destinations: ['/l/1.dcm', '/l/2.dcm', '/l/3.dcm'] },
    { name: 'a destination outside ASCII', texts: [ascii, null], destinations: ['/l/\u00fc.dcm', '/l/2.dcm'] },
    { name: 'no text at all', texts: [null, null], destinations: ['/l/1.dcm', '/l/2.dcm'] },
  ];
  for (const { name, texts, destinations } of cases) {
    const copies = texts.map((text, i) => [i * 7, destinations[i], text]);
    const body = pipeline.packCopyBatch('job-\u00e9', 'cancel-1', '/data/library', copies);
    const unpacked = unpackCopyBatch(body);
    assert.deepEqual([unpacked.job, unpacked.cancel, unpacked.index], ['job-\u00e9', 'cancel-1', '/data/library'], name);
    assert.deepEqual(unpacked.files, copies.map(([entry, destination, text]) => (text ? [entry, destination, text] : [entry, destination])), name);
    const bytes = 4 + 12 + 4 + copies.length * 12 + [...'job-\u00e9cancel-1/data/library', ...destinations.join(''), ...texts.join('')]
      .reduce((n, ch) => n + new TextEncoder().encode(ch).length, 0);
    assert.equal(body.byteLength, bytes, name);
  }
  // Nothing outside ASCII anywhere: the buffer is the body, not three times its size.
  const plain = pipeline.packCopyBatch('job-1', 'cancel-1', '/data/library', [[0, '/l/1.dcm', ascii], [1, '/l/2.dcm', ascii]]);
  assert.equal(plain.buffer.byteLength, plain.byteLength);
  assert.deepEqual(unpackCopyBatch(plain).files, [[0, '/l/1.dcm', ascii], [1, '/l/2.dcm', ascii]]);
});
