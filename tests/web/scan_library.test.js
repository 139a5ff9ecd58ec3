'use strict';
// The desktop library scan and its scan index: index hits without reads, prune after complete
// scans only, the staged header probes and whole reads, the large-read gate, the queue bound, the
// walk's skip rules, DICOMDIR handling, rows that cannot be made, and the scan's failures.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScanPage, createDesktop, createNotes, dicomImage, tick } = require('./helpers/scan_desktop.js');
const { counting } = require('./helpers/counting.js');
const { writeDicom, imageElements } = require('./helpers/dicom-writer.js');

const page = loadScanPage();
const { app } = page;

// The page's clock is the test's: a rescan's prune cut-off and the index's write times are apart
// only when a test moves the clock on, never by how long the machine took.
let clockNow = Date.now();
Date.now = () => clockNow;
const advance = (ms) => {
  clockNow += ms;
};

function fresh() {
  const desktop = createDesktop();
  const notes = createNotes();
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
const headerReads = (desktop) => desktop.count('read_scan_header');
const wholeReads = (desktop) => desktop.count('fs.readFile');
const imageCount = (studies) => [...studies.values()].reduce((n, s) => n + s.imageCount, 0);

// A DICOM object without Pixel Data (a structured report) of about `size` bytes.
function report(size, sop = '9.9.9') {
  return dicomImage({ sop, pixels: false, pad: size });
}

test('a second scan of an unchanged library reads no file, writes and prunes nothing; a change is seen', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/lib/s1/a.dcm', dicomImage({ sop: '1.1' }));
  desktop.put('/lib/s1/b.dcm', dicomImage({ sop: '1.2' }));
  desktop.put('/lib/s2/c.dcm', dicomImage({ study: '2.1', series: '2.1.1', sop: '2.1.1.1' }));
  desktop.put('/lib/readme.bin', new Uint8Array(3000));
  const first = await scan('/lib').promise;
  assert.equal(first.size, 2);
  assert.equal(imageCount(first), 3);
  assert.equal(notes.rows.size, 4);
  assert.equal(notes.rows.get('/lib/readme.bin').renderable, 0);
  assert.equal(notes.rows.get('/lib/readme.bin').meta_json, null);
  assert.equal(JSON.parse(notes.rows.get('/lib/s1/a.dcm').meta_json).sopInstanceUid, '1.1');
  const written = new Map([...notes.rows].map(([p, r]) => [p, r.updated_at]));
  const savesBefore = notes.saves.length;

  advance(3);
  desktop.reset();
  let misses = 0;
  const second = scan('/lib', { onCacheMissIndexed: () => { misses += 1; } });
  const studies = await second.promise;
  assert.equal(headerReads(desktop), 0, 'no header probe');
  assert.equal(wholeReads(desktop), 0, 'no whole read');
  assert.equal(misses, 0);
  assert.equal(imageCount(studies), 3);
  assert.deepEqual([...studies.keys()].sort(), [...first.keys()].sort());
  assert.equal(notes.rows.size, 4, 'prune deleted nothing');
  for (const [p, r] of notes.rows) assert.equal(r.updated_at, written.get(p), `${p} left as it was`);
  assert.equal(notes.saves.length, savesBefore, 'no row was sent to the database again');
  const end = last(second.reports);
  assert.deepEqual({ d: end.discovered, p: end.processed, v: end.valid, c: end.complete }, { d: 4, p: 4, v: 3, c: true });

  // A deleted file loses its row; a file with a new modification time is read again.
  desktop.files.delete('/lib/s1/b.dcm');
  desktop.files.get('/lib/s1/a.dcm').mtime += 5000;
  advance(3);
  desktop.reset();
  misses = 0;
  // A row left in the index by an earlier run for a file that no longer reads is pruned too.
  notes.rows.set('/lib/old.dcm', { path: '/lib/old.dcm', root_path: '/lib', size: 1, modified_ms: 1, scanner_version: 1, renderable: 0, meta_json: null, updated_at: 1 });
  const third = await scan('/lib', { onCacheMissIndexed: () => { misses += 1; } }).promise;
  assert.equal(imageCount(third), 2);
  assert.ok(!notes.rows.has('/lib/s1/b.dcm'));
  assert.ok(!notes.rows.has('/lib/old.dcm'));
  assert.equal(notes.rows.size, 3);
  assert.equal(JSON.parse(notes.rows.get('/lib/s1/a.dcm').meta_json).sopInstanceUid, '1.1', 'the changed file\'s row was written again');
  assert.equal(notes.rows.get('/lib/s1/a.dcm').modified_ms, desktop.files.get('/lib/s1/a.dcm').mtime);
  assert.deepEqual(notes.prunes[notes.prunes.length - 1].paths.sort(), ['/lib/old.dcm', '/lib/s1/b.dcm']);
  assert.equal(misses, 1);
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => c.args.path), ['/lib/s1/a.dcm']);
});

// A preamble, "DICM" and a valid meta group, then a sequence whose item tag is missing: the
// parser fails with an error that is not a truncation.
function dicmOverNoise() {
  const element = (group, elementNo, vr, value) => {
    const b = Buffer.alloc(8 + value.length);
    b.writeUInt16LE(group, 0);
    b.writeUInt16LE(elementNo, 2);
    b.write(vr, 4, 'latin1');
    b.writeUInt16LE(value.length, 6);
    value.copy(b, 8);
    return b;
  };
  const syntax = element(2, 0x10, 'UI', Buffer.from('1.2.840.10008.1.2.1\0'));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(syntax.length, 0);
  const brokenSequence = Buffer.from([0x08, 0, 0x16, 0, 0x53, 0x51, 0, 0, 0xff, 0xff, 0xff, 0xff]);
  const head = Buffer.concat([Buffer.alloc(128), Buffer.from('DICM'), element(2, 0, 'UL', length), syntax, brokenSequence]);
  return Uint8Array.from(Buffer.concat([head, Buffer.alloc(600000 - head.length, 7)]));
}

test('staged reads: short, rejected, fallback and truncated headers, each counted and indexed', async () => {
  const cases = [
    { name: 'non-DICOM of 3000 bytes', bytes: () => new Uint8Array(3000).fill(7),
      probes: [65536], whole: 0, renderable: 0, counter: 'headerShortCount' },
    { name: 'large non-DICOM', bytes: () => new Uint8Array(600000).fill(7),
      probes: [65536], whole: 0, renderable: 0, counter: 'headerRejectedCount' },
    // "DICM" at bytes 128-131 over noise the parser cannot read: the magic alone earns the second
    // probe (and then the whole read), where the same noise without it is rejected at once.
    { name: 'DICM magic over unreadable bytes', bytes: dicmOverNoise,
      probes: [65536, 262144], whole: 1, renderable: 0, counter: 'headerFallbackCount' },
    { name: 'report without Pixel Data beyond both probes', bytes: () => report(400000),
      probes: [65536, 262144], whole: 1, renderable: 0, counter: 'headerFallbackCount' },
    { name: 'image whose header runs past 256 KiB', bytes: () => dicomImage({ sop: '7.7', pad: 300000 }),
      probes: [65536, 262144], whole: 1, renderable: 1, counter: 'headerFallbackCount' },
    { name: 'small image', bytes: () => dicomImage({ sop: '7.8' }),
      probes: [65536], whole: 0, renderable: 1, counter: 'headerHitCount' },
  ];
  for (const c of cases) {
    const { desktop, notes } = fresh();
    desktop.put('/lib/file.dcm', c.bytes());
    const run = scan('/lib', { captureTiming: true });
    const studies = await run.promise;
    const probes = desktop.calls.filter((x) => x.command === 'read_scan_header').map((x) => x.args.maxBytes);
    assert.deepEqual(probes, c.probes, c.name);
    assert.equal(wholeReads(desktop), c.whole, c.name);
    assert.equal(notes.rows.get('/lib/file.dcm').renderable, c.renderable, c.name);
    assert.equal(imageCount(studies), c.renderable, c.name);
    const end = last(run.reports);
    assert.equal(end[c.counter], 1, `${c.name}: ${c.counter}`);
    assert.equal(end.headerReadCount, c.probes.length, c.name);
    for (const field of ['readDirMs', 'readFileMs', 'headerReadMs', 'fullReadMs', 'parseMs', 'finalizeMs']) {
      assert.equal(typeof end[field], 'number', `${c.name}: ${field}`);
    }
    // Indexed as it is: the next scan does not read it again.
    desktop.reset();
    advance(2);
    await scan('/lib').promise;
    assert.equal(headerReads(desktop) + wholeReads(desktop), 0, `${c.name}: second scan`);
  }
  // Without timing the report carries only the counts.
  const { desktop } = fresh();
  desktop.put('/lib/file.dcm', dicomImage());
  const plain = scan('/lib');
  await plain.promise;
  assert.equal(last(plain.reports).parseMs, undefined);
  assert.equal(last(plain.reports).headerReadCount, undefined);
});

test('a refused header probe leads to a whole read; an unreadable file gets no row and a warning', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/lib/ok.dcm', dicomImage({ sop: '5.1' }));
  desktop.put('/lib/gone.dcm', dicomImage({ sop: '5.2' }));
  desktop.fail.read_scan_header = () => true;
  desktop.fail.readFile = (p) => p === '/lib/gone.dcm';
  const studies = await scan('/lib').promise;
  assert.equal(imageCount(studies), 1);
  assert.ok(notes.rows.has('/lib/ok.dcm'));
  assert.ok(!notes.rows.has('/lib/gone.dcm'));
  assert.equal(desktop.count('fs.readFile', (a) => a.path === '/lib/gone.dcm'), 3, 'three attempts');
  assert.ok(page.warnings.includes('Skipping unreadable DICOM file during scan: gone.dcm'));
});

// No file found under the roots leaves the library without a word: the last report counts each
// file it could not list by its reason, with the failure's own words where they say more.
test('the files a scan cannot list are counted by reason and said, on the next scan too', async () => {
  const { desktop } = fresh();
  desktop.put('/lib/image.dcm', dicomImage({ sop: '6.1' }));
  desktop.put('/lib/notes.bin', new Uint8Array(3000).fill(7));
  desktop.put('/lib/noise.bin', new Uint8Array(600000).fill(7));
  desktop.put('/lib/report.dcm', report(2000, '6.2'));
  desktop.put('/lib/damaged.dcm', dicmOverNoise());
  desktop.put('/lib/gone.dcm', dicomImage({ sop: '6.3' }));
  desktop.put('/lib/Thumbs.db', new Uint8Array(10));
  desktop.fail.read_scan_header = (p) => p === '/lib/gone.dcm';
  desktop.fail.readFile = (p) => p === '/lib/gone.dcm';
  const first = scan('/lib');
  assert.equal(imageCount(await first.promise), 1);
  const end = last(first.reports);
  assert.equal(end.notListed, 5, 'Thumbs.db is left out by name and not counted');
  assert.deepEqual(end.notListedReasons.map((r) => [r.reason, r.count]), [
    ['non-DICOM', 2], ['DICOM without an image', 1], ['DICOM whose header could not be parsed', 1], ['unreadable', 1]]);
  const damaged = end.notListedReasons.find((r) => r.reason === 'DICOM whose header could not be parsed');
  assert.equal(typeof damaged.example, 'string', 'the parse failure\'s own words');
  assert.equal(end.notListedReasons.find((r) => r.reason === 'unreadable').example, 'readFile failed: /lib/gone.dcm');
  // Rows that say "not an image" are not read again, and still counted.
  desktop.reset();
  advance(2);
  const second = scan('/lib');
  await second.promise;
  assert.deepEqual(last(second.reports).notListedReasons.map((r) => [r.reason, r.count]),
    [['unreadable', 1], ['not an image when last read', 4]]);
});

test('whole reads of files above 10 MiB run at most two at a time, in order; smaller files never wait', async () => {
  const { desktop } = fresh();
  const big = report(10485760 + 1000);
  for (const name of ['b1', 'b2', 'b3']) desktop.put(`/lib/${name}.dcm`, big);
  desktop.put('/lib/small.dcm', report(300000, '9.9.8'));
  for (const name of ['b1', 'b2', 'b3']) desktop.hold(`fs.readFile:/lib/${name}.dcm`);
  const run = scan('/lib');
  const started = (p) => desktop.count('fs.readFile', (a) => a.path === p);
  for (let i = 0; i < 50; i += 1) await tick();
  assert.equal(started('/lib/b1.dcm') + started('/lib/b2.dcm'), 2);
  assert.equal(started('/lib/b3.dcm'), 0, 'the third waits');
  assert.equal(started('/lib/small.dcm'), 1, 'a small file does not wait');
  desktop.release('fs.readFile:/lib/b2.dcm');
  for (let i = 0; i < 50; i += 1) await tick();
  assert.equal(started('/lib/b3.dcm'), 1, 'the third starts when one is done');
  desktop.release('fs.readFile:/lib/b1.dcm');
  desktop.release('fs.readFile:/lib/b3.dcm');
  const studies = await run.promise;
  assert.equal(studies.size, 0);
  assert.equal(last(run.reports).processed, 4);
});

test('the producer stops at 512 queued files and resumes when workers drain the queue', async () => {
  const { desktop, notes } = fresh();
  const small = new Uint8Array(200);
  for (let i = 0; i < 1200; i += 1) desktop.put(`/lib/f${String(i).padStart(4, '0')}.bin`, small);
  desktop.gate('read_scan_header');
  // Files read one at a time, as with a backend that has no batch read.
  const run = scan('/lib', { headerBatch: false });
  for (let i = 0; i < 50; i += 1) await tick();
  // The walk takes each file's status just before queuing it, so the status calls count the files
  // the producer has handed on.
  assert.equal(desktop.count('fs.stat'), 512 + 10, 'ten in the workers, 512 waiting');
  desktop.openGate('read_scan_header');
  await run.promise;
  assert.equal(last(run.reports).processed, 1200);
  assert.equal(notes.rows.size, 1200);
  // Batches of 1000 rows.
  assert.deepEqual(notes.saves, [1000, 200]);
  // Reports at every 200 discovered and processed, the first processed file, and the end.
  const discoveredMarks = run.reports.filter((r) => r.processed < r.discovered && r.discovered % 200 === 0).map((r) => r.discovered);
  assert.ok(discoveredMarks.includes(200) && discoveredMarks.includes(400), JSON.stringify(discoveredMarks));
  assert.ok(run.reports.some((r) => r.processed === 1));
  assert.ok(run.reports.length < 40, `${run.reports.length} reports`);
});

test('manifest: entries read leniently; an empty or malformed listing falls back to the walk', async () => {
  for (const mode of ['empty', 'junk', 'packed-junk', 'refuse']) {
    const { desktop } = fresh();
    desktop.manifest.mode = mode;
    desktop.put('/lib/a/x.dcm', dicomImage({ sop: '3.1' }));
    const studies = await scan('/lib').promise;
    assert.equal(imageCount(studies), 1, mode);
    assert.ok(desktop.count('fs.readDir') >= 2, `${mode}: walked`);
    assert.equal(page.warnings.some((w) => w.startsWith('Desktop scan manifest unavailable, falling back to fs.readDir walk:')), mode !== 'empty', mode);
  }
  const { desktop, notes } = fresh();
  desktop.put('/lib/a.dcm', dicomImage({ sop: '4.1' }));
  desktop.put('/lib/b.dcm', dicomImage({ sop: '4.2' }));
  desktop.manifest.mode = 'list';
  desktop.manifest.list = [
    { path: '/lib/a.dcm', root_path: '/lib', size: desktop.files.get('/lib/a.dcm').bytes.length, modified_ms: 5 },
    { path: '', name: 'dropped' },
    { path: '/lib/a.dcm', rootPath: '/lib', size: 1 },
    { path: '/lib/b.dcm', size: desktop.files.get('/lib/b.dcm').bytes.length, modifiedMs: null },
  ];
  const studies = await scan('/lib').promise;
  assert.equal(imageCount(studies), 2);
  assert.equal(desktop.count('fs.readDir'), 0);
  assert.deepEqual([notes.rows.get('/lib/a.dcm').modified_ms, notes.rows.get('/lib/b.dcm').modified_ms], [5, null]);
  assert.equal(notes.rows.get('/lib/b.dcm').root_path, '/lib', 'an entry without root takes the first root');
});

test('a packed listing gives the scan what the JSON listing gives', async () => {
  const build = (desktop) => {
    // Enough long paths for several parts of the packed path block.
    const folder = 'f'.repeat(180);
    for (let i = 0; i < 6000; i += 1) desktop.put(`/lib/${folder}${i}/Thumbs.db`, new Uint8Array(1));
    desktop.put('/lib/ü/ß 1.dcm', dicomImage({ sop: '5.1' }));
    desktop.put('/lib/ü/日本 2.dcm', dicomImage({ sop: '5.2' }), null);
    desktop.put('/lib/zz/DICOMDIR', new Uint8Array(400));
    desktop.put('/lib/bad\ufffdname', new Uint8Array(10));
    desktop.put('/other/3.dcm', dicomImage({ study: '6', series: '6.1', sop: '6.1.1' }));
  };
  const runs = {};
  for (const mode of ['json', 'packed']) {
    const { desktop, notes } = fresh();
    build(desktop);
    desktop.manifest.mode = mode;
    desktop.manifest.wholePathNames = new Set(['/lib/bad\ufffdname']);
    const run = scan(['/lib', '/other']);
    const studies = await run.promise;
    runs[mode] = {
      images: imageCount(studies),
      rows: [...notes.rows.values()].map(({ updated_at: _t, ...row }) => row).sort((a, b) => (a.path < b.path ? -1 : 1)),
      end: last(run.reports),
      firstRead: desktop.calls.find((c) => c.command === 'fs.readFile' || c.command === 'read_scan_header').args.path,
      walked: desktop.count('fs.readDir'),
      headerReads: desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => c.args.path).sort(),
    };
  }
  const { json, packed } = runs;
  assert.equal(packed.walked, 0);
  assert.equal(packed.images, 3);
  assert.equal(packed.firstRead, '/lib/zz/DICOMDIR', 'the DICOMDIR comes first');
  assert.deepEqual(packed.rows.find((r) => r.path === '/lib/ü/日本 2.dcm').modified_ms, null);
  assert.equal(packed.rows.find((r) => r.path === '/other/3.dcm').root_path, '/other');
  assert.deepEqual(packed.headerReads, ['/lib/bad\ufffdname', '/lib/ü/ß 1.dcm', '/lib/ü/日本 2.dcm', '/other/3.dcm']);
  for (const key of ['images', 'rows', 'end', 'firstRead', 'headerReads']) assert.deepEqual(packed[key], json[key], key);
  assert.equal(packed.end.discovered, 6005);
});

test('a rescan meets the listing with the index rows as their pages land, in the index\'s byte order', async () => {
  const { desktop, notes } = fresh();
  desktop.manifest.mode = 'packed';
  // Rows past two pages of the index; the first page ends between two names whose UTF-16 order
  // differs from their UTF-8 order (a code point above U+FFFF against one of U+E000 to U+FFFF).
  const names = [];
  for (let i = 0; i < 4100; i += 1) names.push(`/lib/s${String(i).padStart(5, '0')}/a.bin`);
  names.push('/lib/s00498/\u{1F600}.bin', '/lib/s00498/\uFFFD.bin', '/lib/s04099/\u{1F600}.bin', '/lib/s04099/\uFFFD.bin');
  for (const name of names) desktop.put(name, new Uint8Array(40));
  const listFiles = desktop.runtime.core.invoke;
  // The listing in the backend's byte order too.
  desktop.runtime.core.invoke = async (command, args) => {
    if (command !== 'read_scan_manifest') return listFiles(command, args);
    desktop.manifest.mode = 'json';
    const list = await listFiles(command, { ...args, packed: false });
    desktop.manifest.mode = 'packed';
    const bytes = (text) => Buffer.from(text, 'utf8');
    return list.sort((a, b) => Buffer.compare(bytes(a.path), bytes(b.path)));
  };
  await scan('/lib').promise;
  assert.equal(notes.rows.size, names.length);
  desktop.files.delete('/lib/s04000/a.bin');
  desktop.files.get('/lib/s04099/\u{1F600}.bin').mtime += 1000;
  desktop.reset();
  // The second page is held until the files of the first page's rows have been met.
  let processedBeforeSecondPage = -1;
  let pages = 0;
  notes.hooks.page = async () => {
    pages += 1;
    if (pages !== 2) return;
    while (!run.reports.some((r) => r.processed >= 500)) await tick();
    processedBeforeSecondPage = last(run.reports).processed;
  };
  const run = scan('/lib');
  await run.promise;
  notes.hooks.page = null;
  assert.equal(processedBeforeSecondPage, 500);
  assert.deepEqual([...new Set(desktop.calls.filter((c) => ['read_scan_header', 'read_scan_headers', 'fs.readFile'].includes(c.command))
    .flatMap((c) => c.args.paths || [c.args.path]))], ['/lib/s04099/\u{1F600}.bin'], 'only the touched file is read');
  assert.ok(!notes.rows.has('/lib/s04000/a.bin'), 'the removed file lost its row');
  assert.equal(notes.rows.size, names.length - 1);
});

test('an index page that fails while the listing meets the rows: rows met are hits, the rest are read, and no row is pruned', async () => {
  const { desktop, notes } = fresh();
  desktop.manifest.mode = 'packed';
  // One full page of the index (500 rows) and a hundred rows past it.
  const names = [];
  for (let i = 0; i < 600; i += 1) names.push(`/lib/f${String(i).padStart(4, '0')}.bin`);
  for (const name of names) desktop.put(name, new Uint8Array(40));
  await scan('/lib').promise;
  assert.equal(notes.rows.size, names.length);
  desktop.files.delete('/lib/f0001.bin');
  desktop.reset();
  const prunedBefore = notes.prunes.length;
  notes.hooks.page = async (afterPath) => {
    if (afterPath) throw new Error('database gone');
  };
  try {
    const studies = await scan('/lib').promise;
    assert.equal(studies.size, 0);
  } finally {
    notes.hooks.page = null;
  }
  assert.ok(page.warnings.some((w) => w.startsWith('Desktop scan cache load failed:')));
  const read = [...new Set(desktop.calls.filter((c) => ['read_scan_header', 'read_scan_headers', 'fs.readFile'].includes(c.command))
    .flatMap((c) => c.args.paths || [c.args.path]))].sort();
  assert.deepEqual(read, names.slice(500), 'the files of the page that landed are hits');
  // The index was not read whole, so no row is taken for gone: not even the row of the file that is.
  assert.deepEqual(notes.prunes.slice(prunedBefore), []);
  assert.ok(notes.rows.has('/lib/f0001.bin'));
  assert.equal(notes.rows.size, names.length);
});

test('a manifest entry without size is read but cannot be indexed: the scan fails and prunes nothing', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/lib/a.dcm', dicomImage({ sop: '6.1' }));
  notes.rows.set('/lib/old.dcm', { path: '/lib/old.dcm', root_path: '/lib', size: 1, modified_ms: 1, scanner_version: 1, renderable: 0, meta_json: null, updated_at: 1 });
  desktop.manifest.mode = 'list';
  desktop.manifest.list = [{ path: '/lib/a.dcm', rootPath: '/lib' }];
  await assert.rejects(scan('/lib').promise,
    { message: 'Desktop scan-cache persistence was incomplete for 1 imaging file; the prior index was preserved for retry.' });
  assert.equal(headerReads(desktop), 1);
  assert.equal(notes.prunes.length, 0);
  assert.ok(notes.rows.has('/lib/old.dcm'));
  assert.ok(page.warnings.includes('Desktop scan could not create a durable cache row (finite file size unavailable); the prior index will be preserved for retry.'));
});

test('rows that fail to save keep the old index; the message counts the files and names the reason', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/lib/a.dcm', dicomImage({ sop: '8.1' }));
  desktop.put('/lib/b.dcm', dicomImage({ sop: '8.2' }));
  notes.rows.set('/lib/old.dcm', { path: '/lib/old.dcm', root_path: '/lib', size: 1, modified_ms: 1, scanner_version: 1, renderable: 0, meta_json: null, updated_at: 1 });
  notes.hooks.save = () => { throw new Error('database or disk is full'); };
  await assert.rejects(scan('/lib').promise,
    /incomplete for 2 imaging files; the prior index was preserved for retry\. Reason: database or disk is full$/);
  assert.equal(notes.prunes.length, 0);
  assert.ok(notes.rows.has('/lib/old.dcm'));
});

test('an empty library folder with a populated index saves nothing, keeps the index and answers an empty map', async () => {
  const { desktop, notes } = fresh();
  desktop.dirs.add('/lib');
  notes.rows.set('/lib/old.dcm', { path: '/lib/old.dcm', root_path: '/lib', size: 1, modified_ms: 1, scanner_version: 1, renderable: 1, meta_json: '{}', updated_at: 1 });
  const studies = await scan('/lib').promise;
  assert.equal(studies.size, 0);
  assert.deepEqual(notes.saves, []);
  assert.equal(notes.prunes.length, 0);
  assert.ok(notes.rows.has('/lib/old.dcm'));
  assert.ok(page.warnings.includes('Desktop scan returned no cache rows; preserving the previously populated scan cache.'));
});

test('the walk skips system folders, app bundles and links; skipped files count without a read', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/lib/__MACOSX/a.dcm', dicomImage({ sop: '1.9' }));
  desktop.put('/lib/Viewer.app/b.dcm', dicomImage({ sop: '1.8' }));
  desktop.put('/lib/Thumbs.db', new Uint8Array(10));
  desktop.put('/lib/study/c.dcm', dicomImage({ sop: '1.7' }));
  desktop.symlinks.add('/lib/link.dcm');
  let deep = '/lib/d';
  for (let i = 0; i < 3; i += 1) deep += `/l${i}`;
  desktop.put(`${deep}/deep.dcm`, dicomImage({ sop: '1.6' }));
  // A folder at the depth limit is still read; only the folders below it are left out.
  desktop.put('/lib/d/l0/edge.dcm', dicomImage({ sop: '1.5' }));
  const run = scan('/lib', { maxDepth: 2 });
  const studies = await run.promise;
  assert.equal(imageCount(studies), 2);
  const read = desktop.calls.filter((c) => c.command === 'read_scan_header' || c.command === 'fs.readFile').map((c) => c.args.path);
  assert.deepEqual(read.sort(), ['/lib/d/l0/edge.dcm', '/lib/study/c.dcm']);
  const end = last(run.reports);
  assert.deepEqual([end.discovered, end.processed, end.valid], [3, 3, 2], 'Thumbs.db, edge.dcm and c.dcm');
  assert.ok(!notes.rows.has('/lib/Thumbs.db'));
  assert.ok(page.warnings.includes('Skipping symlink during desktop scan: /lib/link.dcm'));
  assert.ok(page.warnings.includes('Skipping path beyond desktop scan depth limit: /lib/d/l0/l1'), JSON.stringify(page.warnings));
});

test('a DICOMDIR is handled first, adds nothing itself, and its images count from their own files', async () => {
  const { desktop, notes } = fresh();
  const records = [
    [{ tag: 'x00041430', vr: 'CS', value: 'PATIENT' }, { tag: 'x00100010', vr: 'PN', value: 'Doe' }],
    [{ tag: 'x00041430', vr: 'CS', value: 'STUDY' }, { tag: 'x0020000d', vr: 'UI', value: '1.2.840.1' }],
    [{ tag: 'x00041430', vr: 'CS', value: 'SERIES' }, { tag: 'x0020000e', vr: 'UI', value: '1.2.840.1.1' }],
    [{ tag: 'x00041430', vr: 'CS', value: 'IMAGE' }, { tag: 'x00041500', vr: 'CS', value: 'IMG\\I000' }],
  ];
  for (let i = 0; i < 100; i += 1) desktop.put(`/lib/IMG/I${String(i).padStart(3, '0')}`, dicomImage({ sop: `1.2.840.1.1.${i + 1}` }));
  desktop.put('/lib/DICOMDIR', writeDicom({ elements: [{ tag: 'x00041220', vr: 'SQ', items: records }] }));
  for (const mode of ['refuse', 'list-all']) {
    notes.rows.clear();
    desktop.manifest.mode = mode;
    desktop.reset();
    const run = scan('/lib');
    const studies = await run.promise;
    const firstRead = desktop.calls.find((c) => c.command === 'read_scan_header' || c.command === 'fs.readFile');
    assert.equal(firstRead.args.path, '/lib/DICOMDIR', mode);
    const end = last(run.reports);
    assert.deepEqual([end.discovered, end.processed, end.valid], [101, 101, 100], mode);
    assert.equal(imageCount(studies), 100, mode);
    assert.ok(!notes.rows.has('/lib/DICOMDIR'), mode);
    assert.equal(notes.rows.size, 100, mode);
  }
  desktop.put('/lib/DICOMDIR', new Uint8Array(500));
  await scan('/lib').promise;
  assert.ok(page.warnings.includes('Skipping unreadable DICOMDIR during scan: /lib/DICOMDIR'));
});

// A missing batcher is the start-up's wiring check's to find (page_wiring.test.js).
test('scan failures: no bridge, unreadable root, a throwing miss callback; progress callback faults are ignored', async () => {
  let { desktop, notes } = fresh();
  const saved = globalThis.__RUNTIME__;
  globalThis.__RUNTIME__ = { fs: {} };
  await assert.rejects(scan('/lib').promise, { message: 'Desktop file APIs unavailable' });
  globalThis.__RUNTIME__ = saved;

  desktop.put('/lib/a/x.dcm', dicomImage({ sop: '1.1' }));
  desktop.fail.readDir = (p) => p === '/lib';
  await assert.rejects(scan('/lib').promise, { message: 'Failed to read directory: /lib' });
  await assert.rejects(scan('/nowhere').promise, /Not a folder: \/nowhere/);
  assert.equal(notes.prunes.length, 0);

  ({ desktop, notes } = fresh());
  for (let i = 0; i < 30; i += 1) desktop.put(`/lib/f${i}.dcm`, dicomImage({ sop: `1.${i}` }));
  await assert.rejects(app.libraryScan.loadStudiesFromDesktopPaths('/lib', { onCacheMissIndexed: () => { throw new Error('counter broke'); } }),
    { message: 'counter broke' });
  assert.equal(notes.prunes.length, 0);
  assert.ok(notes.rows.size >= 1, 'rows accepted before the failure are saved');

  ({ desktop, notes } = fresh());
  desktop.put('/lib/a.dcm', dicomImage({ sop: '2.2' }));
  const studies = await app.libraryScan.loadStudiesFromDesktopPaths('/lib', { onProgress: () => { throw new Error('ui gone'); } });
  assert.equal(imageCount(studies), 1);
  assert.ok(page.warnings.some((w) => w.startsWith('Desktop path scan progress callback failed:')));
});

test('a prior row that does not parse is read again; a failed index load reads everything', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/lib/a.dcm', dicomImage({ sop: '1.1' }));
  const file = desktop.files.get('/lib/a.dcm');
  notes.rows.set('/lib/a.dcm', { path: '/lib/a.dcm', root_path: '/lib', size: file.bytes.length, modified_ms: file.mtime, scanner_version: 1, renderable: 1, meta_json: '{broken', updated_at: 1 });
  await scan('/lib').promise;
  assert.equal(headerReads(desktop), 1);
  assert.equal(JSON.parse(notes.rows.get('/lib/a.dcm').meta_json).sopInstanceUid, '1.1');

  desktop.reset();
  notes.hooks.load = () => { throw new Error('no database'); };
  const studies = await scan('/lib').promise;
  assert.equal(imageCount(studies), 1);
  assert.equal(headerReads(desktop), 1);
  assert.ok(page.warnings.some((w) => w.startsWith('Desktop scan cache load failed:')));
});

test('frame counts beyond what a file can hold are bounded, for files read and for rows kept from before', async () => {
  const { desktop, notes } = fresh();
  const claim = writeDicom({ transferSyntax: '1.2.840.10008.1.2.4.90',
    elements: imageElements({ rows: 2, cols: 2, frames: 3000000 }), frames: [[Uint8Array.of(1, 2)], [Uint8Array.of(3, 4)]] });
  desktop.put('/lib/claim.dcm', claim);
  desktop.put('/lib/old.dcm', dicomImage({ sop: '7.7' }));
  const old = desktop.files.get('/lib/old.dcm');
  const oldMeta = { ...(await app.dicom.parseDicomMetadata(old.bytes)), numberOfFrames: 3000000 };
  notes.rows.set('/lib/old.dcm', { path: '/lib/old.dcm', root_path: '/lib', size: old.bytes.length, modified_ms: old.mtime,
    scanner_version: 1, renderable: 1, meta_json: JSON.stringify(oldMeta), updated_at: 1 });
  const studies = await scan('/lib').promise;
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => c.args.path), ['/lib/claim.dcm']);
  const slices = (path) => [...studies.values()].flatMap((st) => [...st.series.values()])
    .flatMap((se) => se.slices).filter((sl) => sl.source.path === path).length;
  // Two fragments in a file of this size: a handful of item headers at most.
  assert.ok(slices('/lib/claim.dcm') >= 2 && slices('/lib/claim.dcm') < 20, String(slices('/lib/claim.dcm')));
  assert.equal(JSON.parse(notes.rows.get('/lib/claim.dcm').meta_json).numberOfFrames, slices('/lib/claim.dcm'));
  // The kept row: at least one byte per pixel of a 2x2 frame, and written again in that form.
  const bound = Math.floor(old.bytes.length / 4);
  assert.equal(slices('/lib/old.dcm'), bound);
  assert.equal(JSON.parse(notes.rows.get('/lib/old.dcm').meta_json).numberOfFrames, bound);
});

test('dropped paths scanned in place go through the indexed scan', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/drop/a.dcm', dicomImage({ sop: '1.1' }));
  const studies = await app.sources.loadDroppedPaths(['/drop']);
  assert.equal(imageCount(studies), 1);
  assert.ok(notes.rows.has('/drop/a.dcm'));
});

test('a root reached through a link: rows keep the listing\'s root, and the next scan still hits and prunes them', async () => {
  const { desktop, notes } = fresh();
  desktop.put('/real/lib/a.dcm', dicomImage({ sop: '1.1' }));
  desktop.put('/real/lib/b.dcm', dicomImage({ sop: '1.2' }));
  // The backend lists the canonical form of the root the page asked for.
  desktop.manifest.mode = 'list';
  const listing = () => [...desktop.files.entries()].map(([p, f]) => ({
    path: p, name: p.split('/').pop(), rootPath: '/real/lib', size: f.bytes.length, modifiedMs: f.mtime,
  }));
  desktop.manifest.list = listing();
  await scan('/lib').promise;
  assert.deepEqual([...notes.rows.values()].map((r) => r.root_path), ['/real/lib', '/real/lib']);
  desktop.files.delete('/real/lib/b.dcm');
  desktop.manifest.list = listing();
  desktop.reset();
  advance(3);
  const studies = await scan('/lib').promise;
  assert.equal(imageCount(studies), 1);
  assert.equal(headerReads(desktop), 0, 'found in the index');
  assert.deepEqual([...notes.rows.keys()], ['/real/lib/a.dcm'], 'the gone file\'s row is pruned');
  assert.deepEqual(notes.prunes[notes.prunes.length - 1].roots, ['/lib', '/real/lib']);
});

// A study map in a form that two scans of the same files share: studies, series by key, and each
// series' slices in their order, with what the viewer takes from them.
// With `byPath`, slices that tie in the viewer's order are put in path order: which of them the
// scan met first (an unchanged file before one it had to read) is then left out.
function studyForm(studies, byPath = false) {
  const order = (slices) => (byPath ? slices.slice().sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] - b[1])) : slices);
  return [...studies.entries()].sort(([a], [b]) => (a < b ? -1 : 1)).map(([uid, study]) => {
    const { series, comments, reports, ...fields } = study;
    return [uid, fields, [...series.entries()].map(([key, se]) => [key, se.seriesDescription, se.seriesNumber, se.transferSyntax,
      order(se.slices.map((sl) => [sl.source.path, sl.frameIndex, sl.sopInstanceUid, sl.instanceNumber, sl.sliceLocation,
        JSON.stringify(sl.renderHeader || null)]))]), comments.length, reports.length];
  });
}

// Counts the page scripts' calls of the given functions while `task` runs (the fake backend's own
// calls are left out: the caller's place is read from a stack trace).

test('a rescan over the studies adopted from the index decodes no stored metadata and makes no text per unchanged file', async () => {
  const { desktop, notes } = fresh();
  desktop.manifest.mode = 'packed';
  const files = 120;
  for (let i = 0; i < files; i += 1) {
    const study = `3.${i % 3}`;
    const series = `${study}.${i % 4}`;
    // Two descriptions under one series UID give two series keys, as files of the same series
    // re-described do.
    desktop.put(`/lib/s${i % 3}/f${String(i).padStart(3, '0')}.dcm`,
      dicomImage({ study, series, sop: `${series}.${i}`, description: i % 8 < 4 ? 'AX' : 'COR' }));
  }
  desktop.put('/lib/notes.bin', new Uint8Array(3000));
  await scan('/lib').promise;
  const full = await scan('/lib').promise;

  const adopted = await app.sources.loadStudiesFromDesktopScanCache(['/lib']);
  assert.deepEqual(studyForm(adopted), studyForm(full), 'the adopted studies are the scan\'s');
  // Every read of a slice's instance UID is counted: making a slice's key reads it.
  let uidReads = 0;
  for (const study of adopted.values()) {
    for (const series of study.series.values()) {
      for (const slice of series.slices) {
        const uid = slice.sopInstanceUid;
        Object.defineProperty(slice, 'sopInstanceUid', { enumerable: true, get() { uidReads += 1; return uid; } });
      }
    }
  }
  const pages = [];
  const load = notes.api.loadDesktopScanCachePage;
  notes.api.loadDesktopScanCachePage = (roots, options) => {
    pages.push(options.withMeta);
    return load(roots, options);
  };
  desktop.reset();
  const savesBefore = notes.saves.length;
  const run = scan('/lib', { adopted });
  const { value: rescanned, counts } = await counting([
    ['JSON.parse', JSON, 'parse'], ['JSON.stringify', JSON, 'stringify'], ['split', String.prototype, 'split'],
    ['concat', String.prototype, 'concat'], ['padStart', String.prototype, 'padStart'], ['replace', String.prototype, 'replace'],
    ['substring', String.prototype, 'substring'], ['trim', String.prototype, 'trim'],
  ], () => run.promise);
  notes.api.loadDesktopScanCachePage = load;
  const measured = uidReads;
  assert.equal(counts['JSON.parse'], 0, 'no stored metadata decoded');
  assert.equal(counts['JSON.stringify'], 0, 'no metadata text made');
  assert.equal(measured, 0, 'no slice key made for an unchanged file');
  assert.deepEqual(pages, [false], 'the index rows came without their metadata, in one page');
  const series = [...full.values()].reduce((n, st) => n + st.series.size, 0);
  // A text per series (its UID without the description) and one per part of the listing at most.
  for (const name of ['split', 'concat', 'padStart', 'replace', 'substring', 'trim']) {
    assert.ok(counts[name] <= series + 1, `${name}: ${counts[name]} calls for ${files} files in ${series} series`);
  }
  assert.equal(headerReads(desktop) + wholeReads(desktop), 0, 'no file read');
  assert.equal(notes.saves.length, savesBefore, 'no row written again');
  assert.deepEqual(studyForm(rescanned), studyForm(full), 'the same studies as a rescan that decodes the index');
  assert.deepEqual((({ discovered, processed, valid }) => ({ discovered, processed, valid }))(last(run.reports)),
    { discovered: files + 1, processed: files + 1, valid: files });
});

test('a rescan over adopted studies corrects them: files added, changed and gone, and a row the studies lack', async () => {
  const { desktop, notes } = fresh();
  desktop.manifest.mode = 'packed';
  for (let i = 0; i < 12; i += 1) desktop.put(`/lib/a/f${i}.dcm`, dicomImage({ sop: `1.2.840.1.1.${i}`, description: i < 6 ? 'AX' : 'SAG' }));
  await scan('/lib').promise;
  const adopted = await app.sources.loadStudiesFromDesktopScanCache(['/lib']);
  // A row the adopted studies do not hold (as one written by an import after they were adopted).
  desktop.put('/lib/a/late.dcm', dicomImage({ study: '5.5', series: '5.5.1', sop: '5.5.1.1' }));
  await scan('/lib').promise;
  desktop.files.delete('/lib/a/f3.dcm');
  desktop.files.get('/lib/a/f7.dcm').mtime += 5000;
  desktop.put('/lib/a/new.dcm', dicomImage({ sop: '1.2.840.1.1.99', description: 'SAG' }));
  // The same SOP instance as an adopted file, under a later path: kept once, as a full scan keeps it.
  desktop.put('/lib/a/z-copy.dcm', dicomImage({ sop: '1.2.840.1.1.5', description: 'AX' }));
  desktop.reset();
  let misses = 0;
  const corrected = await scan('/lib', { adopted, onCacheMissIndexed: () => { misses += 1; } }).promise;
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => c.args.path).sort(),
    ['/lib/a/f7.dcm', '/lib/a/late.dcm', '/lib/a/new.dcm', '/lib/a/z-copy.dcm']);
  assert.equal(misses, 4);
  assert.ok(!notes.rows.has('/lib/a/f3.dcm'), 'the gone file\'s row is pruned');
  const sops = [...corrected.values()].flatMap((st) => [...st.series.values()]).flatMap((se) => se.slices).map((sl) => sl.sopInstanceUid);
  assert.equal(sops.filter((sop) => sop === '1.2.840.1.1.5').length, 1, 'one slice per instance');
  const reference = await scan('/lib').promise;
  assert.deepEqual(studyForm(corrected, true), studyForm(reference, true));
});
